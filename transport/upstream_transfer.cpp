#include "transport/upstream_transfer.hpp"

#include <algorithm>
#include <cstring>

namespace transport {

std::size_t requestHeadBytes(const UpstreamRequest& request, std::string_view origin) {
    std::size_t bytes = request.method.size() + 1 + origin.size() + request.target.size() + sizeof " HTTP/1.1\r\n" - 1;
    for (const auto& line : request.headerLines) bytes += line.size() + 2;
    return bytes + 2;
}

UpstreamTransfer::UpstreamTransfer(Upstream& upstream)
    : upstream_(upstream),
      deadline_(upstream.multi().executor(), upstream.settings().tlsHandshakeTimeout,
                [this] { cancel("TLS handshake timeout"); }),
      replyEvents_(upstream.multi().executor()),
      bodyEvents_(upstream.multi().executor()),
      continueTimer_(upstream.multi().executor()) {}

UpstreamTransfer::~UpstreamTransfer() {
    alive_.reset();
    if (phase_ == Phase::running) upstream_.multi().remove(easy_.get());
    upstream_.recycle(std::move(easy_));
}

boost::system::result<void, std::string> UpstreamTransfer::start(const UpstreamRequest& request) {
    auto easy = upstream_.newEasy(request.target, deadline_,
                                  [this](std::string_view localIp, int localPort) {
                                      upstream_.multi().connectionTaken(easy_.get(), localIp, localPort);
                                  },
                                  errorBuffer_);
    if (!easy) return easy.error();
    easy_ = std::move(*easy);
    CURL* e = easy_.get();
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // Until the first connection's protocol is known, further requests wait
    // for it rather than each open a connection of their own: on HTTP/2 they
    // then share it.
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);

    const bool hasBody = !request.bodyLength || *request.bodyLength > 0;
    if (request.method == "HEAD") {
        // An upstream may wrongly send a body after its answer to HEAD, and
        // those bytes would be read as the next request's answer: such a
        // connection is never reused.
        curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
        // Curl sends a body only as an upload, which it makes a PUT; the
        // method is named again, and curl, waiting for a PUT's answer body,
        // is stopped at the head.
        if (hasBody) {
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "HEAD");
            endsWithHead_ = true;
        } else {
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        }
    } else {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    // An upload, not a POST: curl then adds no Content-Type of its own.
    expectContinue_ = hasBody && request.expectContinue;
    if (hasBody) {
        curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(e, CURLOPT_READFUNCTION, &UpstreamTransfer::onRead);
        curl_easy_setopt(e, CURLOPT_READDATA, this);
        curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &UpstreamTransfer::onSeek);
        curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
        if (request.bodyLength)
            curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(*request.bodyLength));
    }

    headers_.assign(request.headerLines);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &UpstreamTransfer::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &UpstreamTransfer::onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);

    // Running before it is added: curl may finish it before add() returns.
    phase_ = Phase::running;
    CURLMcode rc = upstream_.multi().add(e, [this](CURLcode result) {
        upstream_.multi().remove(easy_.get());
        finish(result);
    });
    if (rc != CURLM_OK) {
        phase_ = Phase::idle;
        return {boost::system::in_place_error, curl_multi_strerror(rc)};
    }
    return {};
}

void UpstreamTransfer::cancel(const std::string& reason) {
    if (phase_ == Phase::finished) return;
    if (phase_ == Phase::running) upstream_.multi().remove(easy_.get());
    ownFailure_ = reason;
    finish(CURLE_ABORTED_BY_CALLBACK);
}

void UpstreamTransfer::finish(CURLcode result) {
    deadline_.stop();
    continueTimer_.cancel();
    phase_ = Phase::finished;
    // The transfer was stopped here once the answer was complete.
    if (answerComplete_) result = CURLE_OK;
    result_ = result;
    if (result != CURLE_OK)
        failure_ = ownFailure_.empty() ? describeCurlFailure(result, errorBuffer_) : ownFailure_;
    replyEvents_.notify();
    bodyEvents_.notify();
}

void UpstreamTransfer::updatePause() {
    if (phase_ != Phase::running) return;
    int mask = (downPaused_ ? CURLPAUSE_RECV : 0) | (upPaused_ ? CURLPAUSE_SEND : 0);
    // Unpausing may hand over held data at once, through onWrite.
    curl_easy_pause(easy_.get(), mask);
}

void UpstreamTransfer::failInCallback(const char* what) {
    if (ownFailure_.empty()) ownFailure_ = what;
}

// --- the answer ---

std::size_t UpstreamTransfer::onHeader(char* data, std::size_t size, std::size_t count, void* selfp) {
    auto* self = static_cast<UpstreamTransfer*>(selfp);
    std::size_t n = size * count;
    return guardCallback([&] { return self->headerLine({data, n}) ? n : 0; }, std::size_t{0},
                         [self](const char* what) { self->failInCallback(what); });
}

