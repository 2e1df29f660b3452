#pragma once

// What the relay serves of the registry stream, taken in. A batch answer
// carries other devices' registry frames (and echoes of this device's
// own); the intake checks each belongs to this vault's stream, opens it,
// puts every writer's frames in seq order (stashing one that arrives ahead
// of a gap), logs them and hands each register to the register
// application, which brings page_registry and sync_page_registers in line
// and records in the report what must happen to the vault's files:
//
//   if (auto served = registry::served_registry_frames(answer.pages)) {
//     auto report = registry::accept_served_registry_frames(replica, store, vault_id, key,
//                                                           served->frames);
//     ...
//   }
//
// Refusals (a clock out of range, a path that leaves the vault) are no
// errors: they go into the report and the intake goes on.
//
// The other way, this device's own registry frames go up: a probe asks the
// relay how far it holds the stream, and the push sends what it lacks, in
// runs of 2,048, each through the push exchange. A round starts from the
// replica its stored frames give, and a purge waits until the relay holds
// every own frame:
//
//   auto replica = registry::restore_registry_replica(store, vault_id, vault, root, actor, key);
//   registry::RegistryLane lane{round, store, vault_id, vault, key};
//   registry::check_registry_acknowledged(lane, actor, *replica, report);
//   store.collect_registry_frames(registry::registry_push(lane, report), actor, key, vault_id,
//                                 journaled, *replica);

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/relay_client/batch.hpp"
#include "client/features/sync/relay_client/round_relay.hpp"
#include "sync-protocol/envelope.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::features::sync::drive::registry {

using db::PageId;
using db::PageRegister;

// A served register that won its path against the register of another
// page whose file has a baseline here: that page has to make room first.
struct Displacement {
  PageRegister incoming;
  PageId occupant{};
  friend bool operator==(const Displacement&, const Displacement&) = default;
};

// The running outcome of one intake. Lists keep the order entries were
// added in.
struct IntakeReport {
  // Texts of registers refused as invalid.
  std::vector<std::string> refusals;
  // Registers that cannot be applied yet, kept for another try.
  std::vector<PageRegister> refused;
  // (from, to) of pages whose file has to move.
  std::vector<std::pair<std::string, std::string>> moves;
  std::vector<Displacement> displacements;
  // Paths where this device's delete lost against a peer's live register.
  std::vector<std::string> superseded_deletes;
  // Seqs of the own registry frames this intake journaled.
  std::vector<std::uint64_t> journaled;
  // No served frame opened: the key is likely wrong, not the frames.
  bool unreadable = false;

  // All lists empty; the flag does not count.
  bool is_empty() const;
  // Appends every list of `other` in order and ORs the flag.
  void absorb(IntakeReport other);
};

// The register stored for `path`, none without one; one that does not
// decode is "corrupt local register for {path}: {error}".
Result<std::optional<PageRegister>> load_page_register(db::SyncDb& store, std::string_view vault_id,
                                                       std::string_view path);
// A register blob stored for `path` decoded, with that same error.
Result<PageRegister> decode_local_register(std::string_view path,
                                           std::span<const std::uint8_t> blob);

// "Hlc { physical: 5, logical: 0 }", as messages show a stamp.
std::string hlc_debug(const db::Hlc& stamp);

// Not absolute, no drive or UNC prefix, and every component a plain name
// or ".".
bool is_safe_relative_path(std::string_view path);

// The path a served register names, as the registry stores it, or none
// when it leaves the vault or is one the registry's writers refuse (a
// backslash, a NUL, an empty or "." component).
std::optional<std::string> vault_relative_path(std::string_view path);

// The SHA-256 of the file at `rel` below `root`, read without following a
// link; none when the path does not resolve there or cannot be read.
std::optional<std::array<std::uint8_t, 32>> file_sha256(const std::filesystem::path& root,
                                                        std::string_view rel);

// Why a registry frame did not give its register: the seal did not open
// (no text), or the opened content did not decode (the decoder's text).
struct OpenFailure {
  std::optional<std::string> decode_error;
};

// Opens a register frame of `vault`'s registry stream (the all-zero page)
// at its actor, seq and nonce, and decodes the register inside.
std::expected<PageRegister, OpenFailure> open_registry_frame(const sync_protocol::Key& key,
                                                             const db::VaultId& vault,
                                                             const sync_protocol::Envelope& frame);

// Applies one served register: folds it into the replica, brings the
// local registry in line in one transaction, and notes the file work in
// `report`. Store failures and corrupt local registers are errors.
Result<void> apply_served_register(db::RegistryReplica& replica, db::SyncDb& store,
                                   std::string_view vault_id, const sync_protocol::Key& key,
                                   const PageRegister& reg, IntakeReport& report);

// Applies each register again, in order, into a fresh report; the first
// error ends it. Registers still not applicable land in the report's
// refused list.
Result<IntakeReport> reapply_refused(db::RegistryReplica& replica, db::SyncDb& store,
                                     std::string_view vault_id, const sync_protocol::Key& key,
                                     const std::vector<PageRegister>& refused);

