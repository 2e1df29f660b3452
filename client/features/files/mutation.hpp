#pragma once

// What the moves and deletions of notes and folders share inside page
// files: the stores they reach through the application, the start of a
// lifecycle transition, and the register update whose failure never fails
// the change it records.

#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "client/features/files/lifecycle.hpp"
#include "client/features/files/writes.hpp"
#include "client/kernel/fs/names.hpp"

namespace nolvi::features::files::mutation {

inline constexpr std::string_view kLogTarget = "nolvi_client_lib::features::files::mutation";

// The registered history store and store of unsaved edits; null when none.
history::db::HistoryDb* history_of(const PageWrites& writes);
kernel::recovery::RecoveryStore* recovery_of(const PageWrites& writes);

// `lifecycle::record_in_app_transition` with the application's states.
Result<std::unique_ptr<lifecycle::Transition>> begin_transition(const PageWrites& writes,
                                                                std::string_view vault_id,
                                                                const std::filesystem::path& root);

// The changes recorded in the transition's register; a failure is logged
// ("lifecycle register update failed") and the change stands. Whether the
// register changed.
bool record_in_register(lifecycle::Transition& transition,
                        std::span<const lifecycle::TransitionEntry> changes);

// Whether the path's own metadata (links not followed) can be read:
// something is demonstrably there.
bool exists_here(const std::filesystem::path& path);

// The page path in the form commands compare: empty and "." segments
// dropped, so "/Work/" and "Work" name one folder.
std::string tidy_rel_path(std::string_view rel_path);

// The part of a page path before its last "/" (empty when there is none),
// and the part after it.
using kernel::fs::parent_of;
std::string_view last_segment(std::string_view rel_path);

}  // namespace nolvi::features::files::mutation
