/*
 * Checks key derivation from the outside in: single steps against known outputs, then
 * password_keys as a whole, then how the derived keys relate to each other. Most tests need no
 * setup; the Argon2id one reads its cases through read_fixture. Keys are compared with == inside
 * EXPECT_TRUE or EXPECT_FALSE, so a failure reports the expression and not the key bytes. The
 * e-mail tests matter to the key tests, because the salt comes from the normalised address.
 */
#include "sync-protocol/derive.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "sync-protocol/fixture.hpp"
#include "sync-protocol/labels.hpp"

namespace nolvi::sync_protocol::derive {
namespace {

using testing::array_of;
using testing::from_hex;

// The result only points at the characters of s, so the string behind it must outlive the call
// that uses it.
ByteView bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The fixed extent of 32 ties the hex to exactly 32 bytes, that is 64 digits.
Key key_of(const std::string& hex) {
  return Key{std::span<const std::uint8_t, 32>(array_of<32>(hex))};
}

TEST(Derive, HkdfExpandMatchesRfc5869TestCase1) {
  // RFC 5869 A.1: the PRK of test case 1 expanded with info f0..f9; our
  // 32-byte output is the first block of its 42-byte OKM.
  Key prk = key_of("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  // The output length is no input to the expansion, so asking for 32 bytes gives the same first
  // block as asking for 42.
  auto info = from_hex("f0f1f2f3f4f5f6f7f8f9");
  Key okm = hkdf_expand(prk, info);
  EXPECT_TRUE(okm == key_of("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"));
}

TEST(Derive, Argon2idMatchesTheCommandLineTool) {
  auto cases = testing::read_fixture("argon2id.txt");
  // A fixture with missing cases fails here; without this the loop would pass over an empty list.
  ASSERT_EQ(cases.size(), 3u);
  auto params = kdf_params(1);
  ASSERT_TRUE(params.has_value());
  for (auto& c : cases) {
    SCOPED_TRACE(c["password"]);
    auto tag = argon2id(bytes_of(c["password"]), bytes_of(c["salt"]), *params);
    ASSERT_TRUE(tag.has_value());
    EXPECT_TRUE(*tag == key_of(c["tag"]));
  }
}

TEST(Derive, KdfVersions) {
  auto v1 = kdf_params(1);
  ASSERT_TRUE(v1.has_value());
  // These numbers are part of version 1: changing one changes every key derived under it, so new
  // parameters need a new version number.
  EXPECT_EQ(*v1, (KdfParams{19'456, 2, 1, 32}));
  for (std::uint8_t v : {0, 2, 255}) {
    auto e = kdf_params(v);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message(), "this app does not know KDF version " + std::to_string(v));
  }
  // The listed versions are exactly those the table answers for.
  std::vector<std::uint8_t> answered;
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would never
  // end.
  for (int v = 0; v <= 255; ++v) {
    if (kdf_params(static_cast<std::uint8_t>(v))) answered.push_back(static_cast<std::uint8_t>(v));
  }
  auto listed = kdf_versions();
  // Comparing whole vectors also requires kdf_versions() to list in ascending order and without
  // duplicates.
  EXPECT_EQ(std::vector<std::uint8_t>(listed.begin(), listed.end()), answered);
}

TEST(Derive, UnknownKdfVersionIsRefusedBeforeHashing) {
  // Version 2 gives the same sentence here as from kdf_params directly.
  auto keys = password_keys("a@b.c", bytes_of("pw"), 2, "https://relay.example:443");
  ASSERT_FALSE(keys.has_value());
  EXPECT_EQ(keys.error().kind, KdfError::Kind::UnknownVersion);
  EXPECT_EQ(keys.error().message(), "this app does not know KDF version 2");
}

TEST(Derive, RejectedArgon2ParametersAreReported) {
  // Each set differs from version 1 in a single field, so a refusal can be put down to that field.
  for (KdfParams bad : {KdfParams{1, 2, 1, 32}, KdfParams{19'456, 0, 1, 32},
                        KdfParams{19'456, 2, 0, 32}, KdfParams{19'456, 2, 1, 16}}) {
    // The salt has 12 bytes, enough for Argon2, which leaves the parameters as the cause of the
    // error.
    auto tag = argon2id(bytes_of("pw"), bytes_of("saltsaltsalt"), bad);
    ASSERT_FALSE(tag.has_value());
    EXPECT_EQ(tag.error().message(), "invalid Argon2 KDF parameters");
  }
  // Argon2 refuses salts shorter than 8 bytes.
  EXPECT_FALSE(argon2id(bytes_of("pw"), bytes_of("short"), *kdf_params(1)).has_value());
}

// Normalising trims white space, including U+00A0 and U+3000, lower-cases and composes. The last
// case shows the limit of composing: U+0130 lower-cases to i plus U+0307, a pair with no composed
// form, so it stays two code points.
TEST(Derive, EmailNormalisation) {
  // Some literals below are split after an escape: in "\xA0" "bob" the b is a hex digit and would
  // otherwise be read as part of the escape.
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"  Alice@Example.COM \t", "alice@example.com"},
      {"A\xCC\x8A"
       "sa@x.se",
       "\xC3\xA5sa@x.se"},                     // A + combining ring -> å
      {"\xC3\x85SA@x.se", "\xC3\xA5sa@x.se"},  // Å
      {"\xC2\xA0"
       "bob@x.org\xE3\x80\x80",
       "bob@x.org"},
      {"\xC4\xB0"
       "@x.tr",
       "i\xCC\x87@x.tr"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_email(c.in), c.out) << c.in;

  // email_salt normalises for itself, so callers may pass the address as typed.
  EXPECT_EQ(email_salt("  Alice@Example.COM "), email_salt("alice@example.com"));
  EXPECT_EQ(email_salt("A\xCC\x8A"
                       "sa@x.se"),
            email_salt("\xC3\x85sa@x.se"));
  EXPECT_NE(email_salt("alice@example.com"), email_salt("alice@example.org"));
}

TEST(Derive, PasswordKeysBindTheAuthHashToTheRelayOrigin) {
  // The two calls differ in the spelling of the address and in the origin. The spelling must not
  // matter, so any difference between a and b comes from the origin.
  auto a = password_keys("Alice@Example.com", bytes_of("hunter2"), 1, "https://relay.example:443");
  auto b = password_keys(" alice@example.com", bytes_of("hunter2"), 1, "http://[::1]:8080");
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_FALSE(a->auth_hash == b->auth_hash);
  // Wrapping and attest keys must not depend on the relay, or the same account would get other
  // keys at another origin.
  EXPECT_TRUE(a->wrapping_key == b->wrapping_key);
  EXPECT_TRUE(a->attest_key == b->attest_key);
  EXPECT_FALSE(a->auth_hash == a->wrapping_key);
  EXPECT_FALSE(a->wrapping_key == a->attest_key);

  // The salt is the normalised e-mail's, so the same tag feeds the keys.
  auto tag = argon2id(bytes_of("hunter2"), email_salt("alice@example.com"), *kdf_params(1));
  ASSERT_TRUE(tag.has_value());
  // The label alone is the info of this expansion; nothing of the origin goes in.
  EXPECT_TRUE(a->wrapping_key == hkdf_expand(*tag, bytes_of(labels::kdf::WRAPPING_KEY)));
}

// Known answers for the whole chain with the real labels (e-mail
// normalisation, salt, Argon2id, the three expansions), computed once by an
// independent implementation of Argon2id, SHA-256 and HKDF from the same
// inputs and label texts. A change of any label, of the normalisation or of
// the salt shows here.
TEST(Derive, PasswordKeysKnownAnswers) {
  auto keys = password_keys("  Alice@Example.COM\t", bytes_of("correct horse battery staple"), 1,
                            "https://relay.example:443");
  ASSERT_TRUE(keys.has_value());
  // Of the three answers this is the one that also depends on the origin string.
  EXPECT_TRUE(keys->auth_hash ==
              key_of("4ab1643ea101f7b9d9d0e13d706702d3c2aa2b147d2b57b5e2a99f9eff10c16d"));
  EXPECT_TRUE(keys->wrapping_key ==
              key_of("48152a224088b7a93e93f7692573699f276cfcc9b9b0f8ff24464d99ba9d2bfe"));
  EXPECT_TRUE(keys->attest_key ==
              key_of("44349b55ec9044fd1d8fbcf6aed11c7b57146c4a69ee06cf347679d4b401d7aa"));
}

TEST(Derive, PurposeKeysAreSeparated) {
  Key root = key_of("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  Id16 vault_a{}, vault_b{};
  // The vault ids differ in their last byte alone, so the whole id has to reach the derivation.
  vault_b[15] = 1;
  std::vector<Key> keys;
  keys.push_back(generation_key(root, vault_a));
  keys.push_back(generation_key(root, vault_b));
  keys.push_back(history_key(root));
  keys.push_back(lineage_key(root));
  keys.push_back(handover_key(root));
  keys.push_back(write_capability(root));
  keys.push_back(account_write_key(root, bytes_of("https://relay.example:443")));
  keys.push_back(account_write_key(root, bytes_of("https://other.example:443")));
  keys.push_back(kit_seed_key(root));
  // A set drops duplicates, so its size equals the list's only if all nine keys differ.
  std::set<std::string> distinct;
  for (const auto& k : keys) distinct.insert(std::string(k.data(), k.data() + k.size()));
  EXPECT_EQ(distinct.size(), keys.size());
  // Same inputs, same key.
  EXPECT_TRUE(generation_key(root, vault_b) == keys[1]);
}

TEST(Derive, Ipv6HostsAreBracketed) {
  // Neither a colon nor hex digits alone make a literal: "host:port" has the first and "cafe" the
  // second, and both stay as written. Brackets keep an address's colons apart from the one before
  // a port.
  struct Case {
    std::string_view host, written;
    bool literal;
  } cases[] = {
      {"::1", "[::1]", true},
      {"fe80::1:abcd", "[fe80::1:abcd]", true},
      {"::ffff:10.0.0.1", "[::ffff:10.0.0.1]", true},
      {"relay.example", "relay.example", false},
      {"10.0.0.1", "10.0.0.1", false},
      {"cafe", "cafe", false},
      {"host:port", "host:port", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_ipv6_literal(c.host), c.literal) << c.host;
    EXPECT_EQ(origin_host(c.host), c.written) << c.host;
  }
}

}  // namespace
}  // namespace nolvi::sync_protocol::derive
