#pragma once

// A loopback-only HTTP server for download tests: it serves one file by
// byte ranges, or answers them in the ways a real server gets them wrong.
//
//   RangeServer server(pattern(100));
//   fetch_range(client, get_range, {server.url(), "f", digest, 100}, dir, nullptr);
//   server.set_mode(RangeServer::Mode::Status503);   // fail from now on

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace nolvi::test_support {

// A loopback-only HTTP server that answers ranged requests for one file in
// the ways a real server can get them wrong.
class RangeServer {
 public:
  // Trickle: the promised range, one byte every 100 ms.
  enum class Mode { Ranges, Whole200, Status503, WrongStart, HalfThenClose, EmptyBody, Trickle };

  explicit RangeServer(std::string data, Mode mode = Mode::Ranges)
      : data_(std::move(data)), mode_(mode) {
    server_.Get("/file",
                [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~RangeServer() {
    server_.stop();
    thread_.join();
  }

  // Changes how the next requests are answered.
  void set_mode(Mode mode) { mode_ = mode; }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/file", port_); }
  std::vector<std::string> ranges() {
    std::lock_guard lock(mutex_);
    return ranges_;
  }
  std::string user_agent() {
    std::lock_guard lock(mutex_);
    return user_agent_;
  }

 private:
  void answer(const httplib::Request& req, httplib::Response& res) {
    std::string range = req.get_header_value("Range");
    {
      std::lock_guard lock(mutex_);
      ranges_.push_back(range);
      user_agent_ = req.get_header_value("User-Agent");
    }
    // The answers below are exactly what this server means to send: keep
    // the library from cutting them to the requested range itself.
    const_cast<httplib::Request&>(req).ranges.clear();
    std::size_t first = 0, last = 0;
    if (std::sscanf(range.c_str(), "bytes=%zu-%zu", &first, &last) != 2) {
      res.status = 400;
      return;
    }
    last = std::min(last, data_.size() - 1);
    const std::size_t length = last - first + 1;
    const std::string content_range = fmt::format("bytes {}-{}/{}", first, last, data_.size());
    res.status = 206;
    switch (mode_.load()) {
      case Mode::Ranges:
        res.set_header("Content-Range", content_range);
        res.set_content(data_.substr(first, length), "application/octet-stream");
        return;
      case Mode::Whole200:
        res.status = 200;
        res.set_content(data_, "application/octet-stream");
        return;
      case Mode::Status503: res.status = 503; return;
      case Mode::WrongStart:
        res.set_header("Content-Range",
                       fmt::format("bytes {}-{}/{}", first + 1, last, data_.size()));
        res.set_content(data_.substr(first, length), "application/octet-stream");
        return;
      case Mode::HalfThenClose:
        res.set_header("Content-Range", content_range);
        if (half_served_.exchange(true)) {
          res.set_content(data_.substr(first, length), "application/octet-stream");
        } else {
          // Promise the whole range, send half, then drop the connection.
          res.set_content_provider(
              length, "application/octet-stream",
              [this, first, length](std::size_t, std::size_t, httplib::DataSink& sink) {
                sink.write(data_.data() + first, length / 2);
                return false;
              });
        }
        return;
      case Mode::EmptyBody:
        res.set_header("Content-Range", content_range);
        res.set_content("", "application/octet-stream");
        return;
      case Mode::Trickle:
        res.set_header("Content-Range", content_range);
        res.set_content_provider(
            length, "application/octet-stream",
            [this, first](std::size_t offset, std::size_t, httplib::DataSink& sink) {
              std::this_thread::sleep_for(std::chrono::milliseconds(100));
              return server_.is_running() && sink.write(data_.data() + first + offset, 1);
            });
        return;
    }
  }

  std::string data_;
  std::atomic<Mode> mode_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> ranges_;
  std::string user_agent_;
  std::atomic<bool> half_served_{false};
};

// Bytes that differ from one position to the next, so a range taken from
// the wrong place shows.
inline std::string pattern(std::size_t n) {
  std::string block(251, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i);
  std::string s;
  s.reserve(n + block.size());
  while (s.size() < n) s += block;
  s.resize(n);
  return s;
}

}  // namespace nolvi::test_support
