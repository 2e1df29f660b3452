/*
 * Decides what happens to a local asset file when another device's entry takes its place. The file
 * is hashed under the write lock and its digest compared with the winner's and up to two known
 * bases; the match decides whether it stays, moves to a new path or is set aside as a conflict
 * copy. Moves don't replace an occupant: it is first moved aside through preserve_conflict_copy.
 * witness_bytes takes the same lock but only answers yes or no and changes nothing.
 */
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "client/base/debug_quote.hpp"
#include "client/base/log.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/assets/apply.hpp"
#include "client/kernel/fs/names.hpp"
#include "client/kernel/fs/rename.hpp"
#include "client/kernel/fs/vault_path.hpp"

namespace nolvi::features::sync::drive::assets::apply {

namespace {

using sync_protocol::Digest;

}  // namespace

Result<LocalFacts> LocalFacts::of_file(const std::filesystem::path& path, std::uint64_t size,
                                       const Digest& hash) {
  // lstat reads a link's own metadata, not its target's. Size and hash are taken from the caller
  // as given, so call this while the lock under which the file was hashed is still held, or the
  // time may belong to other bytes.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return std::unexpected(
        CommandError::io(IoError::from_errno(errno, fmt::format("stat {}", path.string()))));
  }
  return LocalFacts{size, scan::mtime_to_unix_ms(st.st_mtim), hash};
}

std::string debug_form(const LocalFacts& facts) {
  const std::string hash =
      facts.hash ? fmt::format("Some([{}])", fmt::join(*facts.hash, ", ")) : "None";
  return fmt::format("LocalFacts {{ size: {}, mtime_ms: {}, hash: {} }}", facts.size,
                     facts.mtime_ms, hash);
}

std::string debug_form(const DisplacedBytes& outcome) {
  // One overload per alternative of DisplacedBytes; adding an alternative without an overload here
  // stops std::visit from compiling.
  struct Form {
    std::string operator()(const Gone&) const { return "Gone"; }
    std::string operator()(const AlreadyTheWinners& o) const {
      return "AlreadyTheWinners(" + debug_form(o.facts) + ")";
    }
    std::string operator()(const Kept& o) const { return "Kept(" + debug_form(o.facts) + ")"; }
    std::string operator()(const Preserved& o) const {
      return "Preserved(" + base::debug_quote(o.path) + ")";
    }
  };
  return std::visit(Form{}, outcome);
}

bool witness_bytes(std::string_view vault_id, kernel::fs::FileWriteLock& lock,
                   const std::filesystem::path& root, std::string_view rel,
                   const Digest& expected) {
  // Every failure below goes through here, so the caller gets the same false as for different
  // bytes, and only the log tells the two apart.
  const auto unwitnessed = [&](const CommandError& error) {
    log::warn(kLogTarget,
              "could not read an asset to witness its bytes; adopting its reference without the "
              "witness",
              {{"local_id", vault_id}, {"path", rel}, {"error", error.message()}});
    return false;
  };
  // Checked before the lock is taken, so a path that can't be resolved never waits for it. Only
  // the success matters here, as hash_file_at takes root and rel itself.
  if (auto entry = resolve_asset_entry(root, rel); !entry) {
    return unwitnessed(entry.error());
  }
  Result<FileAtPath> at;
  {
    // The inner block releases the lock as soon as hashing ends; the warning and the comparison
    // need only the result.
    auto guard = lock.lock();
    if (!guard) return unwitnessed(guard.error());
    at = hash_file_at(root, rel);
  }
  if (!at) return unwitnessed(at.error());
  // No file, or a link, is not the expected bytes.
  return at->kind == FileAtPath::Kind::File && at->hashed.digest == expected;
}

Result<DisplacedBytes> settle_displaced_bytes(
    db::SyncDb& db, std::string_view vault_id, kernel::fs::FileWriteLock& lock,
    const std::filesystem::path& root, std::string_view rel, const Digest& winner,
    const std::optional<Digest>& base, const std::optional<Digest>& second_base,
    const std::optional<std::string>& new_rel, std::span<const std::string> batch,
    const UnixClock& clock) {
  auto entry = resolve_asset_entry(root, rel);
  if (!entry) return std::unexpected(std::move(entry.error()));
  // Held until the function returns, so the hash, the modified time and any move happen without
  // another holder of the lock changing the file between them.
  auto guard = lock.lock();
  if (!guard) return std::unexpected(std::move(guard.error()));

  auto at = hash_file_at(root, rel);
  if (!at) return std::unexpected(std::move(at.error()));
  if (at->kind == FileAtPath::Kind::Absent) return Gone{};
  if (at->kind == FileAtPath::Kind::File) {
    const Digest& seen = at->hashed.digest;
    const bool is_winner = seen == winner;
    // The winner is tested first: bytes that equal both the winner and a base count as the
    // winner's, and new_rel is then ignored. An absent base matches nothing, so with neither base
    // given, any bytes but the winner's go to a conflict copy.
    if (is_winner || (base && seen == *base) || (second_base && seen == *second_base)) {
      // Read before any move, while the resolved entry still names the file.
      auto facts = LocalFacts::of_file(*entry, at->hashed.size, seen);
      if (!facts) return std::unexpected(std::move(facts.error()));
      if (is_winner) return AlreadyTheWinners{*facts};
      // Without a new path the file stays where it is and is still Kept.
      if (new_rel) {
        if (auto moved = move_kept_file(db, vault_id, root, rel, *new_rel, batch, clock); !moved) {
          return std::unexpected(std::move(moved.error()));
        }
      }
      return Kept{*facts};
    }
  }
  // Bytes no entry accounts for, a link among them, are kept aside.
  auto copy = preserve_conflict_copy(db, vault_id, root, rel, batch, clock);
  if (!copy) return std::unexpected(std::move(copy.error()));
  return Preserved{std::move(*copy)};
}

Result<void> move_kept_file(db::SyncDb& db, std::string_view vault_id,
                            const std::filesystem::path& root, std::string_view from,
                            std::string_view to, std::span<const std::string> batch,
                            const UnixClock& clock) {
  auto dest = resolve_asset_entry(root, to);
  if (!dest) return std::unexpected(std::move(dest.error()));
  struct stat st {};
  // lstat makes a dangling link count as an occupant too. It has to be moved aside first, because
  // the final move won't replace it.
  if (::lstat(dest->c_str(), &st) == 0) {
    auto copy = preserve_conflict_copy(db, vault_id, root, to, batch, clock);
    // ENOENT means the name is free, and also covers a folder that doesn't exist yet, which is
    // created below. Any other error leaves the state of the destination unknown, so nothing is
    // moved.
    if (!copy) return std::unexpected(std::move(copy.error()));
  } else if (errno != ENOENT) {
    return std::unexpected(
        CommandError::io(IoError::from_errno(errno, fmt::format("stat {}", to))));
  }
  if (auto folder = kernel::fs::open_dir_in_vault(root, kernel::fs::parent_of(to), true); !folder) {
    return std::unexpected(std::move(folder.error()));
  }
  return kernel::fs::move_in_vault(root, from, to, kernel::fs::MoveKind::File);
}

}  // namespace nolvi::features::sync::drive::assets::apply
