#include "transport/tls.hpp"

#include "io/error_text.hpp"
#include "io/no_throw.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#ifdef _WIN32
#include "transport/windows_chain.hpp"
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace transport {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using error_code = boost::system::error_code;
using Context = boost::system::result<std::shared_ptr<ssl::context>, std::string>;
using Negotiated = boost::system::result<Protocol, std::string>;

namespace {

// The reason OpenSSL queued last; the queue is emptied so that a later
// failure is not blamed on it.
std::string openSslReason() {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) return "unknown reason";
    const char* reason = ERR_reason_error_string(code);
    return reason ? reason : "error " + std::to_string(code);
}

// OpenSSL's own verification: the system's roots, or those SSL_CERT_FILE
// and SSL_CERT_DIR name.
boost::system::result<void, std::string> trustRoots(SSL_CTX* context, const TransportSettings& settings) {
    if (settings.caFile.empty() && settings.caDirectory.empty()) {
        if (SSL_CTX_set_default_verify_paths(context) != 1)
            return "loading the system's trusted certificates: " + openSslReason();
        return {};
    }
    // Either variable replaces the system's roots, as it does for OpenSSL's
    // own tools: whoever sets one means those roots alone.
    const char* file = settings.caFile.empty() ? nullptr : settings.caFile.c_str();
    const char* directory = settings.caDirectory.empty() ? nullptr : settings.caDirectory.c_str();
    if (SSL_CTX_load_verify_locations(context, file, directory) != 1)
        return "loading trusted certificates from " +
               (file ? "SSL_CERT_FILE " + settings.caFile : "SSL_CERT_DIR " + settings.caDirectory) + ": " +
               openSslReason();
    return {};
}

struct ContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

// The wire form of the ALPN list.
constexpr std::string_view alpnBoth{"\x02h2\x08http/1.1", 12};
constexpr std::string_view alpnHttp1{"\x08http/1.1", 9};

// The name the certificate must carry and SNI sends: a name's single
// trailing dot (an absolute name) is no part of either.
std::string nameToCheck(const std::string& host) {
    if (host.size() > 1 && host.back() == '.') return host.substr(0, host.size() - 1);
    return host;
}

// SNI for a name (never for an address: RFC 6066, 3), and the name or the
// address the certificate must carry.
bool isAddress(const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

boost::system::result<void, std::string> expectPeer(SSL* ssl, const std::string& host, bool address) {
    if (address) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1)
            return "TLS: cannot check the certificate for address " + host;
        return {};
    }
    const std::string name = nameToCheck(host);
    // A wildcard covers one whole label, never part of one (RFC 6125,
    // 6.4.3: partial wildcards are the client's to refuse; browsers do).
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1 || SSL_set1_host(ssl, name.c_str()) != 1)
        return "TLS: cannot check the certificate for host " + name + ": " + openSslReason();
    return {};
}

// --- sessions to resume ---
//
// A new connection to a peer verified before resumes a session of an
// earlier one: no certificate to send and verify, and over TLS 1.2 a round
// trip less. The store is the relay's own rather than OpenSSL's internal
// cache, which knows sessions by their ID alone: here each is kept for the
// peer it was made with (proxy or upstream, host and port), so that it is
// offered to none other, under the name that the certificate was checked
// against.

struct SessionFree {
    void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using Session = std::unique_ptr<SSL_SESSION, SessionFree>;

// A TLS 1.3 server sends two tickets after a full handshake and one after a
// resumed one, and a connection made while another's handshake runs wants
// one of its own: a few cover that. Past it the oldest goes, so memory stays
// bounded however many connections come and go.
constexpr std::size_t sessionsPerPeer = 4;

// Whether a kept session may still be offered: one past its lifetime would
// only be declined.
bool usable(SSL_SESSION* session) {
    const auto expires = static_cast<std::time_t>(SSL_SESSION_get_time(session)) +
                         static_cast<std::time_t>(SSL_SESSION_get_timeout(session));
    return SSL_SESSION_is_resumable(session) == 1 && expires > std::time(nullptr);
}

// Reached from OpenSSL's callback on whichever thread reads a connection,
// hence the lock. It keeps copies, and hands a TLS 1.2 session out as a
// copy: OpenSSL marks a connection's own session unresumable when the
// connection ends without close_notify, as the relay ends its connections.
class SessionCache {
public:
    void keep(const std::string& peer, SSL_SESSION* session) {
        Session copy(SSL_SESSION_dup(session));
        if (!copy || !usable(copy.get())) return;
        const std::lock_guard lock(mutex_);
        auto& kept = byPeer_[peer];
        kept.push_front(std::move(copy));
        if (kept.size() > sessionsPerPeer) kept.pop_back();
    }

