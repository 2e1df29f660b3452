/*
 * get_small blocks in curl_easy_perform on an easy handle made for that one call. While it runs,
 * libcurl calls on_body to fill the answer and on_progress to look at the cancel flag; both reach
 * the Transfer on get_small's stack through the pointers set on the handle. The result code and
 * over_limit together then decide between an answer and an error text.
 */
#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "client/kernel/net/curl_agent.hpp"
#include "client/kernel/net/download.hpp"

// The plain GET of a small document through libcurl, with the download
// agent's limits; the body is kept up to a limit and the transfer is cut
// off past it.
namespace nolvi::kernel::net::download {
namespace {

struct Transfer {
  std::size_t limit = 0;
  const std::atomic<bool>* cancel = nullptr;
  SmallAnswer answer;
};

// The body never grows past the limit, so the subtraction for the room can't wrap. With a limit of
// 10 and 8 bytes held, a piece of 5 adds 2 and sets over_limit; a body of exactly 10 passes
// without the flag.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self_ptr) {
  auto* self = static_cast<Transfer*>(self_ptr);
  const std::size_t n = size * count;
  const std::size_t room = self->limit - self->answer.body.size();
  if (n > room) {
    self->answer.body.append(data, room);
    self->answer.over_limit = true;
    return 0;  // ends the transfer
  }
  self->answer.body.append(data, n);
  return n;
}

// A nonzero return makes libcurl abort the call, so a cancelled GET ends as an error and its
// partial body is dropped.
int on_progress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* self = static_cast<Transfer*>(self_ptr);
  return self->cancel != nullptr && self->cancel->load() ? 1 : 0;
}

}  // namespace

std::expected<SmallAnswer, std::string> get_small(const DownloadClient& client,
                                                  const std::string& url, std::size_t limit,
                                                  const std::atomic<bool>* cancel) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) return std::unexpected("the HTTP client could not be created");
  Transfer transfer;
  transfer.limit = limit;
  transfer.cancel = cancel;
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* h = easy.get();
  apply_agent(h, url, client);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  // libcurl calls the progress function only while this option is 0; otherwise cancel would go
  // unnoticed.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  const CURLcode result = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  transfer.answer.status = static_cast<std::uint16_t>(std::clamp(status, 0L, 65535L));
  // The 0 returned by on_body surfaces as a write error, which over_limit marks as a cut answer
  // rather than a failure.
  if (result == CURLE_WRITE_ERROR && transfer.answer.over_limit) return std::move(transfer.answer);
  if (result != CURLE_OK) {
    return std::unexpected(error_text[0] != '\0' ? std::string(error_text)
                                                 : std::string(curl_easy_strerror(result)));
  }
  return std::move(transfer.answer);
}

}  // namespace nolvi::kernel::net::download
