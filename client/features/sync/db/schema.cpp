/*
 * Holds the SQL that builds the sync store as seven versioned texts and hands them out, through
 * one function, as an ordered list of migrations. The first text creates the base tables and the
 * later ones add columns, tables and triggers to what stands before them. Order therefore matters:
 * the second and third alter a table of the first, the fifth fills its new table from rows of the
 * first, and the seventh alters the table of the sixth. The SQL comments sit inside the literals
 * and are part of each text, so rewording one changes a shipped text just as a changed column
 * would. The triggers of the fifth go on working after the migration, on every later write of a
 * baseline.
 */
#include "client/features/sync/db/store.hpp"

// The sync store's schema. These texts are frozen once shipped: the ledger
// keeps a checksum of each, and a store whose recorded checksum differs is
// refused as one this program did not build. A schema change is a new
// migration with the next version.
namespace nolvi::features::sync::db {
namespace {

// The whole base schema. Everything here is derived from the vault's pages
// and the relay, except where a comment says otherwise; losing the file
// costs a re-seed, never user data.
constexpr std::string_view kV1Sync =
    R"sql(-- Each page's mapping: the heritage it is seeded from and the base its
-- edits are diffed against. Keyed by page so it follows the page.
CREATE TABLE sync_baselines (
  page BLOB NOT NULL PRIMARY KEY,
  blob BLOB NOT NULL
);

-- Page-lifecycle registers, last writer wins, one per path.
CREATE TABLE sync_page_registers (
  path TEXT NOT NULL PRIMARY KEY,
  blob BLOB NOT NULL
);

-- The vault's sync identity. A cached root always carries the epoch that
-- fences it; no default epoch, which would claim a fence nobody committed.
CREATE TABLE sync_identity (
  id INTEGER PRIMARY KEY CHECK (id = 0),
  vault_id BLOB,
  wrapped_dek BLOB,
  enabled INTEGER NOT NULL DEFAULT 1,
  root BLOB,
  wrapped_root BLOB,
  key_source TEXT NOT NULL CHECK (key_source = 'derived'),
  kit_wrap BLOB,
  epoch INTEGER,
  CHECK (root IS NULL OR epoch IS NOT NULL)
);

-- Each page's persisted receive frontier.
CREATE TABLE sync_frontier (
  page BLOB NOT NULL PRIMARY KEY,
  vv BLOB NOT NULL
);

-- The per-page log of wire frames, idempotent by coordinate.
CREATE TABLE sync_frames (
  page BLOB NOT NULL,
  actor INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  frame BLOB NOT NULL,
  PRIMARY KEY (page, actor, seq)
);

-- Paths to pages: one page per path, one path per page.
CREATE TABLE page_registry (
  path TEXT NOT NULL PRIMARY KEY,
  page_id BLOB NOT NULL
);
CREATE UNIQUE INDEX idx_page_registry_page_id ON page_registry (page_id);

-- This device's collection checkpoint per page.
CREATE TABLE sync_gc (
  page BLOB NOT NULL PRIMARY KEY,
  cut BLOB NOT NULL,
  floor BLOB NOT NULL,
  state BLOB NOT NULL
);

-- The vault's change cursor; no row reads as 0.
CREATE TABLE sync_cursor (
  id INTEGER PRIMARY KEY CHECK (id = 0),
  through INTEGER NOT NULL,
  probe_after BLOB
);

-- The register clock. Apart from the cursor because the cursor can move
-- back and this clock never does.
CREATE TABLE sync_register_clock (
  id INTEGER PRIMARY KEY CHECK (id = 0),
  physical INTEGER NOT NULL,
  logical INTEGER NOT NULL
);
INSERT INTO sync_register_clock (id, physical, logical) VALUES (0, 0, 0);

-- The frontier the relay last acknowledged per page.
CREATE TABLE sync_reports (
  page BLOB NOT NULL PRIMARY KEY,
  last_acked BLOB NOT NULL
);

-- Pages that failed, until a clean exchange.
CREATE TABLE sync_failures (
  page BLOB NOT NULL PRIMARY KEY,
  reason TEXT,
  sentence TEXT
);

-- One sealed staged upload per page and kind, never re-sealed while it
-- lasts.
CREATE TABLE sync_part_sessions (
  page BLOB NOT NULL,
  kind TEXT NOT NULL,
  token TEXT NOT NULL,
  sha256 BLOB NOT NULL,
  nonce BLOB NOT NULL,
  ciphertext BLOB NOT NULL,
  cut BLOB,
  floor BLOB,
  state BLOB,
  covered INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (page, kind)
);

-- Per page and actor stream: confirmed-through, the relay's last advisory
-- and the floor of a heal.
CREATE TABLE sync_confirmed (
  page BLOB NOT NULL,
  actor INTEGER NOT NULL,
  through INTEGER NOT NULL,
  advisory BLOB NOT NULL,
  reship_from INTEGER,
  PRIMARY KEY (page, actor)
);

-- A pending decision about a page seeded over a differing local file.
CREATE TABLE sync_adoptions (
  page BLOB NOT NULL PRIMARY KEY,
  adopted_hash INTEGER NOT NULL
);

-- The pinned-frontier watch.
CREATE TABLE sync_advisory_watch (
  id INTEGER PRIMARY KEY CHECK (id = 0),
  digest INTEGER NOT NULL,
  since_ms INTEGER NOT NULL,
  frames_since INTEGER NOT NULL,
  frames_now INTEGER NOT NULL
);

-- A compaction owed again to the relay; a parked one remembers the cut it
-- was refused against.
CREATE TABLE sync_republish (
  page BLOB NOT NULL PRIMARY KEY,
  parked INTEGER NOT NULL DEFAULT 0,
  refused_against BLOB,
  CHECK (parked = 0 OR refused_against IS NOT NULL)
);

-- A file move owed by a registry merge.
CREATE TABLE sync_pending_moves (
  page BLOB NOT NULL PRIMARY KEY,
  from_path TEXT NOT NULL,
  mark BLOB
);

-- A path-reuse question only the user can answer.
CREATE TABLE sync_pending_identity (
  path TEXT NOT NULL PRIMARY KEY,
  page BLOB NOT NULL,
  ruled TEXT
);

-- The application's stated intent to change what a path names.
CREATE TABLE sync_transition_intents (
  path TEXT NOT NULL PRIMARY KEY,
  kind TEXT NOT NULL,
  dest TEXT
);

-- Attachments: the register half and the local half in one row. The
-- materialised revision is the one thing here a rebuild cannot recover;
-- losing it means fetching again, never losing data.
CREATE TABLE sync_assets (
  asset BLOB NOT NULL PRIMARY KEY,
  path TEXT NOT NULL,
  rev_counter INTEGER,
  rev_actor INTEGER,
  reg_path TEXT,
  reg_hash BLOB,
  reg_size INTEGER,
  tombstone INTEGER NOT NULL DEFAULT 0,
  blob_seal BLOB,
  blob_total_len INTEGER,
  blob_nonce BLOB,
  local_size INTEGER,
  local_mtime_ms INTEGER,
  local_hash BLOB,
  mat_counter INTEGER,
  mat_actor INTEGER,
  restore INTEGER NOT NULL DEFAULT 0,
  cause TEXT
);
CREATE INDEX idx_sync_assets_path ON sync_assets (path);

-- The attachment plane's own cursors.
CREATE TABLE sync_asset_cursor (
  id INTEGER PRIMARY KEY CHECK (id = 0),
  through INTEGER NOT NULL,
  fetch_from BLOB
);

-- An intent to delete an asset; it cannot outlive the asset it acts on.
CREATE TABLE sync_asset_intents (
  path TEXT NOT NULL PRIMARY KEY,
  asset BLOB NOT NULL REFERENCES sync_assets(asset) ON DELETE CASCADE,
  trashed INTEGER NOT NULL DEFAULT 0
);

-- The one staged upload in flight per asset.
CREATE TABLE sync_asset_sessions (
  asset BLOB NOT NULL PRIMARY KEY,
  rev_counter INTEGER NOT NULL,
  rev_actor INTEGER NOT NULL,
  token TEXT NOT NULL,
  nonce BLOB NOT NULL,
  sha256 BLOB NOT NULL,
  total_len INTEGER NOT NULL,
  plain_hash BLOB NOT NULL,
  sent INTEGER NOT NULL DEFAULT 0,
  covered INTEGER NOT NULL DEFAULT 0
);

-- Purges in flight: written before the relay is asked, cleared once the
-- local state is gone.
CREATE TABLE sync_pending_purges (
  page BLOB NOT NULL PRIMARY KEY
);

-- Pages this device chose not to onboard.
CREATE TABLE sync_declined (
  page BLOB NOT NULL PRIMARY KEY
);
)sql";

// The column is added without a default, so every asset row that already exists gets NULL and
// reads as not holding a file. That is the right start, since no such row had a predecessor's hash
// recorded.
constexpr std::string_view kV2AssetHeld =
    R"sql(-- The hash of a predecessor file an asset row keeps at its path while the
-- register names newer bytes not fetched yet, so that after a restart the
-- kept file is told from a local edit. NULL: not holding.
ALTER TABLE sync_assets ADD COLUMN held_hash BLOB;
)sql";