    // The newest session for the peer, or null. A TLS 1.3 ticket is handed
    // out once (RFC 8446, C.4: a ticket used twice links the connections);
    // a TLS 1.2 session serves again, each connection with a copy.
    Session take(const std::string& peer) {
        const std::lock_guard lock(mutex_);
        const auto found = byPeer_.find(peer);
        if (found == byPeer_.end()) return nullptr;
        auto& kept = found->second;
        std::erase_if(kept, [](const Session& session) { return !usable(session.get()); });
        if (kept.empty()) return nullptr;
        if (SSL_SESSION_get_protocol_version(kept.front().get()) != TLS1_3_VERSION)
            return Session(SSL_SESSION_dup(kept.front().get()));
        Session ticket = std::move(kept.front());
        kept.pop_front();
        return ticket;
    }

private:
    std::mutex mutex_;
    // One entry for each peer of the route: the upstream and its proxy.
    std::map<std::string, std::deque<Session>> byPeer_;
};

// The cache lives in the context and each connection's peer in the
// connection, each freed with its owner: a connection that outlives its
// connector (a pooled one), which holds the context, still finds both when
// tickets arrive on it long after its handshake.
void freeCache(void*, void* cache, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<SessionCache*>(cache); }
void freePeer(void*, void* peer, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(peer); }

int cacheIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeCache);
    return index;
}

int peerIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freePeer);
    return index;
}

SessionCache* cacheOf(SSL* ssl) {
    return static_cast<SessionCache*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), cacheIndex()));
}

// OpenSSL hands over a session once a handshake has succeeded, and so
// once the certificate was verified (or the session it resumed had been),
// and over TLS 1.3 for each ticket, which comes after the handshake,
// whenever the connection next reads. It keeps its own reference (0).
int keepSession(SSL* ssl, SSL_SESSION* session) {
    SessionCache* cache = cacheOf(ssl);
    const auto* peer = static_cast<const std::string*>(SSL_get_ex_data(ssl, peerIndex()));
    if (cache && peer && SSL_get_verify_result(ssl) == X509_V_OK) cache->keep(*peer, session);
    return 0;
}

boost::system::result<void, std::string> keepSessions(SSL_CTX* context) {
    auto cache = std::make_unique<SessionCache>();
    if (SSL_CTX_set_ex_data(context, cacheIndex(), cache.get()) != 1)
        return "TLS: cannot keep sessions: " + openSslReason();
    static_cast<void>(cache.release());  // the context's from here on
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(context, keepSession);
    return {};
}

std::string peerName(TlsPeer peer) { return peer == TlsPeer::proxy ? "proxy" : "upstream"; }

// Names the connection's peer, for the sessions it brings, and offers the
// newest kept for that peer. SNI, the name checked and ALPN stay as set: a
// server that declines the session makes a full handshake, verified.
boost::system::result<void, std::string> offerSession(SSL* ssl, TlsPeer peer, const std::string& host,
                                                      std::uint16_t port) {
    SessionCache* cache = cacheOf(ssl);
    if (!cache) return {};
    auto named = std::make_unique<std::string>(peerName(peer) + " " + host + " port " + std::to_string(port));
    if (SSL_set_ex_data(ssl, peerIndex(), named.get()) != 1) return "TLS: cannot keep sessions: " + openSslReason();
    const std::string& key = *named.release();  // the connection's from here on
    if (Session session = cache->take(key); session && SSL_set_session(ssl, session.get()) != 1)
        return "TLS: cannot offer a session: " + openSslReason();
    return {};
}

