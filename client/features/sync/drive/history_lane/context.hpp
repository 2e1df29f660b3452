#pragma once

// What every step of a round's history lane works with: the round's relay
// for the vault and the lane's clock, the `HistoryLaneContext` the history
// leg builds once per vault round and hands to every step, the lane's
// write transaction on the vault's history connection, and the pauses and
// transfer budget that hold publication back:
//
//   RoundHistoryRelay relay(*client_guard, budget, generation_key, plane);
//   SystemLaneClock clock;
//   HistoryLaneContext cx{relay, history, account, sync, state, vault_id, &history_key,
//                         clock, generation, *plane, actor, entry_flag, merge};
//   auto wrote = in_transaction<bool>(cx.history, cx.vault_id, body);  // reported to the latch
//
// The steps themselves stand in the headers beside this one (publish.hpp,
// transfer.hpp, merge.hpp, sweep.hpp, bind.hpp, and history_lane.hpp for
// the poll).

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/features/history/for_sync.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/state/state.hpp"
#include "client/features/sync/relay_client/round_relay.hpp"
#include "client/kernel/account/account_store.hpp"
#include "sqlstore/connection.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::features::sync::drive::history_lane {

using history::capture::PageId;
using relay_client::HistoryRelay;
using relay_client::HistoryResponse;
using relay_client::HistoryRow;
using sync_protocol::Id16;

inline constexpr std::string_view kLaneTarget =
    "nolvi_client_lib::features::sync::drive::history_lane::lane";

// ---- The round's relay and clock ----

// The lane's relay for one vault in one round: the round's locked relay
// client and elapsed budget, with the vault's write capability derived from
// its generation key, and the history plane (the vault's root) when it is
// known. The capability is a secret that overwrites itself when the relay
// is dropped.
class RoundHistoryRelay final : public HistoryRelay {
 public:
  RoundHistoryRelay(relay_client::RelayClient& client, relay_client::RoundBudget& budget,
                    const sync_protocol::Key& generation_key, std::optional<Id16> plane);

  bool plane_known() const { return plane_.has_value(); }
  const std::optional<Id16>& plane() const { return plane_; }
  // The vault-scoped context of the round's other relay operations.
  const relay_client::RelayScope& scope() const { return relay_.scope(); }

  Result<relay_client::BatchResponse> exchange_batch(
      const relay_client::BatchRequest& request) override;
  bool budget_spent() const override;
  Result<relay_client::HistoryBlobAnswer<relay_client::HistoryBlobDone>> put_history_blob(
      const Id16& vault, const Id16& blob, std::span<const std::uint8_t> bytes) override;
  Result<relay_client::HistoryBlobAnswer<std::string>> open_history_session(
      const Id16& vault, const Id16& blob, const relay_client::HistorySessionOpen& open) override;
  Result<relay_client::HistoryBlobAnswer<relay_client::HistoryBlobDone>> put_history_part(
      const Id16& vault, const Id16& blob, std::string_view token, std::uint64_t offset,
      std::span<const std::uint8_t> bytes) override;
  Result<relay_client::HistoryBlobAnswer<relay_client::HistoryCommitOutcome>> commit_history_blob(
      const Id16& vault, const Id16& blob, std::string_view token) override;
  Result<relay_client::HistoryBlobAnswer<relay_client::HistoryBlobFrame>> get_history_frame(
      const Id16& vault, const Id16& blob, std::uint64_t offset) override;
  Result<relay_client::HistoryBlobAnswer<relay_client::HistoryBlobDone>> delete_history_blob(
      const Id16& vault, const Id16& blob) override;

 private:
  std::optional<Id16> plane_;
  relay_client::RoundRelay relay_;
};

// The lane's wall clock: the minting time of its records, the start of a
// pause and the time a page is retired all come from here, in Unix
// milliseconds.
class LaneClock {
 public:
  virtual ~LaneClock() = default;
  virtual std::int64_t now_ms() const = 0;
};
class SystemLaneClock final : public LaneClock {
 public:
  std::int64_t now_ms() const override;
};

// ---- The lane's context ----

struct HistoryLaneContext;

// One relay record as the merge takes it: the answer's row borrowed, its
// sealed bytes not copied.
struct RelayHistoryRecord {
  std::uint64_t actor = 0;
  std::uint64_t seq = 0;
  sync_protocol::Nonce nonce{};
  std::span<const std::uint8_t> ciphertext;
  std::optional<Id16> blob;
};

// What the merge did with the records of one answer.
struct FoldResult {
  // Something landed, was confirmed, re-keyed or owed a delete.
  bool merged = false;
  // A record this build cannot decode paused the plane for an update.
  bool paused_for_update = false;
};

// Lands relay records in history.db, moving the plane's cursor to the
// given change number in the same transaction when one is given.
using HistoryFold = std::function<Result<FoldResult>(
    const HistoryLaneContext&, std::span<const RelayHistoryRecord>, std::optional<std::uint64_t>)>;

