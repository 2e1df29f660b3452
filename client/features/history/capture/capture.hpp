#pragma once

// What every writer of a vault's history shares: which history page a path
// belongs to, the identity mark that decides whether a note re-created at
// a path is the document that was there before, where a new record goes
// (its plane, actor, seq and seal nonce) and how its row is written, and
// how page bindings follow renames and deletes of note files.
//
//   auto tx = sqlstore::Transaction::begin(conn);
//   auto claim = capture::claim_page_for_path(conn, "notes/a.md",
//                                             {Provenance::observed(), bytes},
//                                             std::nullopt, capture::mint_page_id);
//   capture::write_page_mark(conn, claim->page, capture::content_address(bytes),
//                            Provenance::observed());
//   ... capture::insert_record(conn, row) ...
//   tx->commit();
//
//   capture::follow_rename(db, vault_id, "a.md", "b.md");   // never fails
//   capture::follow_renames(db, vault_id, moved_notes);      // one commit
//
// A history page id is 16 bytes, never the sync page id itself; a synced
// page's id is derived from the vault root and its sync page id, so every
// device names it the same.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/features/history/db/conns.hpp"
#include "client/features/history/thin/thin.hpp"
#include "client/kernel/account/account_store.hpp"
#include "client/kernel/capture/clock.hpp"
#include "client/kernel/recovery/recovery_store.hpp"
#include "client/platform/shell/app.hpp"
#include "sqlstore/connection.hpp"

namespace nolvi::features::history::capture {

using PageId = std::array<std::uint8_t, 16>;
using Plane = std::array<std::uint8_t, 16>;
using ContentHash = std::array<std::uint8_t, 32>;
using SealNonce = std::array<std::uint8_t, 24>;

inline constexpr std::string_view kLogTarget = "nolvi_client_lib::features::history::capture";

// ---- Page identity ----

// The revision a restore brought back.
struct RestoreSource {
  PageId page{};
  std::uint64_t actor = 0;
  std::int64_t seq = 0;
  friend bool operator==(const RestoreSource&, const RestoreSource&) = default;
};

// What an observation states about where its bytes came from.
struct Provenance {
  enum class Kind : std::uint8_t { Observed, Restore, Recovery };
  Kind kind = Kind::Observed;
  RestoreSource source{};  // Restore only

  static Provenance observed() { return {}; }
  static Provenance recovery() { return {Kind::Recovery, {}}; }
  static Provenance restore(RestoreSource source) { return {Kind::Restore, source}; }
  // "recovery" gives recovery; "restore" with a complete source gives that
  // restore; anything else (an unknown label, none) gives observed.
  static Provenance from_label(std::optional<std::string_view> label,
                               std::optional<RestoreSource> source);
  // "observed", "restore", "recovery".
  std::string_view label() const;

