/*
 * get_range creates a reader, lets it send the request and check the answer's head, and hands it
 * out only when the range is the one asked for. From then on the caller's read calls drive the
 * transfer: no thread works in the background, so nothing arrives between reads. Each pump lets
 * libcurl run its callbacks, which fill the buffer and the flags that start and read loop on.
 * Bytes that came in while start waited for the head stay in the buffer for the first read.
 */
#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "client/kernel/net/curl_agent.hpp"
#include "client/kernel/net/download.hpp"

// The ranged request through libcurl. The transfer runs on a multi handle
// driven by the reader, so the body is pulled piece by piece and never held
// whole: the write callback pauses the transfer once a small buffer is full.
namespace nolvi::kernel::net::download {
namespace {

constexpr std::string_view kDifferentRange = "the server answered a different range";
// Compared before a piece is appended, so the buffer can pass this mark by up to one piece.
constexpr std::size_t kBufferHigh = 256 * 1024;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl holds pointers to this object, its error text and its header list, so it must stay at
// one address while the handle lives. Copying is therefore deleted, and get_range moves only the
// pointer that owns it.
class CurlBodyReader final : public BodyReader {
 public:
  CurlBodyReader() : multi_(curl_multi_init()), easy_(curl_easy_init()) { error_text_[0] = '\0'; }
  // The easy handle leaves the multi handle before either is cleaned up, as libcurl requires. The
  // header list goes last because the easy handle refers to it without a copy.
  ~CurlBodyReader() override {
    if (multi_ != nullptr && easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    curl_slist_free_all(headers_);
  }
  CurlBodyReader(const CurlBodyReader&) = delete;
  CurlBodyReader& operator=(const CurlBodyReader&) = delete;

  // Sends the request and waits for the answer's head. Returns an error
  // text when no answer came, or the range refusal.
  std::optional<RangeRefusal> start(const DownloadClient& client, const std::string& url,
                                    std::uint64_t first, std::uint64_t last) {
    if (multi_ == nullptr || easy_ == nullptr)
      return RangeRefusal("the HTTP client could not be created");
    // Both ends are inclusive: 0 and 99 ask for 100 bytes.
    std::string range = fmt::format("Range: bytes={}-{}", first, last);
    headers_ = curl_slist_append(headers_, range.c_str());
    apply_agent(easy_, url, client);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_text_);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlBodyReader::on_body);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlBodyReader::on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_multi_add_handle(multi_, easy_);

    while (!body_started_ && !done_) pump();

    // By now a piece of the body has come or the transfer is over. An answer with an empty body
    // never sets body_started_, so done_ is what ends the wait for it.
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    // A status of 0 means that no answer's head came at all, so the transfer's own error is the
    // text to give.
    if (status == 0) return RangeRefusal(failure_text());
    if (status != 206) {
      // The status travels with the refusal, so a caller can say which
      // error the server answered.
      auto shown = static_cast<std::uint16_t>(std::clamp(status, 0L, 65535L));
      return RangeRefusal(std::string(kDifferentRange), shown);
    }
    // A 206 may still cover other bytes than those asked for. The caller appends what it reads at
    // its own offset, so another start would put the bytes in the wrong place.
    if (!content_range_ || !content_range_starts_at(*content_range_, first))
      return RangeRefusal(std::string(kDifferentRange));
    return std::nullopt;
  }

  // Waits only while the buffer is empty; bytes already held are returned without touching the
  // network. A result of 0 means the transfer is over and all its bytes were handed out.
  std::expected<std::size_t, ReadError> read(std::span<char> out) override {
    while (available() == 0 && !done_) {
      if (paused_) {
        // Cleared before the call, because curl_easy_pause can deliver the held piece at once
        // through on_body, which may set the flag again.
        paused_ = false;
        curl_easy_pause(easy_, CURLPAUSE_CONT);
      }
      pump();
    }
    if (available() == 0) {
      // Reached only after the buffered bytes are used up, so what came before a failure is still
      // delivered. The failure is given once; later reads return 0. A timeout is marked as a
      // stall, which tells the caller not to ask again.
      if (result_ != CURLE_OK && !failure_reported_) {
        failure_reported_ = true;
        return std::unexpected(
            ReadError{failure_text(), false, result_ == CURLE_OPERATION_TIMEDOUT});
      }
      return 0;
    }
    std::size_t n = std::min(out.size(), available());
    std::memcpy(out.data(), buffer_.data() + consumed_, n);
    consumed_ += n;
    // The storage is reused only once all of it was read. As read pumps only on an empty buffer,
    // on_body never appends behind half-read bytes.
    if (consumed_ == buffer_.size()) {
      buffer_.clear();
      consumed_ = 0;
    }
    return n;
  }

 private:
  std::size_t available() const { return buffer_.size() - consumed_; }

  std::string failure_text() const {
    if (error_text_[0] != '\0') return error_text_;
    return curl_easy_strerror(result_);
  }

  // One step of the transfer: let libcurl work, note whether it finished, then wait if there is
  // nothing to hand on yet. The wait lasts at most 200 ms and ends early on socket activity;
  // without it the loops in start and read would spin.
  void pump() {
    int running = 0;
    curl_multi_perform(multi_, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
    if (!done_ && !body_started_ && running > 0)
      curl_multi_poll(multi_, nullptr, 0, 200, nullptr);
    else if (!done_ && available() == 0 && running > 0)
      curl_multi_poll(multi_, nullptr, 0, 200, nullptr);
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<CurlBodyReader*>(self_ptr);
    self->body_started_ = true;
    // Pausing means the piece was not taken: libcurl keeps it and delivers it again after the
    // transfer resumes. It must not be appended here, or its bytes would appear twice.
    if (self->available() >= kBufferHigh) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    self->buffer_.append(data, size * count);
    return size * count;
  }

  // Keeps the content-range value of the latest answer. Header names are matched without regard to
  // case, and the line arrives with its line end, so "Content-Range: bytes 0-99/500" followed by
  // CR LF is stored as "bytes 0-99/500". Returning any other count than the one received would end
  // the transfer.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<CurlBodyReader*>(self_ptr);
    std::string_view line(data, size * count);
    // A new status line starts the head of another answer (a redirect).
    if (line.starts_with("HTTP/")) self->content_range_.reset();
    constexpr std::string_view kName = "content-range:";
    if (line.size() >= kName.size()) {
      std::string name(line.substr(0, kName.size()));
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      if (name == kName) {
        std::string_view value = line.substr(kName.size());
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
          value.remove_prefix(1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n' ||
                                  value.back() == ' ' || value.back() == '\t')) {
          value.remove_suffix(1);
        }
        self->content_range_ = std::string(value);
      }
    }
    return size * count;
  }

  CURLM* multi_;
  CURL* easy_;
  curl_slist* headers_ = nullptr;
  char error_text_[CURL_ERROR_SIZE];
  std::string buffer_;
  std::size_t consumed_ = 0;
  std::optional<std::string> content_range_;
  bool body_started_ = false;
  bool paused_ = false;
  bool done_ = false;
  bool failure_reported_ = false;
  CURLcode result_ = CURLE_OK;
};

}  // namespace

RangeResult get_range(const DownloadClient& client, const std::string& url, std::uint64_t first,
                      std::uint64_t last) {
  global_init();
  auto reader = std::make_unique<CurlBodyReader>();
  if (auto failure = reader->start(client, url, first, last))
    return std::unexpected(std::move(*failure));
  return std::unique_ptr<BodyReader>(std::move(reader));
}

}  // namespace nolvi::kernel::net::download