// Everything a lane step works with, for one vault in one round.
struct HistoryLaneContext {
  HistoryRelay& relay;
  history::db::HistoryDb& history;
  kernel::account::AccountStore& account;
  db::SyncDb& sync;
  state::SyncState& state;
  // Names the vault's history connection and its entries in the sync state;
  // `local_id` in log events.
  std::string vault_id;
  // None while no history key is seated for the vault.
  const sync_protocol::Key* history_key = nullptr;
  const LaneClock& clock;
  // The vault's relay id in this generation: relay requests name the vault
  // by it, and bindings say which sync page a history page is in it.
  Id16 generation{};
  // The vault's root: the plane every record of this round belongs to.
  Id16 plane{};
  std::uint64_t actor = 0;
  // A paused plane may send its probe record this round.
  bool entry_flag = false;
  // The merge of the relay's records. Unset, landing an answer fails.
  HistoryFold fold;
  // The furthest change cursor the relay answered a lane request with in
  // this round (`exchange_lane`). Lane steps take the context as const; this
  // one field is written through that reference, and only by
  // `exchange_lane`.
  mutable std::uint64_t relay_through = 0;
};

// Sends a lane request (a poll, with or without history writes) and notes
// the change cursor of an ok answer. The lane asks nothing of the page
// plane and uses nothing of an answer's list of changed pages, so the
// request names the larger of the stored cursor and the furthest cursor the
// relay answered the lane with this round: the relay then lists no page it
// listed to the lane already, this device's own pushes of the round among
// them. A relay whose store was restored or rolled back during the round
// can be behind that cursor: when it answers that the cursor is ahead of
// it, the remembered cursor is forgotten and the request is sent once more
// naming the stored one, so only a relay behind the stored cursor is
// answered CursorOverAdvanced. A relay answers CursorOverAdvanced before it
// stores anything, so the writes are not sent twice over. Only the inbound
// poll, which takes the listed pages in, moves the stored cursor.
Result<relay_client::BatchResponse> exchange_lane(const HistoryLaneContext& cx,
                                                  relay_client::BatchRequest& request);

// ---- The lane's transactions ----

// The vault's writer connection, the store created when it has none yet:
// the lane writes what it learns even before the first local capture.
Result<history::db::sql::Held> hold_writer(history::db::HistoryDb& history,
                                           std::string_view vault_id);

// Runs one write transaction of the lane on the vault's writer connection
// and reports it to the data root's disk-full latch: a failure, or a commit
// that changed rows. `body` answers its value and whether to commit.
template <class T>
Result<T> in_transaction(
    history::db::HistoryDb& history, std::string_view vault_id,
    const std::function<Result<std::pair<T, bool>>(sqlstore::Connection&)>& body) {
  namespace sql = history::db::sql;
  auto held = hold_writer(history, vault_id);
  if (!held) {
    history.exhaustion().observe_data_root_result(held);
    return std::unexpected(held.error());
  }
  sqlstore::Connection& conn = held->conn();
  const std::int64_t before = conn.total_changes();
  bool committed = false;
  Result<T> result = [&]() -> Result<T> {
    auto tx = sql::lift(sqlstore::Transaction::begin(conn));
    if (!tx) return std::unexpected(tx.error());
    auto done = body(conn);
    if (!done) return std::unexpected(done.error());
    if (done->second) {
      if (auto c = sql::lift(tx->commit()); !c) return std::unexpected(c.error());
      committed = true;
    }
    return std::move(done->first);
  }();
  if (!result || (committed && conn.total_changes() != before)) {
    history.exhaustion().observe_data_root_result(result);
  }
  return result;
}

// A transaction's outcome without its value.
inline Result<void> void_of(Result<bool> r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// ---- Pauses and the transfer budget ----

// Why a plane's publication is held: Quota = 0, Capped = 1, Update = 2.
using HistoryPauseReason = history::db::PauseReason;

struct PlanePause {
  HistoryPauseReason reason = HistoryPauseReason::Quota;
  std::int64_t since_ms = 0;
  friend bool operator==(const PlanePause&, const PlanePause&) = default;
};

// The blob bytes one round may move, uploads and fetches together, before
// the rest waits for the next round.
inline constexpr std::uint64_t kTransferBytesPerRound = 33'554'432;

// What blob transfers of one round have used: the bytes moved so far and
// the round's time.
struct TransferBudget {
  HistoryRelay& relay;
  std::uint64_t bytes_moved = 0;
  bool spent() const { return bytes_moved >= kTransferBytesPerRound || relay.budget_spent(); }
};

namespace publish {
// The plane's pause; none without a store, a row, a reason this build knows
// or a start at or after 1970.
Result<std::optional<PlanePause>> read_pause(history::db::HistoryDb& history,
                                             std::string_view vault_id, const Id16& plane);
Result<std::optional<PlanePause>> read_pause(sqlstore::Connection& conn, const Id16& plane);
}  // namespace publish

// Why the relay holds records back. A number without a meaning of its own
// here only stops the run.
enum class HistoryHold : std::uint8_t {
  Quota = 0,
  Capped = 1,
  Update = 2,
  NoPlane = 4,      // the relay keeps no history plane for this generation
  ResetWindow = 5,  // the relay holds history writes inside a reset's undo window
};

// A record's key within a plane: (actor, seq).
using HistoryKey = std::pair<std::uint64_t, std::uint64_t>;

}  // namespace nolvi::features::sync::drive::history_lane
