#pragma once

// Capturing many pages at once, and the bytes a writer finds on disk
// before it replaces them. A batch records its pages in one transaction on
// the vault's writer connection with one draw of seqs, so a vault's worth
// of pages costs a few commits instead of one or two per page; the rows are
// those single captures would make, in the same order.
//
//   std::vector<capture::PageCapture> pages = ...;   // bytes outlive the call
//   capture::capture_written_pages(app, vault_id, pages);
//
//   // A guarded write replaced `found`: record it ahead of the new bytes.
//   if (auto earlier = capture::found_page_capture(app, vault_id, path, found)) ...

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/features/history/capture/capture.hpp"

namespace nolvi::features::history::capture {

// Draws `count` seqs of `actor` at once, as `count` single draws would in
// a row; answers the last of them. While a `SeqReserveSpan` of the store
// is open, a long run of draws takes its seqs from a block drawn ahead
// (one commit of the account store for many draws instead of one each);
// the seqs are the same, and the block is committed before any of them is
// handed out, so a crash can only skip seqs, never hand one out twice.
Result<std::int64_t> draw_floor_seqs(kernel::account::AccountStore& store, std::uint64_t actor,
                                     std::int64_t count);

// The draws of a stretch of work that records many pages (a sync round):
// while one lives, the store's draws may take seqs ahead of need; when the
// last one closes, what was drawn ahead and not handed out is given back,
// so the floor reads as the draws one by one would have left it.
//
//   capture::SeqReserveSpan span(&account);   // null: nothing to do
//   ... captures and bindings draw as ever ...
class SeqReserveSpan {
 public:
  explicit SeqReserveSpan(kernel::account::AccountStore* store);
  ~SeqReserveSpan();
  SeqReserveSpan(const SeqReserveSpan&) = delete;
  SeqReserveSpan& operator=(const SeqReserveSpan&) = delete;

 private:
  kernel::account::AccountStore* store_;
};

// Tells the reserve that `highest` of `actor`'s seqs is taken (the floor
// was raised to it), so it hands out none at or below it. Called with the
// store's lock held, beside the write that raises the floor.
void note_floor_raised(kernel::account::AccountStore& store, std::uint64_t actor,
                       std::int64_t highest);

// Records each request in order as `record_revision` would, all in one
// transaction with one draw of seqs; an outcome a request. A failure rolls
// the whole batch back.
Result<std::vector<RecordedRevision>> record_revisions(
    db::HistoryDb& db, std::string_view vault_id, std::span<const CaptureRequest> requests,
    std::span<const std::optional<PageId>> derived);

// One page's bytes in a batch of captures.
struct PageCapture {
  std::string path;
  RevisionKind kind = RevisionKind::Save;
  Provenance provenance;
  std::vector<std::uint64_t> actors;
  std::span<const std::uint8_t> bytes;
  // When the bytes were written, for a capture recorded after the fact
  // (a save's derived work); 0 records it at the time of the capture.
  std::int64_t at_ms = 0;
};

// `capture_with_stores` for each page in order, the pages within the
// ceiling recorded together in one transaction (one by one when that
// fails); never fails, everything is logged.
void capture_pages_with_stores(db::HistoryDb& db, kernel::account::AccountStore* account,
                               const SyncPageRegistry* sync_pages, std::string_view vault_id,
                               std::span<const PageCapture> pages);
// `capture_written_page` for a batch of pages of one vault.
void capture_written_pages(platform::shell::App& app, std::string_view vault_id,
                           std::span<const PageCapture> pages);

// Bytes a writer found on disk and is about to replace, to be recorded
// unless they are the page's latest revision: as "external" when history
// binds the path, "adopted" when it does not, the way the index reconcile
// records changes made outside. None without a registered HistoryDb, for
// a bound page's bytes over the ceiling (they would record nothing but a
// warning at every save), or when the binding can't be read (logged).
// `bound_before` says that a capture recorded ahead of this one in the
// same batch binds the path: history does not hold it yet, but will
// before these bytes.
std::optional<PageCapture> found_page_capture(platform::shell::App& app, std::string_view vault_id,
                                              std::string_view path,
                                              std::span<const std::uint8_t> bytes,
                                              bool bound_before = false);

}  // namespace nolvi::features::history::capture
