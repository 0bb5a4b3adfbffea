#include "relay/field_rules.hpp"

#include "http/fields.hpp"
#include "http/text.hpp"

#include <array>

namespace relay {

namespace {

constexpr FieldRule pass = FieldRule::pass;
constexpr FieldRule keep = FieldRule::keep;
constexpr FieldRule drop = FieldRule::drop;
constexpr FieldRule refuse = FieldRule::refuse;
constexpr FieldRule trailersOnly = FieldRule::trailersOnly;

struct AnswerRow {
    std::string_view name;          // as a refusal names it
    std::array<FieldRule, 4> rule;  // by AnswerPart
};

// Fields of one connection never cross the relay: of a 101's, only the
// protocol it switches to (the relay's own Connection goes with it). An
// informational answer has no body to frame (RFC 9110, 8.6: no
// Content-Length in 1xx). Trailers may not frame or route a message, nor
// belong to one connection (RFC 9110, 6.5.1): after the body they mean
// nothing, and a client that merges trailers into the head would read them
// there. The proxy authentication fields are the relay's own hop's in every
// part.
// clang-format off
constexpr AnswerRow answerRows[] = {
    //                       interim  final    switching trailers
    {"Connection",          {drop,    drop,    drop,    refuse}},
    {"Upgrade",             {drop,    drop,    keep,    refuse}},
    {"Keep-Alive",          {drop,    drop,    drop,    refuse}},
    {"Proxy-Connection",    {drop,    drop,    drop,    refuse}},
    {"Transfer-Encoding",   {drop,    drop,    drop,    refuse}},
    {"TE",                  {drop,    drop,    drop,    refuse}},
    {"Trailer",             {drop,    drop,    drop,    refuse}},
    {"Content-Length",      {drop,    pass,    drop,    refuse}},
    {"Host",                {pass,    pass,    pass,    refuse}},
    {"Proxy-Authenticate",  {drop,    drop,    drop,    drop}},
    {"Proxy-Authorization", {drop,    drop,    drop,    drop}},
};
// clang-format on

const AnswerRow* answerRow(std::string_view name) {
    for (const AnswerRow& row : answerRows)
        if (httpcore::equalsIgnoringCase(row.name, name)) return &row;
    return nullptr;
}

struct RequestRow {
    std::string_view name;
    FieldRule client;    // in the client's request (removeHopByHop)
    FieldRule exchange;  // going up with an exchange
    FieldRule upgrade;   // going up with an upgrade
};

// A client's connection fields end with its connection: prepareRequest
// takes them from the relay's copy, then adds its own TE, Connection and
// Upgrade. Going up, Host and the body's framing come from UpstreamFields'
// own members, and the connection fields are the relay's (a rewriter's
// never go).
// clang-format off
constexpr RequestRow requestRows[] = {
    //                      client        exchange      upgrade
    {"Host",                pass,         drop,         drop},
    {"Content-Length",      pass,         drop,         drop},
    {"Transfer-Encoding",   drop,         drop,         drop},
    {"Expect",              pass,         pass,         drop},
    {"Connection",          drop,         drop,         keep},
    {"Upgrade",             drop,         drop,         keep},
    {"Keep-Alive",          drop,         drop,         drop},
    {"Proxy-Connection",    drop,         drop,         drop},
    {"TE",                  drop,         trailersOnly, trailersOnly},
    {"Trailer",             drop,         drop,         drop},
    {"Proxy-Authenticate",  drop,         drop,         drop},
    {"Proxy-Authorization", drop,         drop,         drop},
};
// clang-format on

FieldRule requestRule(std::string_view name, RequestUse use) {
    for (const RequestRow& row : requestRows)
        if (httpcore::equalsIgnoringCase(row.name, name))
            return use == RequestUse::upgrade ? row.upgrade : row.exchange;
    return pass;
}

bool named(const std::vector<std::string>& names, std::string_view name) {
    for (const auto& listed : names)
        if (httpcore::equalsIgnoringCase(listed, name)) return true;
    return false;
}

bool goesUp(FieldRule rule, std::string_view value, bool connectionNamesIt) {
    if (rule == FieldRule::trailersOnly) return httpcore::equalsIgnoringCase(httpcore::trimSpace(value), "trailers");
    if (rule == FieldRule::pass) return !connectionNamesIt;
    return rule == FieldRule::keep;
}

}  // namespace

FieldRule answerFieldRule(AnswerPart part, std::string_view name) {
    const AnswerRow* row = answerRow(name);
    return row ? row->rule[static_cast<std::size_t>(part)] : FieldRule::pass;
}

boost::system::result<Fields, std::string> answerFields(AnswerPart part, const Fields& fields, const Fields& head) {
    const std::vector<std::string> connectionNames = httpcore::headerTokens(head, "Connection");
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
        out.insert(httpcore::canonicalHeaderName(name), field.value());
    }
    return out;
}

void removeHopByHop(Fields& fields) {
    for (const auto& listed : httpcore::headerTokens(fields, "Connection")) fields.erase(listed);
    for (const RequestRow& row : requestRows)
        if (row.client == FieldRule::drop) fields.erase(row.name);
}

UpstreamFields upstreamFields(const OutgoingRequest& out, std::optional<std::uint64_t> bodyLength, RequestUse use) {
    UpstreamFields up;
    up.host = out.hostHeader;
    const std::vector<std::string> connectionNames = httpcore::headerTokens(out.header, "Connection");
    for (const auto& field : out.header) {
        const std::string_view name = field.name_string();
        if (goesUp(requestRule(name, use), field.value(), named(connectionNames, name)))
            up.fields.push_back({name, field.value()});
    }
    // A POST, PUT or PATCH without a body says so: servers may refuse one
    // of unknown length (411).
    const bool zeroStated = out.method == "POST" || out.method == "PUT" || out.method == "PATCH";
    if (bodyLength && (*bodyLength > 0 || (use == RequestUse::exchange && zeroStated))) up.contentLength = *bodyLength;
    return up;
}

}  // namespace relay
