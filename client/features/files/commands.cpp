#include "client/features/files/files.hpp"
#include "client/platform/shell/answer.hpp"
#include "client/platform/shell/args.hpp"
#include "client/platform/shell/blocking.hpp"

namespace nolvi::features::files {
namespace {

namespace args = platform::shell::args;
using history::capture::Provenance;
using history::capture::RevisionKind;
using platform::shell::Invocation;
using platform::shell::Json;

// What the front end says a save is: the user's edit, or a change of the
// page's mode. Each records its own revision kind.
enum class SaveCause : std::uint8_t { Edit = 0, ModeChange = 1 };
constexpr std::string_view kSaveCauses[] = {"edit", "mode-change"};

// A command that reads a page: its vault and path, and the configuration.
struct PageCall {
  std::string vault_id;
  std::string rel_path;
  std::shared_ptr<kernel::config::AppState> state;
};

std::optional<PageCall> page_call(Invocation& call, bool with_path = true) {
  auto vault_id = args::required<std::string>(call, "vaultId");
  if (!vault_id) return call.reply.reject(vault_id.error()), std::nullopt;
  std::string rel_path;
  if (with_path) {
    auto rel = args::required<std::string>(call, "relPath");
    if (!rel) return call.reply.reject(rel.error()), std::nullopt;
    rel_path = std::move(*rel);
  }
  auto state = args::state<kernel::config::AppState>(call, "state");
  if (!state) return call.reply.reject(state.error()), std::nullopt;
  return PageCall{std::move(*vault_id), std::move(rel_path), std::move(*state)};
}

std::optional<PageWrites> writes_or_reject(Invocation& call) {
  if (call.app == nullptr) {
    call.reply.reject(args::state<kernel::config::AppState>(call, "state").error());
    return std::nullopt;
  }
  auto writes = page_writes(*call.app);
  if (!writes) return call.reply.reject(writes.error()), std::nullopt;
  return std::move(*writes);
}

void read_file_command(Invocation&& call) {
  auto page = page_call(call);
  if (!page) return;
  auto read = platform::shell::run_blocking(call, [page = std::move(*page)] {
    return read_file(*page.state, page.vault_id, page.rel_path);
  });
  platform::shell::answer(call.reply, std::move(read),
                          [](const FileRead& r) { return to_json(r); });
}

void file_hash_command(Invocation&& call) {
  auto page = page_call(call);
  if (!page) return;
  auto hash = file_hash(*page->state, page->vault_id, page->rel_path);
  platform::shell::answer(call.reply, std::move(hash),
                          [](const std::string& h) { return Json(h); });
}

void save_document_command(Invocation&& call) {
  auto vault_id = args::required<std::string>(call, "vaultId");
  if (!vault_id) return void(call.reply.reject(vault_id.error()));
  auto rel_path = args::required<std::string>(call, "relPath");
  if (!rel_path) return void(call.reply.reject(rel_path.error()));
  auto contents = args::required<std::vector<std::uint8_t>>(call, "contents");
  if (!contents) return void(call.reply.reject(contents.error()));
  auto expected = args::required<std::string>(call, "expectedHash");
  if (!expected) return void(call.reply.reject(expected.error()));
  auto cause = args::required_variant<SaveCause>(call, "cause", kSaveCauses);
  if (!cause) return void(call.reply.reject(cause.error()));
  auto writes = writes_or_reject(call);
  if (!writes) return;
  const RevisionKind kind =
      *cause == SaveCause::ModeChange ? RevisionKind::ModeChange : RevisionKind::Save;
  auto saved = platform::shell::run_blocking(
      call, [&writes = *writes, &vault_id = *vault_id, &rel_path = *rel_path,
             bytes = std::string(contents->begin(), contents->end()), &expected = *expected, kind] {
        return write_page_locked(writes, vault_id, rel_path, bytes, expected, kind,
                                 Provenance::observed(), WriteMode::Replace);
      });
  platform::shell::answer(call.reply, std::move(saved),
                          [](const std::string& h) { return Json(h); });
}

void save_conflict_copy_command(Invocation&& call) {
  auto page = page_call(call);
  if (!page) return;
  auto contents = args::required<std::string>(call, "contents");
  if (!contents) return void(call.reply.reject(contents.error()));
  auto writes = writes_or_reject(call);
  if (!writes) return;
  platform::shell::answer(
      call.reply,
      save_conflict_copy(*writes, system_local_clock(), page->vault_id, page->rel_path, *contents),
      [](const NoteRef& note) { return to_json(note); });
}

void create_journal_template_command(Invocation&& call) {
  auto page = page_call(call, false);
  if (!page) return;
  auto writes = writes_or_reject(call);
  if (!writes) return;
  platform::shell::answer(call.reply, templates::create_journal_template(*writes, page->vault_id),
                          [](const NoteRef& note) { return to_json(note); });
}

void list_page_blocks_command(Invocation&& call) {
  auto page = page_call(call);
  if (!page) return;
  auto rows = list_page_blocks(*page->state, page->vault_id, page->rel_path);
  platform::shell::answer(call.reply, std::move(rows));
}

constexpr platform::shell::CommandBinding kCommands[] = {
    {"read_file", &read_file_command},
    {"file_hash", &file_hash_command},
    {"save_document", &save_document_command},
    {"save_conflict_copy", &save_conflict_copy_command},
    {"create_journal_template", &create_journal_template_command},
    {"list_page_blocks", &list_page_blocks_command},
};

}  // namespace

std::span<const platform::shell::CommandBinding> commands() { return kCommands; }

}  // namespace nolvi::features::files
