#pragma once

// The request journal of a test relay: one entry per answered request (the
// test hooks' own requests aside), read back by tests through
// "GET /_test/journal?after=N" to see exactly what reached the relay and
// what it answered.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "relay/json/json.hpp"

namespace nolvi::relay {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct JournalEntry {
  std::uint64_t seq = 0;
  std::uint64_t connection = 0;
  int peer_port = 0;
  std::string method;
  std::string target;
  HeaderList headers;
  std::string body_sha256;  // hex
  std::string body_head;    // the first 64 KiB, base64
  std::size_t body_size = 0;
  int status = 0;
  HeaderList answer_headers;
  std::string trace_id;
  std::optional<int> rule;
};

class Journal {
 public:
  void add(JournalEntry entry);
  // Entries whose seq is above `after`, oldest first and at most `limit`
  // of them, as a JSON array.
  json::Json after(std::uint64_t after, std::size_t limit) const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::vector<JournalEntry> entries_;
};

}  // namespace nolvi::relay
