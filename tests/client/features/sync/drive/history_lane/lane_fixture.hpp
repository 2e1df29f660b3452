#pragma once

// A vault's history lane for tests: a history store, a sync store and an
// account store under a temporary data root (vault "v1", this device actor
// 7, the vault's root kRoot), the sync state, a clock fixed on one time, and
// a merge that records what it was handed instead of landing it.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/features/sync/drive/history_lane/history_lane.hpp"
#include "client/features/sync/relay_client/client.hpp"
#include "client/lib/build_info.hpp"
#include "client/support/test_account_store.hpp"
#include "tests/client/features/history/history_fixture.hpp"

namespace nolvi::features::sync::drive::history_lane::testing {

inline constexpr std::string_view kVaultId = "v1";
inline constexpr std::uint64_t kActor = 7;
inline constexpr std::int64_t kNowMs = 1'750'000'000'000;
inline constexpr Id16 kPlane = {0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab,
                                0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab};
inline constexpr Id16 kGeneration = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

// A result's error text, tracing left out; "ok" for a value.
template <class T>
std::string message_of(const Result<T>& r) {
  return r ? "ok" : relay_client::untraced(r.error()).message();
}

class FixedClock final : public LaneClock {
 public:
  std::int64_t now_ms() const override { return kNowMs; }
};

// One record as the merge saw it, its bytes copied.
struct Folded {
  std::uint64_t actor = 0;
  std::uint64_t seq = 0;
  std::vector<std::uint8_t> ciphertext;
  std::optional<Id16> blob;
  friend bool operator==(const Folded&, const Folded&) = default;
};

// One call of the merge.
struct FoldCall {
  std::vector<Folded> records;
  std::optional<std::uint64_t> cursor;
};

// The history store (vault "v1", created, with the test's own connection)
// and the lane's other stores beside it.
struct LaneStores : history::test::HistoryFixture {
  db::SyncDb sync{dir.path() / "data", exhaustion, false};
  nolvi::test::TestAccountStore account{dir.path() / "account.db", exhaustion};
  state::SyncState state;
  FixedClock clock;
  std::vector<FoldCall> folds;
  // What the recording merge answers.
  Result<FoldResult> fold_answer = FoldResult{true, false};

  LaneStores() {
    account.set_actor(kActor);
    account.set_root(kVaultId, kPlane);
  }

  // A peer's forget of `page` (actor 3): on the relay when it is on the
  // vault's root, held here alone on any other plane.
  void peer_forget(const PageId& page, std::int64_t seq, std::int64_t minted_at_ms,
                   const Id16& plane = kPlane) {
    auto r = forget(page, seq, minted_at_ms);
    r.plane = plane;
    r.actor = 3;
    r.own = false;
    r.shared = plane == kPlane ? 1 : 2;
    insert(r);
  }

  // A forget of `page`: a revision without what only revisions carry.
  history::capture::NewRecord forget(const PageId& page, std::int64_t seq,
                                     std::int64_t minted_at_ms) {
    auto r = revision(page, seq, minted_at_ms);
    r.kind = "forget";
    r.path.reset();
    r.revision_kind.reset();
    r.actors.reset();
    r.provenance.reset();
    r.content_state.reset();
    return r;
  }

  // Bounds the vault's writer connection to the file's present size: any
  // growth fails as a full disk does, until the vault's connections are
  // released.
  void fill_the_disk() {
    auto slot = db.slot(kVaultId);
    ASSERT_TRUE(slot);
    auto writer = history::db::HistoryDb::lock_slot(**slot, (*slot)->writer);
    auto opened = history::db::open_history_connection(db, **slot);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->exec("PRAGMA max_page_count = 1"));
    *writer = std::move(*opened);
  }

  HistoryFold recording_fold() {
    return [this](const HistoryLaneContext&, std::span<const RelayHistoryRecord> records,
                  std::optional<std::uint64_t> cursor) -> Result<FoldResult> {
      FoldCall call{{}, cursor};
      for (const auto& r : records) {
        call.records.push_back({r.actor, r.seq,
                                std::vector<std::uint8_t>(r.ciphertext.begin(), r.ciphertext.end()),
                                r.blob});
      }
      folds.push_back(std::move(call));
      return fold_answer;
    };
  }

  HistoryLaneContext context(HistoryRelay& relay) {
    return HistoryLaneContext{
        relay, db,          account, sync,   state, std::string(kVaultId), nullptr,
        clock, kGeneration, kPlane,  kActor, false, recording_fold()};
  }
};

// A lane whose relay is never reached: for the steps that only work on the
// stores.
struct OfflineLane : LaneStores {
  relay_client::RelayClient client{
      "http://127.0.0.1:9", relay_client::new_relay_transport(lib::kBuildIdentity, std::nullopt)};
  relay_client::RoundBudget budget;
  sync_protocol::Key generation_key;
  RoundHistoryRelay relay{client, budget, generation_key, kPlane};

  HistoryLaneContext context() { return LaneStores::context(relay); }
};

}  // namespace nolvi::features::sync::drive::history_lane::testing