// The five columns start as NULL on existing rows, which is the valid "no kept slot" state. No
// CHECK ties them together, so a statement that sets or clears one must treat all five alike. The
// closing UPDATE fills the gap for assets already applied: a store whose cursor stood at 42 goes
// back to 0 and meets those entries again, now with columns to put the kept slot in. It leaves
// fetch_from alone, and in a store with no cursor row it changes nothing, which is fine because no
// row already reads as 0.
constexpr std::string_view kV3AssetKept =
    R"sql(-- The relay's kept slot beside an entry without bytes: the last version
-- whose upload committed. All five set together or all NULL.
ALTER TABLE sync_assets ADD COLUMN kept_counter INTEGER;
ALTER TABLE sync_assets ADD COLUMN kept_actor INTEGER;
ALTER TABLE sync_assets ADD COLUMN kept_seal BLOB;
ALTER TABLE sync_assets ADD COLUMN kept_total_len INTEGER;
ALTER TABLE sync_assets ADD COLUMN kept_nonce BLOB;
-- Rows applied before now never read a kept slot: the relay serves the
-- asset register again from its start.
UPDATE sync_asset_cursor SET through = 0 WHERE id = 0;
)sql";

// The table is a plain set: a page is owed a snapshot exactly when its row exists, and there is no
// flag to keep in step. It starts empty, so the migration itself marks no page. The primary key
// allows one row per page, so marking a page again needs a statement that tolerates the conflict.
// NOT NULL is spelled out because SQLite otherwise accepts NULL in a primary key that is not an
// integer one.
constexpr std::string_view kV4OwedSnapshots =
    R"sql(-- Pages whose snapshot the relay lacks: marked before the seed or the push