bool UpstreamTransfer::headerLine(std::string_view line) {
    unsigned status = 0;
    bool curlWroteStatusLine = false;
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
        if (++interimCount_ > maxInterim) {
            failInCallback("too many 1xx informational responses");
            return false;
        }
        interim_.push_back(reader_.take());
        if (interim_.back().status == 100) stopAwaitingContinue();
        break;
    case AnswerHeadReader::Step::final:
        head_ = reader_.take();
        if (awaitingContinue_ || (expectContinue_ && upload_ == Upload::notAsked)) withholdBody();
        if (endsWithHead_) {
            answerComplete_ = true;
            replyEvents_.notify();
            return false;  // ends the transfer; finish() counts it a success
        }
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

std::size_t UpstreamTransfer::onWrite(char* data, std::size_t size, std::size_t count, void* selfp) {
    auto* self = static_cast<UpstreamTransfer*>(selfp);
    return guardCallback([&] { return self->takeAnswerBody(data, size * count); }, std::size_t{0},
                         [self](const char* what) { self->failInCallback(what); });
}

std::size_t UpstreamTransfer::takeAnswerBody(char* data, std::size_t n) {
    // One piece is always taken, so that a large held piece cannot stall.
    if (!down_.empty() && down_.size() + n > bodyBufferBytes) {
        downPaused_ = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    down_.append(data, n);
    replyEvents_.notify();
    return n;
}

void UpstreamTransfer::takeBody(std::string& into) {
    into.swap(down_);
    if (downPaused_) {
        downPaused_ = false;
        updatePause();
    }
}

// --- the request body ---

std::size_t UpstreamTransfer::onRead(char* data, std::size_t size, std::size_t count, void* selfp) {
    auto* self = static_cast<UpstreamTransfer*>(selfp);
    return guardCallback([&] { return self->giveRequestBody(data, size * count); },
                         std::size_t{CURL_READFUNC_ABORT},
                         [self](const char* what) { self->failInCallback(what); });
}

std::size_t UpstreamTransfer::giveRequestBody(char* data, std::size_t room) {
    if (upload_ == Upload::notAsked) {
        upload_ = Upload::asked;
        if (expectContinue_ && !bodyWithheld_) awaitContinue();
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
    if (upload_ == Upload::failed) return CURL_READFUNC_ABORT;
    if (upload_ == Upload::ended) return 0;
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

// Curl is kept from handling "Expect: 100-continue" itself (it would send
// the request again after a 417), so the wait is here: the body is asked
// for once the upstream sends 100 Continue, or after the same wait curl
// would allow it.
void UpstreamTransfer::awaitContinue() {
    awaitingContinue_ = true;
    continueTimer_.expires_after(upstream_.settings().expectContinueTimeout);
    std::weak_ptr<bool> alive = alive_;
    continueTimer_.async_wait([this, alive](boost::system::error_code ec) {
        if (ec || alive.expired()) return;
        stopAwaitingContinue();
    });
}

void UpstreamTransfer::stopAwaitingContinue() {
    if (!awaitingContinue_) return;
    awaitingContinue_ = false;
    continueTimer_.cancel();
    replyEvents_.notify();
}

// The upstream answered before it asked for the body: the client is never
// told to go on, so its body is never read (what it sends next could be its
// next request). Curl may still want to send one: it is given an empty
// end, and the connection, which the upstream may read otherwise, is closed.
void UpstreamTransfer::withholdBody() {
    stopAwaitingContinue();
    bodyWithheld_ = true;
    upstream_.multi().forbidReuse(easy_.get());
    if (upload_ == Upload::notAsked || upload_ == Upload::asked) upload_ = Upload::ended;
    if (upPaused_) {
        upPaused_ = false;
        updatePause();
    }
}

void UpstreamTransfer::allowBody() {
    if (upload_ == Upload::asked) upload_ = Upload::allowed;
    bodyEvents_.notify();
}

bool UpstreamTransfer::wantsBody() const {
    return upload_ == Upload::allowed && phase_ == Phase::running && up_.size() - upOffset_ < bodyBufferBytes;
}

void UpstreamTransfer::supplyBody(const char* data, std::size_t size) {
    up_.erase(0, upOffset_);
    upOffset_ = 0;
    up_.append(data, size);
    if (upPaused_) {
        upPaused_ = false;
        updatePause();
    }
}

void UpstreamTransfer::endBody() {
    upload_ = Upload::ended;
    if (upPaused_) {
        upPaused_ = false;
        updatePause();
    }
}

void UpstreamTransfer::failBody(const std::string& reason) {
    upload_ = Upload::failed;
    if (ownFailure_.empty()) ownFailure_ = reason;
    if (upPaused_) {
        upPaused_ = false;
        updatePause();
    }
}

}  // namespace transport
