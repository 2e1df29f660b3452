/*
 * Files a capture into its day's journal page, looks up one already filed there by its block
 * anchor, and drains the share-sheet inbox into a vault. The activation drain runs on the calling
 * thread; if work is left, a worker task goes on. Both sides share one mutex-guarded map keyed by
 * inbox path, so an inbox has at most one such task, and a later activation hands its vault over
 * through the map.
 */
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/features/files/capture/capture.hpp"
#include "client/features/files/journal.hpp"
#include "client/features/files/read.hpp"
#include "client/kernel/paths.hpp"
#include "client/kernel/quarantine/quarantine.hpp"
#include "markdown/inline.hpp"

namespace nolvi::features::files::capture::drain {

namespace stdfs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

constexpr std::string_view kTarget = "nolvi_client_lib::features::capture::drain";

// The follow-up tasks: an inbox has an entry exactly while its task runs,
// holding the vault the task must drain next, if any.
struct FollowUps {
  std::mutex mutex;
  std::map<stdfs::path, std::optional<std::string>> pending;
};
FollowUps& follow_ups() {
  static FollowUps f;
  return f;
}

}  // namespace

// Empty means no anchor matched or the page could not be read, so it does not prove that the
// capture was never filed.
std::optional<CaptureLocation> find_filed_capture(kernel::config::AppState& state,
                                                  std::string_view vault_id, std::string_view day,
                                                  std::string_view id) {
  auto page = read_note(state, vault_id, fmt::format("journal/{}.md", day));
  if (!page) return std::nullopt;
  const auto index = anchored_block(page->page, id);
  if (!index) return std::nullopt;
  return CaptureLocation{std::string(day), *index};
}

std::optional<std::size_t> anchored_block(const markdown::MarkdownPage& page, std::string_view id) {
  for (std::size_t i = 0; i < page.blocks.size(); ++i) {
    const auto anchor = markdown::inlines::find_block_anchor(page.blocks[i].content);
    if (anchor && anchor->id == id) return i;
  }
  return std::nullopt;
}

// Returns the page's path and the block index of the capture. The append changes only the page in
// memory, so an error before the write leaves the day's existing blocks as they were.
Result<std::pair<std::string, std::size_t>> file_into_journal_day(
    PageWrites& writes, std::string_view vault_id, std::string_view day,
    const CaptureRecord& record, const std::vector<std::string>& asset_paths,
    const DrainSeams& seams) {
  // A capture files into its day even when the user deleted that day's
  // page: the capture is new content, not the deleted page coming back.
  auto rel = journal::open_or_create_day(writes, vault_id, day, journal::Deletions::Recreate);
  if (!rel) return std::unexpected(std::move(rel.error()));
  auto read = read_note(*writes.state, vault_id, *rel);
  if (!read) return std::unexpected(std::move(read.error()));
  auto index = features::capture::append_capture(read->page, record, asset_paths);
  if (!index) return std::unexpected(std::move(index.error()));
  const std::string bytes = read->page.to_markdown();
  if (seams.before_page_write) seams.before_page_write(*rel);
  auto written = write_page_locked(writes, vault_id, *rel, bytes, read->hash,
                                   history::capture::RevisionKind::Save,
                                   history::capture::Provenance::observed(), WriteMode::Replace);
  if (!written) return std::unexpected(std::move(written.error()));
  if (seams.after_page_write) seams.after_page_write(*rel);
  return std::pair{std::move(*rel), *index};
}

void drain_inbox_into_vault(platform::shell::App& app, std::string_view vault_id) {
  const stdfs::path inbox = kernel::paths::default_inbox_dir();
  kernel::quarantine::expire_quarantined(inbox, Clock::now());
  const DrainOutcome out =
      drain_share_sheet_inbox(app, vault_id, inbox, std::nullopt, DrainMode::Activation);

  if (out.deferred == 0 && !out.busy && !holds_picture_folders(inbox)) return;
  FollowUps& f = follow_ups();
  std::lock_guard<std::mutex> held(f.mutex);
  // The latest vault wins: if the task is draining A while B and then C arrive, C replaces B and
  // is drained next.
  if (auto running = f.pending.find(inbox); running != f.pending.end()) {
    running->second = std::string(vault_id);
    return;
  }
  f.pending.emplace(inbox, std::nullopt);
  // The mutex is held across the spawn, and the task takes the same mutex, so spawn must not run
  // it inline. The task keeps a reference to app, which must outlive it.
  const bool queued = app.runtime().blocking.spawn(
      [&app, inbox, vault = std::string(vault_id)] { run_follow_up_drains(app, inbox, vault); });
  if (!queued) {
    f.pending.erase(inbox);
    log::debug(kTarget, "the follow-up drain was not started: the worker pool is stopping");
  }
}

void run_follow_up_drains(platform::shell::App& app, const stdfs::path& inbox,
                          std::string vault_id) {
  for (;;) {
    (void)drain_share_sheet_inbox(app, vault_id, inbox, std::nullopt, DrainMode::FollowUp);
    FollowUps& f = follow_ups();
    std::lock_guard<std::mutex> held(f.mutex);
    auto entry = f.pending.find(inbox);
    // Checking and erasing under one lock closes a gap: an activation either finds the entry and
    // its vault gets picked up here, or finds none and starts a new task.
    if (entry == f.pending.end() || !entry->second) {
      if (entry != f.pending.end()) f.pending.erase(entry);
      return;
    }
    vault_id = std::move(*entry->second);
    // Moving the string out leaves the optional engaged, so without this reset the loop would
    // never see an empty entry and never end.
    entry->second.reset();
  }
}

// Also true while the task is queued but has not started.
bool follow_up_running(const stdfs::path& inbox) {
  FollowUps& f = follow_ups();
  std::lock_guard<std::mutex> held(f.mutex);
  return f.pending.contains(inbox);
}

}  // namespace nolvi::features::files::capture::drain
