// The sealed key blobs and the checks that open them.

#include "client/features/sync/keys/keys.hpp"

#include <gtest/gtest.h>

#include "client/features/sync/account/account.hpp"
#include "sync-protocol/derive.hpp"
#include "tests/client/support/temp_dir.hpp"

namespace nolvi::features::sync::keys {
namespace {

namespace seal = sync_protocol::seal;
using sync_protocol::Id16;

// One byte repeated 32 times, so keys made from different numbers differ and a failed comparison
// is easy to read.
Key key_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(b);
  return Key(std::span<const std::uint8_t, 32>(bytes));
}

Id16 id_of(std::uint8_t b) {
  Id16 id{};
  id.fill(b);
  return id;
}

sync_protocol::Nonce nonce_of(std::uint8_t b) {
  sync_protocol::Nonce n{};
  n.fill(b);
  return n;
}

// The nonce is fixed, so the same arguments give the same bytes and a test can alter or cut the
// blob at known places. The vault id is part of the seal: the blob opens only for that vault.
Bytes dek_blob(const Key& account, const Id16& vault, const Key& dek) {
  return encode_sealed_key(seal::seal_dek(account, nonce_of(3), vault, dek));
}

constexpr std::string_view kFormat =
    "sync error: this vault's saved key is in a format this version can't read. A newer Nolvi "
    "wrote it, or it's damaged";

TEST(SealedBlobs, DecodeByFormatWithTheirOwnSentences) {
  const Bytes root_blob =
      encode_sealed_key(seal::seal_root_key(key_of(1), nonce_of(2), id_of(9), key_of(5)));
  // 1 format byte + 24 nonce bytes + 1 length byte + 48 of ciphertext = 74. The length 48 is below
  // 128, so it fits in one byte.
  ASSERT_EQ(root_blob.size(), 74u);  // format, nonce, length 48, ciphertext
  Bytes dek = dek_blob(key_of(1), id_of(9), key_of(5));
  Bytes dek_as_three = dek;
  // Byte 0 is the format. Only it changes, so the blob still has a complete data key's shape under
  // a format the decoder does not accept.
  dek_as_three[0] = 3;
  Bytes with_tail = root_blob;
  with_tail.insert(with_tail.end(), {0xde, 0xad});
  // 25 filler bytes stand in for the format and the nonce, so the decoder reaches the length field
  // that follows.
  Bytes overlong(25, 1);
  // Each length byte carries 7 bits, and a set top bit means more follow. Nine such bytes cover 63
  // bits, so the tenth has room for a single bit; 0x02 would need bit 64.
  overlong.insert(overlong.end(), {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02});

  struct Case {
    std::string_view name;
    Bytes bytes;
    bool dek;           // which decoder
    std::string error;  // empty: decodes
  };
  const std::string eof = "Hit the end of buffer, expected more data";
  // The order of checks matters here. The format sentence appears only for a blob that is
  // complete: format 3 in full asks for an update, while the same blob one byte short reports the
  // end of the buffer, just as format 2 does.
  const Case cases[] = {
      {"root", root_blob, false, ""},
      {"root with bytes after it", with_tail, false, ""},
      {"data key", dek, true, ""},
      {"a data key given to the root decoder", dek, false, std::string(kFormat)},
      {"a whole data-key blob of format 3", dek_as_three, true,
       std::string(kFormat) + "; update the app"},
      {"a data key cut short, format 3", Bytes(dek_as_three.begin(), dek_as_three.end() - 1), true,
       "sync error: decode wrapped DEK: " + eof},
      {"a data key cut short, format 2", Bytes(dek.begin(), dek.begin() + 10), true,
       "sync error: decode wrapped DEK: " + eof},
      {"empty", Bytes{}, true, "sync error: decode wrapped DEK: " + eof},
      {"a root cut in its nonce", Bytes(root_blob.begin(), root_blob.begin() + 12), false,
       "sync error: decode wrapped root: " + eof},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.dek ? decode_saved_vault_key(c.bytes) : decode_sealed_key_blob(c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      // Encoding the result again must give the first 74 bytes. For the blob with a tail, this
      // shows that the extra 0xde 0xad is ignored and not carried along.
      EXPECT_EQ(encode_sealed_key(*r), Bytes(c.bytes.begin(), c.bytes.begin() + 74));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // A ten-byte length whose last byte is above 1 is over-long.
  auto r = decode_sealed_key_blob(overlong);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("sync error: decode wrapped root: "));
  // Telling the two failures apart matters: the length itself must be rejected, not read as a huge
  // size that then runs out of data.
  EXPECT_NE(r.error().message(), "sync error: decode wrapped root: " + eof);
}

TEST(SealedBlobs, KitWrapsOpenOnlyForTheirGenerationAndFormat) {
  const Key account = key_of(1);
  const Key seed = key_of(0x5e);
  auto wrap = seal_with_random_nonce(account, 4, seed);
  ASSERT_TRUE(wrap);
  auto again = seal_with_random_nonce(account, 4, seed);
  EXPECT_NE(*wrap, *again);  // a fresh nonce every time

  auto opened = open_device_recovery_kit(account, 4, *wrap);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, seed);
  EXPECT_TRUE(open_device_recovery_kit(account, 4, *again));

  const std::string refusal =
      "sync error: this device's recovery kit will not open under its "
      "password";
  Bytes format_two = *wrap;
  format_two[0] = 2;
  struct Case {
    std::string_view name;
    Key key;
    std::int64_t n;
    Bytes bytes;
    std::string error;
  };
  // The generation is bound into the seal, so a wrap made for 4 does not open as 5 even under the
  // right key. Wrong generation, wrong key and wrong format share one sentence; only a blob too
  // short to decode is reported differently.
  const Case cases[] = {
      {"the next generation", key_of(1), 5, *wrap, refusal},
      {"another key", key_of(2), 4, *wrap, refusal},
      {"format byte 2", key_of(1), 4, format_two, refusal},
      {"cut short", key_of(1), 4, Bytes(wrap->begin(), wrap->begin() + 30),
       "sync error: decode wrapped kit seed: Hit the end of buffer, expected more data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = open_device_recovery_kit(c.key, c.n, c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(SealedBlobs, EverySealOfADataKeyTakesAFreshNonceAndOpens) {
  const Key wrapping = key_of(1);
  auto first = keys::fenced::seal_with_fresh_nonce(wrapping, id_of(4), key_of(9));
  auto second = keys::fenced::seal_with_fresh_nonce(wrapping, id_of(4), key_of(9));
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  // Both blobs must open to the same key, so the differing bytes come from the nonce and not from
  // a differing content.
  for (const Bytes* blob : {&*first, &*second}) {
    auto sealed = decode_saved_vault_key(*blob);
    ASSERT_TRUE(sealed) << sealed.error().message();
    auto opened = seal::open_dek(wrapping, id_of(4), *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, key_of(9));
    // Sealed for its vault only.
    EXPECT_FALSE(seal::open_dek(wrapping, id_of(5), *sealed));
  }

  // The generation key of a root for a vault, with its wrap.
  auto wrapped = keys::fenced::wrap_generation_key(wrapping, id_of(4), key_of(0x40));
  // The call returns the derived key together with its sealed form. The checks below tie them
  // together: the key matches the derivation from root key and vault id, and the wrap opens to
  // that same key.
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->generation_key, sync_protocol::derive::generation_key(key_of(0x40), id_of(4)));
  auto sealed = decode_saved_vault_key(wrapped->wrapped);
  ASSERT_TRUE(sealed);
  auto opened = seal::open_dek(wrapping, id_of(4), *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, wrapped->generation_key);

  // Without a random source nothing is sealed.
  auto no_random = keys::fenced::seal_with_fresh_nonce(
      wrapping, id_of(4), key_of(9), [](std::uint8_t*, std::size_t) { return false; });
  ASSERT_FALSE(no_random);
  EXPECT_EQ(no_random.error().message(), "sync error: the secure random source failed");
}

TEST(SealedBlobs, ARootKeyOpensOnlyUnderItsAccountKey) {
  const Bytes blob =
      encode_sealed_key(seal::seal_root_key(key_of(1), nonce_of(2), id_of(9), key_of(5)));
  auto key = open_wrapped_with_key(key_of(1), id_of(9), blob);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, key_of(5));
  // A wrong account key and a wrong root id give the same sentence, since either one makes the
  // seal fail to open.
  EXPECT_EQ(open_wrapped_with_key(key_of(2), id_of(9), blob).error().message(),
            "sync error: wrong password");
  EXPECT_EQ(open_wrapped_with_key(key_of(1), id_of(8), blob).error().message(),
            "sync error: wrong password");
}

// Members are initialised in declaration order, and store is opened from dir.path(), so dir has to
// stay above it.
struct StagedWraps : ::testing::Test {
  test::TempDir dir;
  std::shared_ptr<account::Store> store =
      account::open_or_degrade(dir.path(), kernel::exhaustion::ExhaustionState());
  const Key fresh = key_of(7);

