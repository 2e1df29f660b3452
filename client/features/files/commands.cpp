/*
 * Connects the front end's file commands to the functions that read, save, list and create pages.
 * A handler collects its arguments and state first and stops at the first one that fails; the
 * helpers that return an optional have already rejected the reply when it is empty, so their
 * caller must only return. The outcome then goes to answer, mostly with a function that turns the
 * value into JSON. Reading a page and the listings of notes, folders and journal days go through
 * run_blocking, a save goes through run_in_task, and the rest do their work directly in the
 * handler.
 */
#include "client/features/files/journal.hpp"
#include "client/features/files/new_notes.hpp"
#include "client/features/files/paths.hpp"
#include "client/features/files/read.hpp"
#include "client/features/files/writes.hpp"
#include "client/platform/shell/answer.hpp"
#include "client/platform/shell/args.hpp"
#include "client/platform/shell/blocking.hpp"

namespace nolvi::features::files {
namespace {

namespace args = platform::shell::args;
using history::capture::RevisionKind;
using platform::shell::Invocation;
using platform::shell::Json;

// What the front end says a save is: the user's edit, or a change of the
// page's mode. Each records its own revision kind.
enum class SaveCause : std::uint8_t { Edit = 0, ModeChange = 1 };
// The names stand in the order of SaveCause's values, "edit" at 0 and "mode-change" at 1. A new
// cause needs the same position in both.
constexpr std::string_view kSaveCauses[] = {"edit", "mode-change"};

// A command that reads a page: its vault and path, and the configuration.
struct PageCall {
  std::string vault_id;
  // Stays empty for commands that concern the whole vault.
  std::string rel_path;
  // Shared ownership keeps the configuration alive while the work runs away from the handler.
  std::shared_ptr<kernel::config::AppState> state;
};

// Checks vaultId, then relPath, then the state, so a call with several faults is rejected for the
// first of them only. An empty result means the reply is already spent, and answering again would
// be a second reply.
std::optional<PageCall> page_call(Invocation& call, bool with_path = true) {
  auto vault_id = args::required<std::string>(call, "vaultId");
  // The comma operator rejects first and then yields the empty optional as the return value.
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

void read_file_command(Invocation&& call) {
  auto page = page_call(call);
  if (!page) return;
  // The closure takes the page over by move, so the work owns its strings and its share of the
  // configuration and needs nothing from this frame.
  auto read = platform::shell::run_blocking(call, [page = std::move(*page)] {
    return read_file(*page.state, page.vault_id, page.rel_path);
  });
  platform::shell::answer(call.reply, std::move(read),
                          [](const FileRead& r) { return to_json(r); });
}

void file_hash_command(Invocation&& call) {
  auto page = page_call(call);
  if (!page) return;
  // Unlike the read above, the hash is worked out in the handler itself.
  auto hash = file_hash(*page->state, page->vault_id, page->rel_path);
  platform::shell::answer(call.reply, std::move(hash),
                          [](const std::string& h) { return Json(h); });
}

void save_document_command(Invocation&& call) {
  auto vault_id = args::required<std::string>(call, "vaultId");
  if (!vault_id) return void(call.reply.reject(vault_id.error()));
  auto rel_path = args::required<std::string>(call, "relPath");
  if (!rel_path) return void(call.reply.reject(rel_path.error()));
  auto contents = args::take_bytes(call, "contents");
  if (!contents) return void(call.reply.reject(contents.error()));
  // The hash the front end believes the page has is passed on with the new bytes; the comparison
  // is left to save_page.
  auto expected = args::required<std::string>(call, "expectedHash");
  if (!expected) return void(call.reply.reject(expected.error()));
  auto cause = args::required_variant<SaveCause>(call, "cause", kSaveCauses);
  if (!cause) return void(call.reply.reject(cause.error()));
  // Fetched after the arguments, so a malformed call is rejected before the page writes are asked
  // for.
  auto writes = writes_or_reject(call);
  if (!writes) return;
  const RevisionKind kind =
      *cause == SaveCause::ModeChange ? RevisionKind::ModeChange : RevisionKind::Save;
  // The reply waits for the page's flush: the thread that waits for it
  // (the dispatcher runs a save where its call was read) makes the save
  // itself.
  auto saved = platform::shell::run_in_task(
      call, [&writes = *writes, &vault_id = *vault_id, &rel_path = *rel_path, &bytes = *contents,
             &expected = *expected, kind] {
        // The names used here are references to locals of the handler, so this body must finish
        // before the handler returns. It also moves the bytes out, so it can run only once.
        return save_page(writes, vault_id, rel_path, std::move(bytes), expected, kind);
      });
  platform::shell::answer(call.reply, std::move(saved),
                          [](const std::string& h) { return Json(h); });
}

void save_conflict_copy_command(Invocation&& call) {
  auto page = page_call(call);
  if (!page) return;
  // The text arrives as a string here, whereas save_document takes its contents as bytes.
  auto contents = args::required<std::string>(call, "contents");
  if (!contents) return void(call.reply.reject(contents.error()));
  auto writes = writes_or_reject(call);
  if (!writes) return;
  platform::shell::answer(call.reply,
                          save_conflict_copy(*writes, system_local_clock(call.app), page->vault_id,
                                             page->rel_path, *contents),
                          [](const NoteRef& note) { return to_json(note); });
}

void create_journal_template_command(Invocation&& call) {
  // False skips relPath: the template belongs to the vault, not to a page.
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
  // No converter is given, so the rows must already be in a form that answer can send.
  platform::shell::answer(call.reply, std::move(rows));
}

// A listing's rows as a JSON array.
template <class Row>
Json json_rows(const std::vector<Row>& rows) {
  // Starting from an array makes an empty listing [] in the reply; a default Json would be null.
  Json out = Json::array();
  // A row type needs its own to_json overload to be listed this way.
  for (const Row& row : rows) out.push_back(to_json(row));
  return out;
}

// A listing: its vault, whether it is for the file tree, and the
// configuration.
struct ListingCall {
  std::string vault_id;
  bool tree_only = false;
  std::shared_ptr<kernel::config::AppState> state;
};

// Builds on page_call without a path, then adds treeOnly. The flag is required: leaving it out
// rejects the call and does not mean false.
std::optional<ListingCall> listing_call(Invocation& call) {
  auto page = page_call(call, false);
  if (!page) return std::nullopt;
  auto tree_only = args::required<bool>(call, "treeOnly");
  if (!tree_only) return call.reply.reject(tree_only.error()), std::nullopt;
  return ListingCall{std::move(page->vault_id), *tree_only, std::move(page->state)};
}

void list_markdown_command(Invocation&& call) {
  auto listing = listing_call(call);
  if (!listing) return;
  auto notes = platform::shell::run_blocking(call, [listing = std::move(*listing)] {
    return list_markdown(*listing.state, listing.vault_id, listing.tree_only);
  });
  // A pointer to the template's instance serves as the converter, where other handlers pass a
  // lambda.
  platform::shell::answer(call.reply, std::move(notes), &json_rows<NoteRef>);
}

void list_folders_command(Invocation&& call) {
  auto listing = listing_call(call);
  if (!listing) return;
  auto rows = platform::shell::run_blocking(call, [listing = std::move(*listing)] {
    return list_folders(*listing.state, listing.vault_id, listing.tree_only);
  });
  platform::shell::answer(call.reply, std::move(rows), &json_rows<FolderRow>);
}

// A command that writes a note: its vault, one text argument and the
// page writes.
struct NoteCall {
  std::string vault_id;
  // Its meaning depends on the command: a parent folder, a note name or a date.
  std::string text;
  PageWrites writes;
};

// The key says which argument fills text, and it is the only difference between the commands that
// share this helper.
std::optional<NoteCall> note_call(Invocation& call, std::string_view key) {
  auto vault_id = args::required<std::string>(call, "vaultId");
  if (!vault_id) return call.reply.reject(vault_id.error()), std::nullopt;
  auto text = args::required<std::string>(call, key);
  if (!text) return call.reply.reject(text.error()), std::nullopt;
  auto writes = writes_or_reject(call);
  if (!writes) return std::nullopt;
  // The page writes are moved in, so the result can be used after this function's locals are gone.
  return NoteCall{std::move(*vault_id), std::move(*text), std::move(*writes)};
}

// The text is the parent folder. The note's name is not asked for but picked from the free
// "Untitled" names.
void create_note_in_folder_command(Invocation&& call) {
  auto note = note_call(call, "parent");
  if (!note) return;
  platform::shell::answer(call.reply,
                          create_note_in_folder(note->writes, note->vault_id, note->text),
                          [](const NoteRef& made) { return to_json(made); });
}

// The text is the name the user wants. If it is taken the call fails and no number is added.
void create_file_command(Invocation&& call) {
  auto note = note_call(call, "name");
  if (!note) return;
  platform::shell::answer(call.reply, create_named_note(note->writes, note->vault_id, note->text),
                          [](const NoteRef& made) { return to_json(made); });
}

// Opens the day or makes it, with the same Honour setting as a bare capture route. The reply is
// the page's path alone, not a note object.
void open_journal_day_command(Invocation&& call) {
  auto day = note_call(call, "date");
  if (!day) return;
  platform::shell::answer(call.reply,
                          journal::open_or_create_day(day->writes, day->vault_id, day->text,
                                                      journal::Deletions::Honour),
                          [](const std::string& rel_path) { return Json(rel_path); });
}

void list_journal_days_command(Invocation&& call) {
  auto page = page_call(call, false);
  if (!page) return;
  // The history database is optional here. Without an app or without that state the pointer is
  // null, and the listing is still asked for with null.
  auto history =
      call.app == nullptr ? nullptr : call.app->states().try_get<history::db::HistoryDb>();
  // The shared pointer moves into the closure, so the database object lives at least as long as
  // the listing that uses it.
  auto days =
      platform::shell::run_blocking(call, [page = std::move(*page), history = std::move(history)] {
        return journal::list_journal_days(*page.state, history.get(), page.vault_id);
      });
  platform::shell::answer(call.reply, std::move(days),
                          [](const journal::JournalDays& d) { return to_json(d); });
}

// The handlers are local to this namespace block, so a new one can be reached only through a row
// here.
constexpr platform::shell::CommandBinding kCommands[] = {
    {"read_file", &read_file_command},
    {"file_hash", &file_hash_command},
    {"save_document", &save_document_command},
    {"save_conflict_copy", &save_conflict_copy_command},
    {"create_journal_template", &create_journal_template_command},
    {"list_page_blocks", &list_page_blocks_command},
    {"list_markdown", &list_markdown_command},
    {"list_folders", &list_folders_command},
    {"create_note_in_folder", &create_note_in_folder_command},
    {"create_file", &create_file_command},
    {"open_journal_day", &open_journal_day_command},
    {"list_journal_days", &list_journal_days_command},
};

}  // namespace

// Shared by the commands that change pages. An empty result means the reply has been rejected, so
// the caller returns at once.
std::optional<PageWrites> writes_or_reject(platform::shell::Invocation& call) {
  if (call.app == nullptr) {
    // The lookup is made only for its error: with no app there is no state to find, and the caller
    // gets the same error as a command that lacks its state.
    call.reply.reject(args::state<kernel::config::AppState>(call, "state").error());
    return std::nullopt;
  }
  auto writes = page_writes(*call.app);
  if (!writes) return call.reply.reject(writes.error()), std::nullopt;
  return std::move(*writes);
}

// The span points at a static table and stays valid for the whole run.
std::span<const platform::shell::CommandBinding> commands() { return kCommands; }

}  // namespace nolvi::features::files
