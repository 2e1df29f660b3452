#include "client/features/history/db/open.hpp"

// The history schema. These texts are frozen once shipped: the ledger keeps
// a checksum of each, and a store whose recorded checksum differs is
// refused as one this program did not build.
namespace nolvi::features::history::db {
namespace {

// The first schema: per-page sequences. Kept only so that a fresh store
// and a store written by an older build reach the current schema the same
// way; V2 drops everything it made.
constexpr std::string_view kV1History = R"sql(CREATE TABLE history_pages (
  id BLOB NOT NULL PRIMARY KEY,
  path TEXT,
  retired_path TEXT,
  retired_at_ms INTEGER,
  mark_content BLOB,
  mark_provenance TEXT,
  mark_source_page BLOB,
  mark_source_seq INTEGER,
  CHECK ((path IS NULL) = (retired_path IS NOT NULL) AND (retired_path IS NULL) = (retired_at_ms IS NULL)),
  CHECK ((mark_content IS NULL) = (mark_provenance IS NULL))
);
CREATE UNIQUE INDEX history_pages_by_live_path ON history_pages (path) WHERE path IS NOT NULL;
CREATE TABLE history_content (
  hash BLOB NOT NULL PRIMARY KEY,
  bytes BLOB NOT NULL,
  utf8 INTEGER NOT NULL CHECK (utf8 IN (0, 1))
);
CREATE TABLE history_revisions (
  page BLOB NOT NULL REFERENCES history_pages(id),
  seq INTEGER NOT NULL,
  minted_at_ms INTEGER NOT NULL,
  kind TEXT NOT NULL,
  actors BLOB NOT NULL,
  content BLOB REFERENCES history_content(hash),
  frontier BLOB,
  lineage BLOB,
  label TEXT,
  PRIMARY KEY (page, seq)
);
CREATE INDEX history_revisions_by_time ON history_revisions (minted_at_ms, page, seq);
CREATE INDEX history_revisions_by_content ON history_revisions (content);
)sql";