// --- a chain check in OpenSSL's place ---
//
// OpenSSL's verification hook cannot wait, and the check may take seconds
// (Windows may fetch a root or a revocation list): the hook hands the chain
// over and suspends the handshake (SSL_set_retry_verify), the check runs on
// a worker thread, and the handshake resumes with its verdict, which the
// hook then gives. The client's Finished, and so anything after it, leaves
// only once the check has accepted.

// One handshake's check, reached from the hook through the connection.
struct PendingCheck {
    std::string host;  // as the relay connects to it
    bool address = false;
    const ChainCheck* check = nullptr;  // set when the hook has handed the chain over
    PeerChain chain = {};
    std::optional<ChainVerdict> verdict = {};
    bool unanswered = false;  // the handshake's time ran out first
};

int pendingCheckIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Detaches the handshake's check from the connection when the handshake is
// over, however it ended: the hook finds none afterwards.
class AttachedCheck {
public:
    AttachedCheck(SSL* ssl, PendingCheck& pending) : ssl_(ssl) { SSL_set_ex_data(ssl_, pendingCheckIndex(), &pending); }
    ~AttachedCheck() { SSL_set_ex_data(ssl_, pendingCheckIndex(), nullptr); }
    AttachedCheck(const AttachedCheck&) = delete;
    AttachedCheck& operator=(const AttachedCheck&) = delete;

private:
    SSL* ssl_;
};

std::string der(X509* certificate) {
    unsigned char* bytes = nullptr;
    const int size = i2d_X509(certificate, &bytes);
    if (size <= 0) return {};
    std::string out(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
    OPENSSL_free(bytes);
    return out;
}

// The server's certificate, then the others it sent, in its order.
std::vector<std::string> sentChain(X509* own, STACK_OF(X509) * sent) {
    std::vector<std::string> chain{der(own)};
    for (int i = 0; sent && i < sk_X509_num(sent); ++i)
        if (X509* certificate = sk_X509_value(sent, i); certificate != own) chain.push_back(der(certificate));
    return chain;
}

// The verification hook while a chain check decides: called once to hand the
// chain over, and again when the handshake resumes, to give the verdict. A
// certificate met outside a handshake the relay runs (renegotiation is
// off, so none should come) is refused.
int checkChain(X509_STORE_CTX* store, void* check) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* pending = ssl ? static_cast<PendingCheck*>(SSL_get_ex_data(ssl, pendingCheckIndex())) : nullptr;
    auto refuse = [store](int error) {
        X509_STORE_CTX_set_error(store, error);
        return 0;
    };
    X509* own = X509_STORE_CTX_get0_cert(store);
    if (!pending || !own) return refuse(X509_V_ERR_APPLICATION_VERIFICATION);
    if (pending->verdict) {
        if (!*pending->verdict) return refuse(X509_V_ERR_APPLICATION_VERIFICATION);
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 1;
    }
    // An address is matched here, against the certificate's IP entries, as
    // OpenSSL matches it for its own verification: the check is given names
    // alone.
    if (pending->address && X509_check_ip_asc(own, pending->host.c_str(), 0) != 1)
        return refuse(X509_V_ERR_IP_ADDRESS_MISMATCH);
    pending->chain = PeerChain{sentChain(own, X509_STORE_CTX_get0_untrusted(store)),
                               pending->address ? std::string() : nameToCheck(pending->host)};
    pending->check = static_cast<const ChainCheck*>(check);
    // Suspended, not refused: OpenSSL wants a success from the hook here.
    if (SSL_set_retry_verify(ssl) != 1) return refuse(X509_V_ERR_APPLICATION_VERIFICATION);
    return 1;
}

// Four threads: a check that waits on a fetch leaves three for the others.
// Never destroyed: a check still running at exit is abandoned, not joined.
asio::thread_pool& checkWorkers() {
    static auto* const pool = new asio::thread_pool(4);
    return *pool;
}

