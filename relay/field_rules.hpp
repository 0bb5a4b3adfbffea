#pragma once
// Which fields cross the relay, each rule in one table: for every part of
// an upstream answer (informational heads, the final head, the head of a
// 101, trailers) and for the request as it goes up (an exchange, over
// HTTP/1.1 or HTTP/2, or an upgrade). Every path (HTTP/1.1, HTTP/2,
// upgrades) takes its fields from here, so that a rule added for one part
// cannot be missing from another.

#include "relay/outgoing.hpp"

#include <boost/beast/http/fields.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace relay {

using Fields = boost::beast::http::fields;

// --- answers ---

enum class AnswerPart { interim, final, switching, trailers };

// What becomes of a field: passed on unless the Connection field names it
// (pass), passed on even then (keep), dropped, the answer refused (the reply
// is cut, or 502 when nothing of it was written), or, for a request's TE,
// passed on only as "trailers".
enum class FieldRule { pass, keep, drop, refuse, trailersOnly };

// The table's rule for the field `name` (in any letter case) in `part`;
// a name the table does not list passes.
FieldRule answerFieldRule(AnswerPart part, std::string_view name);

// The fields of one part as the client gets them: names in canonical form,
// order kept, without what the table drops and without the fields that the
// Connection field of `head` names (this hop's own: `head` is the part
// itself for a head, the final head for trailers). Fails, naming the
// field, when the table refuses one.
boost::system::result<Fields, std::string> answerFields(AnswerPart part, const Fields& fields, const Fields& head);
inline boost::system::result<Fields, std::string> answerFields(AnswerPart part, const Fields& head) {
    return answerFields(part, head, head);
}

// --- requests ---

// Takes the client's connection fields from the relay's copy of its
// request: those its Connection field names, then Connection itself,
// Keep-Alive, Proxy-Connection, Proxy-Authenticate, Proxy-Authorization,
// TE, Trailer, Transfer-Encoding and Upgrade.
void removeHopByHop(Fields& fields);

// What a request on an upstream connection is sent for: an exchange,
// relayed as the client framed it over HTTP/1.1 or HTTP/2 (its Expect kept,
// an explicit zero length for a POST, PUT or PATCH without a body), or an
// upgrade (over HTTP/1.1, with its Connection and Upgrade; it waits for no
// 100 Continue).
enum class RequestUse { exchange, upgrade };

// One field going up, as a view into the relay's copy of the request.
struct UpstreamField {
    std::string_view name;
    std::string_view value;
};

// A request's fields as they go up, whichever protocol carries them: views
// into the relay's copy (`out` below), valid while it lives unchanged, so
// that deciding the fields copies none of them before the protocol's own
// head is made.
struct UpstreamFields {
    std::string_view host;                       // Host, or HTTP/2's :authority; "" for none
    std::optional<std::uint64_t> contentLength;  // the body's length, when it is stated
    std::vector<UpstreamField> fields;           // every other field, in the order of the relay's copy
};

// Host from the relay's copy, Content-Length from the body (`bodyLength`:
// none when it is chunked, then left to the protocol's own framing), and of
// the other fields neither those the body's framing or the connection
// decide nor those the Connection field names; TE goes only as "trailers",
// Expect only with an exchange, Connection and Upgrade only with an
// upgrade.
UpstreamFields upstreamFields(const OutgoingRequest& out, std::optional<std::uint64_t> bodyLength, RequestUse use);

}  // namespace relay