// The plane schema: every record keyed on (plane, actor, seq). V1's rows
// carry no coordinate that could be derived, so history starts over.
constexpr std::string_view kV2HistoryPlane = R"sql(DROP INDEX history_revisions_by_content;
DROP INDEX history_revisions_by_time;
DROP TABLE history_revisions;
DROP INDEX history_pages_by_live_path;
DROP TABLE history_pages;
DROP TABLE history_content;
CREATE TABLE history_pages (
  id BLOB NOT NULL PRIMARY KEY,
  path TEXT,
  retired_path TEXT,
  retired_at_ms INTEGER,
  display_path TEXT,
  mark_content BLOB,
  mark_provenance TEXT,
  mark_source_page BLOB,
  mark_source_actor BLOB,
  mark_source_seq INTEGER,
  CHECK ((retired_path IS NULL) = (retired_at_ms IS NULL) AND NOT (path IS NOT NULL AND retired_path IS NOT NULL)),
  CHECK ((mark_content IS NULL) = (mark_provenance IS NULL))
);
CREATE UNIQUE INDEX history_pages_by_live_path ON history_pages (path) WHERE path IS NOT NULL;
CREATE TABLE history_aliases (
  alias BLOB NOT NULL PRIMARY KEY,
  canonical BLOB NOT NULL
);
CREATE TABLE history_bindings (
  generation BLOB NOT NULL,
  page_id BLOB NOT NULL,
  page BLOB NOT NULL,
  PRIMARY KEY (generation, page_id, page)
);
CREATE TABLE history_content (
  hash BLOB NOT NULL PRIMARY KEY,
  bytes BLOB NOT NULL,
  utf8 INTEGER NOT NULL CHECK (utf8 IN (0, 1))
);
CREATE TABLE history_records (
  plane BLOB NOT NULL,
  actor BLOB NOT NULL CHECK (length(actor) = 8),
  seq INTEGER NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('revision', 'checkpoint', 'forget', 'bind')),
  page BLOB NOT NULL REFERENCES history_pages(id),
  minted_at_ms INTEGER NOT NULL,
  at_ms INTEGER,
  shown_at_ms INTEGER GENERATED ALWAYS AS (COALESCE(at_ms, minted_at_ms)) STORED,
  own INTEGER NOT NULL CHECK (own IN (0, 1)),
  shared INTEGER NOT NULL CHECK (shared IN (0, 1, 2)),
  nonce BLOB,
  path TEXT,
  revision_kind TEXT,
  actors BLOB,
  provenance TEXT,
  source_page BLOB,
  source_actor BLOB,
  source_seq INTEGER,
  content BLOB REFERENCES history_content(hash),
  content_state TEXT CHECK (content_state IN ('present', 'none', 'owed')),
  blob BLOB,
  blob_len INTEGER,
  blob_sha BLOB,
  blob_nonce BLOB,
  blob_missing INTEGER NOT NULL DEFAULT 0 CHECK (blob_missing IN (0, 1)),
  checkpoint_id BLOB,
  label TEXT,
  generation BLOB,
  page_id BLOB,
  PRIMARY KEY (plane, actor, seq),
  CHECK ((nonce IS NOT NULL) = (shared = 0)),
  CHECK ((content IS NOT NULL) = (content_state IS 'present')),
  CHECK (content_state IS NOT 'owed' OR (blob IS NOT NULL AND blob_len IS NOT NULL AND blob_sha IS NOT NULL AND blob_nonce IS NOT NULL)),
  CHECK (blob_missing = 0 OR content_state IS 'owed'),
  CHECK ((source_page IS NULL) = (source_actor IS NULL) AND (source_actor IS NULL) = (source_seq IS NULL)),
  CHECK (kind <> 'revision' OR (path IS NOT NULL AND revision_kind IS NOT NULL AND actors IS NOT NULL AND provenance IS NOT NULL AND content_state IS NOT NULL AND at_ms IS NULL AND checkpoint_id IS NULL AND label IS NULL AND generation IS NULL AND page_id IS NULL)),
  CHECK (kind <> 'checkpoint' OR (checkpoint_id IS NOT NULL AND at_ms IS NOT NULL AND content_state IS NOT NULL AND path IS NULL AND revision_kind IS NULL AND actors IS NULL AND provenance IS NULL AND source_page IS NULL AND generation IS NULL AND page_id IS NULL)),
  CHECK (kind <> 'forget' OR (at_ms IS NULL AND path IS NULL AND revision_kind IS NULL AND actors IS NULL AND provenance IS NULL AND source_page IS NULL AND content_state IS NULL AND blob IS NULL AND checkpoint_id IS NULL AND label IS NULL AND generation IS NULL AND page_id IS NULL)),
  CHECK (kind <> 'bind' OR (generation IS NOT NULL AND page_id IS NOT NULL AND at_ms IS NULL AND path IS NULL AND revision_kind IS NULL AND actors IS NULL AND provenance IS NULL AND source_page IS NULL AND content_state IS NULL AND blob IS NULL AND checkpoint_id IS NULL AND label IS NULL))
);
CREATE INDEX history_records_by_page ON history_records (page, shown_at_ms, actor, seq);
CREATE INDEX history_records_by_content ON history_records (content);
CREATE INDEX history_records_by_shared ON history_records (plane, shared, actor, seq);
CREATE INDEX history_records_by_checkpoint ON history_records (page, kind, checkpoint_id);
CREATE INDEX history_records_by_actor ON history_records (actor, seq);
CREATE TABLE history_cursor (
  plane BLOB NOT NULL PRIMARY KEY,
  after INTEGER NOT NULL CHECK (after >= 0)
);
CREATE TABLE history_part_sessions (
  plane BLOB NOT NULL,
  blob BLOB NOT NULL,
  token BLOB,
  total_len INTEGER,
  sha256 BLOB,
  nonce BLOB,
  sent_through INTEGER,
  PRIMARY KEY (plane, blob)
);
CREATE TABLE history_relay_deletes (
  plane BLOB NOT NULL,
  actor BLOB NOT NULL,
  seq INTEGER NOT NULL,
  gate_actor BLOB,
  gate_seq INTEGER,
  PRIMARY KEY (plane, actor, seq),
  CHECK ((gate_actor IS NULL) = (gate_seq IS NULL))
);
CREATE TABLE history_skipped (
  plane BLOB NOT NULL,
  actor BLOB NOT NULL,
  seq INTEGER NOT NULL,
  reason TEXT NOT NULL CHECK (reason IN ('unreadable', 'undecodable')),
  nonce BLOB,
  blob BLOB,
  ciphertext BLOB,
  PRIMARY KEY (plane, actor, seq),
  CHECK (reason <> 'undecodable' OR (nonce IS NOT NULL AND ciphertext IS NOT NULL))
);
CREATE TABLE history_paused (
  plane BLOB NOT NULL PRIMARY KEY,
  reason TEXT NOT NULL CHECK (reason IN ('quota', 'capped', 'update')),
  since_ms INTEGER NOT NULL
);
)sql";

