#pragma once

// A page's heritage: how its first local bytes become sync state. Two
// devices that each hold a copy of the same first version of a file must
// build the same ingestion baseline, or the second to sync meets an
// adopt-over decision instead of a merge. The page's birth bytes (the
// content of its first own revision in page history) give that common
// start; a snapshot the relay serves gives it for a page another device
// brought.
//
//   auto birth = page::read_birth_bytes(history, "work", "notes/a.md");
//   if (page::birth_bytes_match(&history, "work", "notes/a.md", file_bytes)) ...
//   page::seed_from_birth_bytes(&history, db, slot, "work", "notes/a.md", text);
//   auto mapping = drive::page::open_served_snapshot(replica, generation_key, fetched);
//   auto text = drive::page::page_text_utf8("notes/a.md", file_bytes);
//
// The page effects (below) carry the round's decisions out on the files.
//
// Everything here runs on the sync worker thread inside page ingest, which
// holds the resident page map. The seeding and matching steps never fail
// on page history: a read problem falls back to the current bytes with one
// warning that says what follows from it.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/exchange/exchange.hpp"
#include "client/features/sync/drive/leg/leg.hpp"
#include "client/features/sync/drive/registry/registry.hpp"
#include "client/features/sync/drive/state/records.hpp"
#include "client/features/sync/relay_client/batch.hpp"
#include "client/features/sync/relay_client/round_relay.hpp"
#include "client/features/sync/replica/replica.hpp"
#include "client/kernel/fs/rename.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::features::history::db {
class HistoryDb;
}

namespace nolvi::features::sync::drive::page {

inline constexpr std::string_view kLogTarget = "nolvi_client_lib::features::sync::drive::page";

inline constexpr std::string_view kMatchUnreadable =
    "the revision store could not be read for this page's birth bytes; the adopted heritage "
    "raises the usual decision";
inline constexpr std::string_view kNoStore =
    "no revision store on this round: the page seeds from its current bytes, so a peer holding "
    "the same file will surface an adopt decision";
inline constexpr std::string_view kSeedUnreadable =
    "the revision store could not be read for this page's birth bytes; seeding from its current "
    "bytes";
inline constexpr std::string_view kNoBirth =
    "the revision store holds no birth for this page: it seeds from its current bytes, so a peer "
    "holding the same file will surface an adopt decision";
inline constexpr std::string_view kBirthNotUtf8 =
    "this page's birth bytes are not utf-8; seeding from its current bytes";

// What page history says of a page's birth: its bytes; no birth (the first
// own revision is of another kind, has no stored content, or there is no
// revision or no history page at the path); or a quiet no-birth (the page
// began as an adoption, whose heritage is the relay's, not this file's).
struct Birth {
  enum class Kind : std::uint8_t { Bytes, None, Quiet };
  Kind kind = Kind::None;
  std::vector<std::uint8_t> bytes;
};

// The content of the first own revision of the page live at `path` (first
// by shown time, then actor, then seq) when it is a "created" revision with
// its content present. A vault without a history store has no birth. Store
// failures are returned.
Result<Birth> read_birth_bytes(history::db::HistoryDb& history, std::string_view vault_id,
                               std::string_view path);

// The births of the next pages a leg ingests, read together ahead of
// them in one read transaction: a vault's first round reads the birth of
// every page it holds, and a transaction of each takes and drops the
// store's lock once a page. The read holds the vault's history reader and the store's shared
// lock only for the window's own reads, so a capture's commit waits no
// longer than those; nothing is held between the window's pages.
//
//   page::BirthsAhead ahead;
//   if (!ahead.covers(path)) ahead.read(history, "work", next_paths);
//   page::seed_from_birth_bytes(history, db, slot, "work", path, text, &ahead);
class BirthsAhead {
 public:
  // The most pages, and the most birth bytes, one window reads.
  static constexpr std::size_t kPages = 64;
  static constexpr std::size_t kBytes = 8u * 1024 * 1024;

  // Forgets the last window and reads the births of the first of `paths`
  // (up to kPages of them, stopping past kBytes of birth bytes).
  void read(history::db::HistoryDb* history, std::string_view vault_id,
            std::span<const std::string_view> paths);
  // Whether the last window read `path`.
  bool covers(std::string_view path) const;
  // The birth the window read for `path`, once; none when it read none,
  // or found no birth there (the store is asked again then).
  std::optional<Birth> take(std::string_view path);

