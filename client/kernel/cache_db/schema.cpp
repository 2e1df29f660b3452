#include "client/kernel/cache_db/store.hpp"

// The cache schema. These texts are frozen once shipped: the ledger keeps
// a checksum of each, and a store whose recorded checksum differs is
// treated as one this program did not build.
namespace nolvi::kernel::cache_db {
namespace {

constexpr std::string_view kV1Cache = R"sql(CREATE TABLE view_state (
  path TEXT NOT NULL,
  block_key TEXT NOT NULL,
  PRIMARY KEY (path, block_key)
);
CREATE TABLE pages (
  id INTEGER PRIMARY KEY,
  rel_path TEXT NOT NULL UNIQUE,
  title TEXT NOT NULL,
  content_hash TEXT NOT NULL
);
CREATE TABLE blocks (
  id INTEGER PRIMARY KEY,
  page_id INTEGER NOT NULL REFERENCES pages(id),
  seq INTEGER NOT NULL,
  depth INTEGER NOT NULL,
  block_type TEXT NOT NULL,
  content TEXT NOT NULL,
  anchor_id TEXT,
  task_state TEXT,
  heading_level INTEGER,
  task_scheduled TEXT,
  task_due TEXT,
  task_done TEXT,
  task_cancelled TEXT,
  task_rule TEXT,
  task_estimate_min INTEGER
);
CREATE UNIQUE INDEX blocks_page_seq ON blocks (page_id, seq);
CREATE TABLE links (
  source_block_id INTEGER NOT NULL REFERENCES blocks(id),
  target TEXT NOT NULL,
  kind TEXT NOT NULL,
  display TEXT,
  anchor TEXT
);
CREATE INDEX links_target ON links (target);
CREATE INDEX links_source ON links (source_block_id);
CREATE VIRTUAL TABLE blocks_fts USING fts5(
  content,
  content='blocks',
  content_rowid='id',
  tokenize='unicode61 remove_diacritics 2'
);
CREATE TABLE vault_witness (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  dev TEXT NOT NULL,
  ino TEXT NOT NULL,
  sync_vault_id TEXT,
  recorded_ms INTEGER NOT NULL
);
CREATE TABLE capture_witness (
  id TEXT NOT NULL PRIMARY KEY,
  filed_ms INTEGER NOT NULL,
  day TEXT NOT NULL
);
)sql";

constexpr std::string_view kV2AudioPosition = R"sql(CREATE TABLE audio_position (
  path TEXT NOT NULL PRIMARY KEY,
  position_ms INTEGER NOT NULL
);
)sql";

constexpr std::string_view kV3TranscriptJob = R"sql(CREATE TABLE transcript_job (
  path TEXT NOT NULL PRIMARY KEY,
  phase TEXT NOT NULL CHECK (phase IN ('pending', 'running', 'failed', 'unavailable', 'no_speech', 'awaiting_commit')),
  reason TEXT,
  progress INTEGER,
  guard_off INTEGER NOT NULL DEFAULT 0,
  captured_here INTEGER NOT NULL
);
)sql";

// Reasons written before this version are English sentences nothing reads
// any more; the rows stay, since their flags decide how a retry runs.
constexpr std::string_view kV4TranscriptJobReasonSpec =
    "UPDATE transcript_job SET reason = NULL WHERE phase IN ('failed', 'unavailable');\n";

// The derived views read links by kind and target (unresolved links, tag
// counts) and every task block of the vault; these indexes answer both
// without a pass over all blocks.
constexpr std::string_view kV5LinkAndTaskIndexes =
    R"sql(CREATE INDEX links_kind_target ON links (kind, target);
CREATE INDEX blocks_task ON blocks (page_id, seq) WHERE block_type = 'task';
)sql";

// The trails of a reply climb each page's headings and list items above a
// block and no deeper than it: this index holds just those rows, by page
// and depth, so a climb from shallow blocks skips the deep items.
constexpr std::string_view kV6OutlineIndex =
    R"sql(CREATE INDEX blocks_outline ON blocks (page_id, depth, seq)
WHERE block_type IN ('bullet', 'ordered', 'task') OR heading_level IS NOT NULL;
)sql";

// The link graph reads the page of every link of the vault: kept on the
// link's row, it needs no look-up of the block among all the vault's
// blocks. Rows written before carry it too.
constexpr std::string_view kV7LinkPage =
    R"sql(ALTER TABLE links ADD COLUMN page_id INTEGER;
UPDATE links SET page_id = (SELECT b.page_id FROM blocks b WHERE b.id = links.source_block_id);
)sql";

// A climb from a block passes the list items at its own depth by and
// stops at a heading: with the heading level in the outline index, those
// items are left out before their rows are read.
constexpr std::string_view kV8OutlineLevels =
    R"sql(DROP INDEX blocks_outline;
CREATE INDEX blocks_outline ON blocks (page_id, depth, seq, heading_level)
WHERE block_type IN ('bullet', 'ordered', 'task') OR heading_level IS NOT NULL;
)sql";

// The link graph reads every link's page, kind and target: an index that
// holds all three, in target order, is read in place of the link rows (a
// third of their width) and hands each distinct target over in one run.
constexpr std::string_view kV9LinkGraphIndex =
    R"sql(DROP INDEX links_kind_target;
CREATE INDEX links_kind_target ON links (kind, target, page_id);
)sql";

// A trail's climb needs each outline row's kind (list item, task,
// heading) but the text of only the few rows it lands on: with the block
// type in the outline index, the rows a climb passes are read from the
// index alone.
constexpr std::string_view kV10OutlineTypes =
    R"sql(DROP INDEX blocks_outline;
