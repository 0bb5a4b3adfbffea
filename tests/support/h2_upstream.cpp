/*
 * Plays an HTTP/2 server for tests, with nghttp2 doing the framing in memory and `serve` moving
 * the bytes to and from one connection. Incoming frames fill a Stream through the callbacks; `ask`
 * then calls the handler and queues its answer, and `readBody` supplies the body when nghttp2 is
 * ready to send it. The handler is asked when a request's head is in and, if it gave neither
 * status nor reset, again when the request ends. `mutex_` guards the request count and the close
 * codes, which may be read while a connection is being served.
 */
#include "support/h2_upstream.hpp"

#include <nghttp2/nghttp2.h>

#include <cstring>
#include <map>
#include <memory>

namespace relay_test {

std::string H2Request::field(const std::string& name) const {
    for (const auto& [n, v] : fields)
        if (n == name) return v;
    return "";
}

namespace {

// nghttp2 keeps this object's address as the body source, so it must stay in place with its answer
// until the stream closes.
struct Stream {
    std::atomic<std::uint64_t>* counted = nullptr;
    H2Request request;
    H2Answer answer;
    bool answered = false;  // a status was sent
    std::size_t sent = 0;
    bool holding = false;  // the body waits for answer.beforeBody
};

struct Connection {
    H2Upstream::Handler* handler;
    std::function<void(std::uint32_t)> closed;
    std::function<void()> counted;
    std::atomic<std::uint64_t>* bodySent = nullptr;
    nghttp2_session* session = nullptr;
    std::map<std::int32_t, std::unique_ptr<Stream>> streams;
};

// Three digits always, as on the wire: 99 goes as "099".
std::string statusText(unsigned status) {
    std::string text = std::to_string(status);
    return std::string(text.size() < 3 ? 3 - text.size() : 0, '0') + text;
}

// Fills `keep` completely before taking pointers into it, since a growing vector moves its
// strings. `keep` must come in empty and outlive the submit call, during which nghttp2 makes its
// own copies.
std::vector<nghttp2_nv> nvs(const H2Fields& fields, std::vector<std::string>& keep) {
    std::vector<nghttp2_nv> out;
    for (const auto& [n, v] : fields) {
        keep.push_back(n);
        keep.push_back(v);
    }
    for (std::size_t i = 0; i < keep.size(); i += 2)
        out.push_back({reinterpret_cast<std::uint8_t*>(keep[i].data()),
                       reinterpret_cast<std::uint8_t*>(keep[i + 1].data()), keep[i].size(), keep[i + 1].size(),
                       NGHTTP2_NV_FLAG_NONE});
    return out;
}

ssize_t readBody(nghttp2_session* session, std::int32_t id, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                 nghttp2_data_source* source, void*) {
    auto* s = static_cast<Stream*>(source->ptr);
    // Deferring parks the body until `releaseHeldBodies` has run the function, cleared it and
    // resumed the stream.
    if (s->answer.beforeBody) {
        s->holding = true;
        return NGHTTP2_ERR_DEFERRED;
    }
    const std::string& body = s->answer.body;
    std::size_t n = 0;
    if (s->answer.endless) {
        // Repeats the body without setting EOF: with "abc" and 4 bytes sent, the next is index 4 %
        // 3 = 1, the "b".
        for (; n < length; ++n)
            buf[n] = static_cast<std::uint8_t>(body.empty() ? 'x' : body[(s->sent + n) % body.size()]);
        s->sent += n;
        *s->counted += n;
        return static_cast<ssize_t>(n);
    }
    n = std::min(length, body.size() - s->sent);
    std::memcpy(buf, body.data() + s->sent, n);
    s->sent += n;
    *s->counted += n;
    // EOF goes with the last piece: a body of 20000 bytes read into buffers of 16384 makes 16384
    // and then 3616.
    if (s->sent == body.size()) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        // Trailers need the stream left open after the last DATA frame; their own HEADERS frame
        // ends it.
        if (!s->answer.trailers.empty()) {
            *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
            std::vector<std::string> keep;
            auto t = nvs(s->answer.trailers, keep);
            nghttp2_submit_trailer(session, id, t.data(), t.size());
        }
    }
    return static_cast<ssize_t>(n);
}

// Once a status or reset is queued, later calls do nothing. Until then each call asks the handler
// afresh and replaces the whole answer, so interim heads returned both times are sent twice.
void ask(Connection& c, Stream& s) {
    if (s.answered) return;
    s.answer = (*c.handler)(s.request);
    const std::int32_t id = s.request.stream;
    if (s.answer.reset) {
        s.answered = true;
        nghttp2_submit_rst_stream(c.session, NGHTTP2_FLAG_NONE, id, s.answer.reset);
        return;
    }
    for (auto& [status, fields] : s.answer.interim) {
        H2Fields all{{":status", statusText(status)}};
        all.insert(all.end(), fields.begin(), fields.end());
        std::vector<std::string> keep;
        auto nv = nvs(all, keep);
        nghttp2_submit_headers(c.session, NGHTTP2_FLAG_NONE, id, nullptr, nv.data(), nv.size(), nullptr);
    }
    s.answer.interim.clear();
    // Status 0 puts the answer off until the request's end; given again at that point, it leaves
    // the request unanswered.
    if (s.answer.status == 0) return;
    s.answered = true;
    H2Fields all{{":status", statusText(s.answer.status)}};
    all.insert(all.end(), s.answer.fields.begin(), s.answer.fields.end());
    std::vector<std::string> keep;
    auto nv = nvs(all, keep);
    if (s.answer.resetAfterHead) {
        nghttp2_submit_headers(c.session, NGHTTP2_FLAG_NONE, id, nullptr, nv.data(), nv.size(), nullptr);
        nghttp2_submit_rst_stream(c.session, NGHTTP2_FLAG_NONE, id, s.answer.resetAfterHead);
        return;
    }
    // With no provider nghttp2 sets END_STREAM on the head itself. Trailers need a provider even
    // for an empty body, as `readBody` submits them; without one `beforeBody` is not run.
    const bool noBody = s.answer.body.empty() && !s.answer.endless && s.answer.trailers.empty();
    nghttp2_data_provider provider{};
    provider.source.ptr = &s;
    provider.read_callback = readBody;
    nghttp2_submit_response(c.session, id, nv.data(), nv.size(), noBody ? nullptr : &provider);
}

int beginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto& c = *static_cast<Connection*>(user);
    // Trailers are HEADERS frames too, but of another category; skipping them keeps the stream's
    // record, and `header` adds their fields to it.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto s = std::make_unique<Stream>();
    s->counted = c.bodySent;
    s->request.stream = frame->hd.stream_id;
    nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, s.get());
    c.streams[frame->hd.stream_id] = std::move(s);
    return 0;
}

