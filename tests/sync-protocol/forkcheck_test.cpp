/*
 * Runs the fork check over device lists built by hand. attestation() encodes a heartbeat frame,
 * seals it and puts the nonce in front, and sibling() wraps the bytes in a device entry.
 * run_fork_check opens what it can with the key and compares the totals, vault by vault, with the
 * local view. Entries under the device's own actor supply its name and are not listed as siblings.
 * The clock is passed in as a fixed number, so the age limits can be tested to the second.
 */
#include "sync-protocol/forkcheck.hpp"

#include <gtest/gtest.h>

#include "sync-protocol/fixture.hpp"
#include "sync-protocol/seal.hpp"

namespace nolvi::sync_protocol::forkcheck {
namespace {

using testing::id_of;
using testing::nonce_of;

constexpr std::uint64_t own = 0x1111;
constexpr std::uint64_t now = 1'800'000'000;

Key attest_key() {
  std::array<std::uint8_t, 32> b;
  b.fill(0xA7);
  return Key{std::span<const std::uint8_t, 32>(b)};
}

heartbeat::AttestationRecord record(std::uint8_t vault, Counts totals) {
  heartbeat::AttestationRecord r;
  r.vault = id_of(vault);
  r.totals = std::move(totals);
  return r;
}

// A sibling's attestation as the relay keeps it: nonce, then the sealed frame.
Bytes attestation(std::uint64_t actor, std::uint64_t issued_s,
                  std::vector<heartbeat::AttestationRecord> vaults, const Key& key = attest_key()) {
  heartbeat::HeartbeatFrame frame{issued_s, std::nullopt, {}, std::move(vaults)};
  // The nonce repeats the actor's low byte 24 times and goes in front, so that the reader can
  // split it off again. The actor also goes into the seal: bytes sealed for actor 7 do not open in
  // an entry for actor 8.
  Nonce nonce = nonce_of(static_cast<std::uint8_t>(actor));
  Bytes out(nonce.begin(), nonce.end());
  Bytes sealed = seal::seal_attestation(key, nonce, actor, heartbeat::encode_heartbeat(frame));
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

DeviceEntry sibling(std::uint64_t actor, std::optional<Bytes> att,
                    std::uint64_t last_seen_s = 100) {
  return {actor, "laptop", std::move(att), last_seen_s};
}

// missing_counts(a, b) gives what b has beyond a, actor by actor: actor 1 gets 7 - 5 = 2, actor 2
// is left out because 3 is below 9, and actor 3, unknown to a, counts from zero to 4. Swapping the
// arguments asks the opposite question, hence 9 - 3 = 6 for actor 2.
TEST(ForkCheck, MissingCounts) {
  Counts a{{1, 5}, {2, 9}};
  Counts b{{1, 7}, {2, 3}, {3, 4}};
  EXPECT_EQ(missing_counts(a, b), (Counts{{1, 2}, {3, 4}}));
  EXPECT_EQ(missing_counts_excluding(a, b, 3), (Counts{{1, 2}}));
  EXPECT_EQ(missing_counts(b, a), (Counts{{2, 6}}));
  EXPECT_EQ(sum_counts({{1, 2}, {3, 4}}), 6u);
  EXPECT_EQ(sum_counts({}), 0u);
  // A hostile attestation cannot wrap the sum around to zero.
  EXPECT_EQ(sum_counts({{1, 1ull << 63}, {2, 1ull << 63}}), UINT64_MAX);
}

// A sibling that is level and one that is behind both give NotAhead. An entry of zero counts like
// a missing one, while a single count from an actor the device does not have puts the sibling
// ahead.
TEST(ForkCheck, StandingPerVaultTotals) {
  struct Case {
    const char* name;
    Counts local, attested;
    Standing standing;
  } cases[] = {
      {"sibling ahead", {{1, 5}}, {{1, 7}}, Standing::SiblingAhead},
      {"device ahead", {{1, 7}}, {{1, 5}}, Standing::NotAhead},
      {"level with a zero entry", {{1, 5}, {2, 0}}, {{1, 5}}, Standing::NotAhead},
      {"sibling knows another actor", {{1, 5}}, {{1, 5}, {9, 1}}, Standing::SiblingAhead},
  };
  Key key = attest_key();
  for (const auto& c : cases) {
    LocalView local{{id_of(1), record(1, c.local)}};
    std::vector<DeviceEntry> devices = {
        sibling(7, attestation(7, now - 10, {record(1, c.attested)}))};
    auto result = run_fork_check(own, devices, &key, local, now);
    ASSERT_EQ(result.siblings.size(), 1u) << c.name;
    EXPECT_TRUE(result.siblings[0].attested) << c.name;
    EXPECT_EQ(result.siblings[0].standing, c.standing) << c.name;
  }
}

// Sibling 7 is level in vault 1 and ahead in vault 2, 4 against 3, and that one vault is enough.
// Vault 3 is not in the local view, so sibling 8, which lists nothing else, has its attestation
// opened but no vault to compare.
TEST(ForkCheck, AnyVaultAheadMakesTheSiblingAhead) {
  Key key = attest_key();
  LocalView local{
      {id_of(1), record(1, {{1, 5}})}, {id_of(2), record(2, {{1, 3}})}, {id_of(4), record(4, {})}};
  std::vector<DeviceEntry> devices = {
      sibling(7,
              attestation(7, now, {record(1, {{1, 5}}), record(2, {{1, 4}}), record(3, {{1, 9}})})),
      sibling(8,
              attestation(8, now, {record(3, {{1, 9}})})),  // only vaults this device does not sync
  };
  auto result = run_fork_check(own, devices, &key, local, now);
  ASSERT_EQ(result.siblings.size(), 2u);
  EXPECT_EQ(result.siblings[0].standing, Standing::SiblingAhead);
  EXPECT_EQ(result.siblings[1].standing, Standing::NoCommonVault);
  EXPECT_TRUE(result.siblings[1].attested);

  // A vault listed twice counts by its later record: an earlier level
  // record cannot hide that the sibling is ahead.
  std::vector<DeviceEntry> twice = {
      sibling(7, attestation(7, now, {record(1, {{1, 5}}), record(1, {{1, 9}})}))};
  EXPECT_EQ(run_fork_check(own, twice, &key, local, now).siblings[0].standing,
            Standing::SiblingAhead);
}

TEST(ForkCheck, UnreadableAttestationsLeaveTheSiblingUnattested) {
  Key key = attest_key();
  Key other = key;
  other.data()[0] ^= 1;
  LocalView local{{id_of(1), record(1, {{1, 5}})}};
  // Claims 9 where the device has 5, so an entry below that was opened after all would come out as
  // SiblingAhead and fail the checks.
  Bytes good = attestation(7, now, {record(1, {{1, 9}})});
  std::vector<DeviceEntry> devices = {
      sibling(7, std::nullopt),
      sibling(7, Bytes(23, 0)),
      sibling(7, Bytes(good.begin(), good.begin() + 24)),             // nonce alone
      sibling(8, good),                                               // sealed for actor 7
      sibling(7, attestation(7, now, {record(1, {{1, 9}})}, other)),  // another key
  };
  for (const auto& d : devices) {
    auto result = run_fork_check(own, std::span(&d, 1), &key, local, now);
    ASSERT_EQ(result.siblings.size(), 1u);
    EXPECT_FALSE(result.siblings[0].attested);
    // An attestation that cannot be opened leaves these defaults. NoCommonVault alone therefore
    // does not tell whether one was read; attested does.
    EXPECT_EQ(result.siblings[0].issued_s, 0u);
    EXPECT_EQ(result.siblings[0].standing, Standing::NoCommonVault);
  }
  // Without a key nothing is opened.
  DeviceEntry readable = sibling(7, good);
  auto keyless = run_fork_check(own, std::span(&readable, 1), nullptr, local, now);
  EXPECT_FALSE(keyless.siblings[0].attested);
  auto keyed = run_fork_check(own, std::span(&readable, 1), &key, local, now);
  EXPECT_TRUE(keyed.siblings[0].attested);
  EXPECT_EQ(keyed.siblings[0].issued_s, now);
}

// 2'592'000 seconds are 30 days: an attestation exactly that old is stale, one a second younger is
// not. One issued 100 seconds after now is not stale either, though a plain unsigned now -
// issued_s would wrap to a huge age. Last-seen seconds become milliseconds, 5 giving 5000, while
// 2^60 times 1000 does not fit in 64 bits and is held at the maximum.
TEST(ForkCheck, StatusFields) {
  Key key = attest_key();
  std::vector<DeviceEntry> devices = {
      {0xAB, "phone", attestation(0xAB, now - 2'592'000, {}), 1ull << 60},
      {0xCD, "tablet", attestation(0xCD, now - 2'591'999, {}), 5},
      {0xEF, "future", attestation(0xEF, now + 100, {}), 0},
  };
  auto result = run_fork_check(own, devices, &key, {}, now);
  ASSERT_EQ(result.siblings.size(), 3u);
  EXPECT_EQ(result.siblings[0].actor_text, "00000000000000ab");
  EXPECT_EQ(result.siblings[0].name, "phone");
  EXPECT_EQ(result.siblings[0].last_seen_ms, UINT64_MAX);
  EXPECT_TRUE(result.siblings[0].stale);
  EXPECT_EQ(result.siblings[1].last_seen_ms, 5000u);
  EXPECT_FALSE(result.siblings[1].stale);
  EXPECT_FALSE(result.siblings[2].stale);
  EXPECT_FALSE(result.own_name.has_value());
}

TEST(ForkCheck, OwnEntriesGiveTheDeviceName) {
  Key key = attest_key();
  // Spaces around a name are kept, though a name of nothing but whitespace counts as none.
  std::vector<DeviceEntry> only_own = {{own, " Desk ", std::nullopt, 1}};
  auto result = run_fork_check(own, only_own, &key, {}, now);
  EXPECT_TRUE(result.siblings.empty());
  EXPECT_EQ(result.own_name, " Desk ");

  std::vector<DeviceEntry> blanks = {{own, "   ", std::nullopt, 1}};
  EXPECT_FALSE(run_fork_check(own, blanks, &key, {}, now).own_name.has_value());

  // The last non-blank name wins; a later blank one does not erase it.
  std::vector<DeviceEntry> several = {{own, "first", std::nullopt, 1},
                                      {7, "sib", std::nullopt, 1},
                                      {own, "second", std::nullopt, 1},
                                      {own, "\t", std::nullopt, 1}};
  auto r = run_fork_check(own, several, &key, {}, now);
  EXPECT_EQ(r.own_name, "second");
  ASSERT_EQ(r.siblings.size(), 1u);
  EXPECT_EQ(r.siblings[0].name, "sib");
}

}  // namespace
}  // namespace nolvi::sync_protocol::forkcheck
