/*
 * Turns a folder into a new vault in two halves. `make_vault` checks the request, makes the
 * folder, gives it a welcome page when it holds no note, and puts it on the configured list.
 * `create_vault` runs that half and then activates the registered entry. The refusals that need no
 * folder come before the first write, and registration comes last, so the list never names a
 * folder that could not be made. The page's write and its history are filed under the folder's
 * fingerprint, because no list entry exists yet at that point.
 */
#include <system_error>

#include "client/base/path_text.hpp"
#include "client/features/files/paths.hpp"
#include "client/features/history/capture/capture.hpp"
#include "client/features/history/history.hpp"
#include "client/features/vault_commands/vault_commands.hpp"
#include "client/kernel/exhaustion/exhaustion.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "client/kernel/fs/caller_path.hpp"
#include "client/kernel/paths.hpp"

namespace nolvi::features::vault_commands {
namespace {

namespace stdfs = std::filesystem;
namespace config = kernel::config;

// Tips written in the page dialect itself, so that the page shows what it
// describes.
constexpr std::string_view kWelcome =
    "# Welcome to Nolvi\n"
    "\n"
    "Your notes are plain markdown files in this folder, so any editor can open them.\n"
    "\n"
    "## Try the basics\n"
    "- Each line is a block. Press Tab to indent it under the one above, Shift+Tab to bring it "
    "back.\n"
    "  - An indented block belongs to its parent and moves with it.\n"
    "- Press Enter for a new block, and Shift+Enter for a new line inside one.\n"
    "- Click the arrow beside a block with children to fold them away, and again to unfold.\n"
    "- Move the current line up or down with Alt+Up and Alt+Down.\n"
    "- [ ] A task: tick its box when it is done.\n"
    "- [x] A task that is already done.\n"
    "  - [ ] A smaller step of a bigger task.\n"
    "- Every open task of the vault shows up in the task list.\n"
    "- Link to another note with [[Welcome]]; following a link to a note that doesn't exist yet "
    "creates it.\n"
    "- Tag a block with #ideas to find it again later.\n"
    "- A note reads as a document or as an outline: switch its mode from the note's menu.\n"
    "\n"
    "## Write faster\n"
    "- Mark text as ~~struck~~, ==highlighted==, `code` or math like $e^{i\\pi} + 1 = 0$.\n"
    "- Add a footnote with [^1] and write it out below as `[^1]: the note`.\n"
    "- Type a colon and a name, like :smile, to pick an emoji.\n"
    "- [ ] Give a task a time estimate \xE2\x8F\xB1 25m\n"
    "- Fenced code keeps its language for highlighting:\n"
    "  ```python\n"
    "  print(\"hello\")\n"
    "  ```\n"
    "- A mermaid block is drawn as a diagram:\n"
    "  ```mermaid\n"
    "  graph LR; Idea --> Note\n"
    "  ```\n"
    "- Give a block an anchor and link to just that block, like [[Welcome#^tip]]. ^tip\n"
    "- Embed a whole note in another by writing `![[its name]]`.\n"
    "- In a table, Tab moves to the next cell and Enter to the next row.\n"
    "\n"
    "## Find your way around\n"
    "- Press Ctrl+K to search your notes or run any command.\n"
    "- The backlinks panel lists every note that links to the one you are reading.\n"
    "- Settings hold the appearance, the editor, key bindings and modules.\n"
    "\n"
    "This note is yours: delete it whenever you like.\n";

// Feeds a file result, good or bad, to the exhaustion record under this vault's id. When no such
// record is registered the result is dropped, so callers need no check of their own.
void observe(platform::shell::App& app, std::string_view vault_id, const Result<void>& result) {
  if (auto latches = app.states().try_get<kernel::exhaustion::ExhaustionState>()) {
    latches->observe_result(std::optional<std::string_view>(vault_id), result);
  }
}

// A folder without notes gets the welcome page, recorded in history as a
// page created here.
Result<void> welcome_if_empty(platform::shell::App& app, const stdfs::path& folder,
                              std::string_view vault_id) {
  // `collect_note_paths` decides what counts as a note, so a folder holding other files can still
  // get the page. With one note found the function returns at once and touches neither disk nor
  // history.
  auto notes = files::collect_note_paths(folder);
  if (!notes) {
    // The listing's error is rewrapped as a `Result<void>` because `observe` and this function's
    // caller both take that type, not the list of paths.
    const Result<void> failed = std::unexpected(std::move(notes.error()));
    observe(app, vault_id, failed);
    return failed;
  }
  if (!notes->empty()) return {};
  Result<void> written = kernel::fs::write_atomic(folder / kWelcomeName, kWelcome, true);
  observe(app, vault_id, written);
  // History is recorded only for a page that reached the disk. Swapping the two steps could leave
  // a revision for a file that was never written.
  if (!written) return written;
  const auto actors = history::capture::local_actors(app);
  // The capture takes bytes, not characters. The span has the length of the text just written,
  // without the literal's closing null, so history holds the same content as the file.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(kWelcome.data());
  history::capture::capture_written_page(
      app, vault_id, kWelcomeName, history::capture::RevisionKind::Created,
      history::capture::Provenance::observed(), actors, std::span(bytes, kWelcome.size()));
  history::run_retention_pass(app, vault_id);
  return {};
}

}  // namespace

// The view points at a constant with static lifetime, so callers may keep it.
std::string_view welcome_page() { return kWelcome; }

// If activation fails, the error is returned but the vault stays on the list and the folder stays
// on disk: nothing here undoes the first half.
Result<VaultEntry> create_vault(platform::shell::App& app, const std::optional<std::string>& path,
                                const std::optional<std::string>& name) {
  auto made = make_vault(app, path, name);
  if (!made) return made;
  return activate_registered(app, *made);
}

Result<VaultEntry> make_vault(platform::shell::App& app, const std::optional<std::string>& path,
                              const std::optional<std::string>& name) {
  // Equal flags mean both were given or neither was: true == true and false == false are both
  // refused. An empty string counts as given, so a path of "" with no name passes this check and
  // is judged by the path functions below.
  if (path.has_value() == name.has_value()) {
    return std::unexpected(
        CommandError::invalid_path("create vault requires exactly one of path or name"));
  }
  auto state = app.states().try_get<config::AppState>();
  if (!state) {
    return std::unexpected(
        CommandError::io(IoError(IoErrorKind::Other, "the configuration is not registered")));
  }
  // From here on both kinds of request are one absolute folder, so the data root check and the
  // fingerprint below apply to a named vault as much as to a chosen path.
  auto folder = path ? kernel::fs::absolute_caller_path(*path) : vaults::default_vault_path(*name);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto root = vaults::canonical_root(*folder);
  if (!root) return std::unexpected(std::move(root.error()));
  const std::string folder_text = base::utf8_lossy(folder->native());
  // The registration refuses the data root too, but only after the folder,
  // its welcome page and its history exist; a refused create leaves nothing.
  if (auto outside = vaults::refuse_data_root(*root, folder_text, kernel::paths::data_dir());
      !outside) {
    return std::unexpected(std::move(outside.error()));
  }
  // Taken from the canonical root before the folder is made. It serves as the vault id for the
  // welcome page's history and the exhaustion record.
  const std::string key = vaults::root_fingerprint(*root);

  // An existing folder is no error here: `create_directories` then returns false and leaves `ec`
  // clear. That is why `ec` is tested and the return value is not.
  std::error_code ec;
  stdfs::create_directories(*folder, ec);
  if (ec) {
    return std::unexpected(
        CommandError::io(IoError::from_errno(ec.value(), "create the vault folder")));
  }
  // A failure here stops the registration, though the folder just made stays. A repeated create
  // then finds the folder in place and goes on from there.
  if (auto welcomed = welcome_if_empty(app, *folder, key); !welcomed) {
    return std::unexpected(std::move(welcomed.error()));
  }

  return register_blocking(*state, folder_text);
}

}  // namespace nolvi::features::vault_commands
