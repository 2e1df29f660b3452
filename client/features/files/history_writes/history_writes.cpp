/*
 * Fills history's PageWriter with closures that pass restores and copies on to the page-writing
 * functions. One copied PageWrites sits behind all the closures that need state, so a lock taken
 * through the writer is the one the saves go by. Errors travel back unchanged, and a refused save
 * comes back as an empty answer instead.
 */
#include "client/features/files/history_writes/history_writes.hpp"

#include "client/features/files/paths.hpp"
#include "client/features/files/writes.hpp"
#include "client/features/vaults/vaults.hpp"

namespace nolvi::features::files::history_writes {
namespace {

using history::capture::Provenance;
using history::capture::RestoreSource;
using history::capture::RevisionKind;

// The closures capture the shared pointer by value, so the copy lives as long as any of them does.
// `held` may therefore be a local of the caller, as it is in history_page_writers.
history::restore::PageWriter writer_over(const PageWrites& held) {
  // Each call works on its own copy, as the page commands do.
  auto writes = std::make_shared<PageWrites>(held);
  history::restore::PageWriter writer;
  writer.lock = writes->lock;
  writer.vault_root = [writes](std::string_view vault_id) {
    return vaults::resolve_vault_root(*writes->state, vault_id);
  };
  writer.note_path = [](const std::filesystem::path& root, std::string_view rel_path) {
    return vaults::resolve_note_path(root, rel_path);
  };
  writer.replace_held = [writes](
                            std::string_view vault_id, std::string_view rel_path,
                            std::string_view bytes, const std::filesystem::path& root,
                            const std::filesystem::path& file, std::uint64_t baseline,
                            const RestoreSource& source) -> Result<std::optional<std::uint64_t>> {
    auto outcome = save::save_and_capture(
        *writes, vault_id, rel_path, bytes, save::SaveTarget{root, file, baseline},
        RevisionKind::Restore, Provenance::restore(source), WriteMode::Replace);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    // A refusal is an answer and not an error: the result holds an empty optional. Callers have to
    // test both layers before using the number.
    if (std::holds_alternative<save::SaveRefusal>(*outcome)) return std::optional<std::uint64_t>();
    return std::optional(std::get<std::uint64_t>(*outcome));
  };
  writer.settle = [writes](std::string_view vault_id, const std::filesystem::path& root,
                           std::string_view rel_path, std::string_view bytes) {
    settle_after_write(*writes, vault_id, root, rel_path, bytes);
  };
  writer.create_restored = [writes](std::string_view vault_id, std::string_view rel_path,
                                    std::string_view bytes, const RestoreSource& source) {
    // Create mode, unlike the Replace mode above, makes this the exclusive write: a note already
    // at the path is not overwritten.
    return write_page_locked(*writes, vault_id, rel_path, bytes, hash_text(kEmptyHash),
                             RevisionKind::Restore, Provenance::restore(source), WriteMode::Create);
  };
  writer.create_copy = [writes](std::string_view vault_id, const std::filesystem::path& root,
                                std::string_view rel_path,
                                std::string_view text) -> Result<platform::shell::Json> {
    auto note = create_copy_indexed(*writes, vault_id, root, rel_path, text);
    if (!note) return std::unexpected(std::move(note.error()));
    return to_json(*note);
  };
  return writer;
}

}  // namespace

history::restore::PageWriterSource history_page_writers() {
  return {
      [](platform::shell::App& app) -> std::expected<history::restore::PageWriter, std::string> {
        // Looked up at each call and not at registration, so the source can be registered before
        // the states it borrows.
        auto writes = page_writes(app);
        if (!writes) return std::unexpected(std::move(writes.error()));
        return writer_over(*writes);
      }};
}

}  // namespace nolvi::features::files::history_writes
