#include "transport/h2_session.hpp"

#include "http/limits.hpp"
#include "io/error_text.hpp"
#include "io/no_throw.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>

namespace transport {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

namespace {

// Each read from the connection.
constexpr std::size_t readBytes = 64 * 1024;
// What the writer gathers into one write at most.
constexpr std::size_t writeBytes = 256 * 1024;
// The largest request header block nghttp2 may send: a request head of the
// relay's bound as HPACK codes it, with room to spare.
constexpr std::size_t maxSendHeadBlock = 2 * httpcore::maxHeadBytes;

struct OptionDeleter {
    void operator()(nghttp2_option* option) const noexcept { nghttp2_option_del(option); }
};
struct CallbacksDeleter {
    void operator()(nghttp2_session_callbacks* callbacks) const noexcept { nghttp2_session_callbacks_del(callbacks); }
};

std::string codeText(std::uint32_t code) { return nghttp2_http2_strerror(code); }

}  // namespace

// --- H2Stream ---

H2Head H2Stream::takeHead() {
    H2Head head = std::move(heads_.front());
    heads_.pop_front();
    return head;
}

void H2Stream::takeData(std::string& into) {
    into.clear();
    std::swap(into, data_);
}

void H2Stream::fail(std::string why, Unanswered what) {
    if (ended_ || !failure_.empty()) return;
    failure_ = std::move(why);
    unanswered_ = what;
    changed_.notify();
    bodyTaken_.notify();
}

void H2Stream::consumed(std::size_t bytes) {
    bytes = std::min(bytes, unconsumed_);
    if (bytes == 0) return;
    unconsumed_ -= bytes;
    auto session = session_.lock();
    if (!session || session->dead_ || closed_) return;
    // The connection's share went back on receipt.
    nghttp2_session_consume_stream(session->session_.get(), id_, bytes);
    session->kick();
}

void H2Stream::sendBody(std::string piece) {
    body_ = std::move(piece);
    bodyAt_ = 0;
    auto session = session_.lock();
    if (!session || session->dead_ || closed_) return;
    if (deferred_) {
        deferred_ = false;
        nghttp2_session_resume_data(session->session_.get(), id_);
    }
    session->kick();
}

void H2Stream::endBody() {
    bodyEnded_ = true;
    sendBody({});
}

void H2Stream::cancel() {
    data_.clear();
    auto session = session_.lock();
    if (!session || session->dead_) return;
    if (unconsumed_ > 0) consumed(unconsumed_);
    if (!closed_) {
        nghttp2_submit_rst_stream(session->session_.get(), NGHTTP2_FLAG_NONE, id_, NGHTTP2_CANCEL);
        session->kick();
    }
}

// --- the nghttp2 callbacks: none throws, none lets an exception escape ---

struct H2Session::Callbacks {
    static H2Session& self(void* user) { return *static_cast<H2Session*>(user); }

