// The journal-day identity deferral.

#include "client/base/log.hpp"
#include "client/features/sync/drive/page/page.hpp"
#include "client/features/sync/drive/run/prep/prep.hpp"
#include "client/kernel/fs/read.hpp"
#include "client/kernel/fs/vault_path.hpp"
#include "dates/task_date.hpp"

namespace nolvi::features::sync::drive::run::prep {

bool is_journal_day(std::string_view path) {
  constexpr std::string_view kFolder = "journal/";
  constexpr std::string_view kMd = ".md";
  if (!path.starts_with(kFolder) || !path.ends_with(kMd)) return false;
  // The subtraction can't wrap: the prefix ends in "/" and the suffix starts with ".", so the two
  // can't overlap. "journal/2024-05-01.md" has 21 characters, and 21 - 8 - 3 leaves the 10 of
  // "2024-05-01"; "journal/.md" leaves an empty name.
  const std::string_view name =
      path.substr(kFolder.size(), path.size() - kFolder.size() - kMd.size());
  if (name.find('/') != std::string_view::npos) return false;
  return dates::parse_iso_date(name).has_value();
}

bool defers_journal_identity(history::db::HistoryDb* history, const std::filesystem::path& folder,
                             std::string_view vault_id, std::string_view path) {
  // The null test must precede the dereference below, and the path test spares other pages the
  // history and file reads.
  if (history == nullptr || !is_journal_day(path)) return false;
  auto birth = page::read_birth_bytes(*history, vault_id, path);
  if (!birth || birth->kind != page::Birth::Kind::Bytes) return false;
  if (!kernel::fs::resolve_vault_path(folder, path)) return false;
  auto file = kernel::fs::read_in_vault(folder, path);
  if (!file) return false;
  // Borrows the bytes held by `birth`. The explicit size keeps NUL bytes in the comparison, so
  // even one added newline ends the deferral.
  const std::string_view born(reinterpret_cast<const char*>(birth->bytes.data()),
                              birth->bytes.size());
  if (*file != born) return false;
  log::debug(kLogTarget, kDefers, {{"path", path}});
  return true;
}

}  // namespace nolvi::features::sync::drive::run::prep
