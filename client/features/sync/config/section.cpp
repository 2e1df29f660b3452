/*
 * Converts between the sync table of the shared document and SyncConfig. Reading checks each key's
 * type and normalises the e-mail; writing compares each wanted value with what is stored and
 * touches only the keys that differ. The comparison has to read a value the way the reader does,
 * or an unchanged setting would lose the text the user gave it.
 */
#include <fmt/format.h>

#include "client/features/sync/config/config.hpp"
#include "client/kernel/config/own_table.hpp"
#include "sync-protocol/derive.hpp"

namespace nolvi::features::sync::config {
namespace {

namespace kconfig = kernel::config;

CommandError not_a_table() { return CommandError::config("`sync` is not a table"); }

// What the stored value under `key` reads as, compared with `want`.
bool string_reads_as(const kconfig::TableRef& table, std::string_view key,
                     const std::optional<std::string>& want, bool normalised) {
  auto node = table.get(key);
  const auto* stored = node ? node->as_string() : nullptr;
  // No value wanted: only a missing key matches, so a key of the wrong type still counts as
  // present and gets removed.
  if (!want) return node == nullptr;
  if (stored == nullptr) return false;
  return (normalised ? sync_protocol::derive::normalize_email(stored->get()) : stored->get()) ==
         *want;
}

bool integer_reads_as(const kconfig::TableRef& table, std::string_view key,
                      const std::optional<std::uint64_t>& want) {
  auto node = table.get(key);
  if (!want) return node == nullptr;
  const auto* stored = node ? node->as_integer() : nullptr;
  // The sign is tested before the cast, since a stored -1 would otherwise turn into the largest
  // unsigned value.
  return stored != nullptr && stored->get() >= 0 &&
         static_cast<std::uint64_t>(stored->get()) == *want;
}

// Sets the key, or removes it when there is no value; false means the table refused the change.
bool put_string(kconfig::TableRef& table, std::string_view key,
                const std::optional<std::string>& value) {
  return value ? table.set(key, std::string_view(*value)).has_value()
               : table.remove(key).has_value();
}

}  // namespace

kconfig::ReadResult<SyncSection> SyncSection::read(const toml::node* node) {
  auto table = kconfig::section_table(node);
  if (!table) return std::unexpected(table.error());
  SyncSection out;
  // A null table is a missing section, which is valid and leaves every key absent.
  if (*table == nullptr) return out;
  auto relay = kconfig::optional_string(**table, "relay_url");
  if (!relay) return std::unexpected(relay.error());
  auto email = kconfig::optional_string(**table, "email");
  if (!email) return std::unexpected(email.error());
  auto ttl = kconfig::optional_integer(**table, "key_ttl_days");
  if (!ttl) return std::unexpected(ttl.error());
  if (*ttl && **ttl < 0) {
    // A value of -3 gives "invalid value: integer `-3`, expected u64", placed at the value's
    // position in the file. The key is known to exist here because its integer was just read.
    return std::unexpected(
        kconfig::ReadError{fmt::format("invalid value: integer `{}`, expected u64", **ttl),
                           (*table)->get("key_ttl_days")->source().begin});
  }
  out.sync.relay_url = std::move(*relay);
  if (*email) out.sync.email = sync_protocol::derive::normalize_email(**email);
  if (*ttl) out.sync.key_ttl_days = static_cast<std::uint64_t>(**ttl);
  return out;
}

Result<SyncConfig> read_sync_section(kconfig::AppState& state) {
  auto section = kconfig::read_section<SyncSection>(state);
  if (!section) return std::unexpected(std::move(section.error()));
  return std::move(section->sync);
}

Result<void> write_sync_section(kconfig::AppState& state, const SyncConfig& config) {
  // The edits run inside commit_document, and an error returned from this callback is how a failed
  // edit is reported to it.
  return kconfig::commit_document(state, [&](kconfig::Document& doc) -> Result<void> {
    auto table = kconfig::own_table(doc, SyncSection::key);
    if (!table) return std::unexpected(std::move(table.error()));
    // A write with every key absent still leaves the table in the file.
    bool done = table->ensure().has_value();
    if (!string_reads_as(*table, "relay_url", config.relay_url, false)) {
      // Testing done first means that after one failed step no later key is changed.
      done = done && put_string(*table, "relay_url", config.relay_url);
    }
    if (!string_reads_as(*table, "email", config.email, true)) {
      done = done && put_string(*table, "email", config.email);
    }
    if (!integer_reads_as(*table, "key_ttl_days", config.key_ttl_days)) {
      done =
          done && (config.key_ttl_days
                       ? table->set("key_ttl_days", static_cast<std::int64_t>(*config.key_ttl_days))
                             .has_value()
                       : table->remove("key_ttl_days").has_value());
    }
    if (!done) return std::unexpected(not_a_table());
    return {};
  });
}

}  // namespace nolvi::features::sync::config
