#pragma once

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "client/kernel/net/download.hpp"

// The download agent on one libcurl handle: the address, a GET, its
// User-Agent and redirects, and its fixed time limits. Every request of the
// agent is set up through it, so they all keep the same limits:
//
//   apply_agent(easy, url, client);   // then the handle's own callbacks
namespace nolvi::kernel::net::download {

inline void apply_agent(CURL* h, const std::string& url, const DownloadClient& client) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  if (client.user_agent) curl_easy_setopt(h, CURLOPT_USERAGENT, client.user_agent->c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, client.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(client.max_redirects));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 22'000L);
  curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, 1'000L);
  // Too few bytes for too long, while waiting for the head or the body,
  // end it: a server that sends nothing, or a byte a second, is stalled.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT,
                   static_cast<long>(std::max<std::uint32_t>(client.stall_bytes_per_second, 1)));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(std::max<std::int64_t>(client.stall_window.count(), 1)));
}

}  // namespace nolvi::kernel::net::download
