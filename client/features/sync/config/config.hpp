#pragma once

// The sync feature's own table of config.toml, [sync]: the relay address,
// the signed-in account's e-mail and how many days an unlock kept in the
// credential store stays good. Read from and written to the shared
// document like every section, so the rest of the file keeps its layout
// and comments.
//
//   auto sync = config::read_sync_section(state);
//   if (!sync) return std::unexpected(sync.error());
//   sync->relay_url = "https://relay.example";
//   if (auto w = config::write_sync_section(state, *sync); !w) return w;
//
// The writer rewrites only the keys whose value changes: a key that
// already reads as the given value keeps its text, so a read-change-write
// of one key leaves the others exactly as written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/error/command_error.hpp"
#include "client/kernel/config/app_state.hpp"

namespace nolvi::features::sync::config {

// The relay used without a configured `relay_url`: where `nolvi-relay
// serve` listens by default, so that one machine syncs out of the box. It
// is never written into the section.
inline constexpr std::string_view kDefaultRelayUrl = "http://127.0.0.1:8470";

struct SyncConfig {
  // As the user entered or accepted it.
  std::optional<std::string> relay_url;
  // Handed on in canonical form (trimmed, lower case, NFC).
  std::optional<std::string> email;
  // Absent: 30 days.
  std::optional<std::uint64_t> key_ttl_days;
  friend bool operator==(const SyncConfig&, const SyncConfig&) = default;
};

// The section's view of the document: [sync] or an inline table; absent,
// every key absent. A key of the wrong type (or a negative key_ttl_days)
// fails with Config and the reader's message.
struct SyncSection {
  static constexpr std::string_view key = "sync";
  SyncConfig sync;
  static kernel::config::ReadResult<SyncSection> read(const toml::node* node);
};

Result<SyncConfig> read_sync_section(kernel::config::AppState& state);

// Sets each present key and removes each absent one in [sync] (a missing
// table is added, empty when every key is absent); Config "`sync` is not a
// table" for an inline table or any other value, with nothing written. The
// file is written before the in-memory document changes.
Result<void> write_sync_section(kernel::config::AppState& state, const SyncConfig& config);

// What is wrong with the configured relay address, as the sentence start-up
// and the account status show: the address's refusal reason ("the relay
// address must start with https:// ..."), or another error's display text.
// None without an address or for a usable one.
std::optional<std::string> relay_url_problem(const SyncConfig& config);

}  // namespace nolvi::features::sync::config
