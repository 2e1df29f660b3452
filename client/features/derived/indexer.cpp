#include <list>
#include <mutex>
#include <variant>

#include "client/base/path_text.hpp"
#include "client/features/derived/indexer.hpp"
#include "client/features/files/paths.hpp"
#include "client/kernel/cache_db/search_rank.hpp"
#include "dates/task_date.hpp"
#include "markdown/inline.hpp"
#include "markdown/page.hpp"
#include "markdown/parse.hpp"
#include "markdown/task_meta.hpp"

namespace nolvi::features::derived {
namespace {

using kernel::cache_db::to_command_error;
namespace meta = markdown::task_meta;

constexpr std::string_view kInsertBlock =
    "INSERT INTO blocks (page_id, seq, depth, block_type, content, anchor_id, task_state, "
    "heading_level, task_scheduled, task_due, task_done, task_cancelled, task_rule, "
    "task_estimate_min) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)";

Result<void> lift(sqlstore::StoreResult<void> r) {
  if (!r) return std::unexpected(to_command_error(r.error()));
  return {};
}

// The statement from the connection's cache: a pull indexes thousands of
// pages in a row with the same few statements, and preparing them afresh
// for each page was a tenth of the indexer's time.
Result<sqlstore::CachedStatement> prepare(sqlstore::Connection& conn, std::string_view sql) {
  auto st = conn.prepare_cached(sql);
  if (!st) return std::unexpected(to_command_error(st.error()));
  return std::move(*st);
}

// A parameter that is NULL when the value is absent.
template <class T>
Result<void> bind_optional(sqlstore::Statement& st, int index, const std::optional<T>& value) {
  if (!value) return lift(st.bind_null(index));
  if constexpr (std::is_integral_v<T>) {
    return lift(st.bind(index, static_cast<std::int64_t>(*value)));
  } else {
    return lift(st.bind(index, std::string_view(*value)));
  }
}

// The six task columns of a task block: the first field of each kind
// decides, a later one of the same kind never replaces it.
struct TaskColumns {
  std::optional<std::string> scheduled, due, done, cancelled, rule;
  std::optional<std::int64_t> estimate;
};

TaskColumns task_columns(std::string_view content) {
  TaskColumns out;
  auto run = meta::read(content);
  if (!run) return out;
  auto date_of = [&](meta::TaskMetaKind kind) -> std::optional<std::string> {
    const meta::TaskMetaField* field = run->first(kind);
    if (field == nullptr) return std::nullopt;
    const auto* date = std::get_if<dates::TaskDate>(&field->value);
    if (date == nullptr) return std::nullopt;
    return dates::format_date(*date);
  };
  out.scheduled = date_of(meta::TaskMetaKind::Scheduled);
  out.due = date_of(meta::TaskMetaKind::Due);
  out.done = date_of(meta::TaskMetaKind::Done);
  out.cancelled = date_of(meta::TaskMetaKind::Cancelled);
  if (const meta::TaskMetaField* rule = run->first(meta::TaskMetaKind::Rule)) {
    const meta::Span span = rule->value_span;
    if (span.start <= span.end && span.end <= content.size()) {
      out.rule = std::string(content.substr(span.start, span.end - span.start));
    }
  }
  if (const meta::TaskMetaField* estimate = run->first(meta::TaskMetaKind::Estimate)) {
    if (const auto* minutes = std::get_if<meta::Minutes>(&estimate->value)) {
      out.estimate = minutes->value;
    }
  }
  return out;
}

bool carries_links(markdown::BlockKind kind) {
  return kind != markdown::BlockKind::Rule && kind != markdown::BlockKind::Code &&
         kind != markdown::BlockKind::Raw;
}

}  // namespace

Result<void> remove_page(sqlstore::Connection& conn, std::string_view rel_path) {
  auto find = prepare(conn, "SELECT id FROM pages WHERE rel_path = ?1");
  if (!find) return std::unexpected(std::move(find.error()));
  if (auto r = lift((*find)->bind(1, rel_path)); !r) return r;
  auto row = (*find)->step();
  if (!row) return std::unexpected(to_command_error(row.error()));
  if (!*row) return {};
  const std::int64_t page_id = (*find)->column_int64(0);

  // The full-text 'delete' of an external-content table needs the text that
  // was indexed: read it all back before anything is deleted.
  std::vector<std::pair<std::int64_t, std::string>> blocks;
  {
    auto list = prepare(conn, "SELECT id, content FROM blocks WHERE page_id = ?1");
    if (!list) return std::unexpected(std::move(list.error()));
    if (auto r = lift((*list)->bind(1, page_id)); !r) return r;
    for (;;) {
      auto next = (*list)->step();
      if (!next) return std::unexpected(to_command_error(next.error()));
      if (!*next) break;
      blocks.emplace_back((*list)->column_int64(0), (*list)->column_text(1).value_or(""));
    }
  }
  if (!blocks.empty()) {
    auto terms = kernel::cache_db::BlockTerms::open(conn);
    if (!terms) return std::unexpected(to_command_error(terms.error()));
    for (const auto& [id, content] : blocks) {
      if (auto r = lift(terms->forget_block(id, content)); !r) return r;
    }
    if (auto r = lift(terms->finish()); !r) return r;
  }
  for (std::string_view sql :
       {"DELETE FROM links WHERE source_block_id IN (SELECT id FROM blocks WHERE page_id = ?1)",
        "DELETE FROM blocks WHERE page_id = ?1", "DELETE FROM pages WHERE id = ?1"}) {
    auto st = prepare(conn, sql);
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto r = lift((*st)->bind(1, page_id)); !r) return r;
    if (auto r = lift((*st)->run()); !r) return r;
  }
  return {};
}

