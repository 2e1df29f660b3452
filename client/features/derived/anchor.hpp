#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "client/base/random.hpp"
#include "client/error/command_error.hpp"
#include "client/kernel/config/app_state.hpp"

namespace nolvi::features::files {
struct PageWrites;
}  // namespace nolvi::features::files

// Block anchors.
//
// A block anchor is " ^id" at the end of a block's text; links and block
// references name it. Minting gives a block of a note its anchor: the one
// it has, or a new id appended and written back, guarded against an edit
// made since the note was read:
//
//   auto id = derived::mint_block_anchor(*writes, "v1", "notes/Plan.md", 3);
namespace nolvi::features::derived {

namespace links {

// The number in base 36 ("0-9a-z"), most significant digit first, no
// leading zeros: 1 to 13 characters.
std::string id_text(std::uint64_t n);
// 64 bits from `fill` as an id; its failure is an Io error.
Result<std::string> new_anchor_id(base::RandomFill fill = &base::secure_random);

// What minting found in the note as read: the block's anchor when it has
// one; otherwise the new id and the note's text with it appended, to be
// written only over the bytes that were read (their hash, `baseline`).
struct AnchorPlan {
  std::filesystem::path vault_root;
  std::filesystem::path page_file;
  std::uint64_t baseline = 0;
  std::string id;
  std::optional<std::string> text;  // none: the anchor was already there
};

Result<AnchorPlan> plan_anchor(kernel::config::AppState& state, std::string_view vault_id,
                               std::string_view rel_path, std::uint32_t block_index,
                               base::RandomFill fill = &base::secure_random);
// Writes a planned anchor under the file write lock (StaleWrite when the
// note moved since it was read), records it in history, then re-indexes
// the note and runs the retention pass. Answers the id.
Result<std::string> apply_anchor(files::PageWrites& writes, std::string_view vault_id,
                                 std::string_view rel_path, const AnchorPlan& plan);

}  // namespace links

Result<std::string> mint_block_anchor(files::PageWrites& writes, std::string_view vault_id,
                                      std::string_view rel_path, std::uint32_t block_index,
                                      base::RandomFill fill = &base::secure_random);

}  // namespace nolvi::features::derived
