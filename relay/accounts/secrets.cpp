/*
 * Draws random secrets with libsodium, hashes passwords with Argon2id and digests text with
 * SHA-256. The functions share no state. The string hash_password returns carries its own salt and
 * cost, so check_password needs nothing else to verify against it, even after the configured cost
 * has changed.
 */
#include "relay/accounts/secrets.hpp"

#include <argon2.h>
#include <sodium.h>

#include <vector>

#include <fmt/format.h>

#include "sync-protocol/sha256.hpp"

namespace nolvi::relay::secrets {

std::string hash_password(std::string_view password, const Argon2Cost& cost) {
  std::uint8_t salt[32];
  randombytes_buf(salt, sizeof salt);
  const std::size_t len =
      argon2_encodedlen(cost.time, cost.memory_kib, cost.parallelism, sizeof salt, 32, Argon2_id);
  std::string out(len, '\0');
  if (argon2id_hash_encoded(cost.time, cost.memory_kib, cost.parallelism, password.data(),
                            password.size(), salt, sizeof salt, 32, out.data(),
                            out.size()) != ARGON2_OK) {
    return {};
  }
  // argon2_encodedlen counts the closing NUL, so the string is cut at its C length; otherwise the
  // encoded text would end in a zero byte.
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

bool check_password(std::string_view encoded, std::string_view password) {
  const std::string e(encoded);
  return argon2id_verify(e.c_str(), password.data(), password.size()) == ARGON2_OK;
}

std::string new_token() {
  std::uint8_t b[32];
  randombytes_buf(b, sizeof b);
  std::string out(sodium_base64_encoded_len(sizeof b, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), b, sizeof b, sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts a NUL too: 32 bytes give 45, cut to 44 characters.
  out.resize(out.size() - 1);
  sodium_memzero(b, sizeof b);
  return out;
}

// Zero padding keeps the width fixed, so a draw of 42 becomes "00000042".
std::string new_code() { return fmt::format("{:08}", randombytes_uniform(100'000'000)); }

std::string new_invitation() {
  static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string out;
  // The alphabet leaves out I, O, 0 and 1, which leaves exactly the 32 characters drawn from.
  for (int i = 0; i < 20; ++i) out.push_back(kAlphabet[randombytes_uniform(32)]);
  return out;
}

Digest32 digest(std::string_view text) {
  return sync_protocol::sha256(
      sync_protocol::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Instance new_instance() {
  Instance i;
  randombytes_buf(i.data(), i.size());
  return i;
}

}  // namespace nolvi::relay::secrets