    static H2Stream* streamOf(nghttp2_session* session, std::int32_t id) {
        return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session, id));
    }

    // nghttp2_on_begin_headers_callback
    static int beginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void*) noexcept {
        if (frame->hd.type != NGHTTP2_HEADERS) return 0;
        H2Stream* stream = streamOf(session, frame->hd.stream_id);
        if (!stream) return 0;
        stream->block_ = H2Head{};
        stream->blockBytes_ = 0;
        stream->heardAny_ = true;
        stream->inTrailers_ = stream->finalSeen_;
        return 0;
    }

    // nghttp2_on_header_callback
    static int header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t nameLength, const std::uint8_t* value, std::size_t valueLength, std::uint8_t,
                      void* user) noexcept {
        if (frame->hd.type != NGHTTP2_HEADERS) return 0;
        H2Stream* stream = streamOf(session, frame->hd.stream_id);
        if (!stream) return 0;
        const std::string_view n(reinterpret_cast<const char*>(name), nameLength);
        const std::string_view v(reinterpret_cast<const char*>(value), valueLength);
        stream->blockBytes_ += n.size() + v.size() + 4;
        if (stream->blockBytes_ > self(user).limits_.maxHeadBytes) {
            stream->fail("answer head too large: over " + std::to_string(self(user).limits_.maxHeadBytes) + " bytes");
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        if (v.size() > httpcore::maxFieldValue) {
            stream->fail("answer head too large: a field over 64 KiB");
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        try {
            if (n == ":status") {
                // nghttp2 has checked it: three digits.
                stream->block_.status = static_cast<unsigned>(std::stoul(std::string(v)));
            } else if (!n.starts_with(':')) {
                stream->block_.fields.insert(n, v);
            }
        } catch (const std::exception& e) {
            stream->fail(std::string("malformed answer head: ") + e.what());
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        return 0;
    }

    // nghttp2_on_frame_recv_callback
    static int frameReceived(nghttp2_session* session, const nghttp2_frame* frame, void* user) noexcept {
        H2Session& s = self(user);
        switch (frame->hd.type) {
        case NGHTTP2_SETTINGS:
            // The first tells how many streams it takes; a later one may
            // give room to requests that wait.
            if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
                s.settingsReceived_ = true;
                s.notifyChanged();
            }
            return 0;
        case NGHTTP2_GOAWAY:
            // Streams above its last stream id are closed by nghttp2 as
            // refused; the rest run to their end, and no new one starts.
            s.goaway_ = true;
            s.notifyChanged();
            return 0;
        case NGHTTP2_HEADERS:
        case NGHTTP2_DATA:
            break;
        default:
            return 0;
        }
        H2Stream* stream = streamOf(session, frame->hd.stream_id);
        if (!stream || !stream->failure_.empty()) return 0;
        if (frame->hd.type == NGHTTP2_HEADERS) {
            if (stream->inTrailers_) {
                stream->trailers_ = std::move(stream->block_.fields);
            } else {
                // nghttp2 frames any head outside 1xx as the final one, a
                // status below 100 too (the relay refuses it): what follows
                // is body and trailers, as nghttp2 reads them.
                if (stream->block_.status / 100 != 1) stream->finalSeen_ = true;
                stream->heads_.push_back(std::move(stream->block_));
            }
            stream->block_ = H2Head{};
        }
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) stream->ended_ = true;
        stream->changed_.notify();
        return 0;
    }

    // nghttp2_on_data_chunk_recv_callback
    static int dataChunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                         std::size_t length, void*) noexcept {
        // The connection's window opens again on receipt, the stream's only
        // as its client takes the bytes: each stream holds at most its own
        // window, and a client that stops reading stalls no other stream.
        nghttp2_session_consume_connection(session, length);
        H2Stream* stream = streamOf(session, id);
        if (!stream) return 0;
        stream->unconsumed_ += length;
        if (!stream->failure_.empty()) {
            stream->consumed(length);
            return 0;
        }
        try {
            stream->data_.append(reinterpret_cast<const char*>(data), length);
        } catch (const std::exception&) {
            stream->fail("out of memory for the answer body");
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        stream->changed_.notify();
        return 0;
    }

    // A request nghttp2 could not send (a GOAWAY came after it was
    // submitted, before it went) never reached the upstream: it fails here,
    // with what went wrong, and may go elsewhere whatever its method.
    // nghttp2_on_frame_not_send_callback
    static int frameNotSent(nghttp2_session* session, const nghttp2_frame* frame, int error, void*) noexcept {
        if (frame->hd.type != NGHTTP2_HEADERS) return 0;
        if (H2Stream* stream = streamOf(session, frame->hd.stream_id))
            stream->fail(std::string("the request could not be sent: ") + nghttp2_strerror(error), Unanswered::notSent);
        return 0;
    }

    // nghttp2_on_stream_close_callback
    static int streamClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) noexcept {
        self(user).streamClosed(id, code);
        return 0;
    }

    // nghttp2_data_source_read_callback
    static ssize_t readBody(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                            std::uint32_t* flags, nghttp2_data_source* source, void*) noexcept {
        auto* stream = static_cast<H2Stream*>(source->ptr);
        const std::size_t n = std::min(length, stream->body_.size() - stream->bodyAt_);
        if (n > 0) {
            std::memcpy(buffer, stream->body_.data() + stream->bodyAt_, n);
            stream->bodyAt_ += n;
            if (!stream->bodyPending()) {
                stream->body_.clear();
                stream->bodyAt_ = 0;
                stream->bodyTaken_.notify();
            }
        }
        if (!stream->bodyPending() && stream->bodyEnded_) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            return static_cast<ssize_t>(n);
        }
        if (n == 0) {
            stream->deferred_ = true;
            return NGHTTP2_ERR_DEFERRED;
        }
        return static_cast<ssize_t>(n);
    }
};

// --- H2Session ---

std::shared_ptr<H2Session> H2Session::make(UpstreamStream stream, Limits limits, std::function<void()> changed) {
    return std::shared_ptr<H2Session>(new H2Session(std::move(stream), limits, std::move(changed)));
}

