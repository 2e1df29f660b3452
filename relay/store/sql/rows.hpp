#pragma once

// The helpers the store's operations share to talk to a statement: binding
// values by type (texts, integers, digests and byte strings, nothing as
// NULL), reading the account and root rows back, and the forms the store
// keeps ids, actors and cuts in.
//
//   auto st = conn.prepare_cached("SELECT ... WHERE email = ?1");
//   if (auto b = bind_all(**st, email); !b) return std::unexpected(b.error());
//   ... read_account(**st) ...

#include <sodium.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "relay/store/sql/statement.hpp"
#include "relay/store/store.hpp"
#include "sync-protocol/compact.hpp"
#include "sync-protocol/merkle.hpp"

namespace nolvi::relay::sql {

// The failure a statement gave, as it is.
inline StoreFailure failure(StoreFailure f) { return f; }

// Binding by type: texts, integers, digests and byte strings as blobs,
// nothing as NULL.
inline StoreResult<void> bind_one(Statement& st, int i, std::int64_t v) {
  if (auto r = st.bind(i, v); !r) return std::unexpected(failure(r.error()));
  return {};
}
inline StoreResult<void> bind_one(Statement& st, int i, std::string_view v) {
  if (auto r = st.bind(i, v); !r) return std::unexpected(failure(r.error()));
  return {};
}
inline StoreResult<void> bind_one(Statement& st, int i, std::span<const std::uint8_t> v) {
  if (auto r = st.bind_blob(i, v); !r) return std::unexpected(failure(r.error()));
  return {};
}
inline StoreResult<void> bind_one(Statement& st, int i, std::nullopt_t) {
  if (auto r = st.bind_null(i); !r) return std::unexpected(failure(r.error()));
  return {};
}
inline StoreResult<void> bind_one(Statement& st, int i, std::nullopt_t, Statement::Kind kind) {
  if (auto r = st.bind_null(i, kind); !r) return std::unexpected(failure(r.error()));
  return {};
}
template <class T>
inline StoreResult<void> bind_one(Statement& st, int i, const std::optional<T>& v) {
  if (v) return bind_one(st, i, *v);
  if constexpr (std::is_integral_v<T>) {
    return bind_one(st, i, std::nullopt, Statement::Kind::Integer);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return bind_one(st, i, std::nullopt, Statement::Kind::Text);
  } else {
    return bind_one(st, i, std::nullopt, Statement::Kind::Bytes);
  }
}

// Each argument bound by `one(st, number, value)` in turn, up to the first
// that fails.
template <class One, class... A>
inline StoreResult<void> bind_each(Statement& st, One one, const A&... args) {
  int i = 0;
  StoreResult<void> out;
  ((out = out ? one(st, ++i, args) : out), ...);
  return out;
}

template <class... A>
inline StoreResult<void> bind_all(Statement& st, const A&... args) {
  return bind_each(
      st, [](Statement& s, int i, const auto& v) { return bind_one(s, i, v); }, args...);
}

// Binding for a statement whose lease ends before its arguments go (one
// that runs within the call that binds it): byte strings are read where
// they are, not copied. A frame's ciphertext or a blob's chunk of up to a
// MiB was otherwise copied once more only to be written.
template <class T>
inline StoreResult<void> bind_lent(Statement& st, int i, const T& v) {
  return bind_one(st, i, v);
}
inline StoreResult<void> bind_lent(Statement& st, int i, std::span<const std::uint8_t> v) {
  if (auto r = st.bind_blob_lent(i, v); !r) return std::unexpected(failure(r.error()));
  return {};
}

template <class... A>
inline StoreResult<void> bind_all_lent(Statement& st, const A&... args) {
  return bind_each(
      st, [](Statement& s, int i, const auto& v) { return bind_lent(s, i, v); }, args...);
}

// The columns read_account reads, of the table named `t` ("" for none).
inline std::string account_columns(std::string_view t = "") {
  const std::string p = t.empty() ? "" : std::string(t) + ".";
  return fmt::format(
      "{0}id, {0}email, {0}password_hash, {0}account_verifier, {0}account_instance, "
      "{0}verified, {0}suspended, {0}suspension_sentence, {0}kit_seed IS NOT NULL, "
      "{0}created_at, {0}reset_window_until, {0}key_epoch, {0}superseded_password_hash, "
      "{0}flip_session, {0}flip_digest",
      p);
}

inline std::optional<std::int64_t> column_opt(const Statement& st, int column) {
  if (st.column_null(column)) return std::nullopt;
  return st.column_int64(column);
}

inline bool same_digest(const std::optional<std::vector<std::uint8_t>>& stored, const Digest32& d) {
  return stored && stored->size() == d.size() &&
         sodium_memcmp(stored->data(), d.data(), d.size()) == 0;
}

inline AccountRow read_account(const Statement& st, int at = 0) {
  AccountRow a;
  a.id = st.column_int64(at);
  a.email = st.column_text(at + 1).value_or("");
  a.password_hash = st.column_text(at + 2).value_or("");
  a.verifier = st.column_blob(at + 3);
  auto inst = st.column_blob(at + 4).value_or(std::vector<std::uint8_t>{});
  std::copy_n(inst.begin(), std::min(inst.size(), a.instance.size()), a.instance.begin());
  a.verified = st.column_int64(at + 5) != 0;
  a.suspended = st.column_int64(at + 6) != 0;
  a.sentence = st.column_text(at + 7);
  a.has_kit = st.column_int64(at + 8) != 0;
  a.created_at = st.column_int64(at + 9);
  a.reset_window_until = column_opt(st, at + 10);
  a.key_epoch = st.column_int64(at + 11);
  a.superseded_password_hash = st.column_text(at + 12);
  a.flip_session = column_opt(st, at + 13);
  a.flip_digest = st.column_blob(at + 14);
  return a;
}

// Actors are unsigned 64-bit; the store keeps their bits in a signed column.
inline std::int64_t actor_bits(std::uint64_t actor) { return static_cast<std::int64_t>(actor); }
inline std::uint64_t actor_of(std::int64_t bits) { return static_cast<std::uint64_t>(bits); }

// The planes of part-upload sessions.
inline constexpr std::string_view kHistoryPlane = "history";
inline constexpr std::string_view kAssetPlane = "asset";
// The planes of a page blob's part sessions, by slot kind.
inline constexpr std::string_view kSlotPlanes[] = {"snapshot", "compaction"};
// Committed asset bytes and page blobs are kept in chunks of this many
// bytes.
inline constexpr std::size_t kAssetChunk = 1'048'576;

// A cut as the store keeps it: a count, then actor and counter varints.
inline Bytes encode_cut(const VersionVector& v) {
  sync_protocol::compact::Writer w;
  w.u64_map(v.counts);
  return w.take();
}

inline std::optional<VersionVector> decode_cut(const std::optional<Bytes>& b) {
  if (!b) return std::nullopt;
  sync_protocol::compact::Reader r(*b);
  auto m = r.u64_map();
  if (!m) return VersionVector{};
  return VersionVector{std::move(*m)};
}

// The prune floor a cut raises: each counter rounded down to a whole
// window, an actor under one window left out.
inline VersionVector floor_of_cut(const VersionVector& cut) {
  VersionVector out;
  for (const auto& [actor, counter] : cut.counts) {
    const std::uint64_t f = counter / sync_protocol::MERKLE_WINDOW * sync_protocol::MERKLE_WINDOW;
    if (f > 0) out.counts[actor] = f;
  }
  return out;
}

inline std::span<const std::uint8_t> bytes(const std::vector<std::uint8_t>& v) { return v; }
inline std::span<const std::uint8_t> bytes(const Id16& v) { return v; }

inline std::optional<Id16> column_id(const Statement& st, int column) {
  auto b = st.column_blob(column);
  if (!b || b->size() != 16) return std::nullopt;
  Id16 out{};
  std::copy(b->begin(), b->end(), out.begin());
  return out;
}

inline std::optional<std::span<const std::uint8_t>> id_or_null(const std::optional<Id16>& id) {
  if (!id) return std::nullopt;
  return std::span<const std::uint8_t>(*id);
}

inline constexpr const char* kRootColumns =
    "root, blob, generation, stored_generation, epoch, derived, parent, record, retired, "
    "successor, successor_certificate, predecessor, predecessor_certificate, kit_wrap";

inline RootRow read_root(const Statement& st) {
  RootRow r;
  r.root = column_id(st, 0).value_or(Id16{});
  r.blob = st.column_blob(1).value_or(Bytes{});
  r.generation = column_id(st, 2);
  r.stored_generation = column_id(st, 3);
  r.epoch = st.column_int64(4);
  r.derived = st.column_int64(5) != 0;
  r.parent = column_id(st, 6);
  r.record = st.column_blob(7);
  r.retired = st.column_int64(8) != 0;
  r.successor = column_id(st, 9);
  r.successor_certificate = st.column_blob(10);
  r.predecessor = column_id(st, 11);
  r.predecessor_certificate = st.column_blob(12);
  r.kit_wrap = st.column_blob(13).value_or(Bytes{});
  return r;
}

}  // namespace nolvi::relay::sql
