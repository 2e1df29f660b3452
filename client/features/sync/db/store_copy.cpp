// A copy of a vault's sync store written elsewhere (an export). The copy
// holds page paths in clear, so a destination this call creates is
// private to the user from the start.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "client/base/path_text.hpp"
#include "client/features/sync/db/sync_db.hpp"

namespace nolvi::features::sync::db {

Result<void> SyncDb::export_store_copy(std::string_view vault_id,
                                       const std::filesystem::path& destination) {
  // A name changed to make it valid text would send the copy somewhere
  // else while the export reports success.
  const std::string& name = destination.native();
  if (!base::is_valid_utf8(name)) {
    return std::unexpected(CommandError::invalid_path(
        "the export destination is not valid UTF-8: " + base::utf8_lossy(name)));
  }
  auto ran = with_existing_conn(vault_id, [&](sqlstore::Connection& conn) -> Result<bool> {
    // An absent destination is made 0600 here; SQLite would create it
    // readable by others. One that exists is left to SQLite, which copies
    // only into an empty file.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) {
      return std::unexpected(
          CommandError::io(IoError::from_errno(errno, "creating the export destination")));
    }
    const bool created = fd >= 0;
    if (created) ::close(fd);
    auto st = rows::prepare_bound(conn, "VACUUM INTO ?1", {std::string_view(name)});
    if (!st) return std::unexpected(std::move(st.error()));
    auto copied = (*st)->run();
    if (copied) return true;
    if (created) {
      ::unlink(name.c_str());
      return std::unexpected(connection::store_error(copied.error()));
    }
    // A destination that already held data refuses the copy with what
    // SQLite found there ("file is not a database", say): that is no
    // damage of this vault's store, and must not read as such.
    return std::unexpected(CommandError::io(IoError(IoErrorKind::Other, copied.error().message())));
  });
  if (!ran) return std::unexpected(std::move(ran.error()));
  if (!*ran)
    return std::unexpected(CommandError::export_store_unopenable(HistoryStore::SyncHistory));
  return {};
}

}  // namespace nolvi::features::sync::db