  // Replaces the device's kit row, always at generation 2. The current wrapped_seed is a lone byte
  // that is no valid blob, so a check that tried to open it would fail; only the staged seed may
  // matter. A staged seed is stored together with a key epoch.
  void kit(std::optional<Bytes> staged) {
    account::StoredRecoveryKit row;
    row.email = "me@example.org";
    row.wrapped_seed = {1};
    row.kit_generation = 2;
    if (staged) {
      row.new_wrapped_seed = staged;
      row.key_epoch = 1;
    }
    ASSERT_TRUE(account::store_recovery_kit(*store, row));
  }
};

TEST_F(StagedWraps, NothingStagedAndNoKitIsTrue) {
  EXPECT_EQ(key_opens_staged_wraps(fresh, {}, *store), true);
}

TEST_F(StagedWraps, EveryWrapAndTheStagedSeedMustOpen) {
  const std::vector<StagedWrap> wraps = {{id_of(1), dek_blob(fresh, id_of(1), key_of(0x31))},
                                         {id_of(2), dek_blob(fresh, id_of(2), key_of(0x32))}};
  EXPECT_EQ(key_opens_staged_wraps(fresh, wraps, *store), true);
  // A key that does not fit is an answer, false, and not an error.
  EXPECT_EQ(key_opens_staged_wraps(key_of(8), wraps, *store), false);

  // The seed is staged for the kit's next generation.
  kit(*seal_with_random_nonce(fresh, 3, key_of(0x5e)));
  EXPECT_EQ(key_opens_staged_wraps(fresh, wraps, *store), true);
  // Right key, wrong generation: sealed for 2, the seed does not open as 3, and that alone turns
  // the answer to false although both wraps open.
  kit(*seal_with_random_nonce(fresh, 2, key_of(0x5e)));
  EXPECT_EQ(key_opens_staged_wraps(fresh, wraps, *store), false);
  // With no staged seed, the vault wraps alone decide again.
  kit(std::nullopt);
  EXPECT_EQ(key_opens_staged_wraps(fresh, wraps, *store), true);

  // A wrap that does not decode is an error, not a "no".
  const std::vector<StagedWrap> broken = {{id_of(1), Bytes{2, 0}}};
  EXPECT_FALSE(key_opens_staged_wraps(fresh, broken, *store));
}

TEST_F(StagedWraps, TheDeviceKitOpensUnderItsGeneration) {
  auto none = keys::kit::check_device_kit_opens(fresh, *store);
  // No kit on the device is a success with an empty optional, which callers must tell apart from a
  // kit that does not open.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  account::StoredRecoveryKit row;
  row.email = "me@example.org";
  // The current seed is sealed for the kit's own generation 2, unlike a staged one, which is
  // sealed for the generation after it.
  row.wrapped_seed = *seal_with_random_nonce(fresh, 2, key_of(0x5e));
  row.kit_generation = 2;
  ASSERT_TRUE(account::store_recovery_kit(*store, row));
  auto seed = keys::kit::check_device_kit_opens(fresh, *store);
  ASSERT_TRUE(seed && *seed);
  EXPECT_EQ(**seed, key_of(0x5e));
  // With a kit present, a key that does not open it is an error and not an empty result.
  EXPECT_FALSE(keys::kit::check_device_kit_opens(key_of(8), *store));
}

}  // namespace
}  // namespace nolvi::features::sync::keys