H2Session::H2Session(UpstreamStream stream, Limits limits, std::function<void()> changed)
    : stream_(std::move(stream)),
      limits_(limits),
      changed_(std::move(changed)),
      session_(nullptr, nghttp2_session_del),
      wantWrite_(stream_.get_executor()),
      idleTimer_(stream_.get_executor()),
      liveness_(stream_.get_executor()),
      heard_(std::chrono::steady_clock::now()) {
    nghttp2_session_callbacks* rawCallbacks = nullptr;
    nghttp2_option* rawOption = nullptr;
    if (nghttp2_session_callbacks_new(&rawCallbacks) != 0 || nghttp2_option_new(&rawOption) != 0) {
        if (rawCallbacks) nghttp2_session_callbacks_del(rawCallbacks);
        dead_ = true;
        failure_ = "out of memory";
        return;
    }
    std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter> callbacks(rawCallbacks);
    std::unique_ptr<nghttp2_option, OptionDeleter> option(rawOption);
    nghttp2_session_callbacks_set_on_begin_headers_callback(rawCallbacks, Callbacks::beginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(rawCallbacks, Callbacks::header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(rawCallbacks, Callbacks::frameReceived);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(rawCallbacks, Callbacks::dataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(rawCallbacks, Callbacks::streamClose);
    nghttp2_session_callbacks_set_on_frame_not_send_callback(rawCallbacks, Callbacks::frameNotSent);
    // Windows open only as the client takes what came.
    nghttp2_option_set_no_auto_window_update(rawOption, 1);
    // A head as large as the relay's bound may come in frames of the
    // default size (16 KiB): nghttp2's own bound on CONTINUATION frames
    // (8) would otherwise refuse heads past about 144 KiB. nghttp2 counts a
    // frame again for each read that ends inside its 9-byte frame header, so
    // the bound allows for that too; the head's bytes are bounded anyway.
    nghttp2_option_set_max_continuations(rawOption, (limits_.maxHeadBytes / 16384 + 2) * 10);
    // Request heads go up to the relay's own bound (nghttp2 sends no header
    // block over 64 KiB unless told); HPACK adds a few bytes per field.
    nghttp2_option_set_max_send_header_block_length(rawOption, maxSendHeadBlock);
    nghttp2_session* raw = nullptr;
    if (nghttp2_session_client_new2(&raw, rawCallbacks, this, rawOption) != 0) {
        dead_ = true;
        failure_ = "out of memory";
        return;
    }
    session_.reset(raw);
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, limits_.streamWindow},
        // Advisory, and counted by the upstream as 32 bytes per field more
        // than the name and value (RFC 9113, 6.5.2) where the relay counts
        // 4: eight times the bound keeps the relay's own bound the one that
        // applies.
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(8 * limits_.maxHeadBytes)},
    };
    nghttp2_submit_settings(raw, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    nghttp2_session_set_local_window_size(raw, NGHTTP2_FLAG_NONE, 0,
                                          static_cast<std::int32_t>(limits_.connectionWindow));
}

H2Session::~H2Session() {
    // Streams the relay still holds see the session gone.
    for (auto& [id, stream] : streams_) stream->closed_ = true;
}

void H2Session::start() {
    auto executor = stream_.get_executor();
    asio::co_spawn(executor, readLoop(shared_from_this()), asio::detached);
    asio::co_spawn(executor, writeLoop(shared_from_this()), asio::detached);
    asio::co_spawn(executor, livenessLoop(shared_from_this()), asio::detached);
}

void H2Session::notifyChanged() {
    if (changed_) changed_();
}

std::uint32_t H2Session::allowedStreams() const {
    return nghttp2_session_get_remote_settings(session_.get(), NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
}

bool H2Session::hasRoom() const { return usable() && settingsReceived_ && streams_.size() < allowedStreams(); }

boost::system::result<std::shared_ptr<H2Stream>, std::string> H2Session::open(const std::vector<H2Field>& fields,
                                                                              bool withBody) {
    if (!usable()) return unusableBecause();
    std::vector<nghttp2_nv> nv;
    nv.reserve(fields.size());
    for (const auto& f : fields)
        nv.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(f.name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(f.value.data())), f.name.size(), f.value.size(),
                      NGHTTP2_NV_FLAG_NONE});
    auto stream = std::make_shared<H2Stream>(stream_.get_executor());
    nghttp2_data_provider provider{};
    provider.source.ptr = stream.get();
    provider.read_callback = Callbacks::readBody;
    const std::int32_t id = nghttp2_submit_request(session_.get(), nullptr, nv.data(), nv.size(),
                                                   withBody ? &provider : nullptr, stream.get());
    if (id < 0) return std::string("HTTP/2 request refused: ") + nghttp2_strerror(id);
    stream->id_ = id;
    stream->session_ = weak_from_this();
    if (!withBody) stream->bodyEnded_ = true;
    streams_.emplace(id, stream);
    carried_ = true;
    idleTimer_.cancel();
    kick();
    return stream;
}

void H2Session::streamClosed(std::int32_t id, std::uint32_t code) {
    auto found = streams_.find(id);
    if (found == streams_.end()) return;
    std::shared_ptr<H2Stream> stream = std::move(found->second);
    streams_.erase(found);
    stream->closed_ = true;
    if (!stream->ended_) {
        // Streams above a GOAWAY's last stream are closed so by nghttp2 too.
        const bool refused = code == NGHTTP2_REFUSED_STREAM && stream->heads_.empty();
        stream->fail(code == NGHTTP2_NO_ERROR ? "the upstream ended the stream early"
                                              : "stream reset by the upstream: " + codeText(code),
                     refused ? Unanswered::refused : Unanswered::otherwise);
    }
    // Its body, if any, goes no further.
    stream->bodyTaken_.notify();
    notifyChanged();
}

