// One served register applied to the replica and the local registry, and
// the file work it leaves for the page effects.

#include <fmt/format.h>

#include "client/features/sync/drive/mapping/mapping.hpp"
#include "client/features/sync/drive/registry/registry.hpp"
#include "client/kernel/capture/clock.hpp"
#include "client/kernel/fs/read.hpp"
#include "client/kernel/fs/vault_path.hpp"
#include "sync-protocol/bounds.hpp"
#include "sync-protocol/sha256.hpp"

namespace nolvi::features::sync::drive::registry {
namespace {

// Register order: the stamp, then the actor.
bool newer(const PageRegister& a, const PageRegister& b) {
  return a.stamp > b.stamp || (a.stamp == b.stamp && a.actor > b.actor);
}

bool valid_stamp(const db::Hlc& stamp) {
  return stamp.physical < sync_protocol::NUMERIC_BOUND &&
         stamp.logical < sync_protocol::NUMERIC_BOUND;
}

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(kernel::capture::now_ms(), 0));
}

// Frames the register stored at `path` as this device's own when it is
// newer than the replica's register for its page, logs the frame and
// takes it into the replica; its seq goes into the report.
Result<void> frame_stored_change(db::RegistryReplica& replica, db::SyncDb& store,
                                 std::string_view vault_id, const sync_protocol::Key& key,
                                 std::string_view path, IntakeReport& report) {
  auto stored = load_page_register(store, vault_id, path);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return {};
  auto framed = db::frames::collect_register_changes(replica, key, **stored);
  if (!framed) return {};
  if (auto ok = store.store_registry_frame(vault_id, replica.actor, framed->envelope.seq,
                                           framed->frame, framed->reg);
      !ok) {
    return ok;
  }
  report.journaled.push_back(db::frames::apply_own_registry_frame(replica, std::move(*framed)));
  return {};
}

db::Relocation relocation_from(const db::RegistryReplica& replica, const std::string& from) {
  db::Relocation out{from, db::Relocation::Move::Pending, {}};
  if (auto mark = registry::file_sha256(replica.vault_root, from)) {
    out.move = db::Relocation::Move::PendingMarked;
    out.mark = *mark;
  }
  return out;
}

}  // namespace

bool IntakeReport::is_empty() const {
  return refusals.empty() && refused.empty() && moves.empty() && displacements.empty() &&
         superseded_deletes.empty() && journaled.empty();
}

void IntakeReport::absorb(IntakeReport other) {
  auto append = [](auto& to, auto& from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  };
  append(refusals, other.refusals);
  append(refused, other.refused);
  append(moves, other.moves);
  append(displacements, other.displacements);
  append(superseded_deletes, other.superseded_deletes);
  append(journaled, other.journaled);
  unreadable = unreadable || other.unreadable;
}

Result<std::optional<PageRegister>> load_page_register(db::SyncDb& store, std::string_view vault_id,
                                                       std::string_view path) {
  auto blob = store.load_page_register_blob(vault_id, db::kPageRegisterSql, path);
  if (!blob) return std::unexpected(std::move(blob.error()));
  if (!*blob) return std::optional<PageRegister>();
  auto reg = decode_local_register(path, **blob);
  if (!reg) return std::unexpected(std::move(reg.error()));
  return std::optional<PageRegister>(std::move(*reg));
}

Result<PageRegister> decode_local_register(std::string_view path,
                                           std::span<const std::uint8_t> blob) {
  auto reg = sync_mappings_wire::codec::decode_register(blob);
  if (!reg) {
    return std::unexpected(CommandError::sync(
        fmt::format("corrupt local register for {}: {}", path, reg.error().text())));
  }
  return std::move(*reg);
}

std::string hlc_debug(const db::Hlc& stamp) {
  return fmt::format("Hlc {{ physical: {}, logical: {} }}", stamp.physical, stamp.logical);
}

bool is_safe_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.front() == '\\') return false;
  // A drive ("C:") in the first component names another root on the
  // systems that have one.
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    return false;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find_first_of("/\\", start);
    const std::string_view part =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::optional<std::string> vault_relative_path(std::string_view path) {
  if (!is_safe_relative_path(path)) return std::nullopt;
  // The registry's writers store no "." parts. One dropped would turn
  // "notes/." into the folder "notes", a page path no file can take, so a
  // path holding one is refused rather than rewritten.
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find('/', start);
    const std::string_view part =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == ".") return std::nullopt;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string out(path);
  // A backslash or a NUL would make every later write of the intake fail;
  // refusing the register here lets the intake go on.
  if (!db::registry::check_path(out)) return std::nullopt;
  return out;
}

