#pragma once

// The operating system's credential store, as a keyring of named text
// entries under one service name: read an entry, write it, delete it. On
// Linux the store is the desktop's Secret Service (GNOME Keyring, KWallet
// and the like, reached over D-Bus through libsecret); a machine without
// one (a server, a bare session, most test runs) has no keyring at all,
// and callers keep what they would have stored there elsewhere.
//
//   auto keyring = platform::keyring::secret_service("nolvi-sync-session");
//   if (keyring) {                       // a Secret Service answered
//     if (auto r = keyring->set(entry, token); !r) warn(r.error());
//     auto back = keyring->get(entry);   // the bytes, none without the entry
//   }
//
// Tests use `MemoryKeyring`, which keeps its entries in memory and can be
// told to refuse.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/error/command_error.hpp"
#include "secret/secret.hpp"

namespace nolvi::platform::keyring {

// One service's entries in a credential store.
class Keyring {
 public:
  virtual ~Keyring() = default;
  // The entry's bytes, none when there is no such entry.
  virtual Result<std::optional<secret::SecretBytes>> get(std::string_view entry) = 0;
  // Stores `text` (any bytes, zero bytes included) under the entry,
  // replacing what was there.
  virtual Result<void> set(std::string_view entry, std::string_view text) = 0;
  // Removes the entry; an entry that is not there is removed already.
  virtual Result<void> remove(std::string_view entry) = 0;
};

// The Secret Service's entries of `service`, or null when no Secret
// Service answers on the session bus (or there is no session bus). Asking
// costs one round trip to the service, so start-up asks once.
std::shared_ptr<Keyring> secret_service(std::string service);

// A keyring in memory, for tests: its entries, the calls it took ("get
// <entry>", "set <entry>", "remove <entry>", in order) and switches that
// make an operation fail with Io "the keyring refused".
class MemoryKeyring final : public Keyring {
 public:
  Result<std::optional<secret::SecretBytes>> get(std::string_view entry) override;
  Result<void> set(std::string_view entry, std::string_view text) override;
  Result<void> remove(std::string_view entry) override;

  // The entry's text, none without it.
  std::optional<std::string> text(std::string_view entry) const;

  std::map<std::string, std::vector<std::uint8_t>, std::less<>> entries;
  std::vector<std::string> calls;
  bool fail_get = false;
  bool fail_set = false;
  bool fail_remove = false;
};

}  // namespace nolvi::platform::keyring