-- answer that owes it commits, cleared once the relay holds one, so a
-- round that stops before serving them leaves them to the next.
CREATE TABLE sync_owed_snapshots (
  page BLOB NOT NULL PRIMARY KEY
);
)sql";

// The INSERT ... SELECT marks the baselines that already exist, which no trigger would ever see as
// inserted; random() runs once per row. The insert trigger deletes first because a REPLACE drops
// the old baseline without firing delete triggers unless recursive triggers are on, and the
// leftover mark would then collide on the primary key. An upsert that updates goes through the
// update trigger, which looks up OLD.page and writes NEW.page so the mark follows a changed key.
// Rewriting identical bytes also draws a new mark, so a differing mark does not prove differing
// content. Marks can be negative and have no order: compare them for equality only.
constexpr std::string_view kV5BaselineMarks =
    R"sql(-- A mark per baseline row that changes with every write of the row: a
-- round tells a page's baseline unchanged by its mark, without reading the
-- baseline's bytes. The triggers keep it true for every writer. A mark is
-- 64 random bits rather than a count, so that a store rebuilt from nothing
-- does not hand out again the marks of the one it replaced.
CREATE TABLE sync_baseline_marks (
  page BLOB NOT NULL PRIMARY KEY,
  mark INTEGER NOT NULL
);
INSERT INTO sync_baseline_marks (page, mark) SELECT page, random() FROM sync_baselines;
CREATE TRIGGER sync_baseline_marks_insert AFTER INSERT ON sync_baselines BEGIN
  DELETE FROM sync_baseline_marks WHERE page = NEW.page;
  INSERT INTO sync_baseline_marks (page, mark) VALUES (NEW.page, random());
