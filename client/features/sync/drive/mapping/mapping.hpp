#pragma once

// Conflict-copy names: where a page goes when another page wins its path.
// The name keeps the folder and extension and marks the stem with the
// first twelve hexadecimal digits of the moving page's id, so every device
// that settles the same contest picks the same name:
//
//   notes/Plan.md  ->  notes/Plan.conflict-0123456789ab.md
//
// `free_conflict_name` walks on past names a third page already holds;
// `displace_to_conflict_copy` turns the free name into the registry change
// that moves the page there, `displaced_entry` any target path already
// chosen.

#include <cstdint>
#include <string>
#include <string_view>

#include "client/error/command_error.hpp"
#include "client/features/sync/db/sync_db.hpp"

namespace nolvi::features::sync::drive::mapping {

// The conflict-copy name of `path` for `moving`, making way for `other`.
// A stem that already carries the moving page's marker gains "-" and the
// other page's first twelve digits instead.
std::string conflict_copy_name(std::string_view path, const db::PageId& moving,
                               const db::PageId& other);

// A conflict-copy path free for `moving`, and the newest stamp of the
// registers met on the way there.
struct FreeName {
  std::string path;
  db::Hlc newest;
};
Result<FreeName> free_conflict_name(db::SyncDb& store, std::string_view vault_id,
                                    std::string_view path, const db::PageId& moving,
                                    const db::PageId& other);

// The registry change that puts `reg`'s page at `path`, stamped above both
// its register and `newest` (the newest stamp met on the way to `path`),
// written as this device's (`actor`) at `now_ms`; `removed` makes it a
// tombstone.
db::RegisterChange displaced_entry(db::ActorId actor, const db::PageRegister& reg, std::string path,
                                   const db::Hlc& newest, std::uint64_t now_ms, bool removed);

// The registry change that moves `reg`'s page from `path` to its free
// conflict-copy path, stamped above both its register and everything met
// on the way, written as this device's (`actor`) at `now_ms`.
Result<db::RegisterChange> displace_to_conflict_copy(db::SyncDb& store, std::string_view vault_id,
                                                     std::string_view path,
                                                     const db::PageRegister& reg,
                                                     const db::PageId& other, db::ActorId actor,
                                                     std::uint64_t now_ms);

}  // namespace nolvi::features::sync::drive::mapping
