#pragma once
// Windows' verdict on a server's certificate chain: its chain engine builds
// the chain from the certificates the server sent and every store Windows
// itself consults (roots it fetches on demand, the enterprise and policy
// stores, intermediates it has seen or can fetch), then its SSL policy
// judges it for the server name. What the browser on the same desktop
// trusts, the relay trusts; what Windows refuses, the relay refuses.

#include "transport/settings.hpp"

#include <chrono>

namespace transport {

// Blocks while Windows fetches what it needs (a root, an intermediate,
// revocation data): every fetch of one check together within `fetchLimit`.
// The error names Windows' reason.
ChainVerdict windowsChainCheck(const PeerChain& chain, std::chrono::milliseconds fetchLimit);

}  // namespace transport
