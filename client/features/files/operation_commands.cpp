/*
 * Connects the shell's file and folder commands to the functions that carry them out, and exports
 * the pairs as one table. A handler reads its arguments from the call, obtains the page writes or
 * the app state, runs the operation and answers through the call's reply. Reading stops at the
 * first argument that fails, and the handler then returns without touching a file. Batch deletion
 * and the folder operations other than creation go through run_blocking; the single-file commands
 * and create_folder call their operation directly.
 */
#include <array>

#include "client/features/files/files.hpp"
#include "client/platform/shell/answer.hpp"
#include "client/platform/shell/args.hpp"
#include "client/platform/shell/blocking.hpp"

namespace nolvi::features::files {
namespace {

namespace args = platform::shell::args;
using platform::shell::Invocation;
using platform::shell::Json;

// The command's text arguments named by `keys`, in that order; a missing
// or mistyped one rejects the call and none come back.
template <std::size_t N>
std::optional<std::array<std::string, N>> texts(Invocation& call,
                                                const std::array<std::string_view, N>& keys) {
  std::array<std::string, N> out;
  for (std::size_t i = 0; i < N; ++i) {
    auto value = args::required<std::string>(call, keys[i]);
    // The comma makes this one statement: the rejection is sent first, then the empty optional is
    // returned. Texts already read into the array are discarded with it.
    if (!value) return call.reply.reject(value.error()), std::nullopt;
    out[i] = std::move(*value);
  }
  return out;
}

// The text arguments and the page writes of a command that changes files.
template <std::size_t N>
struct FileCall {
  // Same order as the keys given to file_call: for {"vaultId", "relPath"}, text[0] is the vault id
  // and text[1] the path.
  std::array<std::string, N> text;
  PageWrites writes;
};

// Reads the texts first and asks for the writes only when they are complete. An empty result means
// the call is finished, so callers return without replying again. Callers must spell out N, since
// it can't be deduced from a braced list, and it has to equal the number of keys: a larger N would
// still compile and look up empty names.
template <std::size_t N>
std::optional<FileCall<N>> file_call(Invocation& call,
                                     const std::array<std::string_view, N>& keys) {
  auto text = texts(call, keys);
  if (!text) return std::nullopt;
  auto writes = writes_or_reject(call);
  if (!writes) return std::nullopt;
  return FileCall<N>{std::move(*text), std::move(*writes)};
}

// A named function, so that delete_folder_command can pass its address as the converter.
Json strings_json(const std::vector<std::string>& paths) { return Json(paths); }

void move_file_command(Invocation&& call) {
  auto c = file_call<3>(call, {"vaultId", "relPath", "newParent"});
  if (!c) return;
  platform::shell::answer(call.reply, move_note(c->writes, c->text[0], c->text[1], c->text[2]),
                          &moved_json);
}

void rename_file_command(Invocation&& call) {
  auto c = file_call<3>(call, {"vaultId", "relPath", "newName"});
  if (!c) return;
  // Read after the texts and the writes but before the rename, so a missing flag rejects the call
  // with the note unchanged.
  auto quiesced = args::required<bool>(call, "quiesced");
  // The cast to void discards whatever reject returns, which lets a void handler reject and return
  // in one statement.
  if (!quiesced) return void(call.reply.reject(quiesced.error()));
  platform::shell::answer(call.reply,
                          rename_note(c->writes, c->text[0], c->text[1], c->text[2], *quiesced),
                          &renamed_json);
}

void undo_move_command(Invocation&& call) {
  auto c = file_call<3>(call, {"vaultId", "from", "to"});
  if (!c) return;
  // Two layers come back: the outer one fails when the argument is refused, the inner one is empty
  // when the argument was left out. Only the inner one reaches undo_move.
  auto identity = args::optional<std::string>(call, "identity");
  if (!identity) return void(call.reply.reject(identity.error()));
  // The lambda settles which to_json overload is meant; the bare function name would not.
  platform::shell::answer(call.reply,
                          undo_move(c->writes, c->text[0], c->text[1], c->text[2], *identity),
                          [](const NoteRef& note) { return to_json(note); });
}

void delete_file_command(Invocation&& call) {
  auto c = file_call<2>(call, {"vaultId", "relPath"});
  if (!c) return;
  platform::shell::answer(call.reply, delete_note(c->writes, c->text[0], c->text[1]));
}

void delete_files_command(Invocation&& call) {
  auto c = file_call<1>(call, {"vaultId"});
  if (!c) return;
  auto paths = args::required<std::vector<std::string>>(call, "relPaths");
  if (!paths) return void(call.reply.reject(paths.error()));
  // The lambda borrows the handler's locals by reference. That holds because run_blocking returns
  // the finished result, so the work is over before these locals go away.
  auto failures = platform::shell::run_blocking(
      call, [&] { return delete_notes(c->writes, c->text[0], *paths); });
  platform::shell::answer(call.reply, std::move(failures),
                          [](const std::vector<PathFailure>& failed) {
                            // Starts as an array so that an empty failure list is answered as []
                            // and not as null.
                            Json out = Json::array();
                            for (const PathFailure& f : failed) out.push_back(to_json(f));
                            return out;
                          });
}

// Works on the app state and not on page writes, so it reads its texts directly instead of through
// file_call.
void create_folder_command(Invocation&& call) {
  auto text = texts<3>(call, {"vaultId", "parent", "name"});
  if (!text) return;
  auto state = args::state_or_reject<kernel::config::AppState>(call, "state");
  if (!state) return;
  platform::shell::answer(call.reply,
                          folders::create_folder(*state, (*text)[0], (*text)[1], (*text)[2]),
                          [](const std::string& rel_path) { return Json(rel_path); });
}

void delete_folder_command(Invocation&& call) {
  auto c = file_call<2>(call, {"vaultId", "relPath"});
  if (!c) return;
  auto notes = platform::shell::run_blocking(
      call, [&] { return folders::delete_folder(c->writes, c->text[0], c->text[1]); });
  platform::shell::answer(call.reply, std::move(notes), &strings_json);
}

// A query like this takes no page writes; the app state is enough to find the folder.
void folder_contents_command(Invocation&& call) {
  auto text = texts<2>(call, {"vaultId", "relPath"});
  if (!text) return;
  auto state = args::state_or_reject<kernel::config::AppState>(call, "state");
  if (!state) return;
  auto contents = platform::shell::run_blocking(
      call, [&] { return folders::folder_contents(*state, (*text)[0], (*text)[1]); });
  platform::shell::answer(call.reply, std::move(contents),
                          [](const folders::FolderNotes& notes) { return to_json(notes); });
}

void move_folder_command(Invocation&& call) {
  auto c = file_call<3>(call, {"vaultId", "relPath", "newParent"});
  if (!c) return;
  auto moved = platform::shell::run_blocking(
      call, [&] { return folders::move_folder(c->writes, c->text[0], c->text[1], c->text[2]); });
  platform::shell::answer(call.reply, std::move(moved),
                          [](const folders::MovedFolder& m) { return to_json(m); });
}

void rename_folder_command(Invocation&& call) {
  auto c = file_call<3>(call, {"vaultId", "relPath", "newName"});
  if (!c) return;
  auto moved = platform::shell::run_blocking(
      call, [&] { return folders::rename_folder(c->writes, c->text[0], c->text[1], c->text[2]); });
  platform::shell::answer(call.reply, std::move(moved),
                          [](const folders::MovedFolder& m) { return to_json(m); });
}

// Maps each command name to its handler. The handlers have internal linkage, so one that is not
// listed here can't be reached from outside.
constexpr platform::shell::CommandBinding kCommands[] = {
    {"move_file", &move_file_command},         {"rename_file", &rename_file_command},
    {"undo_move", &undo_move_command},         {"delete_file", &delete_file_command},
    {"delete_files", &delete_files_command},   {"create_folder", &create_folder_command},
    {"delete_folder", &delete_folder_command}, {"folder_contents", &folder_contents_command},
    {"move_folder", &move_folder_command},     {"rename_folder", &rename_folder_command},
};

}  // namespace

// The array has static storage, so the returned view stays valid for the life of the program and
// callers may keep it.
std::span<const platform::shell::CommandBinding> operation_commands() { return kCommands; }

}  // namespace nolvi::features::files