bool H2Session::received(const std::uint8_t* bytes, std::size_t size) {
    if (dead_) return false;
    // Any bytes prove the upstream, and the way back from it, alive.
    heard_ = std::chrono::steady_clock::now();
    distrusted_ = false;
    if (pingSent_) {
        pingSent_.reset();
        notifyChanged();
    }
    const ssize_t used = nghttp2_session_mem_recv(session_.get(), bytes, size);
    if (used < 0) {
        failAll(std::string("malformed HTTP/2 from the upstream: ") + nghttp2_strerror(static_cast<int>(used)));
        return false;
    }
    kick();
    return true;
}

std::string H2Session::takeOutput(std::size_t atMost) {
    std::string out;
    while (!dead_ && out.size() < atMost) {
        const std::uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
        if (n < 0) {
            failAll(std::string("HTTP/2 session failed: ") + nghttp2_strerror(static_cast<int>(n)));
            break;
        }
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    return out;
}

asio::awaitable<void> H2Session::readLoop(std::shared_ptr<H2Session>) {
    auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(readBytes);
    while (!dead_) {
        auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buffer.get(), readBytes), io::noThrow);
        if (dead_) break;
        if (ec) {
            failAll(ec == asio::error::eof ? "the upstream closed the connection"
                                           : "reading from the upstream: " + failureText(ec),
                    ec == asio::error::timed_out);
            break;
        }
        if (!received(buffer.get(), n)) break;
    }
}

asio::awaitable<void> H2Session::writeLoop(std::shared_ptr<H2Session>) {
    while (!dead_) {
        const std::string out = takeOutput(writeBytes);
        if (dead_) break;
        if (out.empty()) {
            if (!nghttp2_session_want_read(session_.get()) && !nghttp2_session_want_write(session_.get())) {
                failAll("the HTTP/2 session ended");
                break;
            }
            co_await wantWrite_.wait();
            continue;
        }
        auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(out), io::noThrow);
        if (ec && !dead_) failAll("writing to the upstream: " + failureText(ec));
    }
}

void H2Session::close(const std::string& why) { failAll(why); }

std::string H2Session::unusableBecause() const {
    // A GOAWAY says why the connection then ended.
    if (goaway_) return "the upstream is ending the connection (GOAWAY)";
    if (dead_) return failure_;
    return {};
}

// The connection ends: every stream on it fails with `why`. When it went
// silent, a stream that heard nothing of its answer was cut off (the resend
// rule may let it go again).
void H2Session::failAll(const std::string& why, bool silent) {
    if (dead_) return;
    dead_ = true;
    failure_ = why;
    stream_.close();
    idleTimer_.cancel();
    liveness_.cancel();
    wantWrite_.notify();
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, stream] : streams) {
        stream->closed_ = true;
        stream->fail(why, silent && !stream->heardAny_ ? Unanswered::cutOff : Unanswered::otherwise);
    }
    notifyChanged();
}

// --- liveness: PINGs only on silence ---

// One timer for the session's life, looking twice per bound: no timer is
// set per request.
asio::awaitable<void> H2Session::livenessLoop(std::shared_ptr<H2Session>) {
    const auto tick = std::min(limits_.liveness.quiet, limits_.liveness.pingAnswer) / 2;
    while (!dead_) {
        liveness_.expires_after(tick);
        co_await liveness_.async_wait(io::noThrow);
        if (dead_) break;
        checkLiveness();
    }
}

void H2Session::checkLiveness() {
    const auto now = std::chrono::steady_clock::now();
    if (pingSent_ && now - *pingSent_ >= limits_.liveness.pingAnswer) {
        failAll("the upstream did not answer a PING within " + std::to_string(limits_.liveness.pingAnswer.count()) +
                    " ms: it, or the way to it, went silent",
                true);
        return;
    }
    if (!streams_.empty() && (distrusted_ || now - heard_ >= limits_.liveness.quiet)) ping();
}

void H2Session::ping() {
    if (pingSent_ || dead_) return;
    if (nghttp2_submit_ping(session_.get(), NGHTTP2_FLAG_NONE, nullptr) != 0) return;
    pingSent_ = std::chrono::steady_clock::now();
    kick();
}

bool H2Session::provenAlive() {
    if (!distrusted_ && std::chrono::steady_clock::now() - heard_ < limits_.liveness.stale) return true;
    ping();
    return false;
}

void H2Session::distrust() { distrusted_ = true; }

}  // namespace transport
