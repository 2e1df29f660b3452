/*
 * Builds conflict-copy paths by pure string work, then probes them against the stored page
 * registers until one is free or already belongs to the moving page. The newest stamp seen while
 * probing travels with the path into the register change. Nothing is written here: the caller gets
 * the change back and has to store it.
 */
#include <algorithm>

#include "client/features/sync/drive/mapping/mapping.hpp"
#include "client/features/sync/drive/registry/registry.hpp"
#include "sync-protocol/hex.hpp"

namespace nolvi::features::sync::drive::mapping {
namespace {

std::string id_prefix(const db::PageId& page) {
  return sync_protocol::hex_lower(std::span<const std::uint8_t>(page)).substr(0, 12);
}

}  // namespace

std::string conflict_copy_name(std::string_view path, const db::PageId& moving,
                               const db::PageId& other) {
  const std::size_t slash = path.rfind('/');
  const std::string_view folder =
      slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // A dot that opens the name (".hidden") starts no extension.
  const std::size_t dot = name.rfind('.');
  const bool has_ext = dot != std::string_view::npos && dot != 0;
  const std::string_view stem = has_ext ? name.substr(0, dot) : name;
  const std::string marker = ".conflict-" + id_prefix(moving);
  std::string out;
  // Tests the slash, not the folder, so "/Plan.md" with its empty folder keeps the leading "/".
  if (slash != std::string_view::npos) out.append(folder).append("/");
  out.append(stem);
  // Only the moving page's own marker counts; a stem marked for another page gains a second
  // marker.
  if (stem.find(marker) != std::string_view::npos) {
    out.append("-").append(id_prefix(other));
  } else {
    out.append(marker);
  }
  if (has_ext) out.append(".").append(name.substr(dot + 1));
  return out;
}

Result<FreeName> free_conflict_name(db::SyncDb& store, std::string_view vault_id,
                                    std::string_view path, const db::PageId& moving,
                                    const db::PageId& other) {
  FreeName out{conflict_copy_name(path, moving, other), {}};
  for (;;) {
    auto held = registry::load_page_register(store, vault_id, out.path);
    if (!held) return std::unexpected(std::move(held.error()));
    if (!*held) return out;
    // Taken before the ownership check, so the moving page's own register at this path also raises
    // the stamp.
    out.newest = std::max(out.newest, (*held)->stamp);
    if ((*held)->page == moving) return out;
    // The holder's digits lengthen the name: Plan.conflict-0123456789ab.md held by a page starting
    // ba9876543210 becomes Plan.conflict-0123456789ab-ba9876543210.md.
    out.path = conflict_copy_name(out.path, moving, (*held)->page);
  }
}

db::RegisterChange displaced_entry(db::ActorId actor, const db::PageRegister& reg, std::string path,
                                   const db::Hlc& newest, std::uint64_t now_ms, bool removed) {
  // Passes on the larger stamp unchanged, beside the time and actor; no new stamp is made here.
  return db::RegisterChange{std::move(path), std::max(reg.stamp, newest), now_ms, actor, reg.page,
                            removed};
}

Result<db::RegisterChange> displace_to_conflict_copy(db::SyncDb& store, std::string_view vault_id,
                                                     std::string_view path,
                                                     const db::PageRegister& reg,
                                                     const db::PageId& other, db::ActorId actor,
                                                     std::uint64_t now_ms) {
  auto free = free_conflict_name(store, vault_id, path, reg.page, other);
  if (!free) return std::unexpected(std::move(free.error()));
  // A page already removed stays removed at its new path.
  return displaced_entry(actor, reg, std::move(free->path), free->newest, now_ms, reg.removed);
}

}  // namespace nolvi::features::sync::drive::mapping