namespace {

// Writes the index rows of blocks: the block row, its full-text row and its
// link rows. Its statement is leased from the connection's cache for the
// whole page.
class BlockWriter {
 public:
  static Result<BlockWriter> open(sqlstore::Connection& conn, std::int64_t page_id,
                                  kernel::cache_db::BlockTerms& terms) {
    auto insert_block = prepare(conn, kInsertBlock);
    if (!insert_block) return std::unexpected(std::move(insert_block.error()));
    return BlockWriter(conn, page_id, terms, std::move(*insert_block));
  }

  Result<void> write(const markdown::Block& block, std::int64_t seq) {
    sqlstore::Statement& st = *insert_block_;
    const std::string_view content = block.content;
    TaskColumns task = block.task ? task_columns(content) : TaskColumns{};
    std::optional<std::string> anchor;
    if (auto found = markdown::inlines::find_block_anchor(content)) anchor = std::string(found->id);
    std::optional<std::string> state;
    if (block.task) state = std::string(markdown::token(*block.task));

    if (auto r = lift(st.bind(1, page_id_)); !r) return r;
    if (auto r = lift(st.bind(2, seq)); !r) return r;
    if (auto r = lift(st.bind(3, static_cast<std::int64_t>(block.depth))); !r) return r;
    if (auto r = lift(st.bind(4, markdown::token(block.kind))); !r) return r;
    if (auto r = lift(st.bind(5, content)); !r) return r;
    if (auto r = bind_optional(st, 6, anchor); !r) return r;
    if (auto r = bind_optional(st, 7, state); !r) return r;
    if (auto r = bind_optional(st, 8, block.heading_level); !r) return r;
    if (auto r = bind_optional(st, 9, task.scheduled); !r) return r;
    if (auto r = bind_optional(st, 10, task.due); !r) return r;
    if (auto r = bind_optional(st, 11, task.done); !r) return r;
    if (auto r = bind_optional(st, 12, task.cancelled); !r) return r;
    if (auto r = bind_optional(st, 13, task.rule); !r) return r;
    if (auto r = bind_optional(st, 14, task.estimate); !r) return r;
    if (auto r = lift(st.run()); !r) return r;
    if (auto r = lift(st.reset()); !r) return r;
    const std::int64_t block_id = sqlite3_last_insert_rowid(conn_->handle());

    // The full-text row holds exactly the stored content, anchor and task
    // fields included.
    if (auto r = lift(terms_->index_block(block_id, content)); !r) return r;

    if (carries_links(block.kind))
      return links::index_block_refs(*conn_, page_id_, block_id, content);
    return {};
  }

 private:
  BlockWriter(sqlstore::Connection& conn, std::int64_t page_id, kernel::cache_db::BlockTerms& terms,
              sqlstore::CachedStatement insert_block)
      : conn_(&conn), page_id_(page_id), terms_(&terms), insert_block_(std::move(insert_block)) {}

