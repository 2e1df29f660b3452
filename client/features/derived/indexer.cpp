#include <variant>

#include "client/base/path_text.hpp"
#include "client/features/derived/derived.hpp"
#include "client/features/files/files.hpp"
#include "dates/task_date.hpp"
#include "markdown/inline.hpp"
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
constexpr std::string_view kInsertText = "INSERT INTO blocks_fts (rowid, content) VALUES (?1, ?2)";

Result<void> lift(sqlstore::StoreResult<void> r) {
  if (!r) return std::unexpected(to_command_error(r.error()));
  return {};
}

Result<sqlstore::Statement> prepare(sqlstore::Connection& conn, std::string_view sql) {
  auto st = conn.prepare(sql);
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
  if (auto r = lift(find->bind(1, rel_path)); !r) return r;
  auto row = find->step();
  if (!row) return std::unexpected(to_command_error(row.error()));
  if (!*row) return {};
  const std::int64_t page_id = find->column_int64(0);

  // The full-text 'delete' of an external-content table needs the text that
  // was indexed: read it all back before anything is deleted.
  std::vector<std::pair<std::int64_t, std::string>> blocks;
  {
    auto list = prepare(conn, "SELECT id, content FROM blocks WHERE page_id = ?1");
    if (!list) return std::unexpected(std::move(list.error()));
    if (auto r = lift(list->bind(1, page_id)); !r) return r;
    for (;;) {
      auto next = list->step();
      if (!next) return std::unexpected(to_command_error(next.error()));
      if (!*next) break;
      blocks.emplace_back(list->column_int64(0), list->column_text(1).value_or(""));
    }
  }
  if (!blocks.empty()) {
    auto forget = prepare(
        conn, "INSERT INTO blocks_fts(blocks_fts, rowid, content) VALUES('delete', ?1, ?2)");
    if (!forget) return std::unexpected(std::move(forget.error()));
    for (const auto& [id, content] : blocks) {
      if (auto r = lift(forget->bind(1, id)); !r) return r;
      if (auto r = lift(forget->bind(2, std::string_view(content))); !r) return r;
      if (auto r = lift(forget->run()); !r) return r;
      if (auto r = lift(forget->reset()); !r) return r;
    }
  }
  for (std::string_view sql :
       {"DELETE FROM links WHERE source_block_id IN (SELECT id FROM blocks WHERE page_id = ?1)",
        "DELETE FROM blocks WHERE page_id = ?1", "DELETE FROM pages WHERE id = ?1"}) {
    auto st = prepare(conn, sql);
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto r = lift(st->bind(1, page_id)); !r) return r;
    if (auto r = lift(st->run()); !r) return r;
  }
  return {};
}

Result<void> index_page(sqlstore::Connection& conn, std::string_view rel_path,
                        std::string_view text) {
  if (auto removed = remove_page(conn, rel_path); !removed) return removed;
  const markdown::MarkdownPage page = markdown::parse::parse_page(text);

  auto insert_page =
      prepare(conn, "INSERT INTO pages (rel_path, title, content_hash) VALUES (?1, ?2, ?3)");
  if (!insert_page) return std::unexpected(std::move(insert_page.error()));
  const std::string title = files::note_title(rel_path);
  const std::string hash = files::content_hash(text);
  if (auto r = lift(insert_page->bind(1, rel_path)); !r) return r;
  if (auto r = lift(insert_page->bind(2, std::string_view(title))); !r) return r;
  if (auto r = lift(insert_page->bind(3, std::string_view(hash))); !r) return r;
  if (auto r = lift(insert_page->run()); !r) return r;
  const std::int64_t page_id = sqlite3_last_insert_rowid(conn.handle());

  auto insert_block = prepare(conn, kInsertBlock);
  if (!insert_block) return std::unexpected(std::move(insert_block.error()));
  auto insert_text = prepare(conn, kInsertText);
  if (!insert_text) return std::unexpected(std::move(insert_text.error()));

  std::int64_t seq = 0;
  for (const markdown::Block& block : page.blocks) {
    sqlstore::Statement& st = *insert_block;
    const std::string_view content = block.content;
    TaskColumns task = block.task ? task_columns(content) : TaskColumns{};
    std::optional<std::string> anchor;
    if (auto found = markdown::inlines::find_block_anchor(content)) anchor = std::string(found->id);
    std::optional<std::string> state;
    if (block.task) state = std::string(markdown::token(*block.task));

    if (auto r = lift(st.bind(1, page_id)); !r) return r;
    if (auto r = lift(st.bind(2, seq++)); !r) return r;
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
    const std::int64_t block_id = sqlite3_last_insert_rowid(conn.handle());

    // The full-text row holds exactly the stored content, anchor and task
    // fields included.
    if (auto r = lift(insert_text->bind(1, block_id)); !r) return r;
    if (auto r = lift(insert_text->bind(2, content)); !r) return r;
    if (auto r = lift(insert_text->run()); !r) return r;
    if (auto r = lift(insert_text->reset()); !r) return r;

    if (carries_links(block.kind)) {
      if (auto r = links::index_block_refs(conn, block_id, content); !r) return r;
    }
  }
  return {};
}

}  // namespace nolvi::features::derived
