#pragma once
// Reads an upstream answer's header blocks as curl hands them over, line by
// line: informational blocks, the final head, then trailers.
//
// Curl is lenient where an HTTP/1.1 reader is not (a lower-case status line,
// a bare CR inside a value, a space before a colon, conflicting lengths), and
// what the relay passes on must mean the same to its client as it meant to
// curl. So every block is read again by Beast's strict parser, and a block
// that Beast refuses, or reads with another status than curl did, fails the
// answer as a whole.

#include <boost/beast/http/fields.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace transport {

struct UpstreamHead {
    unsigned status = 0;
    boost::beast::http::fields fields;
};

// Fields that frame or route a message, or belong to one connection (RFC
// 9110, 6.5.1), cannot be trailers: the name as listed when `name` is one
// of them, else "".
std::string_view notATrailer(std::string_view name);

class AnswerHeadReader {
public:
    // What all header lines of one answer may hold together (interim
    // blocks, head, trailers, line endings included), and one line of them.
    // Curl 7.88 fails an answer past 300 KiB of header lines with its own
    // text, after handing over the line that passed it; this limit is
    // curl's, counted the same way, so the failure is reported here.
    // Beast's field container holds no name or value of 65,534 bytes or more.
    static constexpr std::size_t maxAnswerHeadBytes = 300 * 1024;
    static constexpr std::size_t maxLineBytes = 65533;

    enum class Step {
        more,     // the block goes on
        interim,  // an informational (1xx, not 101) block is complete: take()
        final,    // the final head is complete: take(); what follows are trailers
    };

    // One line as curl delivered it, line ending included. A trailer that
    // frames or routes a message, or belongs to one connection, fails the
    // answer (the list is notATrailer's). At the blank line
    // that ends a block, `curlStatus` is the status curl read for it;
    // `curlWroteStatusLine` says that the status line is curl's own (HTTP/2
    // and later), so only the fields are the upstream's.
    boost::system::result<Step, std::string> feed(std::string_view line, unsigned curlStatus,
                                                  bool curlWroteStatusLine);

    // Whether the final head is behind: further lines are trailers.
    bool inTrailers() const { return inTrailers_; }
    // Whether a blank line now ends a head block (and needs curl's status).
    bool atHeadBlock() const { return !inTrailers_ && !block_.empty(); }

    UpstreamHead take();
    // The trailer fields received so far, read as strictly as a head.
    boost::system::result<boost::beast::http::fields, std::string> takeTrailers();

private:
    boost::system::result<Step, std::string> endBlock(unsigned curlStatus, bool curlWroteStatusLine);

    std::size_t received_ = 0;  // header bytes of the answer so far
    std::string block_;     // the block under way, lines ending in CR LF
    std::string trailers_;  // trailer lines, likewise
    bool inTrailers_ = false;
    UpstreamHead done_;
};

}  // namespace transport
