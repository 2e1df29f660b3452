#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/features/capture/capture.hpp"
#include "client/features/files/paste/paste.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/kernel/exhaustion/exhaustion.hpp"

// The pictures a shared capture brings along, copied from the capture
// inbox into the drained vault's `assets` folder before the capture is
// filed, so that its page text can embed them.
//
//   Intake intake{.state = state, .exhaustion = &latches};
//   auto assets = drain::place_shared_pictures(intake, vault_id, inbox, record_path,
//                                              record, staged);
//   // one "assets/<name>" or none per staged picture
//
// A picture whose attempt kills the process is retried for a bounded time
// and then set aside: before every attempt a guard is written into the
// record file, and the outcome removes it again. Refused pictures are
// hard-linked into "<inbox>/<id>.unreadable". The record is rewritten after
// every picture; a record whose pictures are all settled is not written.
namespace nolvi::features::files::capture {

using features::capture::CaptureRecord;
using features::capture::DecodeFailures;
using Assets = std::vector<std::optional<std::string>>;

// Attempts on one picture count at most once per 10 minutes.
inline constexpr std::uint64_t kTryGapMs = 600'000;
// Past the bound (3 tries spanning a day), unanswered attempts are deaths;
// the second quarantines the picture without another attempt.
inline constexpr std::uint32_t kBoundTries = 3;
inline constexpr std::uint64_t kBoundSpanMs = 86'400'000;
inline constexpr std::uint32_t kDeathLimit = 2;

// What one intake reaches beyond the record. The clock and the store are
// replaceable so that tests can move time and make a store fail.
struct Intake {
  kernel::config::AppState& state;
  const kernel::exhaustion::ExhaustionState* exhaustion = nullptr;  // none: no latch to feed
  std::function<std::uint64_t()> now_ms;                            // empty: the wall clock
  std::function<Result<paste::StoredAsset>(const std::filesystem::path&, paste::PreparedImage,
                                           std::string_view)>
      store;  // empty: paste::store_asset
};

// The MIME type of the picture the bytes start with ("image/png",
// "image/jpeg", "image/gif", "image/webp"); none for anything else.
std::optional<std::string_view> accepted_image_mime(std::span<const std::uint8_t> bytes);

// At least 12 bytes, "ftyp" at 4, and a HEIF major brand at 8.
bool is_heif(std::span<const std::uint8_t> bytes);

namespace drain {

// "assets/" and one plain name that an embed can hold: no further slash,
// no "[[" or "]]", no control character.
bool is_embeddable_asset_path(std::string_view rel);

// Whether picture `index` needs no attempt: its entry is a path to a file
// that still exists inside the vault, or it is null with no open guard.
bool picture_settled(const std::filesystem::path& vault_root, const Assets& assets,
                     const std::map<std::uint64_t, DecodeFailures>& decode_failures,
                     std::size_t index);

// Hard-links the staged picture into "<inbox>/<id>.unreadable" under its
// own name; an existing link of that name counts as done.
Result<void> quarantine_picture(const std::filesystem::path& inbox, std::string_view id,
                                const std::filesystem::path& staged);

// Serializes the whole record and replaces its file atomically.
Result<void> rewrite_record(const std::filesystem::path& record_path, const CaptureRecord& record);

// Places every pending picture of the record and returns one vault path
// (or none) per staged picture. `record` is changed in place: its
// `placed` and `decodeFailures` follow what was done.
Result<Assets> place_shared_pictures(const Intake& intake, std::string_view vault_id,
                                     const std::filesystem::path& inbox,
                                     const std::filesystem::path& record_path,
                                     CaptureRecord& record,
                                     const std::vector<std::filesystem::path>& staged);

}  // namespace drain

}  // namespace nolvi::features::files::capture
