/*
 * Turns parts of a parsed request into typed values, giving up at the first fault with its
 * sentence. An envelope is assembled by fetching each field through `member`, so an absent field
 * arrives as null and fails that field's own type check. Only `read_vector` accepts null as a
 * value.
 */
#include "sync-protocol/exchange/values.hpp"

#include <fmt/format.h>

#include "sync-protocol/exchange/text.hpp"

namespace nolvi::sync_protocol::exchange {

const Json& member(const Json& o, const char* name) {
  // Static, so the reference returned for an absent name stays valid after the call.
  static const Json null_value;
  auto it = o.find(name);
  return it == o.end() ? null_value : *it;
}

std::optional<std::uint64_t> read_u64(const Json& v) {
  // Negative numbers and floating-point ones, 5.0 included, are refused rather than converted.
  if (!v.is_number_unsigned()) return std::nullopt;
  return v.get<std::uint64_t>();
}

Read<Id16> read_id(const Json& v, const char* what) {
  Id16 out{};
  if (!read_byte_array(v, 16, out)) {
    return std::unexpected(fmt::format("{} must be 16 numbers from 0 to 255", what));
  }
  return out;
}

Read<std::optional<VersionVector>> read_vector(const Json& v, const char* what) {
  // Null succeeds with an empty optional, while {} gives a vector that is present but has no
  // entries.
  if (v.is_null()) return std::optional<VersionVector>();
  auto bad = [&] {
    return std::unexpected(
        fmt::format("{} must be a version vector: actors in decimal keys, counters", what));
  };
  if (!v.is_object()) return bad();
  VersionVector out;
  for (const auto& [key, counter] : v.items()) {
    // `actor_key` refuses leading zeros, so "7" and "07" cannot both reach actor 7.
    auto actor = actor_key(key);
    auto n = read_u64(counter);
    if (!actor || !n) return bad();
    out.counts[*actor] = *n;
  }
  return std::optional<VersionVector>(std::move(out));
}

Read<FrameKind> read_kind(const Json& v) {
  if (v.is_string()) {
    // The match is exact: "op" is refused, as is any value that is not a string.
    if (auto k = frame_kind_named(v.get_ref<const std::string&>())) return *k;
  }
  return std::unexpected(
      std::string("kind must be \"Op\", \"Snapshot\", \"Register\" or \"Compaction\""));
}

Read<Envelope> read_envelope(const Json& v) {
  if (!v.is_object()) return std::unexpected(std::string("an upload is an envelope object"));
  Envelope e;
  auto vault = read_id(member(v, "vault"), "an envelope's vault");
  if (!vault) return std::unexpected(vault.error());
  e.vault = *vault;
  auto page = read_id(member(v, "page"), "an envelope's page");
  if (!page) return std::unexpected(page.error());
  e.page = *page;
  auto actor = read_u64(member(v, "actor"));
  auto seq = read_u64(member(v, "seq"));
  if (!actor || !seq) {
    return std::unexpected(std::string("an envelope's actor and seq are numbers below 2^64"));
  }
  e.actor = *actor;
  e.seq = *seq;
  auto kind = read_kind(member(v, "kind"));
  if (!kind) return std::unexpected(kind.error());
  e.kind = *kind;
  // Fills `e` directly; a failure may leave it half written, but then only the sentence is
  // returned.
  auto sealed = read_sealed(v, "an envelope's", e.nonce, e.ciphertext);
  if (!sealed) return std::unexpected(sealed.error());
  return e;
}

}  // namespace nolvi::sync_protocol::exchange