CREATE INDEX blocks_outline ON blocks (page_id, depth, seq, heading_level, block_type)
WHERE block_type IN ('bullet', 'ordered', 'task') OR heading_level IS NOT NULL;
)sql";

// A search of one common word matches a good part of the vault:
// ranking every match is most of its time. These tables hold, for every
// block, each distinct token of its text with its count there and the
// block's token count, ordered so that a token's rows come by count and
// then shortest first, and for every token the blocks that hold it: the
// best matches are read off the front. Stores written before are filled
// from the full-text index's own list of token occurrences.
constexpr std::string_view kV11BlockTerms = R"sql(CREATE TABLE block_terms (
  term TEXT NOT NULL,
  freq INTEGER NOT NULL,
  length INTEGER NOT NULL,
  block_id INTEGER NOT NULL,
  PRIMARY KEY (term, freq, length, block_id)
) WITHOUT ROWID;
CREATE TABLE term_docs (
  term TEXT NOT NULL PRIMARY KEY,
  docs INTEGER NOT NULL
) WITHOUT ROWID;
CREATE VIRTUAL TABLE temp.block_terms_source USING fts5vocab(main, blocks_fts, instance);
INSERT INTO block_terms (term, freq, length, block_id)
SELECT t.term, t.freq, s.length, t.doc
FROM (SELECT term, doc, count(*) AS freq FROM temp.block_terms_source GROUP BY term, doc) t
JOIN (SELECT doc, count(*) AS length FROM temp.block_terms_source GROUP BY doc) s ON s.doc = t.doc;
INSERT INTO term_docs (term, docs) SELECT term, count(*) FROM block_terms GROUP BY term;
DROP TABLE temp.block_terms_source;
)sql";

// The task views read every task block of the vault with its state,
// dates and text. Those rows lie one or two to a page among all the
// vault's blocks, so reading them from the table touches a table page per
// task; an index that holds every column the views read answers them from
// its own few pages.
constexpr std::string_view kV12TaskRowsIndex =
    R"sql(DROP INDEX blocks_task;
CREATE INDEX blocks_task ON blocks (page_id, seq, block_type, task_state, depth, content,
  anchor_id, task_scheduled, task_due, task_done, task_cancelled, task_rule, task_estimate_min)
WHERE block_type = 'task';
)sql";

// A climb from a block at depth d lands on list items shallower than d
// and on headings no deeper than d. Read from the outline index (by page,
// depth, seq), the headings at d come with every list item at d before
// them, which a climb passes by: most tasks and links sit at the top
// level, among many items. The page's headings alone, by seq, are a few
// entries each.
constexpr std::string_view kV13OutlineHeadings =
    R"sql(CREATE INDEX blocks_heading ON blocks (page_id, seq, depth, heading_level, block_type)
WHERE heading_level IS NOT NULL;
)sql";

// The term tables held a row for every distinct token of every block,
// its text repeated in each: half the store. A token's rows now lie in
// runs, one table row holding a row in its key columns and those after
// it, in the same order, each packed as its change from the one before.
// SQL cannot pack them: a store that holds an index is marked, and the
// program fills its runs from the full-text index's own list of token
// occurrences (as the table before them was filled) when it opens the
// store, before anything reads them.
constexpr std::string_view kV14TermRuns = R"sql(DROP TABLE block_terms;
DELETE FROM term_docs;
CREATE TABLE term_runs (
  term TEXT NOT NULL,
  freq INTEGER NOT NULL,
  length INTEGER NOT NULL,
  block_id INTEGER NOT NULL,
  rest BLOB NOT NULL,
  PRIMARY KEY (term, freq, length, block_id)
) WITHOUT ROWID;
CREATE TABLE term_runs_unfilled (
  id INTEGER PRIMARY KEY CHECK (id = 0)
);
INSERT INTO term_runs_unfilled (id) SELECT 0 WHERE EXISTS (SELECT 1 FROM blocks_fts_docsize);
)sql";

std::vector<sqlstore::Migration> build() {
  std::vector<sqlstore::Migration> list;
  for (auto [name, sql] :
       {std::pair{"V1__cache", kV1Cache}, std::pair{"V2__audio_position", kV2AudioPosition},
        std::pair{"V3__transcript_job", kV3TranscriptJob},
        std::pair{"V4__transcript_job_reason_spec", kV4TranscriptJobReasonSpec},
        std::pair{"V5__link_and_task_indexes", kV5LinkAndTaskIndexes},
        std::pair{"V6__outline_index", kV6OutlineIndex}, std::pair{"V7__link_page", kV7LinkPage},
        std::pair{"V8__outline_levels", kV8OutlineLevels},
        std::pair{"V9__link_graph_index", kV9LinkGraphIndex},
        std::pair{"V10__outline_types", kV10OutlineTypes},
        std::pair{"V11__block_terms", kV11BlockTerms},
        std::pair{"V12__task_rows_index", kV12TaskRowsIndex},
        std::pair{"V13__outline_headings", kV13OutlineHeadings},
        std::pair{"V14__term_runs", kV14TermRuns}}) {
    list.push_back(*sqlstore::Migration::parse(name, std::string(sql)));
  }
  return list;
}

}  // namespace

const std::vector<sqlstore::Migration>& migrations() {
  static const std::vector<sqlstore::Migration> list = build();
  return list;
}

}  // namespace nolvi::kernel::cache_db
