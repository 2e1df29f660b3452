// Page requests packed into slices the relay takes in one /sync request.

#include <algorithm>
#include <cassert>
#include <limits>

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/features/sync/drive/exchange/exchange.hpp"

namespace nolvi::features::sync::drive::exchange::chunking {
namespace {

// Ceiling that the saturating helpers below clamp to, so a size too large to count still compares
// as over a limit instead of wrapping round to a small number that passes.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Tests the room left before adding, since the sum itself could already have wrapped. sat_mul does
// the same by division, with the zero test first because it divides by a.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return b > kMax - a ? kMax : a + b; }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  return a != 0 && b > kMax / a ? kMax : a * b;
}

// Takes a by value and returns the changed copy, so a caller can try a total and keep its old one
// when the limits reject it.
RequestMeasure plus(RequestMeasure a, const RequestMeasure& b) {
  a.frames = sat_add(a.frames, b.frames);
  a.coordinates = sat_add(a.coordinates, b.coordinates);
  a.payload = sat_add(a.payload, b.payload);
  return a;
}

// A page that no slicing can push, with the text for the log. split_into_slices gathers these and
// marks them failed once every request has been looked at.
struct Isolated {
  db::PageId page{};
  std::string reason;
};

// A request carrying R's legs and none of its frames.
relay_client::PageRequest legs_of(const relay_client::PageRequest& r) {
  relay_client::PageRequest legs = r;
  legs.upload.clear();
  return legs;
}

// Holds a request to the relay's hard limits, not to the lower-level slice targets used for
// grouping. Frames are not counted here; the caller that combines frames with legs checks their
// number itself.
bool fits_one_request(const RequestMeasure& m) {
  return m.coordinates <= kRequestCoordinateLimit && estimate(1, m) <= kRequestByteLimit;
}

// Splits one request's frames into pieces that travel alone; false when
// the page cannot be pushed (its reason set).
bool split_frames(const relay_client::PageRequest& r, std::vector<SliceSequence::Item>& out,
                  std::string& reason) {
  const std::string page = db::page_id_debug(r.page);
  std::vector<std::vector<sync_protocol::Envelope>> groups;
  RequestMeasure group;
  for (const auto& frame : r.upload) {
    // The limits are tested only once the current group holds a frame, so a frame too big for the
    // target still gets a group of its own and is judged by the single-frame check further down.
    if (!groups.empty() && !groups.back().empty()) {
      const RequestMeasure with{group.frames + 1, 0,
                                sat_add(group.payload, frame.ciphertext.size())};
      if (group.frames >= kSliceFrameLimit || estimate(1, with) > kSliceByteTarget) {
        groups.emplace_back();
        group = {};
      }
    }
    // The first group opens with the first frame, so an empty upload would leave no group at all
    // and pieces.back() below would be invalid. The caller sends requests without frames down
    // another branch.
    if (groups.empty()) groups.emplace_back();
    groups.back().push_back(frame);
    group.frames += 1;
    group.payload = sat_add(group.payload, frame.ciphertext.size());
  }
  assert(!groups.empty() && "a split yields >=1 slice");
  for (const auto& g : groups) {
    // A group of two or more was held to kSliceByteTarget when its last frame joined; only a frame
    // that opened a group has not been measured yet.
    if (g.size() != 1) continue;
    // Equals estimate(1, m) for one frame without coordinates: 512 + 1024 + 512 gives the 2048. A
    // 1000-byte ciphertext comes to 6048.
    const std::uint64_t one = sat_add(sat_mul(4, g.front().ciphertext.size()), 2'048);
    if (one > kRequestByteLimit) {
      reason = fmt::format(
          "page {} cannot be pushed: one envelope encodes to at most {} bytes, past the relay's {} "
          "byte request limit",
          page, one, kRequestByteLimit);
      return false;
    }
  }
  std::vector<SliceSequence::Item> pieces;
  for (auto& g : groups) {
    relay_client::PageRequest piece;
    piece.page = r.page;
    piece.upload = std::move(g);
    pieces.push_back({std::move(piece), true});
  }
  relay_client::PageRequest legs = legs_of(r);
  const RequestMeasure leg_measure = measure(legs);
  // Any optional leg of the request has to be named here: if a request carried only a leg missing
  // from this test, its frames would go out and that leg would be dropped without an error.
  const bool has_legs = legs.report || legs.have || legs.continue_from || legs.want_snapshot ||
                        legs.want_compaction || legs.snapshot || legs.descent || legs.compaction ||
                        legs.commit;
  // Legs go with the last piece or after it, so in slice order they never precede any of the
  // page's frames.
  if (has_legs) {
    relay_client::PageRequest& last = pieces.back().request;
    const RequestMeasure combined = plus(measure(last), leg_measure);
    if (combined.frames <= kCombinedFrameLimit && fits_one_request(combined)) {
      // The frames move into the legs request, which already carries the page id, and the result
      // replaces the last piece. The frames have to be moved out first, as the assignment
      // overwrites last.
      legs.upload = std::move(last.upload);
      last = std::move(legs);
    } else if (fits_one_request(leg_measure)) {
      pieces.push_back({std::move(legs), true});
    } else {
      reason = fmt::format(
          "page {} cannot be pushed: its non-upload legs do not fit one request even alone", page);
      return false;
    }
  }
  // Nothing reaches out before this point, so a page that fails to split leaves no partial run of
  // frames behind.
  for (auto& p : pieces) out.push_back(std::move(p));
  return true;
}

}  // namespace

// Counts only what estimate weighs: frames, ciphertext bytes, and the entries of the version
// vectors in report, have, descent (both of its vectors) and compaction.
RequestMeasure measure(const relay_client::PageRequest& r) {
  RequestMeasure m;
  m.frames = r.upload.size();
  for (const auto& f : r.upload) m.payload = sat_add(m.payload, f.ciphertext.size());
  if (r.report) m.coordinates += r.report->counts.size();
  if (r.have) m.coordinates += r.have->counts.size();
  if (r.descent) m.coordinates += r.descent->want.counts.size() + r.descent->from.counts.size();
  if (r.compaction) m.coordinates += r.compaction->cut.counts.size();
  return m;
}

// Size bound from fixed weights, saturating throughout. One request with 2 frames, 3 coordinates
// and 100 payload bytes gives 512 + 1024 + 1024 + 144 + 400 = 3104.
std::uint64_t estimate(std::uint64_t requests, const RequestMeasure& t) {
  std::uint64_t n = sat_add(512, sat_mul(1'024, requests));
  n = sat_add(n, sat_mul(512, t.frames));
  n = sat_add(n, sat_mul(48, t.coordinates));
  return sat_add(n, sat_mul(4, t.payload));
}

// Hands out slices in item order and moves the requests out as it goes, so the sequence can be
// walked once. An empty optional means the items are used up; an empty slice is never returned.
std::optional<std::vector<relay_client::PageRequest>> SliceSequence::next() {
  std::vector<relay_client::PageRequest> slice;
  RequestMeasure totals;
  while (at_ < items_.size()) {
    Item& item = items_[at_];
    if (item.alone) {
      // Held back for the next slice when this one has begun.
      if (!slice.empty()) return slice;
      ++at_;
      slice.push_back(std::move(item.request));
      return slice;
    }
    const RequestMeasure with = plus(totals, measure(item.request));
    // The first request enters without a test, which guarantees progress on each call. It was
    // already measured against the frame, coordinate and byte limits when it was queued as a
    // shared item.
    if (!slice.empty() &&
        (with.frames > kSliceFrameLimit || with.coordinates > kSliceCoordinateLimit ||
         slice.size() >= kSliceRequestLimit ||
         estimate(slice.size() + 1, with) > kSliceByteTarget)) {
      // at_ has not moved and the request is untouched, so it opens the next slice.
      return slice;
    }
    ++at_;
    slice.push_back(std::move(item.request));
    totals = with;
  }
  if (slice.empty()) return std::nullopt;
  return slice;
}

Result<SliceSequence> split_into_slices(db::SyncDb& db, std::string_view vault_id,
                                        std::vector<relay_client::PageRequest> requests) {
  std::vector<SliceSequence::Item> items;
  std::vector<Isolated> isolated;
  for (auto& r : requests) {
    auto oversize = std::ranges::find_if(
        r.upload, [](const auto& f) { return f.ciphertext.size() > kFrameCiphertextLimit; });
    if (oversize != r.upload.end()) {
      isolated.push_back(
          {r.page, fmt::format("note {} can't be uploaded: a change at ({}, {}) is {} bytes, over "
                               "the relay's {}-byte limit, and it can't be resent smaller. Start a "
                               "fresh synced copy of this vault",
                               db::page_id_debug(r.page), oversize->actor, oversize->seq,
                               oversize->ciphertext.size(), kFrameCiphertextLimit)});
      continue;
    }
    const RequestMeasure m = measure(r);
    // Small enough to share a slice with other pages. Whatever fails this test travels alone, gets
    // split, or is isolated.
    if (m.frames <= kSliceFrameLimit && m.coordinates <= kSliceCoordinateLimit &&
        estimate(1, m) <= kSliceByteTarget) {
      items.push_back({std::move(r), false});
      continue;
    }
    // Without frames there is nothing to split: the legs either fit the hard request limits and
    // travel alone, or the page is isolated.
    if (r.upload.empty()) {
      if (m.coordinates > kRequestCoordinateLimit) {
        isolated.push_back(
            {r.page,
             fmt::format("page {} cannot be pushed: its legs carry {} version-vector "
                         "coordinates, past the relay's {} coordinate limit",
                         db::page_id_debug(r.page), m.coordinates, kRequestCoordinateLimit)});
      } else if (estimate(1, m) > kRequestByteLimit) {
        isolated.push_back(
            {r.page, fmt::format("page {} cannot be pushed: its legs encode to at most {} bytes, "
                                 "past the relay's {} byte request limit",
                                 db::page_id_debug(r.page), estimate(1, m), kRequestByteLimit)});
      } else {
        items.push_back({std::move(r), true});
      }
      continue;
    }
    std::string reason;
    if (!split_frames(r, items, reason)) isolated.push_back({r.page, std::move(reason)});
  }
  for (const auto& i : isolated) {
    log::warn(kLogTarget, "page cannot be pushed; isolating it",
              {{"page", db::page_id_debug(i.page)}, {"reason", i.reason}});
    // A failed store write abandons the whole split, so no slice goes out while an unpushable page
    // is left unmarked.
    if (auto r = db.mark_page_failed(vault_id, i.page); !r) return std::unexpected(r.error());
  }
  return SliceSequence(std::move(items));
}

}  // namespace nolvi::features::sync::drive::exchange::chunking
