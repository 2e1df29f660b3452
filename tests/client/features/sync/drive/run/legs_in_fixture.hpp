#pragma once

// A vault bound on a real relay on loopback with this device's sync store,
// sync state and round context, for the inbound leg's relay walks: another
// device (the peer) puts pages and registry frames on the relay, and the
// tests run the window and the sweep as the leg would.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/features/sync/account/account.hpp"
#include "client/features/sync/drive/run/legs_in/legs_in.hpp"
#include "sync-protocol/seal.hpp"
#include "tests/client/features/sync/client/vault_fixture.hpp"

namespace nolvi::features::sync::drive::testing {

inline constexpr std::string_view kLocal = "work";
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

class LegsInFixture : public client::testing::VaultFixture {
 protected:
  void SetUp() override {
    VaultFixture::SetUp();
    register_device(kOwn, "own");
    account_ = account::open_or_degrade(data_.path(), kernel::exhaustion::ExhaustionState());
    ASSERT_FALSE(account_->degraded());
    relay_client_ = std::make_unique<client::SharedRelayClient>(signed_in());
    folder_ = data_.path() / "vault";
    std::filesystem::create_directories(folder_);
    db_ = std::make_unique<db::SyncDb>(data_.path() / "data", kernel::exhaustion::ExhaustionState(),
                                       false);
    ASSERT_TRUE(db_->store_vault_id(kLocal, kVault));
    inputs_ = std::make_unique<run::round::RoundInputs>(run::round::RoundInputs{
        .relay = *relay_client_,
        .sync_db = *db_,
        .unlocked = unlocked_,
        .account = *account_,
        .state = state_,
        .write_lock = write_lock_,
        .local_id = std::string(kLocal),
        .folder = folder_,
        .name = "Work",
    });
    budget_.budget = std::chrono::seconds(120);
    ctx_ = std::make_unique<run::round::RoundContext>(run::round::RoundContext{
        .vault = kVault,
        .inputs = *inputs_,
        .budget = budget_,
        .generation_key = generation_,
        .root_key = std::nullopt,
        .root_named = true,
        .root_id = kRoot,
        .device_actor = kOwn,
    });
    replica_.actor = kOwn;
    replica_.vault = kVault;
    replica_.vault_root = folder_;
  }

  // The peer pushes one op frame of each page, 64 pages a request.
  void peer_pages(const std::vector<db::PageId>& pages) {
    client::RelayClient peer = signed_in();
    for (std::size_t at = 0; at < pages.size(); at += 64) {
      client::BatchRequest push{kVault, client::batch_mode::Push{0}, {}, {}, {}};
      for (std::size_t i = at; i < std::min(pages.size(), at + 64); ++i) {
        client::PageRequest& p = push.pages.emplace_back();
        p.page = pages[i];
        sync_protocol::Envelope e;
        e.vault = kVault;
        e.page = pages[i];
        e.actor = kPeer;
        e.seq = 1;
        e.kind = sync_protocol::FrameKind::Op;
        e.nonce.fill(7);
        e.ciphertext =
            sync_protocol::seal::seal_frame(generation_, e.nonce, e.kind, kVault, pages[i], kPeer,
                                            1, std::vector<std::uint8_t>{1, 2, 3});
        p.upload.push_back(std::move(e));
      }
      auto sent = client::post_sync_batch(scope(peer), push);
      ASSERT_TRUE(sent) << sent.error().message();
      ASSERT_EQ(sent->verdict, client::BatchVerdict::Ok);
    }
  }

  // The peer pushes registry frames 1..n of its own, each naming a page
  // of its own at "peer/<n>.md", sealed under `key`.
  void peer_registry(std::uint64_t n, const sync_protocol::Key& key) {
    client::RelayClient peer = signed_in();
    client::BatchRequest push{kVault, client::batch_mode::Push{0}, {}, {}, {}};
    client::PageRequest& p = push.pages.emplace_back();
    p.page = db::PageId{};
    for (std::uint64_t seq = 1; seq <= n; ++seq) {
      const auto reg = register_of(page_no(0x10000 + static_cast<std::uint32_t>(seq)),
                                   "peer/" + std::to_string(seq) + ".md", kPeer, 1'000 + seq);
      p.upload.push_back(db::frames::seal_register_frame(key, kVault, kPeer, seq, reg).envelope);
    }
    auto sent = client::post_sync_batch(scope(peer), push);
    ASSERT_TRUE(sent) << sent.error().message();
    ASSERT_EQ(sent->verdict, client::BatchVerdict::Ok);
  }

  void limits(const nlohmann::json& sync) {
    httplib::Client hooks(relay().url());
    auto res =
        hooks.Post("/_test/limits", nlohmann::json{{"sync", sync}}.dump(), "application/json");
    ASSERT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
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
    client::RoundRelay round(*guard, budget_, write_, kRoot);
    return f(round);
  }

  Result<IntakeReport> window() {
    return with_relay([&](client::RoundRelay& round) {
      return legs_in::fetch_registry_window(round.scope(), *db_, kVault, generation_, kLocal,
                                            replica_);
    });
  }

  relay::testing::TempFolder data_;
  std::shared_ptr<account::Store> account_;
  std::unique_ptr<client::SharedRelayClient> relay_client_;
  std::filesystem::path folder_;
  std::unique_ptr<db::SyncDb> db_;
  kernel::account::UnlockedKeys unlocked_;
  state::SyncState state_;
  kernel::fs::FileWriteLock write_lock_;
  std::unique_ptr<run::round::RoundInputs> inputs_;
  client::RoundTally budget_;
  std::unique_ptr<run::round::RoundContext> ctx_;
  run::round::RoundState st_;
  db::RegistryReplica replica_;
};

}  // namespace nolvi::features::sync::drive::testing
