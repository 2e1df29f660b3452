/*
 * Builds sync batches in memory and runs them against whichever Store a test hands in. Frames go
 * into page asks, asks into a batch, and push or poll sends the batch through sync_batch and
 * unwraps the answer. The helpers keep no state between calls. A test binds the vault first,
 * because the Bound it gets back supplies the access that goes into each batch.
 */
#pragma once

// The page frames of the conformance suite: a bound vault with devices 7
// and 8, frames of fixed bytes per (page, actor, seq), page asks and
// batches, pushes and polls. Page 0 is the registry stream.

#include "relay/store_conformance/backends.hpp"

namespace nolvi::relay::conformance {

// The bound vault, with devices 7 and 8 registered.
inline Bound with_devices(Store& s) {
  Bound b = conformance::bound(s);
  for (std::uint64_t actor : {7, 8}) {
    EXPECT_EQ(*s.register_device(DeviceRegistration{b.account, b.session, actor, "d", std::nullopt,
                                                    kDeviceLimit, 0}),
              DeviceOutcome::Registered);
  }
  return b;
}

inline Envelope frame_on(const Id16& page, std::uint64_t actor, std::uint64_t seq,
                         std::uint8_t fill = 0, std::size_t len = 20) {
  Envelope e;
  e.vault = id(50);
  e.page = page;
  e.actor = actor;
  e.seq = seq;
  // The kind follows from the page: frames on the registry stream are Register, frames on other
  // pages are Op.
  e.kind = page == kRegistryPage ? FrameKind::Register : FrameKind::Op;
  e.nonce.fill(static_cast<std::uint8_t>(seq));
  // The bytes wrap at 256: fill 0 and seq 3 give twenty bytes of 3. Another fill gives a different
  // frame at the same page, actor and seq.
  e.ciphertext.assign(len, static_cast<std::uint8_t>(fill + seq));
  return e;
}

inline Envelope frame(std::uint8_t page, std::uint64_t actor, std::uint64_t seq,
                      std::uint8_t fill = 0, std::size_t len = 20) {
  return frame_on(page == 0 ? kRegistryPage : id(page), actor, seq, fill, len);
}

inline PageAsk ask(std::uint8_t page, std::vector<Envelope> upload = {}) {
  PageAsk a;
  a.page = page == 0 ? kRegistryPage : id(page);
  a.upload = std::move(upload);
  return a;
}

inline PageAsk have(std::uint8_t page, VersionVector v = {}, std::optional<Coordinate> from = {}) {
  PageAsk a = ask(page);
  a.have = std::move(v);
  a.from = from;
  return a;
}

inline SyncBatch batch(const Bound& b, SyncMode mode, std::vector<PageAsk> pages,
                       std::optional<std::uint64_t> device = 7) {
  SyncBatch x;
  x.access = b.access;
  x.device = device;
  x.mode = mode;
  x.pages = std::move(pages);
  return x;
}

inline SyncResult push(Store& s, const Bound& b, std::vector<PageAsk> pages,
                       std::uint64_t registry_at = 0) {
  auto x = batch(b, SyncMode::Push, std::move(pages));
  x.registry_at = registry_at;
  auto r = s.sync_batch(x);
  EXPECT_TRUE(r.has_value()) << r.error().text;
  // A failed batch is recorded as a test failure and an empty result returned, so the caller runs
  // on instead of dereferencing an error.
  return r ? *r : SyncResult{};
}

inline SyncResult poll(Store& s, const Bound& b, std::uint64_t after,
                       std::vector<PageAsk> pages = {}) {
  auto x = batch(b, SyncMode::Poll, std::move(pages));
  x.after = after;
  auto r = s.sync_batch(x);
  EXPECT_TRUE(r.has_value()) << r.error().text;
  return r ? *r : SyncResult{};
}

inline std::vector<Envelope> frames(std::uint8_t page, std::uint64_t actor, std::uint64_t from,
                                    std::uint64_t to, std::size_t len = 20) {
  std::vector<Envelope> out;
  // Both ends are included, so 1 to 1 gives one frame; from above to gives none.
  for (std::uint64_t q = from; q <= to; ++q) out.push_back(frame(page, actor, q, 0, len));
  return out;
}

inline VersionVector vv(std::initializer_list<std::pair<const std::uint64_t, std::uint64_t>> l) {
  return VersionVector{std::map<std::uint64_t, std::uint64_t>(l)};
}

}  // namespace nolvi::relay::conformance
