#pragma once

// The history lane's way to the relay during one sync round, and the last
// step of an asset upload. `HistoryRelay` is what the lane calls: the
// round's batch exchange, whether the round's time is spent, and the six
// history blob operations (store a small blob whole, or a large one in
// parts through an upload session and its commit; read one back frame by
// frame; delete one). `RoundRelay` is that interface over the relay client
// for one vault and one round; dropping it zeroes the write capability.
//
//   RoundBudget budget{.started = std::chrono::steady_clock::now(), .budget = 60s};
//   auto guard = relay.lock();
//   RoundRelay round(*guard, budget, write_capability, bound_root);
//   auto token = round.open_history_session(vault, blob, {digest, sealed.size(), nonce});
//   auto sent = round.put_history_part(vault, blob, token_text, 0, first_part);
//   auto done = round.commit_history_blob(vault, blob, token_text);
//   auto frame = round.get_history_frame(vault, blob, 0);
//   auto token =
//       relay_client::open_asset_session(round, vault, asset_id, {1, 7, n, digest, nonce});
//   auto part = relay_client::put_asset_part(round, vault, asset_id, *token, 0, first_part);
//   auto asset = relay_client::commit_asset(round, vault, asset_id, asset_token);
//
// A blob operation answers its value, the relay's refusal (a 409 or 507
// with a refusal body: a value, never re-issued; the lane decides by its
// kind), or a failure. Every call counts once in the budget's `relay_calls`
// however many attempts it made, a call that sends nothing included.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "client/features/sync/relay_client/batch.hpp"
#include "client/features/sync/relay_client/vault_blobs.hpp"

namespace nolvi::features::sync::relay_client {

// A history blob operation's answer: its value or the relay's refusal.
template <class T>
using HistoryBlobAnswer = std::variant<T, HistoryBlobRefusal>;

// What a store or a delete answers when the relay took it.
struct HistoryBlobDone {
  friend bool operator==(const HistoryBlobDone&, const HistoryBlobDone&) = default;
};

// What the lane tells the relay when it opens an upload session.
struct HistorySessionOpen {
  std::array<std::uint8_t, 32> sha256{};  // of the whole sealed blob
  std::uint64_t total_len = 0;
  Nonce nonce{};
};

// The answer bodies read at most: a history frame, every other answer.
inline constexpr std::size_t kHistoryFrameLimit = 2'461'984;
inline constexpr std::size_t kHistoryAnswerLimit = 1'048'576;

class HistoryRelay {
 public:
  virtual ~HistoryRelay() = default;

  // One "POST /sync" for the vault, as the round's own batch exchange.
  virtual Result<BatchResponse> exchange_batch(const BatchRequest& request) = 0;
  // The round's elapsed budget is used up.
  virtual bool budget_spent() const = 0;
  // PUT the whole sealed blob in one request.
  virtual Result<HistoryBlobAnswer<HistoryBlobDone>> put_history_blob(
      const Id16& vault, const Id16& blob, std::span<const std::uint8_t> bytes) = 0;
  // Opens an upload session (sent once): the relay's token.
  virtual Result<HistoryBlobAnswer<std::string>> open_history_session(
      const Id16& vault, const Id16& blob, const HistorySessionOpen& open) = 0;
  // One part at its offset. A 410 is "the relay no longer has this upload
  // (410 upload expired)", whatever its body says.
  virtual Result<HistoryBlobAnswer<HistoryBlobDone>> put_history_part(
      const Id16& vault, const Id16& blob, std::string_view token, std::uint64_t offset,
      std::span<const std::uint8_t> bytes) = 0;
  virtual Result<HistoryBlobAnswer<HistoryCommitOutcome>> commit_history_blob(
      const Id16& vault, const Id16& blob, std::string_view token) = 0;
  // One frame from `offset`: a part of the blob, or word that it is gone.
  virtual Result<HistoryBlobAnswer<HistoryBlobFrame>> get_history_frame(const Id16& vault,
                                                                        const Id16& blob,
                                                                        std::uint64_t offset) = 0;
  virtual Result<HistoryBlobAnswer<HistoryBlobDone>> delete_history_blob(const Id16& vault,
                                                                         const Id16& blob) = 0;
};

// The history lane's relay for one vault in one round, over the relay
// client the round holds locked.
class RoundRelay final : public HistoryRelay {
 public:
  RoundRelay(RelayClient& client, RoundBudget& budget, const sync_protocol::Key& write_capability,
             std::optional<Id16> bound_root)
      : scope_{client, budget, write_capability, bound_root} {}

  // The vault-scoped context the round's other relay operations take.
  const RelayScope& scope() const { return scope_; }

