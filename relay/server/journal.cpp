/*
 * Keeps answered requests in memory in arrival order and hands them out as JSON pages. A single
 * mutex covers adding and reading, so a page is a consistent view while other threads add.
 */
#include "relay/server/journal.hpp"

#include <algorithm>

namespace nolvi::relay {
namespace {

// An array of pairs rather than an object, so repeated names and their order survive.
json::Json headers_json(const HeaderList& headers) {
  json::Json out = json::Json::array();
  for (const auto& [name, value] : headers) out.push_back(json::Json::array({name, value}));
  return out;
}

}  // namespace

void Journal::add(JournalEntry entry) {
  std::lock_guard lock(mu_);
  entry.seq = entries_.size() + 1;
  entries_.push_back(std::move(entry));
}

json::Json Journal::after(std::uint64_t after, std::size_t limit) const {
  std::lock_guard lock(mu_);
  json::Json out = json::Json::array();
  // An entry's seq is its index plus one, so `after` is itself the first index to return: with
  // five entries, 3 starts at index 3, whose seq is 4. A value past the end gives an empty array.
  const std::size_t first = std::min<std::uint64_t>(after, entries_.size());
  const std::size_t end = std::min(entries_.size(), first + limit);
  for (std::size_t i = first; i < end; ++i) {
    const JournalEntry& e = entries_[i];
    out.push_back({{"seq", e.seq},
                   {"connection", e.connection},
                   {"peer_port", e.peer_port},
                   {"method", e.method},
                   {"target", e.target},
                   {"headers", headers_json(e.headers)},
                   {"body_sha256", e.body_sha256},
                   {"body_size", e.body_size},
                   {"body_head", e.body_head},
                   {"status", e.status},
                   {"answer_headers", headers_json(e.answer_headers)},
                   {"trace_id", e.trace_id},
                   {"rule", e.rule ? json::Json(*e.rule) : json::Json()}});
  }
  return out;
}

std::size_t Journal::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace nolvi::relay