  sqlstore::Connection* conn_;
  std::int64_t page_id_;
  kernel::cache_db::BlockTerms* terms_;
  sqlstore::CachedStatement insert_block_;
};

// Whether the block row a statement stands on (columns: depth, block_type,
// content, heading_level, task_state) is the one `block` would be given.
// Every other column (anchor, task fields, links, the full-text row)
// follows from the content and the type.
bool row_is(const sqlstore::Statement& row, const markdown::Block& block) {
  if (row.column_int64(0) != static_cast<std::int64_t>(block.depth) ||
      row.column_view(1).value_or("") != markdown::token(block.kind) ||
      row.column_view(2).value_or("") != block.content) {
    return false;
  }
  const bool has_level = row.column_type(3) != SQLITE_NULL;
  if (has_level != block.heading_level.has_value() ||
      (has_level && row.column_int64(3) != *block.heading_level)) {
    return false;
  }
  const std::optional<std::string_view> state = row.column_view(4);
  if (state.has_value() != block.task.has_value()) return false;
  return !state || *state == markdown::token(*block.task);
}

// How many stored rows of the page, walked by `sql` (bound to the page and
// `from`), match `blocks` walked from `first` by `step`, up to `most`.
Result<std::size_t> matching_rows(sqlstore::Connection& conn, std::string_view sql,
                                  std::int64_t page_id, std::int64_t from,
                                  const std::vector<markdown::Block>& blocks, std::size_t first,
                                  std::ptrdiff_t step, std::size_t most) {
  if (most == 0) return 0;
  auto walk = prepare(conn, sql);
  if (!walk) return std::unexpected(std::move(walk.error()));
  if (auto r = lift((*walk)->bind(1, page_id)); !r) return std::unexpected(std::move(r.error()));
  if (auto r = lift((*walk)->bind(2, from)); !r) return std::unexpected(std::move(r.error()));
  std::size_t n = 0;
  while (n < most) {
    auto next = (*walk)->step();
    if (!next) return std::unexpected(to_command_error(next.error()));
    if (!*next || !row_is(**walk, blocks[first + static_cast<std::ptrdiff_t>(n) * step])) break;
    ++n;
  }
  return n;
}

Result<void> run_with(sqlstore::Connection& conn, std::string_view sql,
                      std::initializer_list<std::int64_t> values) {
  auto st = prepare(conn, sql);
  if (!st) return std::unexpected(std::move(st.error()));
  int index = 1;
  for (std::int64_t v : values) {
    if (auto r = lift((*st)->bind(index++, v)); !r) return r;
  }
  return lift((*st)->run());
}

// The number of block rows of a page, when their seqs run from 0 without
// gaps as the indexer numbers them; none when they don't.
Result<std::optional<std::size_t>> block_count(sqlstore::Connection& conn, std::int64_t page_id) {
  auto count =
      prepare(conn, "SELECT count(*), coalesce(max(seq), -1) FROM blocks WHERE page_id = ?1");
  if (!count) return std::unexpected(std::move(count.error()));
  if (auto r = lift((*count)->bind(1, page_id)); !r) return std::unexpected(std::move(r.error()));
  auto counted = (*count)->step();
  if (!counted) return std::unexpected(to_command_error(counted.error()));
  if (!*counted || (*count)->column_int64(0) != (*count)->column_int64(1) + 1) return std::nullopt;
  return static_cast<std::size_t>((*count)->column_int64(0));
}

// Brings the rows of a page already indexed to `text`, touching only the
// blocks that changed: the blocks the old and new outline share at the
// start and at the end keep their rows (those at the end move to their new
// seq), the rest are replaced. The rows that result are those a fresh
// index of the page holds, but for row ids: the page and the blocks kept
// keep theirs.
//
// `known`: how many blocks at each end the caller already knows to be as
// the stored rows have them (from the page's previous parse); without it,
// the stored rows are read and compared.
Result<void> update_page(sqlstore::Connection& conn, std::int64_t page_id, std::size_t old_n,
                         std::string_view content_hash, const markdown::MarkdownPage& page,
                         std::optional<markdown::parse::KeptBlocks> known) {
  const std::vector<markdown::Block>& blocks = page.blocks;
  const std::size_t new_n = blocks.size();
  constexpr std::string_view kColumns =
      "SELECT depth, block_type, content, heading_level, task_state FROM blocks ";
  const Result<std::size_t> head =
      known ? Result<std::size_t>(known->head)
            : matching_rows(conn,
                            std::string(kColumns) + "WHERE page_id = ?1 AND seq >= ?2 ORDER BY seq",
                            page_id, 0, blocks, 0, 1, std::min(old_n, new_n));
  if (!head) return std::unexpected(head.error());
  const std::size_t most_tail = std::min(old_n, new_n) - *head;
  const Result<std::size_t> tail =
      known
          ? Result<std::size_t>(std::min(known->tail, most_tail))
          : matching_rows(
                conn, std::string(kColumns) + "WHERE page_id = ?1 AND seq <= ?2 ORDER BY seq DESC",
                page_id, static_cast<std::int64_t>(old_n) - 1, blocks, new_n == 0 ? 0 : new_n - 1,
                -1, most_tail);
  if (!tail) return std::unexpected(tail.error());
  auto terms = kernel::cache_db::BlockTerms::open(conn);
  if (!terms) return std::unexpected(to_command_error(terms.error()));

  // The full-text 'delete' of an external-content table needs the text
  // that was indexed.
  if (*head + *tail < old_n) {
    std::vector<std::pair<std::int64_t, std::string>> gone;
    {
      auto list = prepare(conn,
                          "SELECT id, content FROM blocks WHERE page_id = ?1 AND seq >= ?2 AND "
                          "seq < ?3 ORDER BY seq");
      if (!list) return std::unexpected(std::move(list.error()));
      if (auto r = lift((*list)->bind(1, page_id)); !r) return r;
      if (auto r = lift((*list)->bind(2, static_cast<std::int64_t>(*head))); !r) return r;
      if (auto r = lift((*list)->bind(3, static_cast<std::int64_t>(old_n - *tail))); !r) return r;
      for (;;) {
        auto next = (*list)->step();
        if (!next) return std::unexpected(to_command_error(next.error()));
        if (!*next) break;
        gone.emplace_back((*list)->column_int64(0), (*list)->column_text(1).value_or(""));
      }
    }
    auto drop_links = prepare(conn, "DELETE FROM links WHERE source_block_id = ?1");
    if (!drop_links) return std::unexpected(std::move(drop_links.error()));
    auto drop_block = prepare(conn, "DELETE FROM blocks WHERE id = ?1");
    if (!drop_block) return std::unexpected(std::move(drop_block.error()));
    for (const auto& [id, content] : gone) {
      if (auto r = lift(terms->forget_block(id, content)); !r) return r;
      for (sqlstore::Statement* st : {&**drop_links, &**drop_block}) {
        if (auto r = lift(st->bind(1, id)); !r) return r;
        if (auto r = lift(st->run()); !r) return r;
        if (auto r = lift(st->reset()); !r) return r;
      }
    }
  }
  // The blocks kept at the end take their new seq: through negative seqs,
  // so that no two rows of the page ever hold the same one.
  if (*tail > 0 && old_n != new_n) {
    const auto first = static_cast<std::int64_t>(old_n - *tail);
    const auto shift = static_cast<std::int64_t>(new_n) - static_cast<std::int64_t>(old_n);
    if (auto r = run_with(
            conn, "UPDATE blocks SET seq = -(seq + ?3) - 1 WHERE page_id = ?1 AND seq >= ?2",
            {page_id, first, shift});
        !r) {
      return r;
    }
    if (auto r = run_with(conn, "UPDATE blocks SET seq = -seq - 1 WHERE page_id = ?1 AND seq < 0",
                          {page_id});
        !r) {
      return r;
    }
  }
  auto writer = BlockWriter::open(conn, page_id, *terms);
  if (!writer) return std::unexpected(std::move(writer.error()));
  for (std::size_t i = *head; i < new_n - *tail; ++i) {
    if (auto r = writer->write(blocks[i], static_cast<std::int64_t>(i)); !r) return r;
  }
  if (auto r = lift(terms->finish()); !r) return r;
  auto hash = prepare(conn, "UPDATE pages SET content_hash = ?2 WHERE id = ?1");
  if (!hash) return std::unexpected(std::move(hash.error()));
  if (auto r = lift((*hash)->bind(1, page_id)); !r) return r;
  if (auto r = lift((*hash)->bind(2, content_hash)); !r) return r;
  return lift((*hash)->run());
}

// The parses of the pages indexed last, kept so that the next save of one
// reads again only what it changed. An entry stands for the rows of its
// page only while the page's stored content hash is the hash of the text
// it was parsed from: a transaction that was rolled back, or rows written
// from another parse, leave the hashes apart and the entry unused.
class ParseCache {
 public:
  struct Entry {
    std::string database;
    std::string rel_path;
    std::string content_hash;
    markdown::parse::EditableParse parse;
  };

