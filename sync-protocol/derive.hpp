#pragma once
// Key derivation: the account's password keys (Argon2id, then HKDF-SHA256
// expand), every purpose key below a vault root, and the e-mail salt.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "sync-protocol/bytes.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::sync_protocol::derive {

// Argon2id cost parameters of one KDF version.
struct KdfParams {
  std::uint32_t memory_kib = 0;
  std::uint32_t passes = 0;
  std::uint32_t lanes = 0;
  std::uint32_t output_bytes = 0;
  friend bool operator==(const KdfParams&, const KdfParams&) = default;
};

struct KdfError {
  enum class Kind : std::uint8_t { UnknownVersion, InvalidParameters };
  Kind kind = Kind::InvalidParameters;
  std::uint8_t version = 0;  // for UnknownVersion

  // "this app does not know KDF version 2" or "invalid Argon2 KDF parameters".
  std::string message() const;
};

// The three secrets derived from the master password. Each key wipes itself.
struct PasswordKeys {
  Key auth_hash;     // presented to the relay at sign-in
  Key wrapping_key;  // seals the account's key material
  Key attest_key;    // seals this device's attestations
};

std::expected<KdfParams, KdfError> kdf_params(std::uint8_t version);
// The versions the parameter table holds, in table order.
std::span<const std::uint8_t> kdf_versions();

// Trimmed of Unicode white space, fully lower-cased, then NFC.
std::string normalize_email(std::string_view email);

// SHA-256 of the e-mail salt label and the normalised address.
Digest email_salt(std::string_view email);

// The account's secrets from its e-mail address, master password and KDF
// version; `origin` is the relay's canonical origin text, which binds the
// auth hash to one relay. Slow by design (the Argon2 work).
std::expected<PasswordKeys, KdfError> password_keys(std::string_view email, ByteView password,
                                                    std::uint8_t kdf_version,
                                                    std::string_view origin);

// The 32-byte Argon2id (version 0x13) tag of a password and salt, with no
// secret key and no associated data.
std::expected<Key, KdfError> argon2id(ByteView password, ByteView salt, const KdfParams& params);

// HKDF-SHA256 Expand to 32 bytes with `prk` used directly as the
// pseudorandom key (no Extract step).
Key hkdf_expand(const Key& prk, ByteView info);

// Purpose keys, each one HKDF expansion under its own label.
Key generation_key(const Key& root, const Id16& vault);
Key history_key(const Key& root);
Key lineage_key(const Key& root);
Key handover_key(const Key& root);
Key write_capability(const Key& generation);
Key account_write_key(const Key& wrapping_key, ByteView context);
Key kit_seed_key(const Key& seed);

// Whether a URL host is an IPv6 literal: it has a colon and holds only
// hexadecimal digits, colons and dots.
bool is_ipv6_literal(std::string_view host);

// The host as the canonical origin writes it: an IPv6 literal between
// square brackets, any other host unchanged.
std::string origin_host(std::string_view host);

}  // namespace nolvi::sync_protocol::derive