END;
CREATE TRIGGER sync_baseline_marks_update AFTER UPDATE ON sync_baselines BEGIN
  UPDATE sync_baseline_marks SET page = NEW.page, mark = random() WHERE page = OLD.page;
END;
CREATE TRIGGER sync_baseline_marks_delete AFTER DELETE ON sync_baselines BEGIN
  DELETE FROM sync_baseline_marks WHERE page = OLD.page;
END;
)sql";

// The last CHECK makes the folder pair all or nothing, matching the single optional folder in
// OnDiskNote: device 5 with a NULL inode compares 0 with 1 and is refused. The other CHECK admits
// NULL and 0 but not -1, which has no counterpart in the note's unsigned field. Only the page is
// unique, so two pages may have notes naming the same path. Nothing in the table resets
// missing_since_ms when path, state or folder changes; the statement that writes the new note has
// to do it.
constexpr std::string_view kV6OnDisk =
    R"sql(-- What this device last knew to be on disk for each page: the path its
-- file was at and the digest of the page's stored sync state, noted when
-- the device wrote the file from that state or read it and found it
-- holding that state. A file later found gone, with neither changed since,
-- was removed by someone outside the app. `folder_device` and
-- `folder_inode` tell which folder the file was then in (NULL when that
-- could not be told): one found gone from another folder of the same name
-- (made anew, or a mount point left empty) was not removed from this one.
-- `missing_since_ms` is the wall clock of the round that first found the
-- file gone under this very note (NULL while none has), cleared by one
-- that finds it there again or writes it back; a note of another path,
-- state or folder starts unset.
CREATE TABLE sync_on_disk (
  page BLOB NOT NULL PRIMARY KEY,
  path TEXT NOT NULL,
  state BLOB NOT NULL,
  folder_device INTEGER,
  folder_inode INTEGER,
  missing_since_ms INTEGER CHECK (missing_since_ms IS NULL OR missing_since_ms >= 0),
  CHECK ((folder_device IS NULL) = (folder_inode IS NULL))
);
)sql";

// Notes already stored stay valid with NULL here and are told by device and inode until they are
// written again. No CHECK links this column to that pair, so a reader has to look at the pair
// first. For example, a folder remade with the same device and inode 77 differs from the noted one
// only in this value. Nanoseconds since 1970 fit SQLite's signed 64-bit integer until the year
// 2262.
constexpr std::string_view kV7FolderBorn =
    R"sql(-- The birth time of the folder a page's file was in when its on-disk
-- note was taken, in nanoseconds since 1970, where the file system keeps
-- one: a folder removed and made anew may get the old one's inode number
-- back, but not its birth time. NULL where none was told (a file system
-- without birth times, or a note taken before this column), and then the
-- device and inode alone tell the folder; it means nothing without them.
ALTER TABLE sync_on_disk ADD COLUMN folder_born_ns INTEGER;
)sql";

}  // namespace

// The list is built on the first call and kept for the life of the program, so the returned
// reference stays valid and later calls parse nothing. C++ guards the initialisation of a local
// static, so first calls from several threads still build it once.
const std::vector<sqlstore::Migration>& migrations() {
  // A new migration goes at the end, with its own constant above. The star takes each parse as a
  // success, so a new name must be one that Migration::parse accepts. The highest version here
  // also bears on how a failed open is explained: with 7 as the last, a store that records version
  // 8 counts as written by a newer build, as store_open_verdict describes.
  static const std::vector<sqlstore::Migration> list = {
      *sqlstore::Migration::parse("V1__sync", std::string(kV1Sync)),
      *sqlstore::Migration::parse("V2__asset_held", std::string(kV2AssetHeld)),
      *sqlstore::Migration::parse("V3__asset_kept", std::string(kV3AssetKept)),
      *sqlstore::Migration::parse("V4__owed_snapshots", std::string(kV4OwedSnapshots)),
      *sqlstore::Migration::parse("V5__baseline_marks", std::string(kV5BaselineMarks)),
      *sqlstore::Migration::parse("V6__on_disk", std::string(kV6OnDisk)),
      *sqlstore::Migration::parse("V7__folder_born", std::string(kV7FolderBorn)),
  };
  return list;
}

}  // namespace nolvi::features::sync::db