ChainVerdict checkNoThrow(const ChainCheck& check, const PeerChain& chain) noexcept {
    try {
        return check(chain);
    } catch (...) {
        return std::string("the certificate check failed");
    }
}

// The check's verdict from a worker thread, awaited on the connection's
// executor until `until`: nullopt when it has not come by then (the
// worker finishes on its own, and its verdict goes unread).
asio::awaitable<std::optional<ChainVerdict>> verdictFromWorker(ChainCheck check, PeerChain chain,
                                                               asio::steady_timer::time_point until) {
    struct Answer {
        asio::steady_timer wake;
        std::optional<ChainVerdict> verdict;
    };
    const auto executor = co_await asio::this_coro::executor;
    auto answer = std::make_shared<Answer>(Answer{asio::steady_timer(executor, until), std::nullopt});
    // The loop keeps running while a check it waits for is out.
    auto loop = asio::prefer(executor, asio::execution::outstanding_work.tracked);
    asio::post(checkWorkers(), [answer, loop, check = std::move(check), chain = std::move(chain)] {
        ChainVerdict verdict = checkNoThrow(check, chain);
        asio::post(loop, [answer, verdict = std::move(verdict)]() mutable {
            answer->verdict = std::move(verdict);
            answer->wake.cancel();
        });
    });
    co_await answer->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return answer->verdict;
}

// Asio reports the suspended handshake as an unexpected result; OpenSSL
// says why.
bool waitsForCheck(const error_code& ec, SSL* ssl, const PendingCheck& pending) {
    return ec == ssl::error::unexpected_result && SSL_want_retry_verify(ssl) && pending.check;
}

struct CheckedContext {
    ssl::context context;
    ChainCheck check;  // the hook's argument, as long as the context lives
};

// "TLS handshake with HOST" for the upstream, "… with proxy HOST" for a proxy.
std::string handshakeWith(TlsPeer peer, const std::string& host) {
    return "TLS handshake with " + (peer == TlsPeer::proxy ? "proxy " + host : host);
}

std::string handshakeFailure(SSL* ssl, TlsPeer peer, const std::string& host, const error_code& ec,
                             const PendingCheck& pending) {
    const std::string what = handshakeWith(peer, host) + ": ";
    if (pending.verdict && !*pending.verdict) return what + "certificate verify failed: " + pending.verdict->error();
    const long verified = SSL_get_verify_result(ssl);
    if (verified != X509_V_OK) return what + "certificate verify failed: " + X509_verify_cert_error_string(verified);
    if (ec == ssl::error::stream_truncated || ec == asio::error::eof)
        return what + "the " + peerName(peer) + " closed the connection";
    return what + io::errorText(ec);
}

// The TLS just started: over the TCP connection, or inside the proxy's TLS.
SSL* startTls(UpstreamStream& stream, ssl::context& context) {
    if (stream.tls()) return stream.startTlsInTls(context).native_handle();
    return stream.startTls(context).native_handle();
}

asio::awaitable<error_code> handshake(UpstreamStream& stream) {
    if (UpstreamStream::TlsInTls* inner = stream.tlsInTls()) {
        auto [ec] = co_await inner->async_handshake(ssl::stream_base::client, io::noThrow);
        co_return ec;
    }
    auto [ec] = co_await stream.tls()->async_handshake(ssl::stream_base::client, io::noThrow);
    co_return ec;
}

// The handshake, suspended while a chain check decides and resumed with its
// verdict; the check's answer is awaited until `until`.
asio::awaitable<error_code> handshakeChecked(UpstreamStream& stream, SSL* ssl, PendingCheck& pending,
                                             asio::steady_timer::time_point until) {
    const error_code ec = co_await handshake(stream);
    if (!waitsForCheck(ec, ssl, pending)) co_return ec;
    pending.verdict = co_await verdictFromWorker(*pending.check, std::move(pending.chain), until);
    if (!pending.verdict) {
        pending.unanswered = true;
        co_return asio::error::timed_out;
    }
    co_return co_await handshake(stream);
}

}  // namespace