  friend bool operator==(const Provenance& a, const Provenance& b) {
    return a.kind == b.kind && (a.kind != Kind::Restore || a.source == b.source);
  }
};

// A page's durable identity mark: the address of the bytes it last held
// and how they came.
struct PageMark {
  ContentHash content{};
  Provenance provenance;
  friend bool operator==(const PageMark&, const PageMark&) = default;
};

// What a capture saw at a path.
struct Observation {
  Provenance provenance;
  std::span<const std::uint8_t> bytes;
};

// Is the document now at a path the one that was here before?
enum class ReuseAnswer : std::uint8_t { Same = 0, Different = 1, Ambiguous = 2 };

// A page a capture records under; `ambiguous` when a fresh page had to be
// minted because the identity could not be settled.
struct Claim {
  PageId page{};
  bool ambiguous = false;
  friend bool operator==(const Claim&, const Claim&) = default;
};

using Mint = std::function<PageId()>;

// What a claim learned of the page's row, for the writes that follow it in
// the same transaction: whether it inserted the row (then the row has no
// mark and no record names the page yet), and the row's mark when it read
// or made it (`mark_known`).
struct ClaimedRow {
  bool inserted = false;
  bool mark_known = false;
  std::optional<PageMark> mark;
};

// 16 bytes from the operating system's random source.
PageId mint_page_id();

// The 16-byte id in `bytes`, or Io "<label>: expected 16 bytes, found <n>".
Result<PageId> id16_from_blob(std::span<const std::uint8_t> bytes, std::string_view label);

// The page live at `path`, or none.
Result<std::optional<PageId>> page_id_for_path(sqlstore::Connection& conn, std::string_view path);
// The page last retired from `path` that carries a mark (ties: the greater
// id), with that mark; none when there is no such page.
Result<std::optional<std::pair<PageId, PageMark>>> resolve_history_page_id(
    sqlstore::Connection& conn, std::string_view path);
// The page's mark; none for no row, no mark or a mark of the wrong width.
Result<std::optional<PageMark>> read_page_mark(sqlstore::Connection& conn, const PageId& page);
// Makes a retired or unbound page live at `path`.
Result<void> revive_page_path(sqlstore::Connection& conn, const PageId& page,
                              std::string_view path);
Result<void> insert_page(sqlstore::Connection& conn, const PageId& page, std::string_view path);
// Binds a synced page's derived id to `path` (a fresh page when the id is
// retired from or live at another path); with `claimed`, what it learned
// of the row.
Result<Claim> bind_synced_page(sqlstore::Connection& conn, std::string_view path,
                               const PageId& derived, const Mint& mint,
                               ClaimedRow* claimed = nullptr);
// The verdict on a retired candidate; reads no store.
ReuseAnswer reuse_verdict(const PageId& candidate, const PageMark& prior,
                          const Observation& observation);
// The page a capture at `path` records under, claimed inside the caller's
// transaction; with `claimed`, what the claim learned of the page's row.
Result<Claim> claim_page_for_path(sqlstore::Connection& conn, std::string_view path,
                                  const Observation& observation,
                                  const std::optional<PageId>& derived, const Mint& mint,
                                  ClaimedRow* claimed = nullptr);
// Writes the page's new mark unless a stated continuity of the same bytes
// stands or the mark is unchanged. `claimed`, from the page's claim just
// before in the same transaction, spares reading the mark again.
Result<void> write_page_mark(sqlstore::Connection& conn, const PageId& page,
                             const ContentHash& content, const Provenance& provenance,
                             const ClaimedRow* claimed = nullptr);
// The canonical id of `page` and all its aliases, ascending bytewise.
Result<std::vector<PageId>> alias_group(sqlstore::Connection& conn, const PageId& page);
// The query of the group members of the id bound as ?1, for statements
// that select by group.
std::string_view alias_group_members_sql();

// ---- Coordinates and rows ----

// Which writer made a revision. The texts are the relay's where the two
// meet; "projection" (a page the sync round wrote from other devices'
// edits) is this store's own and never travels.
enum class RevisionKind : std::uint8_t {
  Save,
  Projection,
  External,
  Restore,
  ModeChange,
  Adopted,
  Created,
  Recovery,
};
// "save", "projection", "external", "restore", "mode-change", "adopted",
// "created", "recovery".
std::string_view revision_kind_label(RevisionKind kind);
std::optional<RevisionKind> revision_kind_from_label(std::string_view label);

inline constexpr std::string_view kActorUnreadable =
    "history capture could not read this device's actor id";
inline constexpr std::string_view kRootUnreadable =
    "history capture could not read the vault's root";

// Where a record made on this device goes.
struct CapturePlane {
  Plane plane{};
  // The store seqs are drawn from; null when none is registered or this
  // device's actor or the vault's root could not be read.
  kernel::account::AccountStore* account_store = nullptr;
  std::uint64_t actor = 0;         // meaningful with an account store only
  std::uint8_t shared = 2;         // 0 pending publication, 2 local only
  std::optional<SealNonce> nonce;  // exactly when shared is 0
};

// The destination of a local record; never fails (it logs, degrades and
// sets or clears the vault's "no-coordinate" condition).
CapturePlane capture_plane(db::HistoryDb& db, kernel::account::AccountStore* store,
                           std::string_view vault_id, bool projection);
// Another record's destination on a plane read once for several: the
// same plane and actor, with a seal nonce of its own where it has one.
CapturePlane next_on_plane(CapturePlane plane);

// The next seq of `actor` from the account store's floor.
Result<std::int64_t> draw_floor_seq(kernel::account::AccountStore& store, std::uint64_t actor);

// Draws one seq per call from the account store's floor for one actor.
struct FloorSeqSource {
  kernel::account::AccountStore* store = nullptr;
  std::uint64_t actor = 0;
  Result<std::int64_t> next() const { return draw_floor_seq(*store, actor); }
};
// The source of a plane that has an account store, else none.
std::optional<FloorSeqSource> floor_seq_source(const CapturePlane& plane);

// Where a record's sealed bytes are held on the relay.
struct BlobLocator {
  std::array<std::uint8_t, 16> blob{};
  std::array<std::uint8_t, 24> blob_nonce{};
  std::int64_t blob_len = 0;
  std::array<std::uint8_t, 32> blob_sha{};
  friend bool operator==(const BlobLocator&, const BlobLocator&) = default;
};

// One row of history_records as written.
struct NewRecord {
  Plane plane{};
  std::uint64_t actor = 0;
  std::int64_t seq = 0;
  std::string kind;  // "revision", "checkpoint", "forget", "bind"
  PageId page{};
  std::int64_t minted_at_ms = 0;
  std::optional<std::int64_t> at_ms;
  bool own = true;
  std::uint8_t shared = 2;
  std::optional<SealNonce> nonce;
  std::optional<std::string> path;
  std::optional<std::string> revision_kind;
  std::optional<std::vector<std::uint8_t>> actors;  // encode_actors
  std::optional<Provenance> provenance;
  std::optional<ContentHash> content;
  std::optional<std::string> content_state;  // "present", "none", "owed"
  std::optional<PageId> checkpoint_id;
  std::optional<std::string> label;
  std::optional<std::array<std::uint8_t, 16>> generation;
  std::optional<std::array<std::uint8_t, 16>> page_id;
  std::optional<BlobLocator> blob;
};

// Inserts the row; a key or check violation is the store's error.
Result<void> insert_record(sqlstore::Connection& conn, const NewRecord& record);

// The count, then each actor, as unsigned LEB128 varints.
std::vector<std::uint8_t> encode_actors(std::span<const std::uint64_t> actors);
// The actors list back, or none when the bytes are not exactly one list.
std::optional<std::vector<std::uint64_t>> decode_actors(std::span<const std::uint8_t> bytes);
// SHA-256 of the bytes: the key of stored content and of identity marks.
ContentHash content_address(std::span<const std::uint8_t> bytes);
// The wall clock in Unix milliseconds (0 before 1970), the one the kernel's
// captures use too.
using kernel::capture::now_ms;
using kernel::capture::unix_ms;
// The actor as the 8 big-endian bytes the store keeps, and back.
std::array<std::uint8_t, 8> actor_blob(std::uint64_t actor);
std::uint64_t actor_from_blob(std::span<const std::uint8_t, 8> bytes);

// ---- Capture ----

// Larger pages are never stored: an edit of a huge file would copy it in
// full at every save.
inline constexpr std::uint64_t kMaxCaptureBytes = 4u * 1024 * 1024;

// How capture reads the sync store's page registry without depending on
// the sync feature (which itself records projections through capture):
// the sync page id of the page at a path, or none. The sync store
// registers one beside itself.
struct SyncPageRegistry {
  std::function<Result<std::optional<PageId>>(std::string_view vault_id, std::string_view path)>
      sync_page_at_path;
};

// What one capture records.
struct CaptureRequest {
  RevisionKind kind = RevisionKind::Save;
  Provenance provenance;
  std::string path;
  std::vector<std::uint64_t> actors;
  std::span<const std::uint8_t> bytes;
  Plane plane{};
  std::uint64_t actor = 0;
  std::uint8_t shared = 2;
  std::optional<SealNonce> nonce;
  std::optional<FloorSeqSource> floor;
  std::int64_t minted_at_ms = 0;
};

// What recording a revision did: the new record's coordinate, or none when
// the bytes equal the page's latest revision on the plane; `ambiguous`
// when the page's identity could not be settled.
struct RecordedCoordinate {
  std::uint64_t actor = 0;
  std::int64_t seq = 0;
  friend bool operator==(const RecordedCoordinate&, const RecordedCoordinate&) = default;
};
struct RecordedRevision {
  std::optional<RecordedCoordinate> coordinate;
  bool ambiguous = false;
};

// Records the bytes as the page's newest revision in one transaction.
Result<RecordedRevision> record_revision(db::HistoryDb& db, std::string_view vault_id,
                                         const CaptureRequest& request,
                                         const std::optional<PageId>& derived);
// For an adopted page too large to keep: a record of the adoption without
// its bytes, unless the page already has a revision. Whether one was made.
Result<bool> record_tombstone_origin(db::HistoryDb& db, std::string_view vault_id,
                                     const CaptureRequest& request,
                                     const std::optional<PageId>& derived);
// The whole capture after a page write, with whichever stores are
// registered (null for the others); never fails, everything is logged.
void capture_with_stores(db::HistoryDb& db, kernel::account::AccountStore* account,
                         const SyncPageRegistry* sync_pages, std::string_view vault_id,
                         std::string_view path, RevisionKind kind, Provenance provenance,
                         std::span<const std::uint64_t> actors,
                         std::span<const std::uint8_t> bytes);
// The page writers' hook: does nothing without a registered HistoryDb.
void capture_written_page(platform::shell::App& app, std::string_view vault_id,
                          std::string_view path, RevisionKind kind, Provenance provenance,
                          std::span<const std::uint64_t> actors,
                          std::span<const std::uint8_t> bytes);
// This device's actor for a write made here; empty without an account
// store or when it cannot be read (logged).
std::vector<std::uint64_t> local_actors(platform::shell::App& app);

// ---- Retention ----

// One prune of the vault's store in its own transaction, then the free
// pages given back; none when the vault has no history.db (nothing is
// created).
Result<std::optional<thin::PruneReport>> apply_retention(db::HistoryDb& db,
                                                         std::string_view vault_id,
                                                         const thin::PruneScope& scope);
// A prune when the vault's retention gate says one is due; never fails,
// everything is logged.
void retention_pass(db::HistoryDb& db, kernel::account::AccountStore* account,
                    std::string_view vault_id);

// ---- Renames and deletes ----

enum class RenameOutcome : std::uint8_t { Moved = 0, NoSource = 1, DestinationOccupied = 2 };
// "Moved", "NoSource", "DestinationOccupied".
std::string_view outcome_name(RenameOutcome outcome);

inline constexpr std::string_view kRenameFailed = "history rename after a file move failed";
inline constexpr std::string_view kRenameFollowedNothing =
    "history rename followed nothing: no timeline at the source, or the destination already has "
    "one";
inline constexpr std::string_view kRetired =
    "history binding retired; the rows survive and the path is free to mint a fresh page";
inline constexpr std::string_view kRetireFailed = "history retirement after a delete failed";
inline constexpr std::string_view kSlotDiscardFailed =
    "recovery slot could not be discarded after a delete";
inline constexpr std::string_view kSlotsLogTarget = "nolvi_client_lib::features::recovery::slots";

// Moves the page live at `from` to `to`; when `to` has its own page the
// page at `from` is retired instead. Uses an existing store only; never
// fails (failures are logged and answer NoSource).
RenameOutcome follow_rename(db::HistoryDb& db, std::string_view vault_id, std::string_view from,
                            std::string_view to);
// A note's old path and its new one.
using RenamedPath = std::pair<std::string, std::string>;
// follow_rename for each pair in order, in one transaction (all follow or,
// on a failure, none); an outcome a pair. Never fails.
std::vector<RenameOutcome> follow_renames(db::HistoryDb& db, std::string_view vault_id,
                                          std::span<const RenamedPath> renames);
// Retires the page live at the deleted note's path, then discards the
// path's recovery slot; either store may be absent. Never fails.
void retire_after_delete(db::HistoryDb* db, kernel::recovery::RecoveryStore* slots,
                         std::string_view vault_id, std::string_view path);
// The same for many deleted notes, their pages retired in one transaction
// (all or, on a failure, none), so that a folder of notes gone costs one
// commit and readers wait for one writer's turn, not hundreds.
void retire_after_deletes(db::HistoryDb* db, kernel::recovery::RecoveryStore* slots,
                          std::string_view vault_id, std::span<const std::string> paths);
// Retires the page live at `path` as of `at_ms`; whether a row changed.
Result<bool> retire_page_at_path(sqlstore::Connection& conn, std::string_view path,
                                 std::int64_t at_ms);

}  // namespace nolvi::features::history::capture
