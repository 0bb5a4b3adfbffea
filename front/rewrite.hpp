#pragma once
// How an admitted request is turned toward the upstream.

#include "front/target_url.hpp"
#include "relay/outgoing.hpp"

namespace front {

// Points the relay's copy at the target: its scheme, host and path (the
// incoming path is replaced, the incoming query kept), Host, the target's
// Basic credentials in Authorization, and no Origin.
void rewriteRequest(const TargetUrl& target, relay::OutgoingRequest& request);

// "Basic " and the Base64 form of "user:password".
std::string basicAuthorization(const TargetUrl& target);

}  // namespace front
