#pragma once

// A vault bound on a real relay on loopback with this device's sync store,
// sync state and round context, for the inbound leg's relay walks: another
// device (the peer) puts pages and registry frames on the relay, and the
// tests run the window and the sweep as the leg would.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/client/features/sync/drive/run/round_fixture.hpp"

namespace nolvi::features::sync::drive::testing {

inline constexpr db::ActorId kOwn = 100;
inline constexpr db::ActorId kPeer = 200;

// The page numbered `n` (from 0): its number in the first four bytes,
// most significant first, and a 1 last, so no page is the registry's.
inline db::PageId page_no(std::uint32_t n) {
  db::PageId page{};
  page[0] = static_cast<std::uint8_t>(n >> 24);
  page[1] = static_cast<std::uint8_t>(n >> 16);
  page[2] = static_cast<std::uint8_t>(n >> 8);
  page[3] = static_cast<std::uint8_t>(n);
  page[15] = 1;
  return page;
}

inline db::PageRegister register_of(const db::PageId& page, std::string path, db::ActorId actor,
                                    std::uint64_t physical) {
  return {{physical, 0}, actor, false, page, std::move(path)};
}

class LegsInFixture : public RoundFixture {
 protected:
  void SetUp() override {
    RoundFixture::SetUp();
    register_device(kOwn, "own");
    ASSERT_NO_FATAL_FAILURE(open_stores());
    start_round(kRoot, kOwn);
    budget_.budget = std::chrono::seconds(120);
    replica_.actor = kOwn;
    replica_.vault = kVault;
    replica_.vault_root = folder_;
    // `batches` parses the bodies, which a slice of many frames takes past
    // the journal's usual head.
    ASSERT_NO_FATAL_FAILURE(journal_whole_bodies());
  }

  // The peer pushes one op frame of each page, 64 pages a request.
  void peer_pages(const std::vector<db::PageId>& pages) {
    relay_client::RelayClient peer = signed_in();
    for (std::size_t at = 0; at < pages.size(); at += 64) {
      relay_client::BatchRequest push{kVault, relay_client::batch_mode::Push{0}, {}, {}, {}};
      for (std::size_t i = at; i < std::min(pages.size(), at + 64); ++i) {
        relay_client::PageRequest& p = push.pages.emplace_back();
        p.page = pages[i];
        p.upload.push_back(op_frame(pages[i], kPeer));
      }
      auto sent = relay_client::post_sync_batch(scope(peer), push);
      ASSERT_TRUE(sent) << sent.error().message();
      ASSERT_EQ(sent->verdict, relay_client::BatchVerdict::Ok);
    }
  }

  // The peer pushes registry frames 1..n of its own, each naming a page
  // of its own at "peer/<n>.md", sealed under `key`.
  void peer_registry(std::uint64_t n, const sync_protocol::Key& key) {
    relay_client::RelayClient peer = signed_in();
    relay_client::BatchRequest push{kVault, relay_client::batch_mode::Push{0}, {}, {}, {}};
    relay_client::PageRequest& p = push.pages.emplace_back();
    p.page = db::PageId{};
    for (std::uint64_t seq = 1; seq <= n; ++seq) {
      const auto reg = register_of(page_no(0x10000 + static_cast<std::uint32_t>(seq)),
                                   "peer/" + std::to_string(seq) + ".md", kPeer, 1'000 + seq);
      p.upload.push_back(db::frames::seal_register_frame(key, kVault, kPeer, seq, reg).envelope);
    }
    auto sent = relay_client::post_sync_batch(scope(peer), push);
    ASSERT_TRUE(sent) << sent.error().message();
    ASSERT_EQ(sent->verdict, relay_client::BatchVerdict::Ok);
  }

  // The bodies of the batch requests sent from the `from`th on.
  std::vector<nlohmann::json> batches(std::size_t from = 0) {
    std::vector<nlohmann::json> out;
    auto all = sent("POST", "/sync");
    for (std::size_t i = from; i < all.size(); ++i)
      out.push_back(nlohmann::json::parse(body_of(all[i])));
    return out;
  }
  std::size_t batch_count() { return sent("POST", "/sync").size(); }

  // Runs `f` with the round's relay over the locked relay client.
  template <class F>
  auto with_relay(F f) {
    auto guard = relay_client_->lock();
    relay_client::RoundRelay round(*guard, budget_, write_, kRoot);
    return f(round);
  }

  Result<registry::IntakeReport> window() {
    return with_relay([&](relay_client::RoundRelay& round) {
      return run::legs_in::fetch_registry_window(round.scope(), *db_, kVault, generation_, kLocal,
                                                 replica_);
    });
  }

  db::RegistryReplica replica_;
};

}  // namespace nolvi::features::sync::drive::testing
