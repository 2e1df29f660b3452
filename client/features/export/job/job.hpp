#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/random.hpp"
#include "client/error/command_error.hpp"
#include "client/features/activity/activity.hpp"
#include "client/features/export/collect/collect.hpp"
#include "client/features/export/registry/registry.hpp"
#include "client/platform/shell/invocation.hpp"

// The two halves of an HTML export. The preflight reads a page and every
// file it embeds once, freezes them as a snapshot under a fresh job id and
// says how large the file will be; the job, called with that id, collects
// the page, asks the front end's renderers for math, diagrams and code (one
// event, a bounded wait), builds the document and writes it with the page's
// audio files beside it, reporting itself as a background activity.
//
//   preflight::Sources src{root, "notes/Plan.md", bytes, ...};
//   auto prepared = preflight::prepare(src);
//   jobs.register_job(id, std::move(prepared->snapshot));
//   auto reply = job::run(env, id, "file:///home/me/Plan.html", options);
//
// Both take their outside services as parameters, so tests count reads,
// answer or ignore the renderers' event and shorten the wait.
namespace nolvi::features::page_export {

using platform::shell::Json;

// ---- The preflight ----

enum class Verdict : std::uint8_t { Ok, Warn, Refuse };

struct Estimate {
  std::uint64_t bytes = 0;
  Verdict verdict = Verdict::Ok;
};

struct LargeAsset {
  std::string path;
  std::uint64_t size_bytes = 0;
  std::uint64_t encoded_bytes = 0;
  friend bool operator==(const LargeAsset&, const LargeAsset&) = default;
};

struct Prepared {
  ExportSnapshot snapshot;
  Estimate estimate;
  std::vector<LargeAsset> large_assets;
};

namespace preflight {

// What one snapshot may hold of asset bytes, all files together: a file
// that would pass it is kept by its size only, as over budget.
inline constexpr std::uint64_t kSnapshotAssetBudget = 268'435'456;  // 256 MiB
inline constexpr std::uint64_t kAlwaysEmbedded = 2'097'152;         // encoded bytes
inline constexpr std::uint64_t kOkBytes = 20'971'520;
inline constexpr std::uint64_t kWarnBytes = 52'428'800;

using AssetReader = std::function<AssetRead(const std::filesystem::path& root,
                                            std::string_view target, std::uint64_t budget)>;

// What the preflight reads, gathered by its command (or a test).
struct Sources {
  std::filesystem::path root;
  std::string rel_path;
  std::string page_bytes;  // empty for a missing page
  // The page's collapsed fold keys; an error only warns.
  std::function<Result<std::vector<std::string>>()> collapsed_keys;
  std::function<Result<derived::embeds::EmbedResolution>(const std::string& target,
                                                         const std::optional<std::string>& anchor)>
      resolve_embed;
  // The vault's pages, its index brought up to date first.
  std::function<Result<std::shared_ptr<const kernel::cache_db::PageNames>>()> page_list;
  AssetReader read_asset = &snapshot::read_asset;
  std::uint64_t asset_budget = kSnapshotAssetBudget;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

// The snapshot with its estimate and large images. Fails with the error of
// an embed resolution or of the page list.
Result<Prepared> prepare(Sources& sources);

Verdict verdict_of(std::uint64_t bytes);
std::string_view verdict_name(Verdict verdict);
// 4 × page length + the style sheet + the fold script + the images small
// enough to embed by default, saturating.
Estimate estimate(std::uint64_t page_length, const std::map<std::string, AssetRead>& images);
// The file name of the page, a final lower-case ".md" dropped.
std::string title_of(std::string_view rel_path);
// "2026-01-02T03:04:05+00:00".
std::string exported_at_text(std::chrono::system_clock::time_point now);
// 32 lowercase hexadecimal digits from the random source; a failed draw is
// an Io error.
Result<std::string> new_job_id(base::RandomFill fill = &base::secure_random);

// The command's reply: job, estimate, large assets and the six offers.
Json reply_json(std::string_view job, const Prepared& prepared);

}  // namespace preflight

// ---- The job ----

namespace job {

inline constexpr std::uint64_t kDocumentLimit = 52'428'800;  // 50 MiB

// The services one export call uses.
struct Env {
  ExportJobs& jobs;
  AwaitingArtifacts& awaiting;
  activity::Registry& activities;
  activity::Notifier notifier;
  // Sends "export://artifacts" to the front end; the error text on failure.
  std::function<std::expected<void, std::string>(const Json& payload)> emit;
  // Starts the wait for the answers (on a blocking worker).
  std::function<std::future<WaitResult>(WakeReceiver, std::chrono::milliseconds)> wait;
  std::chrono::milliseconds bound{kArtifactDeadlineMs};
};

// The destination text as a path: a file URL decoded, another scheme the
// InvalidPath "not a file path or file URL: …", other text a path; then
// refused where a user's file may not go (DestinationRefused).
Result<std::filesystem::path> destination(std::string_view dest);

// The labels of footnote definitions ("[^label]:" opening a line after its
// leading white space), sorted.
std::set<std::string> footnote_labels(std::string_view page);

// Depth, U+001F, how many earlier blocks had the same depth and content,
// U+001F, content: the key the editor stores a collapsed block under.
std::vector<std::string> fold_keys(const std::vector<markdown::Block>& blocks);

// The host blocks shown collapsed: none unless fold-state is on and the
// export is not fully expanded.
FoldSet collapsed_blocks(const ExportSnapshot& snapshot, const ExportOptions& options);

// ExportOverBudget {size_mib rounded up, 50} above the limit.
Result<void> check_document_size(std::uint64_t length);

// `export_note_html` from the destination to the reply.
Result<Json> run(Env& env, const std::string& job_id, std::string_view dest,
                 const ExportOptions& options);

// The reply's form of a cause: {"kind": snake_case name, its fields}.
Json cause_spec(const DegradationCause& cause);
Json reply_json(const ReplyReport& report);

}  // namespace job

}  // namespace nolvi::features::page_export