std::optional<std::array<std::uint8_t, 32>> file_sha256(const std::filesystem::path& root,
                                                        std::string_view rel) {
  if (!kernel::fs::resolve_vault_path(root, rel)) return std::nullopt;
  auto bytes = kernel::fs::read_in_vault(root, rel);
  if (!bytes) return std::nullopt;
  const auto digest = sync_protocol::sha256(
      sync_protocol::ByteView(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  std::array<std::uint8_t, 32> out{};
  std::copy(digest.begin(), digest.end(), out.begin());
  return out;
}

Result<void> apply_served_register(db::RegistryReplica& replica, db::SyncDb& store,
                                   std::string_view vault_id, const sync_protocol::Key& key,
                                   const PageRegister& reg, IntakeReport& report) {
  sync_mappings_wire::registry::merge_register_change(replica.registers, reg);
  if (!valid_stamp(reg.stamp)) {
    report.refusals.push_back(
        fmt::format("a list entry's clock {} was refused (out of range)", hlc_debug(reg.stamp)));
    return {};
  }
  std::optional<std::string> target = vault_relative_path(reg.path);
  // A path through a link of this device's vault folder would land the
  // page outside it; every later move to it would fail, so it is refused
  // here as one that leaves the vault. A name this device can't store is
  // not refused: the page is kept and reported as such where it is written.
  if (target && !replica.vault_root.empty()) {
    auto resolved = kernel::fs::resolve_vault_path(replica.vault_root, *target);
    if (!resolved && !resolved.error().is_io(IoErrorKind::InvalidFilename)) target.reset();
  }
  if (!target) {
    report.refusals.push_back(
        fmt::format("the note path {} was refused (it leaves the vault)", reg.path));
    return {};
  }

  auto current = store.path_for_page(vault_id, reg.page);
  if (!current) return std::unexpected(std::move(current.error()));

  // A live register over this device's own tombstone of the page: the
  // delete made here lost.
  bool superseded = false;
  if (!reg.removed && *current) {
    auto there = load_page_register(store, vault_id, **current);
    if (!there) return std::unexpected(std::move(there.error()));
    superseded = *there && (*there)->removed && (*there)->actor == replica.actor;
  }

  if (auto held = replica.registers.find(reg.page);
      held != replica.registers.end() && newer(held->second, reg)) {
    return {};
  }

  auto occupant = load_page_register(store, vault_id, *target);
  if (!occupant) return std::unexpected(std::move(occupant.error()));
  std::optional<PageRegister> old;
  if (*current && **current != *target) {
    auto loaded = load_page_register(store, vault_id, **current);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    old = std::move(*loaded);
  }

  if (old && !newer(reg, *old)) {
    report.refused.push_back(reg);
    return {};
  }
  if (*occupant && !newer(reg, **occupant)) {
    if (!old) {
      report.refused.push_back(reg);
      return {};
    }
    // The path stays with its occupant; the page gives way where it is.
    if (reg.removed) {
      auto framed = db::frames::collect_register_changes(replica, key, *old);
      std::optional<db::JournalFrame> journal;
      if (framed) journal = db::JournalFrame{framed->frame, replica.actor, framed->envelope.seq};
      if (auto ok = store.delete_page_register(vault_id, **current, journal); !ok) return ok;
      if (framed) {
        report.journaled.push_back(
            db::frames::apply_own_registry_frame(replica, std::move(*framed)));
      }
      return {};
    }
    auto free = mapping::free_conflict_name(store, vault_id, *target, reg.page, (*occupant)->page);
    if (!free) return std::unexpected(std::move(free.error()));
    const db::RegisterChange change{
        free->path, std::max(reg.stamp, free->newest), now_ms(), replica.actor, reg.page, false};
    auto written =
        store.write_registry_entry(vault_id, change, relocation_from(replica, **current), {});
    if (!written) return std::unexpected(std::move(written.error()));
    report.moves.emplace_back(**current, free->path);
    return frame_stored_change(replica, store, vault_id, key, free->path, report);
  }
  const bool other_occupant = *occupant && (*occupant)->page != reg.page;
  if (other_occupant) {
    auto baseline = store.load_baseline(vault_id, (*occupant)->page);
    if (!baseline) return std::unexpected(std::move(baseline.error()));
    if (*baseline) {
      report.displacements.push_back({reg, (*occupant)->page});
      return {};
    }
  }

  std::optional<db::RegisterChange> companion;
  if (other_occupant && !(*occupant)->removed) {
    auto change = mapping::displace_to_conflict_copy(store, vault_id, *target, **occupant, reg.page,
                                                     replica.actor, now_ms());
    if (!change) return std::unexpected(std::move(change.error()));
    companion = std::move(*change);
  }
  const bool moves = *current && **current != *target;
  std::optional<db::Relocation> relocation;
  if (moves) relocation = relocation_from(replica, **current);
  const db::Bytes blob = sync_mappings_wire::codec::encode_register(reg);
  if (auto ok =
          store.apply_registry_entry(vault_id, *target, reg.page, blob, relocation, {}, companion);
      !ok) {
    return ok;
  }
  if (superseded) report.superseded_deletes.push_back(*target);
  if (moves) report.moves.emplace_back(**current, *target);
  if (companion) return frame_stored_change(replica, store, vault_id, key, companion->path, report);
  return {};
}

}  // namespace nolvi::features::sync::drive::registry
