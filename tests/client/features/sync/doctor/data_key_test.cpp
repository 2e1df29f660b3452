/*
 * Recovers a vault's data key from its sealed form with an email and a password, trying one
 * derivation version after another. Two plain tests pin the derivation wrapper and the choice of
 * candidate versions. The fixture tests seal a known key under a wrapping key derived beforehand,
 * pass it to find_data_key, and compare both the result and the log of derivations. The suite
 * shares that wrapping key, while the log belongs to one test object and has to be emptied between
 * table rows.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client/features/sync/credential/credential.hpp"
#include "client/features/sync/doctor/data_key.hpp"
#include "sync-protocol/derive.hpp"
#include "sync-protocol/seal.hpp"

namespace nolvi::features::sync {
namespace {

using sync_protocol::Bytes;
using sync_protocol::Key;
using sync_protocol::Nonce;
using sync_protocol::VaultId;
using sync_protocol::seal::SealedKey;

constexpr std::string_view kEmail = " Alice@Example.com";
constexpr std::string_view kPassword = "correct horse battery staple";
constexpr VaultId kVault = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr Nonce kNonce = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};

Key key_filled(std::uint8_t byte) {
  std::array<std::uint8_t, 32> bytes;
  bytes.fill(byte);
  return Key(std::span<const std::uint8_t, 32>(bytes));
}

// The whole text is compared, so a reworded message fails here too; sync_error(7) ends in "KDF
// version 7".
std::string sync_error(int version) {
  return "sync error: this app does not know KDF version " + std::to_string(version);
}

TEST(DeriveWrappingKeys, AreThePasswordKeysWithNothingAppended) {
  auto keys = credential::derive_wrapping_keys(kEmail, kPassword, 1);
  ASSERT_TRUE(keys) << keys.error().message();
  // password_keys takes bytes, so the characters are viewed in place; kPassword is a constant and
  // outlives the call.
  const auto* pw = reinterpret_cast<const std::uint8_t*>(kPassword.data());
  auto full = sync_protocol::derive::password_keys(kEmail, {pw, kPassword.size()}, 1, "");
  ASSERT_TRUE(full);
  EXPECT_TRUE(keys->wrapping_key == full->wrapping_key);
  EXPECT_TRUE(keys->attest_key == full->attest_key);
  // Guards against one key being handed out for both purposes, which the two comparisons above
  // would not notice.
  EXPECT_FALSE(keys->wrapping_key == keys->attest_key);

  auto unknown = credential::derive_wrapping_keys(kEmail, kPassword, 7);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), CommandError::Kind::Sync);
  EXPECT_EQ(unknown.error().message(), sync_error(7));
}

TEST(CandidateVersions, RecordedVersionFirstWhenTheTableHoldsIt) {
  struct Case {
    std::optional<std::uint8_t> recorded;
    std::vector<std::uint8_t> want;
  };
  // A recorded version outside the table (7 or 0) is dropped, not tried first, and a recorded 1 is
  // not listed twice.
  for (const Case& c : {Case{std::nullopt, {1}}, Case{1, {1}}, Case{7, {1}}, Case{0, {1}}}) {
    // to_string prints the version as a number; streamed directly, a uint8_t would come out as a
    // character.
    EXPECT_EQ(doctor::candidate_versions(c.recorded), c.want)
        << (c.recorded ? std::to_string(*c.recorded) : "none");
  }
}

// One real Argon2id derivation serves every case's sealing.
class DataKeyTrial : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto keys = credential::derive_wrapping_keys(kEmail, kPassword, 1);
    ASSERT_TRUE(keys);
    // The key exists only after the derivation, hence the pointer. wrapped_dek and wrapped_bytes
    // dereference it, so they may run only between this point and TearDownTestSuite.
    wrapping_ = new Key(keys->wrapping_key);
  }
  static void TearDownTestSuite() {
    delete wrapping_;
    wrapping_ = nullptr;
  }

  struct Trial {
    int version;
    std::string error;  // empty when the keys were derived
    friend bool operator==(const Trial&, const Trial&) = default;
  };

  // The real derivation, recording each call in order.
  doctor::DeriveKeys recorder() {
    // The callable writes to trials_ through this, so it must not outlive the test object. A
    // failed derivation is logged as well, before its error goes back to the caller.
    return [this](std::string_view email, std::string_view password, std::uint8_t version) {
      auto keys = credential::derive_wrapping_keys(email, password, version);
      trials_.push_back({version, keys ? "" : keys.error().message()});
      return keys;
    };
  }

  static SealedKey wrapped_dek() {
    return sync_protocol::seal::seal_dek(*wrapping_, kNonce, kVault, dek());
  }
  // A kind-2 sealed key whose plaintext has `n` bytes.
  static SealedKey wrapped_bytes(std::size_t n) {
    // Key, nonce, associated data and kind match a real data key, so the length alone has to turn
    // 31 or 33 bytes away.
    Bytes plain(n, 0x42);
    return SealedKey{
        sync_protocol::seal::seal(*wrapping_, kNonce, sync_protocol::seal::dek_ad(kVault), plain),
        kNonce, sync_protocol::seal::SEALED_KEY_DEK};
  }
  static Key dek() { return key_filled(0x5a); }

  static Key* wrapping_;
  std::vector<Trial> trials_;
};

Key* DataKeyTrial::wrapping_ = nullptr;

TEST_F(DataKeyTrial, FirstVersionThatOpensWins) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> versions;
    std::string_view password;
    SealedKey wrapped;
    bool opens;
    std::vector<Trial> trials;
  };
  // The ciphertext stays the one that opens under the right password; the changed kind alone must
  // lead to refusal.
  SealedKey root_kind = wrapped_dek();
  root_kind.kind = sync_protocol::seal::SEALED_KEY_ROOT;
  // The trials show where the search stopped. With {1, 9} and the right password, 9 is not in the
  // log; with the wrong one, {1, 9, 8} gives three entries, since neither a key that doesn't open
  // nor an unknown version ends the search.
  const std::vector<Case> cases = {
      {"right password", {1}, kPassword, wrapped_dek(), true, {{1, ""}}},
      {"right password stops the search", {1, 9}, kPassword, wrapped_dek(), true, {{1, ""}}},
      {"wrong password tries every version",
       {1, 9, 8},
       "correct horse battery stapler",
       wrapped_dek(),
       false,
       {{1, ""}, {9, sync_error(9)}, {8, sync_error(8)}}},
      {"a sealed root key is not a data key", {1}, kPassword, root_kind, false, {{1, ""}}},
      {"31 bytes of plaintext", {1}, kPassword, wrapped_bytes(31), false, {{1, ""}}},
      {"33 bytes of plaintext", {1}, kPassword, wrapped_bytes(33), false, {{1, ""}}},
      {"an unknown version moves on",
       {7, 1},
       kPassword,
       wrapped_dek(),
       true,
       {{7, sync_error(7)}, {1, ""}}},
      {"no candidates", {}, kPassword, wrapped_dek(), false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one fixture object, so without this the log would still hold the previous
    // row's calls.
    trials_.clear();
    auto got = doctor::find_data_key(c.versions, kEmail, c.password, kVault, c.wrapped, recorder());
    EXPECT_EQ(got.has_value(), c.opens);
    if (got) {
      EXPECT_TRUE(*got == dek());
    }
    EXPECT_EQ(trials_, c.trials);
  }
}

TEST_F(DataKeyTrial, BoundToTheVault) {
  VaultId other = kVault;
  // One flipped bit turns the first byte from 1 into 0, enough for the same sealed key and
  // password to fail.
  other[0] ^= 1;
  EXPECT_FALSE(doctor::find_data_key({1}, kEmail, kPassword, other, wrapped_dek()));
  // The default derivation is the real one.
  auto got = doctor::find_data_key({1}, kEmail, kPassword, kVault, wrapped_dek());
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == dek());
}

}  // namespace
}  // namespace nolvi::features::sync
