/*
 * Turns a client's request head into the copy that goes upstream, and reads what the relay needs
 * from an answer's fields. prepareRequest drives the request half: it copies the head, lets the
 * rewriter edit the copy, notes the upgrade, strips connection-level fields, then puts back those
 * that must survive. The functions share no state, so a result depends on the fields as they stand
 * at that step.
 */
#include "relay/header_rules.hpp"

#include "http/fields.hpp"
#include "http/limits.hpp"
#include "http/text.hpp"

namespace relay {

namespace http = boost::beast::http;

namespace {

// An absolute-form target ("http://host/path?q") keeps only its path and query.
std::string_view originForm(std::string_view target) {
    if (target.empty() || target.front() == '/') return target;
    std::size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return target;
    std::size_t rest = target.find_first_of("/?", scheme + 3);
    return rest == std::string_view::npos ? std::string_view() : target.substr(rest);
}

}  // namespace

OutgoingRequest copyRequest(const http::request_header<>& incoming) {
    OutgoingRequest out;
    out.method = std::string(incoming.method_string());
    out.scheme = "https";
    out.host = std::string(incoming[http::field::host]);
    out.hostHeader = out.host;

    std::string_view target = originForm(incoming.target());
    std::size_t question = target.find('?');
    std::string_view rawPath = target.substr(0, question);
    if (question != std::string_view::npos) {
        out.rawQuery = std::string(target.substr(question + 1));
        // "/a?" and "/a" both leave rawQuery empty; this flag is what lets requestTarget write the
        // bare "?" again.
        out.forceQuery = out.rawQuery.empty();
    }
    out.rawPath = std::string(rawPath);
    // "/a%2Fb" becomes path "/a/b" while rawPath keeps the escape. Once a rewriter changes path,
    // the two disagree and requestTarget escapes path afresh.
    out.path = decodePath(rawPath).value_or(std::string(rawPath));

    for (const auto& field : incoming) {
        if (field.name() == http::field::host) continue;
        // Inserting keeps repeated fields apart, for forwardedFor to join later; set would keep
        // just the last.
        out.header.insert(httpcore::canonicalHeaderName(field.name_string()), field.value());
    }
    return out;
}

std::string upgradeType(const Fields& fields) {
    if (!httpcore::hasToken(fields, "Connection", "Upgrade")) return {};
    return std::string(fields["Upgrade"]);
}

std::string forwardedFor(const Fields& fields, std::string_view clientIp) {
    std::string value;
    auto [first, last] = fields.equal_range("X-Forwarded-For");
    for (auto it = first; it != last; ++it) {
        value.append(it->value());
        value += ", ";
    }
    value.append(clientIp);
    return value;
}

std::vector<std::string> announcedTrailers(const Fields& fields) { return httpcore::headerTokens(fields, "Trailer"); }

std::string unchunkedCoding(const Fields& answer) {
    for (const auto& coding : httpcore::headerTokens(answer, "Transfer-Encoding")) {
        // Chunked takes no parameters: "chunked;x" (or a bare "chunked;")
        // is no chunked that every reader agrees on, though Beast decodes it.
        std::string_view name = httpcore::trimSpace(std::string_view(coding).substr(0, coding.find(';')));
        // "gzip, chunked" stops here with "gzip"; plain "chunked" falls through to the next
        // coding.
        if (!httpcore::equalsIgnoringCase(name, "chunked")) return std::string(name);
        if (coding.find(';') != std::string::npos) return std::string(httpcore::trimSpace(coding));
    }
    return {};
}

bool flushEachWrite(const Fields& answer) {
    std::string_view type = answer[http::field::content_type];
    type = httpcore::trimSpace(type.substr(0, type.find(';')));
    if (httpcore::equalsIgnoringCase(type, "text/event-stream")) return true;
    // replyHead asks after dropping Content-Length for announced trailers, so those answers are
    // flushed too.
    return answer.find(http::field::content_length) == answer.end();
}

bool isPlainHost(std::string_view host) {
    if (host.empty()) return false;
    // Rejects what would end or split an authority: in "a@b" the host would be b. A colon passes,
    // so "h:8080" is plain.
    for (unsigned char c : host)
        if (c <= ' ' || c >= 0x7f || c == '@' || c == '/' || c == '?' || c == '#' || c == '\\') return false;
    return true;
}

boost::system::result<PreparedRequest, NotRelayed> prepareRequest(const http::request_header<>& incoming,
                                                                  std::string_view clientIp, const Rewriter& rewrite) {
    using boost::system::in_place_error;
    PreparedRequest prepared{copyRequest(incoming), {}};
    OutgoingRequest& out = prepared.request;
    if (rewrite) rewrite(out);

    // Must precede removeHopByHop, which takes away the fields this reads.
    prepared.upgrade = upgradeType(out.header);
    if (!httpcore::isPrintableAscii(prepared.upgrade))
        return {in_place_error,
                NotRelayed{502, "client tried to switch to invalid protocol " + httpcore::quoted(prepared.upgrade)}};
    // Read from the client's head, so a rewriter's change to Te has no say. "gzip, trailers" goes
    // up as "trailers" alone.
    bool teTrailers = httpcore::hasToken(incoming, "Te", "trailers");
    removeHopByHop(out.header);
    if (teTrailers) out.header.set("Te", "trailers");
    if (!prepared.upgrade.empty()) {
        out.header.set(http::field::connection, "Upgrade");
        out.header.set(http::field::upgrade, prepared.upgrade);
    }
    std::string forwarded = forwardedFor(out.header, clientIp);
    // Joined, the client's values may be more than one field can carry.
    if (forwarded.size() > httpcore::maxFieldValue)
        return {in_place_error, NotRelayed{431, "X-Forwarded-For too long"}};
    // Replaces the separate fields, whose values are already in the joined one.
    out.header.set("X-Forwarded-For", forwarded);
    return prepared;
}

}  // namespace relay