// The registry stream's frames in a batch answer, with that result's
// continuation marker (where the relay's next answer resumes); none
// without a registry result or with an empty download.
struct ServedRegistryFrames {
  std::vector<sync_protocol::Envelope> frames;
  std::optional<db::PageCursor> next;
};
std::optional<ServedRegistryFrames> served_registry_frames(
    const std::vector<relay_client::PageResult>& results);

// How the refusal of a served register list some (not all) of whose
// entries don't open ends: they were changed on the way, not sealed under
// another key. The vault's tamper flag is raised by it.
inline constexpr std::string_view kTamperedList =
    "Some, not all, failing means tampering rather than a wrong key";
bool is_tampered_list(const CommandError& error);

// Takes served registry frames in, in the order the relay sent them, and
// stores the replica's version vector as the stream's frontier at the end.
// A mismatched frame, an undecodable register, or some (not all) frames
// that do not open fail before anything is stored; none opening gives an
// empty report with `unreadable` set. The rows of the frames taken in
// commit together; when that commit fails none are stored, the replica is
// restored from the store and the error is returned.
Result<IntakeReport> accept_served_registry_frames(db::RegistryReplica& replica, db::SyncDb& store,
                                                   std::string_view vault_id,
                                                   const sync_protocol::Key& key,
                                                   std::span<const sync_protocol::Envelope> frames);

// ---- Own frames up to the relay ----

// How far a run of own registry frames is read and sent in one request.
inline constexpr std::size_t kRegistryPushRun = 2'048;

// One vault's way to push its registry frames in a round: the round's
// relay, the store, the vault (local and relay id), and the key that opens the registry news a
// withheld push brings. `armed` is the relay change number the pushes are armed at: the stored
// change cursor at first, then wherever a withheld push moved it.
struct RegistryLane {
  relay_client::RoundRelay& round;
  db::SyncDb& db;
  std::string_view vault_id;
  db::VaultId vault{};
  const sync_protocol::Key& key;
  std::optional<std::uint64_t> armed;
};

// The relay's version vector of the registry stream, from one targeted
// probe that uploads nothing.
Result<relay_client::VersionVector> probe_served_vv(relay_client::RoundRelay& round,
                                                    const db::VaultId& vault);

// Whether the store holds an own registry frame above the relay's counter
// for `actor`.
Result<bool> has_unacknowledged_frames(db::SyncDb& db, std::string_view vault_id, db::ActorId actor,
                                       const relay_client::VersionVector& served);

// The actor's stored registry frames above `after`, by seq, at most
// `limit`, decoded; one that does not decode fails the whole read.
Result<std::vector<sync_protocol::Envelope>> load_own_registry_frames(db::SyncDb& db,
                                                                      std::string_view vault_id,
                                                                      db::ActorId actor,
                                                                      std::uint64_t after,
                                                                      std::size_t limit);

// Pushes every own registry frame above the relay's counter for `actor`
// in `served`, a run of kRegistryPushRun per request. The first failure
// ends it; runs before it stay sent.
Result<void> push_registry_frames(RegistryLane& lane, db::ActorId actor,
                                  const relay_client::VersionVector& served,
                                  db::RegistryReplica& replica, IntakeReport& report);

// Sends one registry push request, sliced as the relay accepts, through
// the push exchange (which takes any registry news it meets into the
// replica and the report). An upload the relay refuses, or answers as a
// straggler, fails it; a missing result or outcome counts as landed.
Result<void> push_registry_request(RegistryLane& lane, relay_client::PageRequest request,
                                   db::RegistryReplica& replica, IntakeReport& report);

// The store's push of gathered registry frames, sent through
// push_registry_request on `lane`. Both must outlive the push.
db::RegistryPush registry_push(RegistryLane& lane, IntakeReport& report);

// The registry replica the stored frames and frontier give: every own
// frame, and every other actor's frame the frontier covers, in (actor,
// seq) order, each a leaf of its actor's tree and merged into the
// registers. A frame that does not decode or open fails it.
//
// The replica of the last rebuild is kept per vault with the frames,
// frontier, vault, folder, actor and key it came from; when all of them
// are read back the same, a copy of it is the answer, exactly what a
// rebuild would give. Anything else rebuilds (and keeps the new one).
Result<db::RegistryReplica> restore_registry_replica(db::SyncDb& db, std::string_view vault_id,
                                                     const db::VaultId& vault,
                                                     const std::filesystem::path& vault_root,
                                                     db::ActorId actor,
                                                     const sync_protocol::Key& key);
// The same replica always rebuilt from the store, the kept one neither
// read nor replaced.
Result<db::RegistryReplica> rebuild_registry_replica(db::SyncDb& db, std::string_view vault_id,
                                                     const db::VaultId& vault,
                                                     const std::filesystem::path& vault_root,
                                                     db::ActorId actor,
                                                     const sync_protocol::Key& key);

// Makes sure the relay holds every own registry frame: probes, pushes what
// it lacks once, and probes again. Still lacking fails with the sentence
// that keeps a purge waiting.
Result<void> check_registry_acknowledged(registry::RegistryLane& lane, db::ActorId actor,
                                         db::RegistryReplica& replica, IntakeReport& report);

}  // namespace nolvi::features::sync::drive::registry
