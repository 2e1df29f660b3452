/*
 * Moves and renames single notes and carries the records keyed by their paths along. `move_note`,
 * `rename_note` and `undo_move` each work out a destination and hand over to `relocate_note`,
 * which does the rename under the writes lock. The order there matters: identity and bytes are
 * read first, sync's intents are folded before the rename, and slots, register and title follow
 * only once it succeeded. The index comes last, after the locked block.
 */
#include <system_error>

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/base/path_text.hpp"
#include "client/features/files/lifecycle.hpp"
#include "client/features/files/moves.hpp"
#include "client/features/files/mutation.hpp"
#include "client/features/files/paths.hpp"
#include "client/features/files/writes.hpp"
#include "client/features/history/db/reads.hpp"
#include "client/features/slots/slots.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/kernel/fs/names.hpp"
#include "client/kernel/fs/read.hpp"
#include "client/kernel/fs/vault_path.hpp"
#include "markdown/synth.hpp"

namespace nolvi::features::files {
namespace {

namespace stdfs = std::filesystem;
using history::capture::Provenance;
using history::capture::RevisionKind;

constexpr std::string_view kTarget = "nolvi_client_lib::features::files::move";

// Whether the folder of `file` lists an entry named exactly as `file`. A
// folder that can't be read (other than not being there), or an entry
// that can't be, answers yes: only a listing read whole can say no.
bool listed_in_folder(const stdfs::path& file) {
  if (!file.has_parent_path() || !file.has_filename()) return true;
  std::error_code ec;
  stdfs::directory_iterator it(file.parent_path(), ec);
  if (ec) return ec != std::errc::no_such_file_or_directory;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return true;
    if (it->path().filename() == file.filename()) return true;
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops without
  // entering its body and the error shows only here.
  return static_cast<bool>(ec);
}

// The title heading of a note that was empty (or only the outliner front
// matter) before its rename, written through the guarded save against the
// bytes read before the move. None when the title would not read back as
// itself, or the write did not happen (logged).
std::optional<TitledNote> title_renamed_note(PageWrites& writes, std::string_view vault_id,
                                             const stdfs::path& root, const stdfs::path& file,
                                             std::string_view rel_path, std::string_view before) {
  const std::string text = markdown::synth::append_title(before, note_title(rel_path));
  if (text == before) return std::nullopt;
  // The hash of the bytes read before the move tells the save what the file should still hold, so
  // text written in the meantime leads to a refusal and not to a lost edit.
  const save::SaveTarget target{root, file, base::fnv1a64(before)};
  auto outcome =
      save::save_and_capture(writes, vault_id, rel_path, text, target, RevisionKind::Save,
                             Provenance::observed(), WriteMode::Replace);
  if (!outcome) {
    log::warn(kTarget, "the renamed note was not titled",
              {{"vault_id", vault_id}, {"path", rel_path}, {"error", outcome.error().message()}});
    return std::nullopt;
  }
  if (std::holds_alternative<save::SaveRefusal>(*outcome)) {
    log::info(kTarget, "the renamed note moved under the title write; left as written",
              {{"vault_id", vault_id}, {"path", rel_path}});
    return std::nullopt;
  }
  return TitledNote{text, hash_text(std::get<std::uint64_t>(*outcome))};
}

nlohmann::ordered_json optional_json(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

}  // namespace

nlohmann::ordered_json to_json(const TitledNote& titled) {
  return nlohmann::ordered_json{{"content", titled.content}, {"content_hash", titled.content_hash}};
}

nlohmann::ordered_json moved_json(const RelocatedNote& moved) {
  return nlohmann::ordered_json{{"entry", to_json(moved.entry)},
                                {"identity", optional_json(moved.identity)}};
}

nlohmann::ordered_json renamed_json(const RelocatedNote& moved) {
  nlohmann::ordered_json titled = nullptr;
  if (moved.titled) titled = to_json(*moved.titled);
  return nlohmann::ordered_json{{"entry", to_json(moved.entry)}, {"titled", std::move(titled)}};
}

// Equal canonical paths are needed but not enough, since a symbolic link beside the note gives
// them too. Such a link is listed under its own name, while a mere change of case is not, so the
// folder must list `from` and lack `to`. An unreadable folder makes `listed_in_folder` answer yes
// for both, and the result is then false.
bool is_case_only_rename(const stdfs::path& from, const stdfs::path& to) {
  if (from.parent_path() != to.parent_path()) return false;
  std::error_code ec;
  const stdfs::path from_real = stdfs::canonical(from, ec);
  if (ec) return false;
  const stdfs::path to_real = stdfs::canonical(to, ec);
  if (ec || from_real != to_real) return false;
  return listed_in_folder(from) && !listed_in_folder(to);
}

Result<RelocatedNote> relocate_note(PageWrites& writes, std::string_view vault_id,
                                    const stdfs::path& root, std::string_view from,
                                    std::string_view to, const std::optional<UndoIdentity>& undo,
                                    bool title_write) {
  if (journal::note_day(from) || journal::note_day(to)) {
    return std::unexpected(CommandError::journal_day_path());
  }
  auto from_file = kernel::fs::resolve_vault_path(root, from);
  if (!from_file) return std::unexpected(std::move(from_file.error()));
  auto to_file = kernel::fs::resolve_vault_path(root, to);
  if (!to_file) return std::unexpected(std::move(to_file.error()));
  if (from == to) return std::unexpected(CommandError::already_there());
  const std::string title = note_title(to);
  bool case_only = false;
  // An undo skips this test because `check_undo_move` looks at the destination under the lock. For
  // the others it is an early answer: a file that appears later is still caught by the rename,
  // which ends in the same NoteNameTaken.
  if (!undo && mutation::exists_here(*to_file)) {
    if (!is_case_only_rename(*from_file, *to_file)) {
      return std::unexpected(CommandError::note_name_taken(title));
    }
    case_only = true;
  }

  RelocatedNote moved{NoteRef{std::string(to), title}, std::nullopt, std::nullopt};
  // Declared outside the locked block because the index update after it needs the text. It stays
  // empty when the destination is no markdown file.
  std::optional<std::string> indexed;
  {
    auto held = writes.lock->lock();
    if (!held) return std::unexpected(std::move(held.error()));
    // On a disk that ignores case, sync could not tell the two names
    // apart: a tracked vault keeps the old one.
    if (case_only) {
      auto look = mutation::begin_transition(writes, vault_id, root);
      // Only a successful, null transition lets the case change go on. An error counts as tracked,
      // so in doubt the old name stays.
      if (!look || *look) return std::unexpected(CommandError::note_name_taken(title));
    }

    history::db::HistoryDb* history = mutation::history_of(writes);
    kernel::recovery::RecoveryStore* recovery = mutation::recovery_of(writes);
    if (history != nullptr) {
      // Read before `follow_rename`, which carries the history from `from` over to `to`.
      moved.identity = history::db::reads::page_identity(*history, vault_id, from);
    }
    const bool unsaved = recovery_slot_at_either_path(recovery, vault_id, from, to);
    // This too must come before `follow_rename`: afterwards the history found at `to` could be the
    // moved note's own, and the title would be held back for the wrong reason.
    const bool known_at_destination =
        history != nullptr && history::db::reads::page_identity(*history, vault_id, to);

    if (undo) {
      if (auto back = check_undo_move(undo->identity, moved.identity, *from_file, *to_file);
          !back) {
        return std::unexpected(std::move(back.error()));
      }
      // The parent folders are made only after the guard has passed, so a stale or blocked undo
      // leaves no new folders behind.
      auto parent = kernel::fs::open_dir_in_vault(root, mutation::parent_of(to), true);
      if (!parent) return std::unexpected(std::move(parent.error()));
    }

    // Taken before the rename because the bytes serve several later steps: the UTF-8 check, the
    // test for a note without content, the hash guarding the title write, and the text for the
    // index.
    auto bytes = kernel::fs::read_if_present_in_vault(root, from);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (!base::is_valid_utf8(*bytes)) {
      return std::unexpected(CommandError::io(vaults::error_into_io(*bytes)));
    }

    auto transition = mutation::begin_transition(writes, vault_id, root);
    if (!transition) return std::unexpected(std::move(transition.error()));
    const lifecycle::TransitionEntry pair[] = {{std::string(from), std::string(to)}};
    lifecycle::PriorIntents prior;
    if (*transition) {
      // The intents go in ahead of the rename, and `prior` is what `withdraw_intents` needs to
      // take them back if the rename fails.
      auto folded = (*transition)->fold_intents(pair);
      if (!folded) return std::unexpected(std::move(folded.error()));
      prior = std::move(*folded);
    }

    auto renamed =
        kernel::fs::move_in_vault(root, from, to, kernel::fs::MoveKind::File, writes.rename_at);
    if (!renamed) {
      writes.exhaustion.observe_result(vault_id, renamed);
      const bool taken = renamed.error().is_io(IoErrorKind::AlreadyExists);
      // Sync forgets the move only when the note demonstrably stayed.
      if (*transition && mutation::exists_here(*from_file) &&
          (taken || !kernel::fs::may_exist_in_vault(root, to))) {
        (*transition)->withdraw_intents(prior);
      }
      if (taken) {
        // An undo can still get here after `check_undo_move` passed, when its old place was
        // unreadable or was filled after the check.
        return std::unexpected(undo ? CommandError::move_undo_blocked()
                                    : CommandError::note_name_taken(title));
      }
      return std::unexpected(std::move(renamed.error()));
    }

    // From here on the move stands and no step returns an error: a failed register update or title
    // write is logged, and the caller still gets the moved note.
    slots::follow_rename(*writes.app, history, recovery, vault_id, from, to);
    if (*transition) {
      // The register update must precede the nudge, which wakes the sync worker only when the
      // register recorded a change.
      mutation::record_in_register(**transition, pair);
      (*transition)->request_round_if_changed();
    }
    // Only a note that holds nothing yet gets its title, and never over
    // unsaved edits or onto another document's history.
    if (title_write && (bytes->empty() || *bytes == kOutlinerFrontMatter) &&
        !known_at_destination && !unsaved) {
      moved.titled = title_renamed_note(writes, vault_id, root, *to_file, to, *bytes);
    }
    if (kernel::fs::is_markdown_path(*to_file)) {
      // A titled note no longer holds the old bytes, so the index gets the new text. `bytes` is
      // moved from here and must not be used afterwards.
      indexed = moved.titled ? moved.titled->content : std::move(*bytes);
    }
  }
  if (writes.cache) writes.cache->reindex_moved_note(vault_id, root, from, to, indexed);
  return moved;
}

Result<RelocatedNote> move_note(PageWrites& writes, std::string_view vault_id,
                                std::string_view rel_path, std::string_view new_parent) {
  auto root = vaults::resolve_vault_root(*writes.state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  // The file name is kept and only the folder changes: "Inbox/Plan.md" moved to "Projects" becomes
  // "Projects/Plan.md". As the name stays, no title write is asked for.
  const std::string to = join_rel_path(new_parent, mutation::last_segment(rel_path));
  // Leading and trailing "/" make empty segments, which are never hidden.
  if (folders::has_hidden_segment(new_parent)) {
    return std::unexpected(CommandError::hidden_folder_target());
  }
  if (folders::is_closed_to_moves(*root, to)) {
    return std::unexpected(CommandError::folder_closed_to_moves());
  }
  return relocate_note(writes, vault_id, *root, rel_path, to, std::nullopt, false);
}

Result<RelocatedNote> rename_note(PageWrites& writes, std::string_view vault_id,
                                  std::string_view rel_path, std::string_view new_name,
                                  bool quiesced) {
  auto root = vaults::resolve_vault_root(*writes.state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto file_name = note_file_name(new_name);
  if (!file_name) return std::unexpected(std::move(file_name.error()));
  // The folder part is kept, and it is empty for a note at the top of the vault. A name that
  // `note_file_name` refuses has already returned by now, with nothing touched.
  const std::string to = join_rel_path(mutation::parent_of(rel_path), *file_name);
  return relocate_note(writes, vault_id, *root, rel_path, to, std::nullopt, quiesced);
}

Result<NoteRef> undo_move(PageWrites& writes, std::string_view vault_id, std::string_view from,
                          std::string_view to, const std::optional<std::string>& identity) {
  if (mutation::last_segment(from) != mutation::last_segment(to)) {
    return std::unexpected(CommandError::invalid_path(
        fmt::format("an undo moves a note back under its own name, not from {} to {}", to, from)));
  }
  auto root = vaults::resolve_vault_root(*writes.state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  // `from` and `to` keep the sense of the move being undone, so they are swapped here. The
  // `UndoIdentity` is passed even when `identity` is null: its presence selects the undo checks,
  // and a null inside only drops the comparison of pages.
  auto back = relocate_note(writes, vault_id, *root, to, from, UndoIdentity{identity}, false);
  if (!back) return std::unexpected(std::move(back.error()));
  return std::move(back->entry);
}

}  // namespace nolvi::features::files
