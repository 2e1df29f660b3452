/*
 * Stretches a password once with Argon2id, then spreads the tag, and the roots and seeds passed
 * in, into separate keys by HKDF expansion under a label per purpose. password_keys drives the
 * chain: the version picks the cost parameters, the normalised address gives the salt, argon2id
 * gives the tag, and three expansions give the keys. Unknown versions and refused parameters come
 * back as a KdfError, while an OpenSSL failure ends the process. Changing a label, the
 * normalisation or a cost row changes the keys that come out for the same input.
 */
#include "sync-protocol/derive.hpp"

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstdio>
#include <cstdlib>

#include "sync-protocol/labels.hpp"
#include "sync-protocol/sha256.hpp"
#include "text/case.hpp"
#include "text/text.hpp"

namespace nolvi::sync_protocol::derive {
namespace {

ByteView view_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Info texts are labels, optionally followed by caller bytes; neither is
// secret, so a plain buffer is fine.
Bytes info_of(std::string_view label, ByteView tail = {}) {
  Bytes info(label.begin(), label.end());
  info.insert(info.end(), tail.begin(), tail.end());
  return info;
}

// Ends the process instead of letting a key that was never filled in reach a caller: hkdf_expand
// returns a plain Key and has no way to report an error.
[[noreturn]] void internal_fault(const char* what) {
  std::fprintf(stderr, "nolvi: %s\n", what);
  std::abort();
}

EVP_KDF* hkdf_algorithm() {
  // Fetched on the first call, which the language makes thread-safe for a local static, and kept
  // for the life of the process, so no caller frees it.
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  if (kdf == nullptr) internal_fault("OpenSSL offers no HKDF");
  return kdf;
}

}  // namespace

std::string KdfError::message() const {
  if (kind == Kind::UnknownVersion)
    return "this app does not know KDF version " + std::to_string(version);
  return "invalid Argon2 KDF parameters";
}

std::expected<KdfParams, KdfError> kdf_params(std::uint8_t version) {
  switch (version) {
    // Version 1 costs 19,456 KiB (19 MiB) of memory, 2 passes and 1 lane for a 32-byte tag. Other
    // numbers would turn the same password into other keys, so a new cost is a new case, listed in
    // kVersions as well.
    case 1: return KdfParams{19'456, 2, 1, 32};
    default: return std::unexpected(KdfError{KdfError::Kind::UnknownVersion, version});
  }
}

std::span<const std::uint8_t> kdf_versions() {
  // Every version kdf_params answers, in the order a search tries them.
  static constexpr std::uint8_t kVersions[] = {1};
  // The array is static, so the span stays valid after the return.
  return kVersions;
}

std::string normalize_email(std::string_view email) {
  return text::nfc(text::to_lower_full(text::trim_white_space(email)));
}

Digest email_salt(std::string_view email) {
  return Sha256().update(labels::kdf::EMAIL_SALT).update(normalize_email(email)).finish();
}

std::expected<Key, KdfError> argon2id(ByteView password, ByteView salt, const KdfParams& params) {
  // The tag lands in a fixed-size Key, so another output length is refused before the library gets
  // the buffer. A default KdfError means InvalidParameters.
  if (params.output_bytes != Key::size()) return std::unexpected(KdfError{});
  Key tag;
  // Zeroed, so the secret, the associated data and the allocator callbacks stay null and libargon2
  // uses its own allocation.
  argon2_context ctx{};
  ctx.out = tag.data();
  ctx.outlen = static_cast<std::uint32_t>(tag.size());
  // libargon2 takes a mutable pointer but only reads the password and salt
  // (no clear-password flag is set).
  ctx.pwd = const_cast<std::uint8_t*>(password.data());
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.t_cost = params.passes;
  ctx.m_cost = params.memory_kib;
  ctx.lanes = params.lanes;
  // The lane count is part of the hash; the thread count affects speed alone.
  ctx.threads = params.lanes;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  // The lengths above were narrowed to 32 bits. Testing the full sizes first keeps argon2_ctx from
  // running on a truncated length; it checks the lower limits itself, such as a salt under 8
  // bytes.
  if (password.size() > ARGON2_MAX_PWD_LENGTH || salt.size() > ARGON2_MAX_SALT_LENGTH ||
      argon2_ctx(&ctx, Argon2_id) != ARGON2_OK) {
    return std::unexpected(KdfError{});  // `tag` wipes itself
  }
  return tag;
}

Key hkdf_expand(const Key& prk, ByteView info) {
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(hkdf_algorithm());
  if (ctx == nullptr) internal_fault("HKDF context allocation failed");
  // The parameter array stores pointers to mode, digest, key and info, so they must live until
  // EVP_KDF_derive returns. The size 0 given for the digest name makes OpenSSL measure the string.
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(prk.data()),
                                        prk.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end(),
  };
  Key out;
  int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);  // clears its copy of the key
  if (ok != 1) internal_fault("HKDF expansion failed");
  return out;
}

std::expected<PasswordKeys, KdfError> password_keys(std::string_view email, ByteView password,
                                                    std::uint8_t kdf_version,
                                                    std::string_view origin) {
  // Looked up before the Argon2 work, so an unknown version fails at once.
  auto params = kdf_params(kdf_version);
  if (!params) return std::unexpected(params.error());
  Digest salt = email_salt(email);
  auto tag = argon2id(password, salt, *params);
  if (!tag) return std::unexpected(tag.error());
  // The initialisers follow the member order of PasswordKeys; all three are Key, so a swap would
  // still compile. The origin enters the auth hash alone: two relays see different hashes for one
  // password, while the wrapping and attest keys stay the same.
  PasswordKeys keys{
      hkdf_expand(*tag, info_of(labels::kdf::AUTH_HASH, view_of(origin))),
      hkdf_expand(*tag, info_of(labels::kdf::WRAPPING_KEY)),
      hkdf_expand(*tag, info_of(labels::kdf::ATTEST)),
  };
  return keys;  // the tag wipes itself on the way out
}

Key generation_key(const Key& root, const Id16& vault) {
  // The vault id follows the label, so one root gives each vault its own key.
  return hkdf_expand(root, info_of(labels::kdf::GENERATION, vault));
}
Key history_key(const Key& root) { return hkdf_expand(root, info_of(labels::kdf::HISTORY)); }
Key lineage_key(const Key& root) { return hkdf_expand(root, info_of(labels::kdf::LINEAGE)); }
Key handover_key(const Key& root) { return hkdf_expand(root, info_of(labels::kdf::HANDOVER)); }
// Second step below the root: generation_key first, then this. Expansion is one-way, so the
// capability does not reveal the generation key.
Key write_capability(const Key& generation) {
  return hkdf_expand(generation, info_of(labels::kdf::WRITE_CAPABILITY));
}
Key account_write_key(const Key& wrapping_key, ByteView context) {
  return hkdf_expand(wrapping_key, info_of(labels::kdf::ACCOUNT_WRITE, context));
}
Key kit_seed_key(const Key& seed) { return hkdf_expand(seed, info_of(labels::kdf::RECOVERY_KIT)); }

bool is_ipv6_literal(std::string_view host) {
  bool colon = false;
  for (char c : host) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (c == ':')
      colon = true;
    else if (!hex && c != '.')
      return false;
  }
  return colon;
}

std::string origin_host(std::string_view host) {
  if (is_ipv6_literal(host)) return "[" + std::string(host) + "]";
  return std::string(host);
}

}  // namespace nolvi::sync_protocol::derive
