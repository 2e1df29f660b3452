#include <chrono>
#include <deque>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/base/path_text.hpp"
#include "client/features/files/read.hpp"
#include "client/features/history/capture/batch.hpp"
#include "client/features/history/history.hpp"
#include "client/features/tasks/bulk_rows.hpp"
#include "client/features/tasks/tasks.hpp"
#include "client/features/vaults/vaults.hpp"
#include "markdown/parse.hpp"
#include "markdown/splice.hpp"
#include "markdown/synth.hpp"

namespace nolvi::features::tasks {

nlohmann::ordered_json to_json(const BulkTaskReply& reply) {
  using Json = nlohmann::ordered_json;
  Json stale = Json::array();
  for (const StaleTask& row : reply.stale) {
    Json item = Json::object();
    item["rel_path"] = row.rel_path;
    item["seq"] = row.seq;
    stale.push_back(std::move(item));
  }
  Json failed = Json::array();
  for (const FailedTask& row : reply.failed) {
    Json item = Json::object();
    item["rel_path"] = row.rel_path;
    item["seq"] = row.seq;
    const CommandErrorSpec spec = row.reason.spec();
    item["reason_spec"] = spec.serialize_json(spec.is_failure());
    failed.push_back(std::move(item));
  }
  Json out = Json::object();
  out["changed"] = reply.changed;
  out["stale"] = std::move(stale);
  out["failed"] = std::move(failed);
  return out;
}

std::optional<std::string> chained_expected_hash(const PageHashChain& chain,
                                                 std::string_view rel_path,
                                                 std::string_view expected_page_hash) {
  auto found = chain.find(rel_path);
  if (found == chain.end()) return std::string(expected_page_hash);
  if (found->second.first != expected_page_hash) return std::nullopt;
  return found->second.current;
}

void record_chained_hash(PageHashChain& chain, std::string_view rel_path,
                         std::string_view expected_page_hash, std::string_view new_hash) {
  auto found = chain.find(rel_path);
  if (found == chain.end()) {
    chain.emplace(std::string(rel_path),
                  ChainedHashes{std::string(expected_page_hash), std::string(new_hash)});
  } else {
    found->second.current = std::string(new_hash);
  }
}

Result<void> check_bulk_row_count(std::size_t rows) {
  if (rows > kMaxBulkRows) {
    return std::unexpected(CommandError::invalid_path(
        fmt::format("a bulk task change carries at most {} rows, not {}", kMaxBulkRows, rows)));
  }
  return {};
}

namespace {

// How many rows, how many bytes of their revisions and how long a hold of
// the file write lock one step takes before it is written: a save of the
// editor waits behind one step at most, and a step's revisions are held in
// memory until it is written.
constexpr std::size_t kStepRows = 500;
constexpr std::size_t kStepBytes = 32u * 1024 * 1024;
constexpr std::chrono::milliseconds kStepHold{200};
// What the chain holds for a page this step rewrote while its hash is not
// yet worked out: no hash text looks like it. The hash of a long page costs
// more than its row's edit, and only the step's last text of a page needs
// it, unless a row's caller is handed its hash.
constexpr std::string_view kHashPending = "\x01pending";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

struct BulkRows::State {
  files::PageWrites& writes;
  std::string vault_id;
  BulkTaskReply& reply;
  PageHashChain chain;
  std::optional<Result<std::filesystem::path>> root;

  // A page as this step has it.
  struct Page {
    std::filesystem::path file;
    std::string found;  // the bytes the step read from disk
    std::uint64_t found_hash = 0;
    const std::string* text = nullptr;  // the page now: `found` or a revision
    std::uint64_t hash = 0;
    bool hash_pending = false;  // `hash` is not yet that of `text`
    // The last parse of the page, brought to its text again by reading
    // only the stretch the row since then changed.
    std::optional<markdown::parse::EditableParse> parse;
    bool parse_behind = false;                  // `parse` is of the text before the last row
    std::optional<ChainedHashes> chain_before;  // the chain entry before the step
    bool changed = false;
    std::optional<CommandError> write_error;
  };
  std::map<std::string, Page, std::less<>> pages;
  std::vector<std::string> page_order;

  // A row waiting for its step to be written.
  struct Row {
    std::string rel_path;
    std::uint32_t seq = 0;
    std::optional<CommandError> error;  // failed or stale
    std::optional<TaskEditOutcome> outcome;
    Written written;
  };
  std::vector<Row> rows;
  // The text each changing row left its page with, in row order.
  std::deque<std::pair<std::string, std::string>> revisions;  // path, text
  std::size_t revision_bytes = 0;
  std::optional<kernel::fs::FileWriteLock::Guard> held;
  std::chrono::steady_clock::time_point held_since;

  State(files::PageWrites& w, std::string_view v, BulkTaskReply& r)
      : writes(w), vault_id(v), reply(r) {}