// Content stored as the difference from an earlier content row: `base`
// names that row (NULL: `bytes` is the whole text), `size` is the text's
// length, `depth` how many differences rebuild it and `packed` that a
// whole text is kept deflated. Rows written before this keep NULL in
// `base` and `size` and 0 in `packed`, and their bytes read as they always
// did. The same step indexes retired pages by the path they left: adoption
// looks up, for every page it claims, the retired page last seen at that
// path, and without the index each look-up read every page's row. And three
// record indexes keep only the rows their queries ask for: a page's records
// by kind, for every kind but revisions (the look-ups of named versions,
// forgets and bindings; revisions are found through the page index and
// were most of its entries), records pending
// publication or published (a local-only record is never looked up by
// publication state), and records of actor 0 (only the local-only draw
// asks by actor).
constexpr std::string_view kV3ContentDeltas =
    R"sql(ALTER TABLE history_content ADD COLUMN base BLOB REFERENCES history_content(hash);
ALTER TABLE history_content ADD COLUMN size INTEGER;
ALTER TABLE history_content ADD COLUMN depth INTEGER NOT NULL DEFAULT 0;
ALTER TABLE history_content ADD COLUMN packed INTEGER NOT NULL DEFAULT 0 CHECK (packed IN (0, 1) AND (packed = 0 OR (base IS NULL AND size IS NOT NULL)));
CREATE INDEX history_content_by_base ON history_content (base) WHERE base IS NOT NULL;
CREATE INDEX history_pages_by_retired_path ON history_pages (retired_path, retired_at_ms DESC, id DESC) WHERE path IS NULL;
DROP INDEX history_records_by_checkpoint;
CREATE INDEX history_records_by_checkpoint ON history_records (page, kind, checkpoint_id) WHERE kind = 'checkpoint' OR kind = 'forget' OR kind = 'bind';
DROP INDEX history_records_by_shared;
CREATE INDEX history_records_by_shared ON history_records (plane, shared, actor, seq) WHERE shared = 0 OR shared = 1;
DROP INDEX history_records_by_actor;
CREATE INDEX history_records_by_actor ON history_records (actor, seq) WHERE actor = x'0000000000000000';
)sql";

}  // namespace

const std::vector<sqlstore::Migration>& history_migrations() {
  static const std::vector<sqlstore::Migration> list = {
      *sqlstore::Migration::parse("V1__history", std::string(kV1History)),
      *sqlstore::Migration::parse("V2__history_plane", std::string(kV2HistoryPlane)),
      *sqlstore::Migration::parse("V3__history_content_deltas", std::string(kV3ContentDeltas)),
  };
  return list;
}

}  // namespace nolvi::features::history::db
