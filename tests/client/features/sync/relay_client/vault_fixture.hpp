#pragma once

// A signed-in account with one vault bound to a root on a real relay, for
// the vault-scoped relay operations: the vault's generation key, its write
// capability as the relay holds it, and a round's tally and scope.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/features/sync/relay_client/batch.hpp"
#include "sync-protocol/derive.hpp"
#include "sync-protocol/hex.hpp"
#include "tests/client/features/sync/relay_client/account_fixture.hpp"

namespace nolvi::features::sync::relay_client::testing {

// The texts of two relay failures the vault operations share.
inline constexpr std::string_view kUnreadable =
    "sync error: the relay answered, but its response couldn't be read. Check that the relay and "
    "the app are compatible versions";
inline constexpr std::string_view kNoRoom =
    "sync error: the relay has no room for this note's upload. Free space by removing notes or "
    "vaults, or wait for an interrupted upload to expire (507 storage full)";

// A result's error text, tracing left out; "ok" for a value.
template <class T>
std::string message_of(const Result<T>& r) {
  return r ? "ok" : untraced(r.error()).message();
}

// An id of sixteen equal bytes.
inline Id16 id(std::uint8_t n) {
  Id16 r;
  r.fill(n);
  return r;
}

// A JSON array of `count` equal byte values.
inline std::string ids(std::uint8_t n, std::size_t count = 16) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) out += (i ? "," : "") + std::to_string(n);
  return out + "]";
}

class VaultFixture : public AccountFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    for (std::size_t i = 0; i < root_key_.size(); ++i)
      root_key_.data()[i] = static_cast<std::uint8_t>(0x30 + i);
    generation_ = sync_protocol::derive::generation_key(root_key_, kVault);
    write_ = sync_protocol::derive::write_capability(generation_);
    RelayClient c = signed_in();
    auto put = put_root(c, kRoot, std::vector<std::uint8_t>{4}, {}, std::nullopt, capability_);
    ASSERT_TRUE(put) << put.error().message();
    httplib::Client http(relay().url());
    httplib::Headers headers = writer_headers();
    headers.emplace("nolvi-vault-write", sync_protocol::hex_lower(write_.span()));
    headers.emplace("nolvi-vault-root", sync_protocol::session::id_hex(kRoot));
    headers.emplace("nolvi-key-epoch", "0");
    auto res =
        http.Put("/vaults/" + sync_protocol::session::id_hex(kVault) + "/root", headers,
                 R"({"root":)" + ids(0xab) + R"(,"key_source":"derived"})", "application/json");
    ASSERT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
  }

  RelayScope scope(RelayClient& c, std::optional<Id16> root = kRoot) {
    return RelayScope{c, tally_, write_, root};
  }

  static constexpr Id16 kVault = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  static constexpr Id16 kRoot = {0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab,
                                 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab};
  sync_protocol::Key root_key_;
  sync_protocol::Key generation_;
  sync_protocol::Key write_;
  RoundTally tally_;
};

}  // namespace nolvi::features::sync::relay_client::testing
