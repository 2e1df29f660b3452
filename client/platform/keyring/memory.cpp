// The keyring tests use: entries in memory, with switches that refuse.

#include "client/platform/keyring/keyring.hpp"

namespace nolvi::platform::keyring {
namespace {

CommandError refused() {
  return CommandError::io(IoError(IoErrorKind::Other, "the keyring refused"));
}

}  // namespace

Result<std::optional<secret::SecretBytes>> MemoryKeyring::get(std::string_view entry) {
  // Recorded before the switch is looked at, so a refused call is listed too.
  calls.push_back("get " + std::string(entry));
  if (fail_get) return std::unexpected(refused());
  auto it = entries.find(entry);
  // A missing entry is a success holding an empty optional, distinct from the error of a refusal.
  if (it == entries.end()) return std::optional<secret::SecretBytes>();
  return std::optional<secret::SecretBytes>(secret::SecretBytes(it->second));
}

Result<void> MemoryKeyring::set(std::string_view entry, std::string_view text) {
  calls.push_back("set " + std::string(entry));
  if (fail_set) return std::unexpected(refused());
  // Takes the view's whole length, so zero bytes survive.
  entries[std::string(entry)] = std::vector<std::uint8_t>(text.begin(), text.end());
  return {};
}

Result<void> MemoryKeyring::remove(std::string_view entry) {
  calls.push_back("remove " + std::string(entry));
  if (fail_remove) return std::unexpected(refused());
  // The check is needed because erasing the end iterator is undefined.
  if (auto it = entries.find(entry); it != entries.end()) entries.erase(it);
  return {};
}

// Reads the map directly, so a test can inspect an entry without adding to `calls` or being
// stopped by `fail_get`.
std::optional<std::string> MemoryKeyring::text(std::string_view entry) const {
  auto it = entries.find(entry);
  if (it == entries.end()) return std::nullopt;
  return std::string(it->second.begin(), it->second.end());
}

}  // namespace nolvi::platform::keyring