  // The entry of a page whose rows hold `content_hash`, taken out.
  std::optional<Entry> take(std::string_view database, std::string_view rel_path,
                            std::string_view content_hash) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->database != database || it->rel_path != rel_path) continue;
      bytes_ -= it->parse.page.source.size();  // before the entry is moved from
      std::optional<Entry> found;
      if (it->content_hash == content_hash) found = std::move(*it);
      entries_.erase(it);
      return found;
    }
    return std::nullopt;
  }

  void put(Entry entry) {
    const std::size_t size = entry.parse.page.source.size();
    if (entry.database.empty() || size > kMaxBytes) return;
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& e) {
      const bool same = e.database == entry.database && e.rel_path == entry.rel_path;
      if (same) bytes_ -= e.parse.page.source.size();
      return same;
    });
    entries_.push_front(std::move(entry));
    bytes_ += size;
    while (entries_.size() > kMaxEntries || bytes_ > kMaxBytes) {
      bytes_ -= entries_.back().parse.page.source.size();
      entries_.pop_back();
    }
  }

 private:
  // A parse holds several times its page's size: a few pages being
  // edited, up to a few mebibytes of text in all.
  static constexpr std::size_t kMaxEntries = 8;
  static constexpr std::size_t kMaxBytes = 8u << 20;

  std::mutex mutex_;
  std::list<Entry> entries_;  // most recent first
  std::size_t bytes_ = 0;
};

