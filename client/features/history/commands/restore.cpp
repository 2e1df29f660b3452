/*
 * Writes old versions back into a vault, over the current note, as a deleted page brought back, or
 * as a new copy, and answers the shell commands for these. The store check and the id come first,
 * then the bytes are read, and the file changes last, through the PageWriter. Overwriting is the
 * strict case: under the write lock, the note on disk must match the newest recorded revision, and
 * its hash goes along as the baseline. The commands share borrow, which collects arguments and
 * application state or rejects the call.
 */
#include "client/features/history/commands/restore.hpp"

#include <fcntl.h>

#include <vector>

#include <fmt/format.h>

#include "client/base/path_text.hpp"
#include "client/features/history/commands/commands.hpp"
#include "client/features/history/commands/read.hpp"
#include "client/features/history/db/reads.hpp"
#include "client/features/history/db/sql.hpp"
#include "client/kernel/fs/read.hpp"
#include "client/kernel/fs/vault_path.hpp"
#include "client/platform/shell/answer.hpp"
#include "client/platform/shell/args.hpp"
#include "client/platform/shell/blocking.hpp"

namespace nolvi::features::history::restore {
namespace {

namespace sql = db::sql;
using db::decode::ContentRef;
using platform::shell::Json;

// Sorts by the same three keys as the walk in read::previous_revision, but hidden revisions count
// here, since the question is what was recorded last and not what is listed.
const std::string& newest_sql() {
  static const std::string text = fmt::format(
      "SELECT {} WHERE r.page IN ({}) AND r.kind = 'revision' ORDER BY r.shown_at_ms DESC, "
      "r.actor DESC, r.seq DESC LIMIT 1",
      db::kRecordSelect, capture::alias_group_members_sql());
  return text;
}

CommandError unrecorded(std::string_view rel_path) {
  return CommandError::restore_unrecorded(std::string(rel_path));
}

// The note's bytes now, checked under the write lock: the baseline the
// restore's write is guarded by.
Result<std::uint64_t> recorded_baseline(db::HistoryDb& db, std::string_view vault_id,
                                        std::string_view rel_path,
                                        const std::filesystem::path& root,
                                        const capture::PageId& page) {
  // Opened below the root without following a link in any component; a
  // missing note reads as no bytes. One byte past the largest note history
  // keeps is enough to refuse, so the lock is never held over reading a
  // huge file whole.
  std::vector<std::uint8_t> current;
  // O_NONBLOCK keeps the open from waiting, with the write lock held, when the path names a pipe
  // without a writer.
  if (auto fd = kernel::fs::open_in_vault(root, rel_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
    auto bytes = kernel::fs::read_at_most(*fd, capture::kMaxCaptureBytes + 1);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    current = std::move(*bytes);
  } else if (!fd.error().is_io(IoErrorKind::NotFound)) {
    return std::unexpected(std::move(fd.error()));
  }
  // History never keeps a note this large, so overwriting it would lose
  // it for good.
  if (current.size() > capture::kMaxCaptureBytes) return std::unexpected(unrecorded(rel_path));
  auto newest = newest_revision(db, vault_id, page);
  if (!newest) return std::unexpected(newest.error());
  // Overwriting needs a recorded copy to fall back on: with no revision, or a newest one whose
  // content is not Present, the restore is refused.
  if (!*newest || (*newest)->content.kind != ContentRef::Kind::Present) {
    return std::unexpected(unrecorded(rel_path));
  }
  // The bytes on disk must be the ones history recorded last, so an edit not yet recorded gives a
  // stale write and is not overwritten. A missing note counts as empty bytes and passes only if
  // the newest revision is empty as well.
  if (capture::content_address(current) != (*newest)->content.hash) {
    return std::unexpected(CommandError::stale_write(std::string(rel_path)));
  }
  // A second, 64-bit hash of the same bytes: content_address serves the comparison with history,
  // while this value is the baseline handed to replace_held.
  return base::fnv1a64(sql::text_view(current));
}

}  // namespace

// An empty answer covers a vault without a store as well as an alias group without revisions. Only
// the single newest row is tried, so one that does not decode is not replaced by an older
// revision.
Result<std::optional<db::decode::HistoryRevision>> newest_revision(db::HistoryDb& db,
                                                                   std::string_view vault_id,
                                                                   const capture::PageId& page) {
  using Found = std::optional<db::decode::HistoryRevision>;
  auto held = sql::hold_existing(db, vault_id, false);
  if (!held) return std::unexpected(held.error());
  if (!*held) return Found();
  auto st = sql::prepare((*held)->conn(), newest_sql());
  if (!st) return std::unexpected(st.error());
  if (auto b = db::bind_all(*st, {sql::blob_of(page)}); !b) return std::unexpected(b.error());
  auto row = db::next_record_row(*st);
  if (!row) return std::unexpected(row.error());
  if (!*row) return Found();
  return db::decode::decode_revision(std::move(**row));
}

Json to_json(const RestoreReply& reply) {
  Json out = Json::object();
  out["content"] = reply.content ? Json(*reply.content) : Json(nullptr);
  out["content_hash"] = reply.content_hash;
  return out;
}

// Reads the old bytes before taking the write lock, so the lock covers just the check of the
// current note and the write. The bytes go back as stored and need not be UTF-8, unlike in
// copy_to_note. The page, actor and seq of the id travel with the write as its source.
Result<RestoreReply> restore_version(db::HistoryDb& db, const PageWriter& writer,
                                     std::string_view vault_id, std::string_view rel_path,
                                     std::string_view revision_id,
                                     const kernel::cache_db::ConfiguredVaultLookup& lookup) {
  if (auto dir = commands::resolve_vault_store(db.data_root(), vault_id, lookup); !dir) {
    return std::unexpected(std::move(dir.error()));
  }
  auto id = commands::parse_revision_id(revision_id);
  if (!id) return std::unexpected(id.error());
  auto bytes = read::read_revision_bytes(db, vault_id, rel_path, revision_id);
  if (!bytes) return std::unexpected(bytes.error());
  const std::string_view text = sql::text_view(*bytes);
  auto root = writer.vault_root(vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto file = writer.note_path(*root, rel_path);
  if (!file) return std::unexpected(std::move(file.error()));
  // A revision the store holds has a seq within its integers.
  const capture::RestoreSource source{id->page, id->actor, static_cast<std::int64_t>(id->seq)};

  // The lambda bounds the lock: check and write happen under one hold, so no writer that takes the
  // same lock can change the note between them. An empty outcome from replace_held becomes a stale
  // write, like a mismatch found by recorded_baseline.
  auto written = [&]() -> Result<std::uint64_t> {
    auto held = writer.lock->lock();
    if (!held) return std::unexpected(std::move(held.error()));
    auto baseline = recorded_baseline(db, vault_id, rel_path, *root, id->page);
    if (!baseline) return std::unexpected(std::move(baseline.error()));
    auto outcome = writer.replace_held(vault_id, rel_path, text, *root, *file, *baseline, source);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    if (!*outcome) return std::unexpected(CommandError::stale_write(std::string(rel_path)));
    return **outcome;
  }();
  if (!written) return std::unexpected(std::move(written.error()));
  // Runs after the lambda has given up the lock, and only when the write succeeded.
  writer.settle(vault_id, *root, rel_path, text);

  RestoreReply reply;
  // The file is already written here, so bytes that are not text still count as restored; the
  // reply then carries null for the content, next to the hash.
  if (base::is_valid_utf8(text)) reply.content = std::string(text);
  reply.content_hash = fmt::format("{:016x}", *written);
  return reply;
}

// Does not check the vault's store: both callers run resolve_vault_store first, and restore_all
// does so once for its whole list. The source names the page of the row found, which may differ
// from the requested page within the alias group.
Result<std::string> restore_deleted_page(db::HistoryDb& db, const PageWriter& writer,
                                         std::string_view vault_id, std::string_view page_id,
                                         std::string_view rel_path) {
  auto page = commands::parse_page_id(page_id);
  if (!page) return std::unexpected(page.error());
  auto newest = newest_revision(db, vault_id, *page);
  if (!newest) return std::unexpected(newest.error());
  if (!*newest || (*newest)->content.kind != ContentRef::Kind::Present) {
    return std::unexpected(commands::no_such_revision(page_id));
  }
  auto bytes = read::stored_bytes_or_gone(db, vault_id, (*newest)->content.hash, page_id);
  if (!bytes) return std::unexpected(bytes.error());
  const db::decode::RowHead& head = (*newest)->head;
  return writer.create_restored(vault_id, rel_path, sql::text_view(*bytes),
                                capture::RestoreSource{head.page, head.actor, head.seq});
}

Json to_json(const RestoreAllReport& report) {
  Json failed = Json::array();
  for (const auto& [rel_path, reason] : report.failed) {
    const CommandErrorSpec spec = reason.spec();
    failed.push_back(
        Json{{"rel_path", rel_path}, {"reason_spec", spec.serialize_json(spec.is_failure())}});
  }
  Json out = Json::object();
  out["restored"] = report.restored;
  out["occupied"] = report.occupied;
  out["failed"] = std::move(failed);
  return out;
}

// A target that fails is noted and the loop goes on; the call as a whole fails only if the store
// check does. With three targets, one name taken and one otherwise refused, restored is 1 and
// occupied and failed hold one entry each.
Result<RestoreAllReport> restore_all(db::HistoryDb& db, const PageWriter& writer,
                                     std::string_view vault_id,
                                     const std::vector<RestoreTarget>& targets,
                                     const kernel::cache_db::ConfiguredVaultLookup& lookup) {
  if (auto dir = commands::resolve_vault_store(db.data_root(), vault_id, lookup); !dir) {
    return std::unexpected(std::move(dir.error()));
  }
  RestoreAllReport report;
  for (const RestoreTarget& target : targets) {
    auto done = restore_deleted_page(db, writer, vault_id, target.page_id, target.rel_path);
    if (done) {
      ++report.restored;
    } else if (done.error().kind() == CommandError::Kind::NoteNameTaken) {
      report.occupied.push_back(target.rel_path);
    } else {
      report.failed.emplace_back(target.rel_path, std::move(done.error()));
    }
  }
  return report;
}

// For "notes/a.md" the last slash is at 5, so the prefix is "notes/" and the stem "a": attempt 0
// gives "notes/a copy.md" and attempt 2 gives "notes/a copy-2.md". Other endings stay in the stem,
// so "b.txt" becomes "b.txt copy.md".
std::string copy_name(std::string_view rel_path, int attempt) {
  const auto cut = rel_path.rfind('/');
  const std::size_t stem_at = cut == std::string_view::npos ? 0 : cut + 1;
  std::string_view stem = rel_path.substr(stem_at);
  if (stem.ends_with(".md")) stem.remove_suffix(3);
  const std::string_view prefix = rel_path.substr(0, stem_at);
  if (attempt == 0) return fmt::format("{}{} copy.md", prefix, stem);
  return fmt::format("{}{} copy-{}.md", prefix, stem, attempt);
}

Result<Json> copy_to_note(db::HistoryDb& db, const PageWriter& writer, std::string_view vault_id,
                          std::string_view rel_path, std::string_view revision_id,
                          const kernel::cache_db::ConfiguredVaultLookup& lookup) {
  if (auto dir = commands::resolve_vault_store(db.data_root(), vault_id, lookup); !dir) {
    return std::unexpected(std::move(dir.error()));
  }
  auto bytes = read::read_revision_bytes(db, vault_id, rel_path, revision_id);
  if (!bytes) return std::unexpected(bytes.error());
  auto text = read::revision_text(std::move(*bytes));
  if (!text) return std::unexpected(text.error());
  auto root = writer.vault_root(vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  // Tries attempts 0 to kMaxCopyNumber, both included. Whether a name is free is learned from
  // create_copy itself, with no check beforehand: AlreadyExists moves on to the next number, and
  // other errors end the loop at once.
  for (int attempt = 0; attempt <= kMaxCopyNumber; ++attempt) {
    auto made = writer.create_copy(vault_id, *root, copy_name(rel_path, attempt), *text);
    if (made) return made;
    if (!made.error().is_io(IoErrorKind::AlreadyExists)) return made;
  }
  return std::unexpected(CommandError::invalid_path("too many copies of this note"));
}

}  // namespace nolvi::features::history::restore

namespace nolvi::platform::shell::args {

// An object {"page_id", "rel_path"} (other keys ignored) or the pair
// [page_id, rel_path].
template <>
struct ArgReader<features::history::restore::RestoreTarget> {
  // The pair form goes by position and must have exactly two elements; the object form goes by
  // key. A wrong shape or a field that does not read as a string comes back as error text, so a
  // target is returned only with both fields read.
  static std::expected<features::history::restore::RestoreTarget, std::string> read(const Json& v) {
    using Target = features::history::restore::RestoreTarget;
    auto text = [](const Json& field) -> std::expected<std::string, std::string> {
      return ArgReader<std::string>::read(field);
    };
    if (v.is_array()) {
      if (v.size() != 2) {
        return std::unexpected(fmt::format(
            "invalid length {}, expected struct RestoreTarget with 2 elements", v.size()));
      }
      auto page_id = text(v[0]);
      if (!page_id) return std::unexpected(page_id.error());
      auto rel_path = text(v[1]);
      if (!rel_path) return std::unexpected(rel_path.error());
      return Target{std::move(*page_id), std::move(*rel_path)};
    }
    if (!v.is_object()) return std::unexpected(invalid_type(v, "struct RestoreTarget"));
    Target target;
    for (auto [key, out] :
         {std::pair{"page_id", &target.page_id}, std::pair{"rel_path", &target.rel_path}}) {
      auto field = v.find(key);
      if (field == v.end()) return std::unexpected(fmt::format("missing field `{}`", key));
      auto value = text(*field);
      if (!value) return std::unexpected(value.error());
      *out = std::move(*value);
    }
    return target;
  }
};

}  // namespace nolvi::platform::shell::args

namespace nolvi::features::history::commands {
namespace {

namespace args = platform::shell::args;
using platform::shell::Json;
using restore::PageWriter;

// What every command here borrows: its text arguments `keys` in order,
// the configuration, the history store and the page writer over the
// call's application; none with the call rejected.
struct Borrowed {
  // In the order of the keys given to borrow; the commands read them by index.
  std::vector<std::string> texts;
  std::shared_ptr<kernel::config::AppState> state;
  std::shared_ptr<db::HistoryDb> db;
  PageWriter writer;
  kernel::cache_db::ConfiguredVaultLookup lookup() const {
    return kernel::cache_db::configured_vaults(*state);
  }
};

// Stops at the first argument or state that fails, with the call already rejected, so a caller
// that gets none must return without answering again. On success there is one text for each key.
std::optional<Borrowed> borrow(platform::shell::Invocation& call,
                               std::initializer_list<std::string_view> keys) {
  Borrowed b;
  for (std::string_view key : keys) {
    auto text = args::required<std::string>(call, key);
    if (!text) {
      call.reply.reject(text.error());
      return std::nullopt;
    }
    b.texts.push_back(std::move(*text));
  }
  b.state = args::state_or_reject<kernel::config::AppState>(call, "state");
  if (!b.state) return std::nullopt;
  b.db = args::state_or_reject<db::HistoryDb>(call, "db");
  if (!b.db) return std::nullopt;
  auto source = args::state_or_reject<restore::PageWriterSource>(call, "writer");
  if (!source) return std::nullopt;
  auto writer = source->writer_for(*call.app);
  if (!writer) {
    call.reply.reject(writer.error());
    return std::nullopt;
  }
  b.writer = std::move(*writer);
  return b;
}

}  // namespace

void history_restore_command(platform::shell::Invocation&& call) {
  auto b = borrow(call, {"vaultId", "relPath", "revisionId"});
  if (!b) return;
  auto reply = platform::shell::run_blocking(call, [&] {
    return restore::restore_version(*b->db, b->writer, b->texts[0], b->texts[1], b->texts[2],
                                    b->lookup());
  });
  platform::shell::answer(call.reply, std::move(reply),
                          [](const restore::RestoreReply& r) { return restore::to_json(r); });
}

// The keys come in the order vault, page, path, so index 1 is the page id here and not the path as
// in history_restore_command.
void history_restore_deleted_command(platform::shell::Invocation&& call) {
  auto b = borrow(call, {"vaultId", "pageId", "relPath"});
  if (!b) return;
  auto hash = platform::shell::run_blocking(call, [&]() -> Result<std::string> {
    const std::string& vault_id = b->texts[0];
    if (auto dir = resolve_vault_store(b->db->data_root(), vault_id, b->lookup()); !dir) {
      return std::unexpected(std::move(dir.error()));
    }
    return restore::restore_deleted_page(*b->db, b->writer, vault_id, b->texts[1], b->texts[2]);
  });
  platform::shell::answer(call.reply, std::move(hash), [](std::string& h) { return Json(h); });
}

void history_restore_all_command(platform::shell::Invocation&& call) {
  // Read apart from borrow, which collects plain strings only. A malformed entry rejects the whole
  // call before any page is restored.
  auto pages = args::required<std::vector<restore::RestoreTarget>>(call, "pages");
  if (!pages) return void(call.reply.reject(pages.error()));
  auto b = borrow(call, {"vaultId"});
  if (!b) return;
  auto report = platform::shell::run_blocking(call, [&] {
    return restore::restore_all(*b->db, b->writer, b->texts[0], *pages, b->lookup());
  });
  // Pages that could not be restored are part of a successful answer, so the receiver has to look
  // into the report.
  platform::shell::answer(call.reply, std::move(report),
                          [](const restore::RestoreAllReport& r) { return restore::to_json(r); });
}

void history_copy_to_note_command(platform::shell::Invocation&& call) {
  auto b = borrow(call, {"vaultId", "relPath", "revisionId"});
  if (!b) return;
  auto note = platform::shell::run_blocking(call, [&] {
    return restore::copy_to_note(*b->db, b->writer, b->texts[0], b->texts[1], b->texts[2],
                                 b->lookup());
  });
  // The note is already Json when it comes from create_copy, so no converter is passed.
  platform::shell::answer(call.reply, std::move(note));
}

}  // namespace nolvi::features::history::commands
