#pragma once

// The page registry: which page each path holds, the registers that say
// so and the clock they are stamped by, the registry change every writer
// ends in, fresh identities, the questions a tombstoned path raises, and
// the registry frames that carry registers between devices. `SyncDb` runs
// these tables' calls; the types and the in-transaction steps are here for
// the rounds and the other families.
//
//   auto reg = register_clock::stamp(conn, change);
//   ... registry::apply_registry_change(conn, path, page, blob, relocation, journal, {}) ...

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/features/sync/db/frames.hpp"
#include "client/features/sync/db/store.hpp"
#include "sqlstore/connection.hpp"
#include "sync-mappings-wire/registers.hpp"
#include "sync-protocol/envelope.hpp"
#include "sync-protocol/merkle.hpp"
#include "sync-protocol/secret.hpp"
#include "sync-protocol/version_vector.hpp"

namespace nolvi::features::sync::db {

// What a register is stamped from: the new register must exceed `floor`
// (normally the stamp of the one stored for the path) and the clock.
struct RegisterChange {
  std::string path;
  Hlc floor;
  std::uint64_t now_ms = 0;
  ActorId actor = 0;
  PageId page{};
  bool removed = false;
};

// The old location of a page a registry change moves, and what the file on
// disk still owes: nothing (it is already in place), or a pending move with
// or without the content mark of the bytes that were at `from_path`.
struct Relocation {
  enum class Move { Nothing, Pending, PendingMarked };
  std::string from_path;
  Move move = Move::Nothing;
  std::array<std::uint8_t, 32> mark{};  // read only for PendingMarked
};

// The register clock: one hybrid clock row every register this device
// stamps rises above. Called inside an open transaction, so a rolled-back
// change leaves the clock as it was.
namespace register_clock {

Result<Hlc> read(sqlstore::Connection& conn);
Result<void> write(sqlstore::Connection& conn, Hlc clock);
// One tick above the clock and the change's floor, or (now_ms, 0) when the
// wall clock is ahead of both; the logical half saturates.
Hlc next(Hlc clock, Hlc floor, std::uint64_t now_ms);
// Reads the clock, ticks, writes the new stamp back and gives the register.
Result<PageRegister> stamp(sqlstore::Connection& conn, const RegisterChange& change);

}  // namespace register_clock

namespace registry {

// A path a peer may name for a page: relative, non-empty segments, none
// "." or "..", no backslash and no NUL. Registry writers refuse any other
// before touching the store ("unsafe page path in the registry: <quoted path>").
Result<void> check_path(std::string_view path);

// The apply step every registry change ends in, inside the caller's open
// transaction: journal, relocation (old rows out first, so one page never
// holds two paths), the register and registry row, then the companion,
// stamped here above everything before it.
Result<void> apply_registry_change(sqlstore::Connection& conn, std::string_view path,
                                   const PageId& page, std::span<const std::uint8_t> blob,
                                   const std::optional<Relocation>& relocation,
                                   const std::optional<JournalFrame>& journal,
                                   const std::optional<RegisterChange>& companion);

}  // namespace registry

namespace baselines {

// The page's baseline row replaced by `encoded` (a baseline's byte form),
// inside whatever transaction the caller holds.
Result<void> upsert(sqlstore::Connection& conn, const PageId& page,
                    std::span<const std::uint8_t> encoded);

// The state digest's columns (kStateColumns of them) for the page named by
// the SQL expression `page` (a parameter, or a column of the query they
// stand in), and the digest of a row holding them from column `first`.
inline constexpr int kStateColumns = 8;
std::string state_columns(std::string_view page);
PageStateDigest state_digest(sqlstore::Statement& st, int first);
// The first kMergeColumns of them are the rows the page's merge engine is
// rebuilt from; the confirmation rows after them only tell how far the
// relay holds the page's own frames. Their digest (`merge_digest`) stays
// the same over a confirmation.
inline constexpr int kMergeColumns = kStateColumns - 1;
PageStateDigest merge_digest(sqlstore::Statement& st, int first);
// One page's read of the same columns, the page as ?1: all of them, or
// only the merge digest's. Each takes the same values as `state_columns`
// in fewer lookups.
const std::string& page_state_sql();
const std::string& page_merge_sql();

}  // namespace baselines

// ---- Fresh page identities ----

namespace connection {

// The register clock's tick, under the name the sync round stamps its
// ruled registers by; inside the caller's transaction.
Result<PageRegister> stamp_register(sqlstore::Connection& conn, const RegisterChange& change);

}  // namespace connection

// What minting a fresh identity asks of the calling round's registry
// replica and registry key. `frame` seals the displaced page's stamped
// tombstone into a registry frame when it is newer than the replica's
// register for that page, and leaves the replica as it was: the change
// that journals the frame may still roll back. `apply` hands the frame
// made last to the replica, once that change has committed, and gives the
// frame's seq.
class MintFraming {
 public:
  virtual ~MintFraming() = default;
  virtual std::optional<JournalFrame> frame(const PageRegister& tombstone) = 0;
  virtual std::uint64_t apply() = 0;
};

// A path's fresh identity and the registry seqs its change journaled (none
// or one), which the caller adds to the list it later has collected.
struct MintedIdentity {
  PageId page{};
  std::vector<std::uint64_t> journaled;
};

// ---- End of fresh page identities ----

// The user's one ruling on a file standing at a tombstoned path. Stored as
// its label, so a change to the variants never reinterprets a stored row.
enum class IdentityRuling { Same, New, Delete };
// "same", "new" or "delete".
std::string_view identity_ruling_label(IdentityRuling ruling);
// Exactly one of the three labels; any other text (other case included)
// is no ruling.
std::optional<IdentityRuling> identity_ruling_from_label(std::string_view label);

// ---- Registry paths, adoptions and identity questions ----

// A ruled register before its stamp: the stamp lands above `floor` (the
// stamp of the page's own register) and the register clock, at the
// handle's wall clock when that is ahead of both.
struct UnstampedRegister {
  std::string path;
  PageId page{};
  ActorId actor = 0;
  bool removed = false;
  Hlc floor;
};

// ---- End of registry paths, adoptions and identity questions ----

// ---- Registry frames ----
//
// Page registers travel between devices as registry frames: sealed
// envelopes of kind Register under the all-zero page, one log per device
// actor numbered from 1. For one round or one registry command a device
// holds a RegistryReplica built from its stored registry frames; framing
// decides whether a register deserves a new frame and seals it, applying
// takes a frame into the replica, and collection ships what is owed.
//
//   auto framed = frames::collect_register_changes(replica, key, stamped);
//   ... journal framed->frame inside the registry change, commit ...
//   if (framed) journaled.push_back(frames::apply_own_registry_frame(replica, std::move(*framed)));
//   db.collect_registry_frames(push, actor, key, vault_id, std::move(journaled), replica);

// A peer's registry frame that arrived ahead of a gap in its actor's log,
// held until the frames before it come: the register it carries and the
// frame's bytes as they are logged.
struct StashedRegisterFrame {
  PageRegister reg;
  Bytes frame;
};

// A vault's registry state during one round or command. A plain value of
// the thread that built it; it takes no locks.
struct RegistryReplica {
  ActorId actor = 0;
  VaultId vault{};
  // The vault's folder, where the files a registry change moves are read.
  std::filesystem::path vault_root;
  // The highest seq taken in from each other actor's log.
  VersionVector version_vector;
  // Peers' frames waiting for a gap before them to close, by (actor, seq).
  std::map<std::pair<ActorId, std::uint64_t>, StashedRegisterFrame> stash;
  // Per-actor Merkle trees over every registry frame applied so far.
  sync_protocol::Forest forest;
  // The seq this device's next registry frame takes.
  std::uint64_t next_seq = 1;
  // The winning register of every page.
  sync_mappings_wire::RegisterMap registers;
  // Registers applied with a stamp half at or above 2^61, by page: the
  // merge drops them, and without this record the walk would frame the
  // same stored register again every time.
  sync_mappings_wire::RegisterMap out_of_range;
};

// One framing's view of a replica: its registers read only, and a copy of
// its next seq that framing advances, so a rolled-back registry change
// leaves the replica untouched.
struct FramingContext {
  const sync_protocol::Key& key;
  const sync_mappings_wire::RegisterMap& registers;
  VaultId vault{};
  ActorId actor = 0;
  std::uint64_t next_seq = 1;
};

// A sealed registry frame: the envelope, its encoded bytes and the
// register it carries.
struct FramedRegister {
  sync_protocol::Envelope envelope;
  Bytes frame;
  PageRegister reg;
};

// The most registry envelopes one push carries (and journaled seqs one
// query asks for).
inline constexpr std::size_t kRegistryBatch = 2048;

// Hands one batch of registry envelopes (journaled frames first) to the
// relay as this device's register push; the caller binds the relay client,
// round state, store, key and vault. A refusal is the push's own error.
using RegistryPush = std::function<Result<void>(std::vector<sync_protocol::Envelope> batch,
                                                RegistryReplica& replica)>;

namespace frames {

// A frame for `reg` when it is newer (stamp, then actor) than the
// context's register for its page, or the page has none; it takes the
// context's next seq. None otherwise.
std::optional<FramedRegister> frame_register_change(FramingContext& context,
                                                    const PageRegister& reg);
// Seals `payload` as the frame (kind, vault, page, actor, seq) under a
// fresh random nonce: no two frames share one, even with equal payloads.
sync_protocol::Envelope seal_envelope(const sync_protocol::Key& key, sync_protocol::FrameKind kind,
                                      const VaultId& vault, const PageId& page, ActorId actor,
                                      std::uint64_t seq, std::span<const std::uint8_t> payload);
// Seals `reg` as the registry frame (vault, all-zero page, actor, seq)
// under a fresh random nonce.
FramedRegister seal_register_frame(const sync_protocol::Key& key, const VaultId& vault,
                                   ActorId actor, std::uint64_t seq, const PageRegister& reg);
// Takes the frame into the replica: a leaf of its actor's tree, the
// out-of-range record when a stamp half reaches 2^61, and the merge.
sync_protocol::Envelope apply_registry_frame(RegistryReplica& replica, FramedRegister framed);

// Frames one stamped register against a copy of the replica's state; the
// replica is not changed.
std::optional<FramedRegister> collect_register_changes(const RegistryReplica& replica,
                                                       const sync_protocol::Key& key,
                                                       const PageRegister& reg);
// Takes an own frame made by collect_register_changes into the replica,
// raising its next seq past the frame's; gives the frame's seq. The seq
// must be the next of the replica's own tree.
std::uint64_t apply_own_registry_frame(RegistryReplica& replica, FramedRegister framed);

}  // namespace frames

}  // namespace nolvi::features::sync::db