  Result<BatchResponse> exchange_batch(const BatchRequest& request) override;
  bool budget_spent() const override;
  Result<HistoryBlobAnswer<HistoryBlobDone>> put_history_blob(
      const Id16& vault, const Id16& blob, std::span<const std::uint8_t> bytes) override;
  Result<HistoryBlobAnswer<std::string>> open_history_session(
      const Id16& vault, const Id16& blob, const HistorySessionOpen& open) override;
  Result<HistoryBlobAnswer<HistoryBlobDone>> put_history_part(
      const Id16& vault, const Id16& blob, std::string_view token, std::uint64_t offset,
      std::span<const std::uint8_t> bytes) override;
  Result<HistoryBlobAnswer<HistoryCommitOutcome>> commit_history_blob(
      const Id16& vault, const Id16& blob, std::string_view token) override;
  Result<HistoryBlobAnswer<HistoryBlobFrame>> get_history_frame(const Id16& vault, const Id16& blob,
                                                                std::uint64_t offset) override;
  Result<HistoryBlobAnswer<HistoryBlobDone>> delete_history_blob(const Id16& vault,
                                                                 const Id16& blob) override;

 private:
  // The capability is a Key: it zeroes itself when the handle goes.
  RelayScope scope_;
};

// The body of an upload session's opening: {"total_len":n,"sha256":[...],
// "nonce":[...]}.
std::string write_history_session_open(const HistorySessionOpen& open);

// ---- The asset commit ---------------------------------------------------------

// "POST /vaults/{vault}/assets/{asset}/commit" with the upload session's
// token: what the relay made of the uploaded parts. Only "committed" is
// progress; the other outcomes are the asset lane's to act on. A 507 is
// RelayStorageFull.
Result<AssetCommitOutcome> commit_asset(const RoundRelay& round, const Id16& vault,
                                        const Id16& asset, std::string_view token);

// ---- The asset upload in parts ------------------------------------------------

// What the asset lane tells the relay when it opens an upload session for
// one revision's sealed bytes.
struct AssetSessionOpen {
  std::uint64_t counter = 0;  // the revision
  std::uint64_t actor = 0;
  std::uint64_t total_len = 0;            // of the whole ciphertext
  std::array<std::uint8_t, 32> sha256{};  // of the whole ciphertext
  Nonce nonce{};
};

// {"revision":{"counter":c,"actor":a},"total_len":n,"sha256":[...],"nonce":[...]}.
std::string write_asset_session_open(const AssetSessionOpen& open);

// "POST /vaults/{vault}/assets/{asset}/part-session" ("open_asset_session",
// never sent twice): the relay's token for the session. A 410 here is an
// ordinary upload status fault.
Result<std::string> open_asset_session(const RoundRelay& round, const Id16& vault,
                                       const Id16& asset, const AssetSessionOpen& open);

// "PUT /vaults/{vault}/assets/{asset}/part?token=..&offset=.." with one
// part ("put_asset_part"). A 410 is "the relay no longer has this upload
// (410 upload expired)"; a 507 is RelayStorageFull.
Result<void> put_asset_part(const RoundRelay& round, const Id16& vault, const Id16& asset,
                            std::string_view token, std::uint64_t offset,
                            std::span<const std::uint8_t> bytes);

// ---- The asset fetch in parts -------------------------------------------------

// One "get_asset_part" answer as the relay encodes it: the byte 1, then
// variant 0 (a part: seal, offset, total and its bytes) or variant 1 (the
// relay no longer serves bytes under the asked revision and seal; the
// reference it serves instead, if any, is read and not used); nothing may
// follow.
struct AssetDataPart {
  Id16 seal{};
  std::uint64_t offset = 0;
  std::uint64_t total = 0;
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const AssetDataPart&, const AssetDataPart&) = default;
};
struct AssetSuperseded {
  std::optional<AssetBlobRef> current;
  friend bool operator==(const AssetSuperseded&, const AssetSuperseded&) = default;
};
using AssetPartAnswer = std::variant<AssetDataPart, AssetSuperseded>;

// None for another version, an unknown variant or presence byte, an
// overlong varint, a field cut short or a byte left over. A part's
// declared length is held against the bytes left before anything is
// copied, so an answer cannot ask for more memory than it carries.
std::optional<AssetPartAnswer> decode_asset_part_answer(sync_protocol::ByteView bytes);

// A part answer's body is read up to this many bytes.
inline constexpr std::size_t kAssetPartAnswerLimit = 2'461'984;

// "GET /vaults/{vault}/assets/{asset}/blob-part?counter=..&actor=..&seal=..
// &offset=.." ("get_asset_part"): the part from `offset` of the bytes
// stored for `revision` under `seal`. Counts one relay call before
// anything else; a part marks the round as having moved something.
Result<AssetPartAnswer> get_asset_part(const RoundRelay& round, const Id16& vault,
                                       const Id16& asset, const db::AssetRevision& revision,
                                       const Id16& seal, std::uint64_t offset);

}  // namespace nolvi::features::sync::relay_client