Context clientTlsContext(const TransportSettings& settings) {
    std::unique_ptr<SSL_CTX, ContextFree> context(SSL_CTX_new(TLS_client_method()));
    if (!context) return "TLS: cannot make a client context: " + openSslReason();
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    // Always on: there is no setting that turns it off.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    // An intermediate certificate given as trusted is an anchor of its own:
    // whoever trusts an issuing CA alone (not its root) means a chain that
    // ends there to verify.
    X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(context.get()), X509_V_FLAG_PARTIAL_CHAIN);
    if (auto kept = keepSessions(context.get()); !kept) return kept.error();
    ChainCheck check = settings.chainCheck;
#ifdef _WIN32
    if (!check)
        check = [limit = settings.tlsHandshakeTimeout](const PeerChain& chain) {
            return windowsChainCheck(chain, limit);
        };
#endif
    if (!check) {
        if (auto trusted = trustRoots(context.get(), settings); !trusted) return trusted.error();
        // The Asio context owns the handle from here on.
        return std::make_shared<ssl::context>(context.release());
    }
    // The check is asked once a handshake, which a renegotiation would
    // repeat where no check can be awaited.
    SSL_CTX_set_options(context.get(), SSL_OP_NO_RENEGOTIATION);
    auto checked = std::make_shared<CheckedContext>(CheckedContext{ssl::context(context.release()), std::move(check)});
    SSL_CTX_set_cert_verify_callback(checked->context.native_handle(), checkChain, &checked->check);
    return std::shared_ptr<ssl::context>(checked, &checked->context);
}

asio::awaitable<Negotiated> negotiateTls(UpstreamStream& stream, ssl::context& context, const std::string& host,
                                         std::uint16_t port, bool offerHttp2, std::chrono::milliseconds limit,
                                         TlsPeer peer) {
    SSL* ssl = nullptr;
    try {
        ssl = startTls(stream, context);
    } catch (const boost::system::system_error& e) {
        co_return Negotiated(boost::system::in_place_error, "TLS: cannot start: " + io::errorText(e.code()));
    }
    const bool address = isAddress(host);
    if (auto expected = expectPeer(ssl, host, address); !expected) co_return expected.error();
    if (auto offered = offerSession(ssl, peer, host, port); !offered) co_return offered.error();
    PendingCheck pending{host, address};
    const AttachedCheck attached(ssl, pending);
    const std::string_view alpn = offerHttp2 ? alpnBoth : alpnHttp1;
    if (SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(alpn.data()),
                            static_cast<unsigned>(alpn.size())) != 0)
        co_return Negotiated(boost::system::in_place_error, "TLS: cannot offer ALPN: " + openSslReason());

    // The timer cuts the connection, which ends the handshake; `over` keeps
    // a late expiry from touching a stream that has moved on.
    struct Watch {
        bool over = false;
        bool timedOut = false;
    };
    auto watch = std::make_shared<Watch>();
    asio::steady_timer deadline(stream.get_executor(), limit);
    deadline.async_wait([watch, &stream](error_code ec) {
        if (ec || watch->over) return;
        watch->timedOut = true;
        stream.close();
    });
    const error_code ec = co_await handshakeChecked(stream, ssl, pending, deadline.expiry());
    watch->over = true;
    deadline.cancel();
    if (watch->timedOut || pending.unanswered)
        co_return Negotiated(boost::system::in_place_error,
                             handshakeWith(peer, host) + ": timed out after " + std::to_string(limit.count()) + " ms");
    if (ec) {
        std::string failure = handshakeFailure(ssl, peer, host, ec, pending);
        ERR_clear_error();
        co_return Negotiated(boost::system::in_place_error, std::move(failure));
    }
    const unsigned char* selected = nullptr;
    unsigned selectedLength = 0;
    SSL_get0_alpn_selected(ssl, &selected, &selectedLength);
    if (std::string_view(reinterpret_cast<const char*>(selected), selectedLength) == "h2") co_return Protocol::http2;
    co_return Protocol::http1;
}

}  // namespace transport