int header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t nameLength,
           const std::uint8_t* value, std::size_t valueLength, std::uint8_t, void* user) {
    auto& c = *static_cast<Connection*>(user);
    auto it = c.streams.find(frame->hd.stream_id);
    if (it == c.streams.end()) return 0;
    it->second->request.fields.emplace_back(std::string(reinterpret_cast<const char*>(name), nameLength),
                                            std::string(reinterpret_cast<const char*>(value), valueLength));
    return 0;
}

int dataChunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t length,
              void* user) {
    auto& c = *static_cast<Connection*>(user);
    auto it = c.streams.find(id);
    if (it != c.streams.end()) it->second->request.body.append(reinterpret_cast<const char*>(data), length);
    return 0;
}

int frameReceived(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& c = *static_cast<Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto it = c.streams.find(frame->hd.stream_id);
    if (it == c.streams.end()) return 0;
    Stream& s = *it->second;
    const bool end = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) c.counted();
    // Set before `ask`, so the handler can tell the call at the end from the one at the head. A
    // request that ends with its head gets one call, with `complete` already true.
    if (end) s.request.complete = true;
    if (end || (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)) ask(c, s);
    return 0;
}

int streamClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
    auto& c = *static_cast<Connection*>(user);
    c.closed(code);
    c.streams.erase(id);
    return 0;
}

}  // namespace

H2Upstream::H2Upstream(Handler answer, std::uint32_t maxStreams, bool goAwayAtOnce)
    : answer_(std::move(answer)),
      maxStreams_(maxStreams),
      goAwayAtOnce_(goAwayAtOnce),
      raw_([this](Conn& conn) { serve(conn); }) {}

namespace {

// Lets the bodies held for `beforeBody` go, once it returned; whether any was.
bool releaseHeldBodies(Connection& c) {
    bool any = false;
    for (auto& [id, s] : c.streams) {
        if (!s->holding) continue;
        s->holding = false;
        // Emptied before the resume, or `readBody` would defer again. The function runs on the
        // serving loop, so while it blocks every stream of this connection waits.
        auto before = std::exchange(s->answer.beforeBody, nullptr);
        before();
        nghttp2_session_resume_data(c.session, id);
        any = true;
    }
    return any;
}

}  // namespace

std::vector<std::uint32_t> H2Upstream::closedStreams() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

int H2Upstream::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void H2Upstream::serve(Conn& conn) {
    Connection c;
    c.handler = &answer_;
    c.bodySent = &bodySent_;
    c.closed = [this](std::uint32_t code) {
        std::lock_guard lock(mutex_);
        closed_.push_back(code);
    };
    c.counted = [this] {
        std::lock_guard lock(mutex_);
        ++requests_;
    };
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, beginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, dataChunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, frameReceived);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, streamClose);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    // Heads up to the relay's bound and past it.
    nghttp2_option_set_max_send_header_block_length(option, 4 << 20);
    nghttp2_option_set_max_continuations(option, 1000);
    nghttp2_session_server_new2(&c.session, callbacks, &c, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, maxStreams_}};
    // SETTINGS must be the first frame a server sends, so it is queued ahead of any GOAWAY.
    nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, settings, 1);
    if (goAwayAtOnce_) nghttp2_submit_goaway(c.session, NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR, nullptr, 0);
    for (;;) {
        const std::uint8_t* out = nullptr;
        ssize_t n;
        std::string pending;
        // Each call's bytes last only until the next call, hence the copy. An endless body pauses
        // here when the client's flow-control window is used up.
        while ((n = nghttp2_session_mem_send(c.session, &out)) > 0)
            pending.append(reinterpret_cast<const char*>(out), n);
        if (n < 0 || (!pending.empty() && !conn.write(pending))) break;
        // Runs after the write, so the head is already out when `beforeBody` is called. Going
        // round again sends the resumed body before a read that could block while the client waits
        // for it.
        if (releaseHeldBodies(c)) continue;
        if (!nghttp2_session_want_read(c.session) && !nghttp2_session_want_write(c.session)) break;
        const std::string in = conn.readSome();
        if (in.empty()) break;
        if (nghttp2_session_mem_recv(c.session, reinterpret_cast<const std::uint8_t*>(in.data()), in.size()) < 0) break;
    }
    // Comes while `c` is still alive, because the session points to it and its streams.
    nghttp2_session_del(c.session);
}

}  // namespace relay_test
