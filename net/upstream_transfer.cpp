#include "net/upstream_transfer.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace net {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string_view withoutLineEnd(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

// "HTTP/1.1 204 No Content" -> 204; 0 when malformed.
unsigned statusOf(std::string_view statusLine) {
    std::size_t space = statusLine.find(' ');
    if (space == std::string_view::npos) return 0;
    std::string_view rest = trim(statusLine.substr(space + 1));
    unsigned status = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(rest.size(), 3), status);
    return ec == std::errc() ? status : 0;
}

}  // namespace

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

UpstreamTransfer::~UpstreamTransfer() {
    if (added_) multi_.remove(easy_.get());
}

std::optional<std::string> UpstreamTransfer::start(const UpstreamRequest& request) {
    easy_.reset(curl_easy_init());
    if (!easy_) return "cannot create a transfer";
    CURL* e = easy_.get();
    multi_.adopt(e);
    applyTransportSettings(e, settings_, request.proxy);
    deadline_.install(e);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorBuffer_);
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));

    if (request.method == "HEAD")
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    else
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());

    // An upload, not a POST: curl then adds no Content-Type of its own.
    if (!request.bodyLength || *request.bodyLength > 0) {
        curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(e, CURLOPT_READFUNCTION, &UpstreamTransfer::onRead);
        curl_easy_setopt(e, CURLOPT_READDATA, this);
        if (request.bodyLength)
            curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(*request.bodyLength));
    }

    for (const auto& line : request.headerLines)
        if (!headers_.append(line)) return "cannot build the request headers";
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &UpstreamTransfer::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &UpstreamTransfer::onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);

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
    int mask = (downPaused_ ? CURLPAUSE_RECV : 0) | (upPaused_ ? CURLPAUSE_SEND : 0);
    // Unpausing may hand over held data at once, through onWrite.
    curl_easy_pause(easy_.get(), mask);
}

// --- the answer ---

std::size_t UpstreamTransfer::onHeader(char* data, std::size_t size, std::size_t count, void* self) {
    std::size_t n = size * count;
    return static_cast<UpstreamTransfer*>(self)->headerLine(withoutLineEnd({data, n})) ? n : 0;
}

bool UpstreamTransfer::headerLine(std::string_view line) {
    if (line.empty()) {
        if (inTrailers_) return true;
        if (blockStatus_ >= 100 && blockStatus_ < 200 && blockStatus_ != 101) {
            if (++interimCount_ > kMaxInterim) {
                ownFailure_ = "too many 1xx informational responses";
                return false;
            }
        }
        endOfHeaderBlock();
        return true;
    }
    if (!inTrailers_ && line.substr(0, 5) == "HTTP/") {
        blockStatus_ = statusOf(line);
        blockFields_.clear();
        return true;
    }
    if (line.front() == ' ' || line.front() == '\t') {
        // An obsolete folded line continues the previous value.
        if (!inTrailers_ && !blockFields_.empty()) {
            blockFields_.back().second += ' ';
            blockFields_.back().second.append(trim(line));
        }
        return true;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return true;
    std::string_view name = line.substr(0, colon);
    std::string_view value = trim(line.substr(colon + 1));
    if (inTrailers_)
        trailers_.insert(name, value);
    else
        blockFields_.emplace_back(std::string(name), std::string(value));
    return true;
}

void UpstreamTransfer::endOfHeaderBlock() {
    UpstreamHead head;
    head.status = blockStatus_;
    for (auto& [name, value] : blockFields_) head.fields.insert(name, value);
    blockFields_.clear();
    if (blockStatus_ >= 100 && blockStatus_ < 200 && blockStatus_ != 101) {
        interim_.push_back(std::move(head));
    } else {
        head_ = std::move(head);
        inTrailers_ = true;  // whatever header lines follow the body are trailers
    }
    replyEvents_.notify();
}

std::optional<UpstreamHead> UpstreamTransfer::takeInterim() {
    if (interim_.empty()) return std::nullopt;
    UpstreamHead head = std::move(interim_.front());
    interim_.pop_front();
    return head;
}

UpstreamHead UpstreamTransfer::takeHead() {
    UpstreamHead head = std::move(*head_);
    return head;
}

std::size_t UpstreamTransfer::onWrite(char* data, std::size_t size, std::size_t count, void* selfp) {
    auto* self = static_cast<UpstreamTransfer*>(selfp);
    std::size_t n = size * count;
    // One piece is always taken, so that a large held piece cannot stall.
    if (!self->down_.empty() && self->down_.size() + n > kBodyBuffer) {
        self->downPaused_ = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    self->down_.append(data, n);
    self->replyEvents_.notify();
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
    std::size_t room = size * count;
    if (!self->bodyRequested_) {
        self->bodyRequested_ = true;
        self->replyEvents_.notify();  // the client may have to be told to go on
    }
    std::size_t held = self->up_.size() - self->upOffset_;
    if (held > 0) {
        std::size_t n = std::min(room, held);
        std::memcpy(data, self->up_.data() + self->upOffset_, n);
        self->upOffset_ += n;
        if (self->upOffset_ == self->up_.size()) {
            self->up_.clear();
            self->upOffset_ = 0;
        }
        self->bodyEvents_.notify();
        return n;
    }
    if (self->upFailed_) return CURL_READFUNC_ABORT;
    if (self->upEnded_) return 0;
    self->upPaused_ = true;
    self->bodyEvents_.notify();
    return CURL_READFUNC_PAUSE;
}

void UpstreamTransfer::allowBody() {
    bodyAllowed_ = true;
    bodyEvents_.notify();
}

bool UpstreamTransfer::wantsBody() const {
    return bodyAllowed_ && !finished_ && !upEnded_ && !upFailed_ &&
           up_.size() - upOffset_ < kBodyBuffer;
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
    upEnded_ = true;
    if (upPaused_) {
        upPaused_ = false;
        updatePause();
    }
}

void UpstreamTransfer::failBody(const std::string& reason) {
    upFailed_ = true;
    if (ownFailure_.empty()) ownFailure_ = reason;
    if (upPaused_) {
        upPaused_ = false;
        updatePause();
    }
}

}  // namespace net
