/*
 * Runs one HTTP request through curl, which drives the object by callbacks once start() has added
 * the handle to the multi. The callbacks fill interim_, head_ and down_ for the reply and drain
 * up_ for the request body. Each direction has a pause flag: a callback sets it when it cannot go
 * on, and the method that makes room or brings data clears it and calls updatePause(). Curl's
 * completion and cancel() both end in finish(), which records the outcome and wakes both sides.
 */
#include "net/upstream_transfer.hpp"

#include <algorithm>
#include <cstring>

namespace net {

std::string describeCurlFailure(CURLcode result, const char* errorBuffer) {
    if (errorBuffer && errorBuffer[0]) return errorBuffer;
    return curl_easy_strerror(result);
}

UpstreamTransfer::UpstreamTransfer(CurlMulti& multi, const TransportSettings& settings)
    : multi_(multi),
      settings_(settings),
      deadline_(multi.executor(), settings.tlsHandshakeTimeout,
                [this] { cancel("TLS handshake timeout"); }),
      replyEvents_(multi.executor()),
      bodyEvents_(multi.executor()) {}

// Curl's callbacks hold a pointer to this object, so a handle still in the multi has to leave it
// before the members go.
UpstreamTransfer::~UpstreamTransfer() {
    if (added_) multi_.remove(easy_.get());
}

std::optional<std::string> UpstreamTransfer::start(const UpstreamRequest& request) {
    easy_.reset(curl_easy_init());
    if (!easy_) return "cannot create a transfer";
    CURL* e = easy_.get();
    multi_.adopt(e);
    applyTransportSettings(e, settings_, request.proxy);
    deadline_.install(e, [this](std::string_view localIp, int localPort) {
        multi_.connectionTaken(easy_.get(), localIp, localPort);
    });
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorBuffer_);
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));

    if (request.method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        // An upstream may wrongly send a body after its answer to HEAD, and
        // those bytes would be read as the next request's answer: such a
        // connection is never reused.
        curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    } else {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    // An upload, not a POST: curl then adds no Content-Type of its own.
    if (!request.bodyLength || *request.bodyLength > 0) {
        curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(e, CURLOPT_READFUNCTION, &UpstreamTransfer::onRead);
        curl_easy_setopt(e, CURLOPT_READDATA, this);
        curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &UpstreamTransfer::onSeek);
        curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
        // A length of 10 is declared as 10; with nullopt the size stays unset, and curl sends the
        // body chunked over HTTP/1.1.
        if (request.bodyLength)
            curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(*request.bodyLength));
    }

    // Curl keeps a pointer to this list, not a copy, so the list is a member and outlives start().
    headers_.assign(request.headerLines);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &UpstreamTransfer::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &UpstreamTransfer::onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);

    // The handle leaves the multi before finish() wakes anyone, and the cleared added_ keeps
    // cancel() and the destructor from removing it again.
    CURLMcode rc = multi_.add(e, [this](CURLcode result) {
        multi_.remove(easy_.get());
        added_ = false;
        finish(result);
    });
    if (rc != CURLM_OK) return curl_multi_strerror(rc);
    added_ = true;
    return std::nullopt;
}

void UpstreamTransfer::cancel(const std::string& reason) {
    if (finished_) return;
    if (added_) multi_.remove(easy_.get());
    added_ = false;
    ownFailure_ = reason;
    finish(CURLE_ABORTED_BY_CALLBACK);
}

// The outcome is stored before the wakeups, so a coroutine that resumes finds it complete. A
// callback's refusal reaches curl as a bare code, which is why the reason in ownFailure_ goes
// before curl's text.
void UpstreamTransfer::finish(CURLcode result) {
    deadline_.stop();
    finished_ = true;
    result_ = result;
    if (result != CURLE_OK)
        failure_ = ownFailure_.empty() ? describeCurlFailure(result, errorBuffer_) : ownFailure_;
    wakeBoth();
}

void UpstreamTransfer::wakeBoth() {
    replyEvents_.notify();
    bodyEvents_.notify();
}

void UpstreamTransfer::updatePause() {
    if (!added_ || finished_) return;
    // curl_easy_pause sets both directions at once, and a missing bit resumes that direction. If
    // the upload resumes while the answer is held back, the mask must be CURLPAUSE_RECV, not 0.
    int mask = (downPaused_ ? CURLPAUSE_RECV : 0) | (upPaused_ ? CURLPAUSE_SEND : 0);
    // Unpausing may hand over held data at once, through onWrite.
    curl_easy_pause(easy_.get(), mask);
}

// --- the answer ---

void UpstreamTransfer::failInCallback(const char* what) {
    if (ownFailure_.empty()) ownFailure_ = what;
}

std::size_t UpstreamTransfer::onHeader(char* data, std::size_t size, std::size_t count, void* selfp) {
    auto* self = static_cast<UpstreamTransfer*>(selfp);
    std::size_t n = size * count;
    return guardCallback([&] { return self->headerLine({data, n}) ? n : 0; }, std::size_t{0},
                         [self](const char* what) { self->failInCallback(what); });
}