  Result<TaskEditOutcome> edit_row(std::string_view rel_path, std::uint32_t seq,
                                   const std::string& guard, const TaskLineEdit& edit,
                                   bool hash_wanted);
  void write_step();
};

Result<TaskEditOutcome> BulkRows::State::edit_row(std::string_view rel_path, std::uint32_t seq,
                                                  const std::string& guard,
                                                  const TaskLineEdit& edit, bool hash_wanted) {
  // The vault once a command: every row is in the same vault.
  if (!root) root = vaults::resolve_vault_root(*writes.state, vault_id);
  if (!*root) return std::unexpected(root->error());
  auto file = vaults::resolve_note_path(**root, rel_path);
  if (!file) return std::unexpected(std::move(file.error()));

  if (!held) {
    auto taken = writes.lock->lock();
    if (!taken) return std::unexpected(std::move(taken.error()));
    held.emplace(std::move(taken->second));
    held_since = std::chrono::steady_clock::now();
  }
  auto found = pages.find(rel_path);
  if (found == pages.end()) {
    auto bytes = files::read_text(**root, rel_path);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    Page page;
    page.file = std::move(*file);
    page.found = std::move(*bytes);
    page.found_hash = base::fnv1a64(page.found);
    page.hash = page.found_hash;
    if (auto entry = chain.find(rel_path); entry != chain.end()) page.chain_before = entry->second;
    found = pages.emplace(std::string(rel_path), std::move(page)).first;
    found->second.text = &found->second.found;
    page_order.emplace_back(rel_path);
  }
  Page& page = found->second;
  // A page this step rewrote has the chain's pending mark: the rows of the
  // step hold the lock, so nothing else changed it since.
  if (page.hash_pending ? guard != kHashPending : files::hash_text(page.hash) != guard) {
    return std::unexpected(page_changed_since_listed(rel_path));
  }
  if (hash_wanted && page.hash_pending) {
    page.hash = base::fnv1a64(*page.text);
    page.hash_pending = false;
  }
  const std::string hash =
      page.hash_pending ? std::string(kHashPending) : files::hash_text(page.hash);
  // Each row finds the page as a row of its own would: parsed afresh.
  if (!page.parse) {
    page.parse = markdown::parse::parse_editable(*page.text);
  } else if (page.parse_behind) {
    markdown::parse::reparse_after_edit(*page.parse, *page.text);
  }
  page.parse_behind = false;
  markdown::MarkdownPage& parsed = page.parse->page;
  if (seq >= parsed.blocks.size() ||
      parsed.blocks[seq].resolved_kind(seq == 0) != markdown::ResolvedKind::Task) {
    return std::unexpected(task_not_found(seq, rel_path));
  }
  auto edited = edit(parsed.blocks[seq]);
  if (!edited) return std::unexpected(std::move(edited.error()));
  if (same_task_block(edited->block, parsed.blocks[seq])) {
    return TaskEditOutcome{TaskEditReply{{}, hash, std::nullopt}, false};
  }
  // The changed line put in place of the old one where that is the text
  // synthesis writes; the page synthesized whole where it is not.
  std::optional<std::string> text = markdown::synth::replace_in_place(parsed, seq, edited->block);
  if (!text) {
    markdown::synth::EditorDocument doc = markdown::synth::EditorDocument::of_page(parsed);
    doc.working[seq] = std::move(edited->block);
    auto made = markdown::synth::synthesize(doc);
    if (!made)
      return std::unexpected(CommandError::editor(markdown::splice::describe(made.error())));
    text = std::move(*made);
  }
  page.parse_behind = true;
  page.hash_pending = !hash_wanted;
  if (hash_wanted) page.hash = base::fnv1a64(*text);
  page.changed = true;
  revision_bytes += text->size();
  revisions.emplace_back(std::string(rel_path), std::move(*text));
  page.text = &revisions.back().second;
  return TaskEditOutcome{
      TaskEditReply{{},
                    hash_wanted ? files::hash_text(page.hash) : std::string(kHashPending),
                    std::move(edited->advanced_from)},
      true};
}

void BulkRows::State::write_step() {
  using history::capture::PageCapture;
  using history::capture::Provenance;
  using history::capture::RevisionKind;
  std::vector<PageCapture> captures;
  std::vector<std::pair<std::string_view, std::string_view>> indexed;
  if (held) {
    for (const std::string& rel_path : page_order) {
      Page& page = pages.find(rel_path)->second;
      if (!page.changed) continue;
      const files::save::SaveTarget target{**root, page.file, page.found_hash};
      auto outcome = files::save::write_if_unchanged(writes.write_atomic, target, rel_path,
                                                     *page.text, files::WriteMode::Replace);
      if (outcome && std::holds_alternative<files::save::SaveRefusal>(*outcome)) {
        page.write_error = CommandError::stale_write(rel_path);
        continue;
      }
      writes.exhaustion.observe_result(vault_id, outcome);
      if (!outcome) {
        page.write_error = std::move(outcome.error());
        continue;
      }
      indexed.emplace_back(rel_path, *page.text);
    }
    // The revisions in row order, each page's bytes found on disk first
    // when history never saw them.
    const std::vector<std::uint64_t> actors = history::capture::local_actors(*writes.app);
    std::set<std::string_view> seen;
    for (const auto& [rel_path, text] : revisions) {
      const Page& page = pages.find(rel_path)->second;
      if (page.write_error) continue;
      if (seen.insert(rel_path).second) {
        if (auto found = history::capture::found_page_capture(*writes.app, vault_id, rel_path,
                                                              bytes_of(page.found))) {
          captures.push_back(std::move(*found));
        }
      }
      captures.push_back(PageCapture{rel_path, RevisionKind::Save, Provenance::observed(), actors,
                                     bytes_of(text)});
    }
    history::capture::capture_written_pages(*writes.app, vault_id, captures);
    held.reset();
  }
  // Once a page a step, with the text its last row left.
  for (const auto& [rel_path, text] : indexed) {
    if (writes.cache == nullptr) break;
    auto done = writes.cache->reindex_page(vault_id, **root, rel_path, text);
    if (!done) {
      log::warn(kLogTarget, "reindex after set_task_state failed",
                {{"vault_id", vault_id}, {"error", done.error().message()}});
    }
  }
  for (Row& row : rows) {
    auto page = pages.find(row.rel_path);
    if (row.outcome && row.outcome->changed && page != pages.end() && page->second.write_error) {
      row.error = *page->second.write_error;
      row.outcome.reset();
    }
    if (row.error) {
      if (row.error->kind() == CommandError::Kind::TaskListStale) {
        reply.stale.push_back({std::move(row.rel_path), row.seq});
      } else {
        reply.failed.push_back({std::move(row.rel_path), row.seq, std::move(*row.error)});
      }
      continue;
    }
    if (row.outcome->changed) ++reply.changed;
    if (row.written) row.written(*row.outcome);
  }
  // A page that was not written leaves the chain as the step found it, so
  // its later rows are checked against the page on disk; a written one
  // leaves the hash of its last text.
  for (auto& [rel_path, page] : pages) {
    if (!page.write_error) {
      if (page.hash_pending) {
        chain.find(rel_path)->second.current = files::hash_text(base::fnv1a64(*page.text));
      }
      continue;
    }
    if (page.chain_before) {
      chain[rel_path] = *page.chain_before;
    } else {
      chain.erase(rel_path);
    }
  }
  rows.clear();
  revisions.clear();
  revision_bytes = 0;
  pages.clear();
  page_order.clear();
}

BulkRows::BulkRows(files::PageWrites& writes, std::string_view vault_id, BulkTaskReply& reply)
    : state_(std::make_unique<State>(writes, vault_id, reply)) {}

BulkRows::~BulkRows() { finish(); }

void BulkRows::run(std::string_view rel_path, std::uint32_t seq,
                   std::string_view expected_page_hash, const TaskLineEdit& edit, Written written) {
  State& s = *state_;
  State::Row row{std::string(rel_path), seq, std::nullopt, std::nullopt, std::move(written)};
  auto guard = chained_expected_hash(s.chain, rel_path, expected_page_hash);
  if (!guard) {
    row.error = page_changed_since_listed(rel_path);
  } else {
    auto edited = s.edit_row(rel_path, seq, *guard, edit, static_cast<bool>(row.written));
    if (edited) {
      record_chained_hash(s.chain, rel_path, expected_page_hash, edited->reply.content_hash);
      row.outcome = std::move(*edited);
    } else {
      row.error = std::move(edited.error());
    }
  }
  s.rows.push_back(std::move(row));
  if (s.rows.size() >= kStepRows || s.revision_bytes >= kStepBytes ||
      (s.held && std::chrono::steady_clock::now() - s.held_since >= kStepHold)) {
    s.write_step();
  }
}

void BulkRows::finish() {
  if (state_ && !state_->rows.empty()) state_->write_step();
}

Result<BulkTaskReply> set_task_states_bulk(files::PageWrites& writes, std::string_view vault_id,
                                           const std::vector<TaskStateChange>& changes,
                                           std::int32_t utc_offset_minutes,
                                           std::int64_t unix_seconds) {
  auto today = task_day_at(*writes.state, unix_seconds, utc_offset_minutes);
  if (!today) return std::unexpected(std::move(today.error()));
  if (auto ok = check_bulk_row_count(changes.size()); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  BulkTaskReply reply;
  {
    BulkRows rows(writes, vault_id, reply);
    for (const TaskStateChange& row : changes) {
      rows.run(row.rel_path, row.seq, row.expected_page_hash, [&](markdown::Block block) {
        return apply_state_change(std::move(block), row.from_state, row.to_state, *today, row.seq,
                                  row.rel_path);
      });
    }
    rows.finish();
  }
  history::run_retention_pass(*writes.app, vault_id);
  return reply;
}

}  // namespace nolvi::features::tasks
