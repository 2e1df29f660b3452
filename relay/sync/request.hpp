#pragma once

// What a POST "/sync" body says, as the exchange's records, read in one of
// two ways that agree. `read_plain` reads the text in one pass, straight
// into the records, for the shape a device writes (the members it knows,
// plain ASCII without escapes, within the request's limits); it never
// refuses, it gives up, and then the body is read as a JSON tree by
// `read_said`, whose refusals (a sentence, as a malformed or a refused
// request) are the only ones there are. A body the plain reader takes is
// one the tree reader takes too, with the same records: a device's body
// of megabytes of byte values then never becomes a tree of one value a
// byte.
//
//   auto said = sync_request::read_plain(text, depth);
//   if (!said) {
//     auto tree = json::parse_strict(text, depth);  // its refusal answers 400
//     auto read = sync_request::read_said(*tree);    // or a Refusal
//   }

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/json/json.hpp"
#include "relay/store/common.hpp"
#include "relay/store/exchange.hpp"
#include "sync-protocol/exchange/requests.hpp"

namespace nolvi::relay::sync_request {

namespace exchange = sync_protocol::exchange;

// The request's vault, mode, pages and lanes. The mode's numbers are 0
// where the mode does not name them.
struct Said {
  Id16 vault{};
  SyncMode mode = SyncMode::Poll;
  std::uint64_t after = 0;
  std::uint64_t registry_at = 0;
  std::uint64_t capture = 0;
  Id16 walked{};
  std::vector<exchange::PageRequest> pages;
  std::optional<exchange::AssetLaneRequest> assets;
  std::optional<exchange::HistoryLaneRequest> history;
  friend bool operator==(const Said&, const Said&) = default;
};

struct Refusal {
  int status = 400;  // 400 a malformed request, 200 a refused one
  std::string sentence;
};

// The request read from its JSON tree, or why it is refused.
std::expected<Said, Refusal> read_said(const json::Json& body);

// The request read from its text when it has the plain shape and the tree
// reader would take it with nesting up to `depth_limit`; nothing otherwise.
std::optional<Said> read_plain(std::string_view text, std::size_t depth_limit);

}  // namespace nolvi::relay::sync_request