 private:
  std::map<std::string, Birth, std::less<>> births_;
};

// True only when the page has birth bytes and `file` is exactly them.
// Without a history store, false; a read failure is logged and false.
bool birth_bytes_match(history::db::HistoryDb* history, std::string_view vault_id,
                       std::string_view path, std::string_view file);

// For a page without a baseline, just before its first ingest: when its
// birth text differs from `text`, seeds the replica's engine from the birth
// text and stores that mapping as the page's baseline, so the ingest that
// follows turns the edits since birth into ordinary frames. Every other
// case stores nothing and lets ingest seed from `text` (with the warning
// the case calls for). Only the store write can fail; the slot is emptied
// then, as its engine no longer matches the store. A birth `ahead` read
// for the page is used instead of reading it again.
Result<void> seed_from_birth_bytes(history::db::HistoryDb* history, db::SyncDb& db,
                                   std::optional<replica::PageReplica>& slot,
                                   std::string_view vault_id, std::string_view path,
                                   std::string_view text, BirthsAhead* ahead = nullptr);

// ---- Page effects ----
//
// What the round decided about pages in sync.db, carried out on the
// vault's files: displacements, pending moves, relay purges left half
// done, and deletes. Every file effect re-reads the file under
// `FileWriteLock` just before it acts and refuses when the file is no
// longer what the decision was about; no relay call is made with that lock
// held.
//
//   page::EffectsContext fx{ctx, relay, replica, st.page_failures, journaled, report};
//   if (auto done = page::apply_page_effects(fx); !done) ...  // round-scoped: the round ends

// A drain reads one row more than it applies, to see that more are owed.
inline constexpr std::size_t kEffectCap = 256;

inline constexpr std::string_view kMoveCapTaken =
    "the pending-move drain took its 256-effect cap; the rest stay owed and are retried next "
    "round";
inline constexpr std::string_view kPurgeCapTaken =
    "the pending-purge drain took its 256-effect cap; the rest stay owed and are retried next "
    "round";
// The path of a notice about the drains rather than one page.
inline constexpr std::string_view kRegistryNoticePath = "(registry)";

inline constexpr std::string_view kMovePathLost =
    "a pending move's page lost its path; the obligation is retired";
inline constexpr std::string_view kMoveReRegistered =
    "a pending move's source was re-registered as a different page; the obligation is retired "
    "and the path returns to the mint scan";
inline constexpr std::string_view kMoveOccupied =
    "a pending move found its destination already occupied; the obligation is retired and the "
    "source returns to the mint scan";
inline constexpr std::string_view kMoveChanged =
    "a pending move's source is no longer the file the obligation named; the obligation is "
    "retired and the file stays where it is";
inline constexpr std::string_view kMoveWaiting =
    "a pending move's source holds an unruled identity question; the move waits for the ruling";
inline constexpr std::string_view kRenameFailed =
    "rename effect failed; the move stays pending and the abandoned path is held out of the mint "
    "scan until it lands";
inline constexpr std::string_view kDissolvedChanged =
    "a dissolved page's file changed after its ingest; it stays where it is";
inline constexpr std::string_view kDissolvedRetired =
    "a pending move's page dissolved as a duplicate; the obligation is retired";

inline constexpr std::string_view kPurgeReminted =
    "replayed an interrupted supersede's identity re-mint";
inline constexpr std::string_view kPurgeRoundScoped =
    "round-scoped failure replaying a relay purge; aborting the round";
inline constexpr std::string_view kPurgeRetried =
    "replaying an interrupted relay purge failed; retried next round";
inline constexpr std::string_view kPurgeIncomplete = "interrupted relay purge did not complete: ";

inline constexpr std::string_view kDisplaced =
    "different-page displacement: occupant preserved to op history, path rebound";
inline constexpr std::string_view kWinnerChanged =
    "the displaced winner's file changed while its bytes were published; rebind and disposal "
    "both withheld for the next round";
inline constexpr std::string_view kDisplaceRoundScoped =
    "round-scoped failure in a displacement effect; aborting the round";
inline constexpr std::string_view kDisplaceFailed = "displacement effect failed; continuing";

inline constexpr std::string_view kDeleteRoundScoped =
    "round-scoped failure in a delete effect; aborting the round";
inline constexpr std::string_view kDeleteFailed = "delete effect failed; continuing";
inline constexpr std::string_view kSelfTombstoneContradicted =
    "self-tombstone contradicted by a present file; page resurrected, not trashed";
inline constexpr std::string_view kPeerDeleteLost =
    "peer delete lost to unsynced local edits; page kept, not trashed";
inline constexpr std::string_view kDeleteFileChanged =
    "the file changed while the peer delete was published; not trashed, left for the next round "
    "to re-ingest";
inline constexpr std::string_view kPeerDeleteApplied =
    "peer delete applied; file moved to the trash";
inline constexpr std::string_view kRemovalSighted =
    "a page file is gone; it is taken as removed if a round a minute from now still finds it gone";
inline constexpr std::string_view kRemovalTaken =
    "a page file removed outside the app was taken in as the page's removal";
inline constexpr std::string_view kRemovalHeld =
    "a page file is gone with the folder it was in (the folder is gone, or another stands in its "
    "place); the page is kept, not removed";
inline constexpr std::string_view kDriveAwayHeld =
    "a page file's folder is on a drive that is not mounted; the page is kept, neither written "
    "nor removed, until the drive is back";

// What one call of `apply_page_effects` works with. The references are the
// round's and outlive the call; records and notices are appended to
// `failures`, and registry news a registry push meets goes into `report`.
struct EffectsContext {
  leg::RoundContext& round;
  relay_client::RoundRelay& relay;
  db::RegistryReplica& replica;
  std::vector<state::PageFailure>& failures;
  // Seqs of own registry frames the displacements journal for the round.
  std::vector<std::uint64_t>& journaled;
  registry::IntakeReport& report;
  // The displacements the register intake reported, applied in order.
  std::vector<registry::Displacement> displacements;
  // Path to the FNV-1a 64 hash of the bytes the round ingested for a page
  // it later dissolved as a duplicate.
  std::map<std::string, std::uint64_t, std::less<>> dissolved;
  // The no-replace rename of a pending move; tests race a file into place.
  kernel::fs::RenameAt rename = kernel::fs::rename_no_replace_at;
  // Called once a pending move found its source, before the destination's
  // registry look-ups: where tests change the registry under the drain.
  std::function<void()> after_source_read;
  // The vault's resident page map when the caller holds it (with its
  // residency weights). A caller holding the state's residency map must
  // hand it in here: without it, a publication locks that map itself,
  // which is only sound when the caller holds neither it nor (as the lock
  // order wants it taken first) anything that nests inside it elsewhere.
  state::PageMap* pages = nullptr;
  exchange::ResidencyPair pair{};
  // Called under `FileWriteLock` once a file's bytes were published, just
  // before it is read again: where tests edit the file during a push.
  std::function<void()> after_publication;
  // The round's notes below folders on another device
  // (`leg::RoundState::notes_off_device`) when the caller has a round's
  // state; else the call keeps its own.
  std::map<std::string, std::optional<db::OnDiskNote>, std::less<>>* notes_off_device = nullptr;
  std::map<std::string, std::optional<db::OnDiskNote>, std::less<>> own_notes_off_device;
};

// Displacements, then the pending moves, then the pending purges, then the
// delete effects (every tombstoned register of the vault). A store failure of a drain, and a
// round-scoped failure of an effect, end the call with the error; other failures of one effect
// become failure records and the next effect follows.
Result<void> apply_page_effects(EffectsContext& fx);

inline constexpr std::string_view kLocalDeleteSuperseded =
    "a local delete was superseded by a peer's live register";

// Works off what the register intake left in `report`: refused registers
// retried while the retries make progress (the rest dropped), refusal
// texts as "(registry)" records, superseded local deletes noted (kind 1)
// when `note_superseded`, then the page effects and the journaled own
// registry frames shipped; again while the report refills, until the
// round's elapsed budget is spent (one full turn always runs; work left
// then becomes an error-level "(registry)" record). `fx` gives the round's
// page-effect context; its displacements, journaled list and report are
// replaced by the pass's own for each turn.
//
//   page::run_late_effects(relay, db, local, key, replica, fx, report, st.page_failures, true);
Result<void> run_late_effects(relay_client::RoundRelay& relay, db::SyncDb& db,
                              std::string_view vault_id, const sync_protocol::Key& generation_key,
                              db::RegistryReplica& replica, EffectsContext& fx,
                              registry::IntakeReport& report,
                              std::vector<state::PageFailure>& failures, bool note_superseded);

// A tombstone stored at `path` written again as live for the same page, by
// `actor` at `now_ms` (true); no register, or a live one, changes nothing
// (false). A register that does not decode is an error.
Result<bool> resurrect_register(db::SyncDb& db, std::string_view vault_id, db::ActorId actor,
                                std::string_view path, std::uint64_t now_ms);

// The round's wall clock in milliseconds since the epoch: the context's
// clock when it has one, the system's otherwise.
std::uint64_t wall_ms(const leg::RoundContext& ctx);

// What follows a removal of `path` taken into its register (the live
// register became a tombstone): the page's history and recovery slot are
// retired, and the path is noted as written and as removed. A failure of
// the notes (a poisoned lock) is the error.
//
//   if (*tombstoned) page::follow_removal(ctx, "notes/a.md");
Result<void> follow_removal(leg::RoundContext& ctx, std::string_view path);

// What the round does with a live page whose file its ingest found gone.
enum class MissingFile : std::uint8_t {
  // Not known as the user's removal: written from the page's state, as
  // any page whose file is not what its state projects to.
  Write,
  // Looks removed, for the first time: neither written back nor removed
  // in this round, so that a file that is only away for a moment (another
  // program's save that removes it before it renames the new one into
  // place) comes to no harm. Also, for as long as it lasts, a file whose
  // folder was on a drive that is not mounted now.
  Held,
  // Still removed, a minute or more later: taken in as the page's removal, as the
  // app's own delete of it is, so that the other devices remove it too.
  Removed,
};

// Settles a live page whose file at `path` (its register's path) the
// round's ingest found gone. It is the user's removal only when this
// device knows the file was there with the page's current state: the
// page's on-disk note names `path` and the state the page still has
// (nothing came from another device since, whose change then beats the
// removal and is written), no move, delete, adoption or identity question
// of the app's own is open for it, and the very folder the note saw the
// file in is still there (a file gone with its folder, or from a folder of
// the same name standing in its place, one made anew, is not the removal
// of one page; a folder made anew that got its old inode back is told
// apart by its birth time, where the file system keeps one). Any other
// answer writes the file back, and the note taken of it then is stored
// afresh, but for a file whose note saw it on a drive that is not mounted
// now (its folder's name falls through to an empty folder, not the root,
// of the vault folder's own file system, and that is not the very folder
// the note saw come back under another device number): that page is held,
// neither written into the empty mount point nor removed, whatever came in
// for it meanwhile, until the drive is back. A page whose note names
// another path, or that has none, is written unless it waits for its drive
// (`waits_for_its_drive`).
// A round whose poll was cut (`leg::RoundState::poll_cut`) holds the page and
// makes no sighting. Otherwise the first round to find it so notes
// the sighting and its wall clock in the store (Held), as does any round
// within a minute of it; a later one that still does, under the same
// note, tombstones the register and asks for another round, which takes
// the removal to the other devices (Removed); the caller follows it with
// `follow_removal` once the tombstone is committed. Runs with no read
// batch of the store open on the thread (its writes join an open write
// batch), outside the resident page map; takes the file write lock.
//
//   auto settled = page::settle_missing_file(ctx, st, page, "notes/a.md");
//   if (*settled == MissingFile::Removed) follow_once_committed("notes/a.md");
Result<MissingFile> settle_missing_file(leg::RoundContext& ctx, leg::RoundState& st,
                                        const db::PageId& page, std::string_view path);

// Whether the folder of the page path `path` is on a drive that is not
// mounted now, for a page this device never had on disk there (a page
// another device made, or moved there) or a file move's source: the
// folder's name falls through to
// an empty folder, not the root, of the vault folder's own file system,
// and the note of another page below that folder says its file was on
// another file system there (not that very folder, come back under another
// device number). A file put into the empty mount point would be found
// there once the drive is away again, and its deletion taken as the page's
// removal while the drive still holds it. A store failure is the error; a
// folder that can't be looked at is on no drive (the write meets it). The
// store's answer for a folder is kept in `told` (the round's
// `leg::RoundState::notes_off_device`), as the folder's entries are looked
// at each time.
//
//   auto away = page::folder_on_a_drive_away(ctx, "drive/new.md", st.notes_off_device);
//   if (away && *away) wait_for_the_drive();
Result<bool> folder_on_a_drive_away(
    leg::RoundContext& ctx, std::string_view path,
    std::map<std::string, std::optional<db::OnDiskNote>, std::less<>>& told);

// The same, for a page the projection would write: told once a folder a
// round (`leg::RoundState::drive_away_folders`), and logged once a round
// as `kDriveAwayHeld`.
//
//   auto waits = page::waits_for_its_drive(ctx, st, "drive/new.md");
//   if (waits && *waits) leave_it_unwritten();
Result<bool> waits_for_its_drive(leg::RoundContext& ctx, leg::RoundState& st,
                                 std::string_view path);

// Sync "corrupt local register: {why}", for a register stored at the path
// a displacement rebinds that does not decode.
CommandError corrupt_register_error(std::string_view why);

// The bytes as text, or Sync "page file {path} is not utf-8: {why}".
Result<std::string_view> page_text(std::string_view bytes, std::string_view path);

// FNV-1a 64 of the bytes; none for no bytes.
std::optional<std::uint64_t> bytes_hash(std::optional<std::string_view> bytes);

// True when the SHA-256 of `bytes` is not `mark`.
bool mark_differs(std::string_view bytes, const std::array<std::uint8_t, 32>& mark);

// Re-projects the page's baseline from its current merge state, so that a
// following ingest diffs the file against what the page now is. A page
// without a baseline is left alone.
Result<void> refresh_baseline(db::SyncDb& db, std::string_view vault_id, const db::PageId& page,
                              replica::PageReplica& resident);

// Publishes a file's current text into the page's op history before the
// file is moved aside, rebound or trashed: the page's resident replica
// (restored when absent), its baseline refreshed, the text ingested as an
// edit, then the page pushed on its own. The caller holds the resident map
// (`pages`, weighed by `pair`) and the relay, never `FileWriteLock`. The
// first failure is returned; what was stored before it stays.
Result<void> publish_page_text(EffectsContext& fx, state::PageMap& pages,
                               exchange::ResidencyPair pair, const db::PageId& page,
                               std::string_view text);

// One obligation of sync_pending_moves: the page, the path its file must
// leave, and the SHA-256 of the bytes that were there (none when they were
// unreadable, or stored at another length).
struct PendingMove {
  db::PageId page{};
  std::string from;
  std::optional<std::array<std::uint8_t, 32>> mark;
  friend bool operator==(const PendingMove&, const PendingMove&) = default;
};

// A stored row (page, from_path, mark) as a PendingMove; a page blob that
// is not 16 bytes fails "page_registry.page_id is not 16 bytes".
Result<PendingMove> pending_move_from_row(std::span<const std::uint8_t> page, std::string from,
                                          const std::optional<db::Bytes>& mark);

// History follows the page from `from` to `to`, then its unsaved-edit slot;
// a destination holding another document's timeline keeps the slot where
// it was (false then). Either store may be absent; nothing fails.
bool follow_rename(leg::RoundContext& ctx, std::string_view from, std::string_view to);

// The first `limit` obligations in the order they were recorded.
Result<std::vector<PendingMove>> read_pending_moves(db::SyncDb& db, std::string_view vault_id,
                                                    std::int64_t limit);

inline constexpr std::string_view kUnreadableSnapshot = "relay served an unreadable page snapshot";

// Opens a snapshot the relay served for the replica's page (sealed as a
// snapshot of that vault and page at actor 0, seq 0) and seeds a page
// mapping from its text on a fresh engine; the replica is not changed.
// Fails with "relay served an unreadable page snapshot" when the seal does
// not open, "page snapshot is not utf-8: ..." when the text is not UTF-8.
Result<db::Baseline> open_served_snapshot(const replica::PageReplica& resident,
                                          const sync_protocol::Key& generation_key,
                                          const relay_client::FetchedBlob& snapshot);

// The file's bytes as text; bytes that are not UTF-8 fail with "page file
// {path} is not utf-8: {the decoder's words}".
Result<std::string_view> page_text_utf8(std::string_view path, std::string_view bytes);

}  // namespace nolvi::features::sync::drive::page
