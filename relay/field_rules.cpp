#include "relay/field_rules.hpp"

#include "io/text.hpp"
#include "relay/header_rules.hpp"

#include <array>

namespace relay {

namespace {

constexpr FieldRule pass = FieldRule::pass;
constexpr FieldRule keep = FieldRule::keep;
constexpr FieldRule drop = FieldRule::drop;
constexpr FieldRule refuse = FieldRule::refuse;

struct AnswerRow {
    std::string_view name;          // as a refusal names it
    std::array<FieldRule, 4> rule;  // by AnswerPart
};

// Fields of one connection never cross the relay: of a 101's, only the
// protocol it switches to (the relay's own Connection goes with it). An informational answer has no body
// to frame (RFC 9110, 8.6: no Content-Length in 1xx). Trailers may not
// frame or route a message, nor belong to one connection (RFC 9110, 6.5.1):
// after the body they mean nothing, and a client that merges trailers into
// the head would read them there. The proxy authentication fields are the
// relay's own hop's in every part.
constexpr AnswerRow answerRows[] = {
    //                         interim  final  switching  trailers
    {"Connection",            {drop,    drop,  drop,      refuse}},
    {"Upgrade",               {drop,    drop,  keep,      refuse}},
    {"Keep-Alive",            {drop,    drop,  drop,      refuse}},
    {"Proxy-Connection",      {drop,    drop,  drop,      refuse}},
    {"Transfer-Encoding",     {drop,    drop,  drop,      refuse}},
    {"TE",                    {drop,    drop,  drop,      refuse}},
    {"Trailer",               {drop,    drop,  drop,      refuse}},
    {"Content-Length",        {drop,    pass,  drop,      refuse}},
    {"Host",                  {pass,    pass,  pass,      refuse}},
    {"Proxy-Authenticate",    {drop,    drop,  drop,      drop}},
    {"Proxy-Authorization",   {drop,    drop,  drop,      drop}},
};

const AnswerRow* answerRow(std::string_view name) {
    for (const AnswerRow& row : answerRows)
        if (io::equalsIgnoringCase(row.name, name)) return &row;
    return nullptr;
}

enum class RequestRule { pass, keep, drop, trailersOnly };

struct RequestRow {
    std::string_view name;
    RequestRule exchange;
    RequestRule upgrade;
};

// Host and the body's framing are written by the protocol from
// UpstreamFields' own members; the client's connection fields are gone
// already (prepareRequest), and these keep a rewriter's from going up.
constexpr RequestRow requestRows[] = {
    {"Host", RequestRule::drop, RequestRule::drop},
    {"Content-Length", RequestRule::drop, RequestRule::drop},
    {"Transfer-Encoding", RequestRule::drop, RequestRule::drop},
    {"Expect", RequestRule::pass, RequestRule::drop},
    {"Connection", RequestRule::drop, RequestRule::keep},
    {"Upgrade", RequestRule::drop, RequestRule::keep},
    {"Keep-Alive", RequestRule::drop, RequestRule::drop},
    {"Proxy-Connection", RequestRule::drop, RequestRule::drop},
    {"TE", RequestRule::trailersOnly, RequestRule::trailersOnly},
};

RequestRule requestRule(std::string_view name, RequestUse use) {
    for (const RequestRow& row : requestRows)
        if (io::equalsIgnoringCase(row.name, name)) return use == RequestUse::upgrade ? row.upgrade : row.exchange;
    return RequestRule::pass;
}

bool named(const std::vector<std::string>& names, std::string_view name) {
    for (const auto& listed : names)
        if (io::equalsIgnoringCase(listed, name)) return true;
    return false;
}

bool goesUp(RequestRule rule, std::string_view value, bool connectionNamesIt) {
    switch (rule) {
    case RequestRule::keep:
        return true;
    case RequestRule::drop:
        return false;
    case RequestRule::trailersOnly:
        return io::equalsIgnoringCase(io::trimSpace(value), "trailers");
    case RequestRule::pass:
        break;
    }
    return !connectionNamesIt;
}

}  // namespace

FieldRule answerFieldRule(AnswerPart part, std::string_view name) {
    const AnswerRow* row = answerRow(name);
    return row ? row->rule[static_cast<std::size_t>(part)] : FieldRule::pass;
}

boost::system::result<Fields, std::string> answerFields(AnswerPart part, const Fields& fields, const Fields& head) {
    const std::vector<std::string> connectionNames = headerTokens(head, "Connection");
    Fields out;
    for (const auto& field : fields) {
        const std::string_view name = field.name_string();
        const FieldRule rule = answerFieldRule(part, name);
        if (rule == FieldRule::refuse) {
            const std::string_view listed = answerRow(name)->name;
            if (part == AnswerPart::trailers)
                return {boost::system::in_place_error,
                        "answer trailer " + std::string(listed) + " may not be a trailer"};
            return {boost::system::in_place_error, "answer field " + std::string(listed) + " refused"};
        }
        if (rule == FieldRule::drop || (rule == FieldRule::pass && named(connectionNames, name))) continue;
        out.insert(canonicalHeaderName(name), field.value());
    }
    return out;
}

UpstreamFields upstreamFields(const OutgoingRequest& out, std::optional<std::uint64_t> bodyLength, RequestUse use) {
    UpstreamFields up;
    up.host = out.hostHeader;
    const std::vector<std::string> connectionNames = headerTokens(out.header, "Connection");
    for (const auto& field : out.header) {
        const std::string_view name = field.name_string();
        if (goesUp(requestRule(name, use), field.value(), named(connectionNames, name)))
            up.fields.insert(name, field.value());
    }
    // A POST, PUT or PATCH without a body says so: servers may refuse one
    // of unknown length (411).
    const bool zeroStated = out.method == "POST" || out.method == "PUT" || out.method == "PATCH";
    if (bodyLength && (*bodyLength > 0 || (use == RequestUse::exchange && zeroStated))) up.contentLength = *bodyLength;
    return up;
}

}  // namespace relay
