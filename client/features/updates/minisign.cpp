/*
 * Decodes minisign public keys and checks signatures against them. Both arrive as base64 of a
 * whole text file whose key or signature line is base64 again, hence the two rounds of decoding.
 * The checks run from format to key id, then to the signature over the data, the global signature
 * and the version. The version is read last because the comment that holds it counts only once the
 * global signature covers it.
 */
#include <sodium.h>

#include <array>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "client/features/updates/updates.hpp"

// Minisign signatures, checked with libsodium. A public-key file holds
// "Ed", an 8-byte key id and the 32-byte Ed25519 key; a signature file holds
// the algorithm ("Ed": over the file itself, "ED": over its BLAKE2b-512),
// the key id and the signature, then a trusted comment and a global
// signature over the signature and that comment.
namespace nolvi::features::updates::minisign {

namespace {

// Four characters give three bytes, and three more leave room for a partial group: 56 characters
// reserve 45 bytes, and a 42-byte key record is then cut to size. Because `end` is passed,
// libsodium stops at the first foreign character without an error, so the comparison with the
// text's end is what refuses trailing text.
std::optional<std::vector<unsigned char>> from_base64(std::string_view text) {
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  std::size_t n = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &n, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(n);
  return out;
}

// The lines of a text, without their line ends ("\r\n" or "\n").
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, which must outlive them. A final line end adds no empty line:
  // "a\r\nb\n" gives "a" and "b".
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

std::expected<PublicKey, std::string> read_public_key(std::string_view key_base64) {
  auto file = from_base64(key_base64);
  if (!file) return std::unexpected("the public key is not base64");
  const std::string text(file->begin(), file->end());
  auto lines = lines_of(text);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted)) {
    return std::unexpected("the public key is not a minisign key file");
  }
  auto raw = from_base64(lines[1]);
  // 42 bytes are 2 for the algorithm, 8 for the id and 32 for the key, which fixes the offsets 2
  // and 10 used below.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') {
    return std::unexpected("the public key is not an Ed25519 minisign key");
  }
  PublicKey key;
  std::copy(raw->begin() + 2, raw->begin() + 10, key.id.begin());
  std::copy(raw->begin() + 10, raw->end(), key.key.begin());
  return key;
}

std::expected<void, std::string> verify(const PublicKey& key, std::string_view signature_base64,
                                        std::span<const std::uint8_t> data,
                                        const UpdateVersion& version) {
  // Repeated calls are fine: libsodium returns 1 when it is already set up, and only a negative
  // value is a failure.
  if (sodium_init() < 0) return std::unexpected("the signature library could not start");
  auto file = from_base64(signature_base64);
  if (!file) return std::unexpected("the signature is not base64");
  const std::string text(file->begin(), file->end());
  auto lines = lines_of(text);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return std::unexpected("the signature is not a minisign signature");
  }
  auto sig = from_base64(lines[1]);
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature, so the signature
  // starts at offset 10.
  if (!sig || sig->size() != 74 || (*sig)[0] != 'E' || ((*sig)[1] != 'd' && (*sig)[1] != 'D')) {
    return std::unexpected("the signature is not an Ed25519 minisign signature");
  }
  const bool prehashed = (*sig)[1] == 'D';
  // The id proves nothing by itself; comparing it first gives a clearer error than a failed
  // verification would.
  if (!std::equal(key.id.begin(), key.id.end(), sig->begin() + 2)) {
    return std::unexpected("the signature was made with another key");
  }
  const unsigned char* signature = sig->data() + 10;
  int checked = 0;
  if (prehashed) {
    // The largest digest size is 64 bytes, the BLAKE2b-512 that a prehashed signature covers.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    checked = crypto_sign_verify_detached(signature, digest.data(), digest.size(), key.key.data());
  } else {
    checked = crypto_sign_verify_detached(signature, data.data(), data.size(), key.key.data());
  }
  if (checked != 0) return std::unexpected("the signature does not verify");

  const std::string_view comment = lines[2].substr(kTrusted.size());
  auto global = from_base64(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) {
    return std::unexpected("the signature's trusted comment is not signed");
  }
  // The signed message is the 64 raw signature bytes followed by the comment without its prefix
  // and line end. Any other byte in it would make the check fail.
  std::vector<unsigned char> signed_comment(signature, signature + crypto_sign_BYTES);
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(),
                                  key.key.data()) != 0) {
    return std::unexpected("the signature's trusted comment does not verify");
  }

  // The comment must name the version the file was signed for.
  constexpr std::string_view kField = "version:";
  // The first matching field decides: "timestamp:1\tversion:1.2.3" skips the first field and names
  // "1.2.3". Without a further tab the loop ends, and no match leaves `named` empty.
  std::optional<std::string_view> named;
  for (std::string_view rest = comment;;) {
    const std::size_t tab = rest.find('\t');
    const std::string_view field = rest.substr(0, tab);
    if (field.starts_with(kField)) {
      named = field.substr(kField.size());
      break;
    }
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  if (!named) return std::unexpected("the signature does not name a version");
  if (UpdateVersion::parse(*named) != version) {
    return std::unexpected(
        fmt::format("the signature names version {}, not {}", *named, version.text()));
  }
  return {};
}

}  // namespace nolvi::features::updates::minisign
