#pragma once
// The steps of a reply to an upstream answer, the same whichever path
// brings the answer (HTTP/1.1, HTTP/2, an upgrade's connection): the
// informational answers, the final head, the body's pieces, the end. Each
// path reads the answer its own way and hands each part to its step here.

#include "relay/field_rules.hpp"
#include "relay/outgoing.hpp"
#include "server/exchange.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <string>

namespace relay {

// How a step ended: what the relay does next.
enum class Step {
    next,        // on to the next step (the next head, the body, the end)
    goAhead,     // a 100: the client's body is wanted (the path releases it)
    final,       // the final head came
    switching,   // a 101 came
    stopped,     // nothing more: refused (502, or the reply cut once written)
    clientGone,  // the client could not be written to (clientFailure())
};

class ReplySteps {
public:
    ReplySteps(server::Exchange& exchange, const OutgoingRequest& sent);

    // The interim step, for each head until the final one: a status that is
    // no HTTP status, the (maxInterimAnswers + 1)th informational answer and
    // fields the interim part refuses are refused (502); a 100 is goAhead
    // (the client gets its 100 Continue when its body is wanted, never
    // twice); any other 1xx but 101 goes to the client with the fields the
    // interim part passes. A 101 (switching) and a final status (final) are
    // the caller's.
    boost::asio::awaitable<Step> interim(unsigned status, const Fields& fields);

    // The head step: the reply's head made from the final answer
    // (replyHead), written, and flushed when each body piece must reach the
    // client at once. Otherwise it is held for the first body bytes, to
    // leave with them in one write, unless the path must wait for them
    // (sendHeldHead). An answer replyHead refuses gets 502.
    boost::asio::awaitable<Step> head(unsigned status, const Fields& fields);

    // The path is about to wait for the upstream: a head held for body
    // bytes goes now, so that the client sees it however long the body
    // takes. A failed write shows at the next one.
    bool holdsHead() const { return exchange_.headHeld(); }
    boost::asio::awaitable<void> sendHeldHead();

    // One piece of the body, to the client.
    boost::asio::awaitable<Step> body(boost::asio::const_buffer piece);

    // The answer broke off in its body: 502 while nothing of the head has
    // left (refuse), else the reply is abandoned and the log says why.
    // Always stopped.
    boost::asio::awaitable<Step> bodyFailed(const std::string& description);

    // The end step: the trailers as the trailers part passes them (`head`:
    // the final head they follow), then the reply finished. Trailers that
    // part refuses abandon the reply, and the log says why.
    boost::asio::awaitable<void> end(const Fields& trailers, const Fields& head);

    // Refuses the answer: 502 and the log line, or the reply abandoned once
    // its head is written. Always stopped.
    boost::asio::awaitable<Step> refuse(const std::string& description);

    int interims() const { return interims_; }
    const boost::system::error_code& clientFailure() const { return clientFailure_; }

private:
    Step wrote(const boost::system::error_code& ec);

    server::Exchange& exchange_;
    const OutgoingRequest& sent_;
    int interims_ = 0;
    bool flushEach_ = false;
    boost::system::error_code clientFailure_;
};

}  // namespace relay