ParseCache& parse_cache() {
  static ParseCache cache;
  return cache;
}

// The file of the connection's main database; empty for one in memory.
std::string database_file(sqlstore::Connection& conn) {
  const char* name = sqlite3_db_filename(conn.handle(), "main");
  return name == nullptr ? std::string() : std::string(name);
}

}  // namespace

Result<void> index_page(sqlstore::Connection& conn, std::string_view rel_path,
                        std::string_view text) {
  const std::string database = database_file(conn);
  const std::string hash = files::content_hash(text);
  auto find = prepare(conn, "SELECT id, content_hash FROM pages WHERE rel_path = ?1");
  if (!find) return std::unexpected(std::move(find.error()));
  if (auto r = lift((*find)->bind(1, rel_path)); !r) return r;
  auto row = (*find)->step();
  if (!row) return std::unexpected(to_command_error(row.error()));
  // Kept for the next save of the page once its rows are written.
  auto keep = [&](markdown::parse::EditableParse parse) {
    parse_cache().put({database, std::string(rel_path), hash, std::move(parse)});
  };
  if (*row) {
    const std::int64_t page_id = (*find)->column_int64(0);
    const std::string stored_hash = (*find)->column_text(1).value_or("");
    if (auto r = lift((*find)->reset()); !r) return r;
    auto old_n = block_count(conn, page_id);
    if (!old_n) return std::unexpected(std::move(old_n.error()));
    if (*old_n) {
      auto cached = parse_cache().take(database, rel_path, stored_hash);
      if (cached && cached->parse.page.blocks.size() == **old_n) {
        const markdown::parse::KeptBlocks kept =
            markdown::parse::reparse_after_edit(cached->parse, text);
        auto updated = update_page(conn, page_id, **old_n, hash, cached->parse.page, kept);
        if (updated) keep(std::move(cached->parse));
        return updated;
      }
      markdown::parse::EditableParse parse = markdown::parse::parse_editable(text);
      auto updated = update_page(conn, page_id, **old_n, hash, parse.page, std::nullopt);
      if (updated) keep(std::move(parse));
      return updated;
    }
    // Rows the indexer did not number are replaced whole.
    if (auto removed = remove_page(conn, rel_path); !removed) return removed;
  }
  markdown::parse::EditableParse parse = markdown::parse::parse_editable(text);
  const markdown::MarkdownPage& page = parse.page;

  auto insert_page =
      prepare(conn, "INSERT INTO pages (rel_path, title, content_hash) VALUES (?1, ?2, ?3)");
  if (!insert_page) return std::unexpected(std::move(insert_page.error()));
  const std::string title = files::note_title(rel_path);
  if (auto r = lift((*insert_page)->bind(1, rel_path)); !r) return r;
  if (auto r = lift((*insert_page)->bind(2, std::string_view(title))); !r) return r;
  if (auto r = lift((*insert_page)->bind(3, std::string_view(hash))); !r) return r;
  if (auto r = lift((*insert_page)->run()); !r) return r;
  const std::int64_t page_id = sqlite3_last_insert_rowid(conn.handle());

  auto terms = kernel::cache_db::BlockTerms::open(conn);
  if (!terms) return std::unexpected(to_command_error(terms.error()));
  auto writer = BlockWriter::open(conn, page_id, *terms);
  if (!writer) return std::unexpected(std::move(writer.error()));
  std::int64_t seq = 0;
  for (const markdown::Block& block : page.blocks) {
    if (auto r = writer->write(block, seq++); !r) return r;
  }
  if (auto r = lift(terms->finish()); !r) return r;
  keep(std::move(parse));
  return {};
}

}  // namespace nolvi::features::derived