bool UpstreamTransfer::headerLine(std::string_view line) {
    unsigned status = 0;
    bool curlWroteStatusLine = false;
    // The blank line ends a head, and by then curl has parsed the status. HTTP/2 and later send no
    // status line, so there the one in the head is curl's own.
    if (reader_.atHeadBlock() && (line == "\r\n" || line == "\n")) {
        long code = 0, version = 0;
        curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &code);
        curl_easy_getinfo(easy_.get(), CURLINFO_HTTP_VERSION, &version);
        status = static_cast<unsigned>(code);
        curlWroteStatusLine = version >= CURL_HTTP_VERSION_2_0;
    }
    auto step = reader_.feed(line, status, curlWroteStatusLine);
    if (!step) {
        failInCallback(step.error().c_str());
        return false;
    }
    switch (*step) {
    case AnswerHeadReader::Step::more:
        return true;
    case AnswerHeadReader::Step::interim:
        // Heads already taken still count: with kMaxInterim at 5, the fifth passes and the sixth
        // fails.
        if (++interimCount_ > kMaxInterim) {
            failInCallback("too many 1xx informational responses");
            return false;
        }
        interim_.push_back(reader_.take());
        break;
    case AnswerHeadReader::Step::final:
        head_ = reader_.take();
        break;
    }
    replyEvents_.notify();
    return true;
}

std::optional<UpstreamHead> UpstreamTransfer::takeInterim() {
    if (interim_.empty()) return std::nullopt;
    UpstreamHead head = std::move(interim_.front());
    interim_.pop_front();
    return head;
}

// Call only when headReady() is true. head_ keeps its moved-from value, so headReady() stays true
// afterwards.
UpstreamHead UpstreamTransfer::takeHead() {
    UpstreamHead head = std::move(*head_);
    return head;
}

std::size_t UpstreamTransfer::onWrite(char* data, std::size_t size, std::size_t count, void* selfp) {
    auto* self = static_cast<UpstreamTransfer*>(selfp);
    return guardCallback([&] { return self->writeLine(data, size * count); }, std::size_t{0},
                         [self](const char* what) { self->failInCallback(what); });
}

std::size_t UpstreamTransfer::writeLine(char* data, std::size_t n) {
    // One piece is always taken, so that a large held piece cannot stall.
    if (!down_.empty() && down_.size() + n > kBodyBuffer) {
        // Curl keeps the refused piece and offers it again once resumed, so nothing is stored
        // here. With 120000 bytes held, a piece of 16384 would make 136384, above 131072, and
        // waits.
        downPaused_ = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    down_.append(data, n);
    replyEvents_.notify();
    return n;
}

void UpstreamTransfer::takeBody(std::string& into) {
    // The swap and the clearing of the flag come before updatePause(), which may run writeLine()
    // at once and set the flag anew.
    into.swap(down_);
    if (downPaused_) {
        downPaused_ = false;
        updatePause();
    }
}

// --- the request body ---

std::size_t UpstreamTransfer::onRead(char* data, std::size_t size, std::size_t count, void* selfp) {
    auto* self = static_cast<UpstreamTransfer*>(selfp);
    return guardCallback([&] { return self->readBody(data, size * count); },
                         std::size_t{CURL_READFUNC_ABORT},
                         [self](const char* what) { self->failInCallback(what); });
}

std::size_t UpstreamTransfer::readBody(char* data, std::size_t room) {
    if (!bodyRequested_) {
        bodyRequested_ = true;
        replyEvents_.notify();  // the client may have to be told to go on
    }
    std::size_t held = up_.size() - upOffset_;
    if (held > 0) {
        std::size_t n = std::min(room, held);
        std::memcpy(data, up_.data() + upOffset_, n);
        upStarted_ = true;
        upOffset_ += n;
        if (upOffset_ == up_.size()) {
            up_.clear();
            upOffset_ = 0;
        }
        bodyEvents_.notify();
        return n;
    }
    // Looked at only when nothing is held, so bytes supplied ahead of endBody() still go out.
    // Returning 0 tells curl that the body is complete.
    if (upFailed_) return CURL_READFUNC_ABORT;
    if (upEnded_) return 0;
    // supplyBody(), endBody() and failBody() check this flag to resume curl, which would not ask
    // again by itself.
    upPaused_ = true;
    bodyEvents_.notify();
    return CURL_READFUNC_PAUSE;
}

// Curl retries a request whose reused connection turns out dead before any
// answer, and first asks to go back to the start of the body. That is only
// possible while no body byte has left.
int UpstreamTransfer::onSeek(void* selfp, curl_off_t offset, int origin) {
    auto* self = static_cast<UpstreamTransfer*>(selfp);
    bool atStart = offset == 0 && origin == SEEK_SET && !self->upStarted_;
    return atStart ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_CANTSEEK;
}

void UpstreamTransfer::allowBody() {
    bodyAllowed_ = true;
    bodyEvents_.notify();
}

bool UpstreamTransfer::wantsBody() const {
    // The limit is checked before a piece arrives: with 131071 bytes unsent another is still
    // welcome, and may take the buffer past 131072.
    return bodyAllowed_ && !finished_ && !upEnded_ && !upFailed_ &&
           up_.size() - upOffset_ < kBodyBuffer;
}

void UpstreamTransfer::supplyBody(const char* data, std::size_t size) {
    // Drops what curl already took so the offset can restart at 0: 10 bytes with offset 4 leave 6,
    // and the new piece follows them.
    up_.erase(0, upOffset_);
    upOffset_ = 0;
    up_.append(data, size);
    if (upPaused_) {
        upPaused_ = false;
        updatePause();
    }
}

void UpstreamTransfer::endBody() {
    upEnded_ = true;
    // A paused curl has to be resumed, or readBody() would not run again to return 0.
    if (upPaused_) {
        upPaused_ = false;
        updatePause();
    }
}

void UpstreamTransfer::failBody(const std::string& reason) {
    upFailed_ = true;
    // An earlier reason is kept. Resuming a paused curl lets readBody() return the abort code.
    if (ownFailure_.empty()) ownFailure_ = reason;
    if (upPaused_) {
        upPaused_ = false;
        updatePause();
    }
}

}  // namespace net
