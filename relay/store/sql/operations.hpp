#pragma once

// The relay store's operations, written once over the statement interface
// (statement.hpp) for every database. A backend derives from SqlStore and
// gives what differs: where an operation's connection comes from (read(),
// write(), conn()), how its transaction runs (transaction()), and the batch
// exchange's own scheduling (sync_batch()). The operations themselves live
// in this folder's files, one per family of routes they serve (accounts and
// devices, roots and vaults, pages, page blobs, uploads, assets, history,
// housekeeping); the helpers that bind values and read rows are in
// rows.hpp.
//
// It stays one header over its usual size because it declares one class:
// its members are defined across this folder's files, but a class is
// declared in one piece, and a backend needs all of it.
//
//   class MyStore final : public sql::SqlStore { ... the hooks ... };

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "relay/store/sql/rows.hpp"
#include "relay/store/sql/statement.hpp"
#include "relay/store/store.hpp"
#include "sync-protocol/compact.hpp"
#include "sync-protocol/envelope.hpp"
#include "sync-protocol/merkle.hpp"
#include "sync-protocol/sha256.hpp"

namespace nolvi::relay::sql {

// A frame's leaf digest.
inline sync_protocol::Digest leaf_of(const Envelope& f) {
  return sync_protocol::sha256(sync_protocol::encode_envelope(f));
}

// The leaf digests of a batch's uploaded frames (by page, then frame),
// worked out before the batch waits for its connection.
struct KnownLeaves {
  const SyncBatch* batch = nullptr;
  std::vector<std::vector<sync_protocol::Digest>> leaves;
};

class SqlStore : public Store {
 public:
  StoreResult<std::optional<std::string>> meta(std::string_view key) override;

  StoreResult<void> set_meta(std::string_view key, std::string_view value) override;

  StoreResult<std::optional<AccountRow>> account_by_email(std::string_view email) override;

  StoreResult<std::vector<AccountRow>> accounts() override;

  StoreResult<RegisterResult> register_account(const Registration& r) override;

  StoreResult<std::int64_t> create_verified(std::string_view email, std::string_view password_hash,
                                            const Instance& instance, std::int64_t now) override;

  StoreResult<void> replace_code(std::int64_t account_id, const CodeSpec& code) override;

  StoreResult<bool> verify_address(std::int64_t account_id, const Digest32& code,
                                   std::int64_t now) override;

  StoreResult<bool> set_verified(std::string_view email) override;

  StoreResult<bool> set_suspended(std::string_view email, bool suspended,
                                  std::optional<std::string_view> sentence) override;

  StoreResult<void> add_invitation(const Digest32& code, std::int64_t now) override;

  StoreResult<std::int64_t> open_session(std::int64_t account_id,
                                         const std::optional<std::vector<std::uint8_t>>& verifier,
                                         const TokenPair& tokens, std::int64_t now) override;

  StoreResult<RefreshResult> rotate(const Digest32& refresh, const TokenPair& next,
                                    std::int64_t now) override;

  StoreResult<std::optional<BearerRow>> bearer(const Digest32& access, std::int64_t now) override;

  StoreResult<void> end_session(std::int64_t session_id) override;

  StoreResult<void> begin_reset(const ResetStart& r) override;

  StoreResult<std::optional<CompletedReset>> complete_reset(const ResetCompletion& c) override;

  StoreResult<std::optional<UndoableReset>> undoable_reset(std::int64_t account_id,
                                                           std::int64_t now) override;

  StoreResult<bool> undo_reset(std::int64_t reset_id, std::int64_t now) override;

  StoreResult<CancelOutcome> cancel_reset(const Digest32& cancel, std::int64_t now) override;

  StoreResult<RebindResult> rebind(std::int64_t account_id, std::string_view expected,
                                   std::string_view password_hash, std::int64_t now) override;

  StoreResult<GuardOutcome> delete_account(std::int64_t account_id,
                                           std::optional<std::string_view> expected,
                                           std::int64_t now) override;

  StoreResult<DeviceOutcome> register_device(const DeviceRegistration& r) override;

  StoreResult<AttestResult> put_attestation(const Attestation& a) override;

  StoreResult<DeviceList> devices(std::int64_t account_id) override;

  StoreResult<RetireOutcome> retire_device(std::int64_t account_id, std::uint64_t actor,
                                           const Capability& capability) override;

  StoreResult<bool> set_device_limit(std::string_view email, std::int64_t limit) override;

  StoreResult<KeyEpochState> key_epoch(std::int64_t account_id, std::int64_t now) override;

  StoreResult<BeginResult> begin_key_epoch(std::int64_t account_id, std::int64_t session_id,
                                           std::int64_t now) override;

  StoreResult<std::optional<KitSeed>> kit_seed(std::int64_t account_id) override;

  StoreResult<KitWriteResult> put_kit_seed(const KitWrite& w) override;

  StoreResult<FlipResult> change_password(const PasswordFlip& f) override;

  StoreResult<bool> set_key_epoch(std::string_view email, std::int64_t key_epoch) override;

  StoreResult<bool> open_unheld_lease(std::string_view email, std::int64_t now) override;

  StoreResult<std::optional<RootRow>> root(std::int64_t account_id, const Id16& root) override;

  StoreResult<RootWriteResult> put_root(const RootWrite& w) override;

  StoreResult<BindResult> bind_vault(const Binding& b) override;

  StoreResult<VaultList> vaults(std::int64_t account_id, std::int64_t default_allowance) override;

  StoreResult<LabelRead> vault_label(const VaultAccess& a) override;

  StoreResult<VaultVerdict> put_vault_label(const VaultAccess& a, const Bytes& label) override;

  StoreResult<SupersedeOutcome> supersede_vault(const Supersession& x) override;

  StoreResult<LineageResult> retire_root(const RootRetire& x) override;

  StoreResult<LineageResult> hand_over_root(const HandOver& x) override;

  StoreResult<HistoryBlobResult> put_history_blob(const HistoryBlobWrite& w) override;

  StoreResult<HistorySlice> history_slice(const VaultAccess& a, const Id16& blob,
                                          std::int64_t offset, std::int64_t limit) override;

  StoreResult<HistoryBlobResult> delete_history_blob(const VaultAccess& a, const Id16& blob,
                                                     std::int64_t now) override;

  StoreResult<bool> put_history_record(const HistoryRecordRef& r) override;

  StoreResult<UploadResult> open_upload(const UploadOpen& o) override;

  StoreResult<UploadResult> put_upload_part(const UploadPart& p) override;

  StoreResult<CommitResult> commit_upload(const VaultAccess& a, std::string_view plane,
                                          const Id16& key, const Digest32& token,
                                          std::int64_t now) override;

  StoreResult<bool> put_asset_entry(const AssetEntryWrite& w) override;

  StoreResult<std::optional<AssetEntry>> asset_entry(const Id16& vault, const Id16& asset) override;

  StoreResult<AssetCommitResult> commit_asset_upload(const AssetCommit& c) override;

  StoreResult<AssetPart> asset_part(const AssetPartRead& r) override;

  // The batch exchange itself, inside the caller's transaction.
  StoreResult<SyncResult> batch(const SyncBatch& b);

  // Whether the batch asks to store nothing: no frame, report, slot, asset
  // or history write, and no push (a push may be withheld, which stores
  // nothing, but is rarely only that).
  static bool stores_nothing(const SyncBatch& b);

  StoreResult<PurgeResult> purge_page(const VaultAccess& a, const Id16& page,
                                      std::int64_t now) override;

  StoreResult<SlotWriteResult> put_slots(const SlotWrite& w) override;

  StoreResult<SlotReads> read_slots(const VaultAccess& a,
                                    const std::vector<SlotName>& names) override;

  StoreResult<SlotPart> slot_part(const VaultAccess& a, const SlotName& name, std::int64_t offset,
                                  std::int64_t limit) override;

  StoreResult<bool> force_slot(const Id16& vault, const Id16& page, SlotKind kind,
                               const std::optional<SlotBlob>& blob, std::int64_t now) override;

  StoreResult<bool> set_allowance(std::string_view email, std::int64_t bytes) override;

  StoreResult<GcCounts> collect_garbage(std::int64_t now, bool dry_run) override;

  StoreResult<std::optional<int>> take_token(std::string_view name, std::string_view key,
                                             const Rate& rate, Clock::time_point now) override;

  StoreResult<std::int64_t> add_test_change(std::string_view change) override;

  StoreResult<std::vector<std::pair<std::int64_t, std::string>>> test_changes(
      std::int64_t after) override;

  // C and the lease, when one is open at `now`.
  StoreResult<KeyEpochState> epoch_state(std::int64_t account_id, std::int64_t now);

  struct Fenced {
    std::optional<FenceRefusal> refusal;
    // The caller's lease it passed under; nothing when it passed at C.
    std::optional<Lease> lease;
  };

  // The key-epoch fence of a write. Passing under the holder's lease
  // restarts the lease's idle time.
  StoreResult<Fenced> fence(const FencedWrite& w);

  // The checks of a succession before anything is written: Stored to go
  // on (with `other` the root itself when this succession stands already),
  // else the refusal.
  StoreResult<RootWriteResult> succession(const RootWrite& w,
                                          const std::optional<std::int64_t>& owner);

  // A succession's links, both ways. The successor starts its own lineage
  // epochs at 0 like any new root; only a hand-over moves a root's epoch.
  StoreResult<void> link_both_ways(const RootWrite& w);

  StoreResult<bool> in_reset_window(std::int64_t account_id, std::int64_t now);

  // What a history blob write tests first: the vault guard, then the reset
  // window.
  StoreResult<HistoryBlobResult> blob_write_start(const VaultAccess& a, std::int64_t now);

  // What a part-upload write tests first: the vault guard, and for
  // history blobs the reset window.
  StoreResult<HistoryBlobResult> plane_start(const VaultAccess& a, std::string_view plane,
                                             std::int64_t now);

  StoreResult<std::optional<HistoryBlob>> held_blob(const Id16& vault, const Id16& blob);

  // The bytes the account may still store: its allowance less what its
  // vaults hold and its open upload sessions stage.
  StoreResult<std::int64_t> room_left(std::int64_t account_id, std::int64_t default_allowance,
                                      std::int64_t now);

  struct UploadRow {
    std::int64_t id = 0;
    std::int64_t total_len = 0;
    Digest32 sha256{};
    Bytes nonce;
    bool committed = false;
    std::int64_t staged = 0;
    AssetRevision revision;
  };

  // A session's parts put together: the whole, a gap, or a whole of
  // another digest (the session is dropped then).
  struct Assembled {
    enum class Kind { Whole, Gap, Mismatch };
    Kind kind = Kind::Whole;
    Bytes whole;
  };

  StoreResult<Assembled> assemble(const UploadRow& u);

  // A committed session: its parts go; it stays, staging nothing, to answer
  // its repeat.
  StoreResult<void> settle_session(std::int64_t id, std::int64_t now);

  // An entry's columns after its asset, as entry_row reads them.
  static constexpr std::string_view kEntryColumns =
      "rev_counter, rev_actor, nonce, ciphertext, bytes_follow, blob_seal, blob_total_len, "
      "blob_nonce, kept_counter, kept_actor, kept_seal, kept_total_len, kept_nonce, seq";

  // The entry whose columns (kEntryColumns) begin at `at`.
  static AssetEntry entry_row(const Statement& q, const Id16& asset, int at);

  StoreResult<std::optional<AssetEntry>> read_entry(std::int64_t vault_id, const Id16& asset);

  // Sets the entry's bytes and kept slot, and gives it the vault's next
  // asset number.
  StoreResult<void> place_entry_bytes(std::int64_t vault_id, const Id16& asset,
                                      const std::optional<AssetBlobRef>& blob,
                                      const std::optional<KeptSlot>& kept);

  // Writes the entry over `old` (see AssetEntryWrite): its bytes and kept
  // slot, the next asset number, the sealed entry's size in the vault's
  // stored bytes, and the old entry's bytes gone when nothing names them.
  StoreResult<void> write_entry(std::int64_t vault_id, const AssetEntryWrite& w,
                                const std::optional<AssetEntry>& old);

  static std::int64_t entry_size(const Bytes& nonce, const Bytes& ciphertext);

  // Writes the bytes in chunks under the seal (asset_blobs or
  // page_blob_chunks).
  StoreResult<void> write_chunks(std::string_view table, std::int64_t vault_id, const Id16& seal,
                                 const Bytes& whole);

  // Appends the bytes from `offset` to `end` of the chunks under the seal.
  StoreResult<void> read_chunks(std::string_view table, std::int64_t vault_id, const Id16& seal,
                                std::int64_t offset, std::int64_t end, Bytes& out);

  static std::vector<Id16> entry_seals(const AssetEntry& e);

  // Deletes the bytes under `seal` when no entry or kept slot of the vault
  // names them any more.
  StoreResult<void> drop_if_unnamed(std::int64_t vault_id, const Id16& seal);

  // The live session of the token for this vault, plane and key.
  StoreResult<std::optional<UploadRow>> upload_session(const Id16& vault, std::string_view plane,
                                                       const Id16& key, const Digest32& token,
                                                       std::int64_t now);

  StoreResult<std::int64_t> staged_bytes(std::int64_t account_id, std::int64_t now);

  static UploadResult upload_refusal(const HistoryBlobResult& r);

  static Digest32 digest_of(const Bytes& b);

  // What a retire and a hand-over test first: the capability, the reset
  // window, and that the root is the account's. The root's row, else the
  // refusal.
  StoreResult<std::variant<RootRow, LineageResult::Kind>> lineage_start(
      std::int64_t account_id, const Capability& capability, const Id16& root, std::int64_t now);

  // A retire or hand-over: under the writer, in one transaction, `body` runs
  // on the root's row once `lineage_start` has passed; its refusal otherwise.
  StoreResult<LineageResult> lineage_write(
      std::int64_t account_id, const Capability& capability, const Id16& root, std::int64_t now,
      const std::function<StoreResult<LineageResult>(RootRow*)>& body);

  static LineageResult refused_as(LineageResult::Kind kind);

  // A lost compare-and-set: the root's state, with the root its successor
  // names as current when it has one.
  static LineageResult conflict(const RootRow& row);

  // A lineage certificate is opaque: present and at most kCertificateLimit
  // bytes.
  static std::optional<LineageResult::Kind> certificate_refusal(const Bytes& certificate);

  // The account owning the root; nothing when no account does.
  StoreResult<std::optional<std::int64_t>> root_owner(const Id16& root);

  StoreResult<std::optional<RootRow>> root_row(const Id16& root);

  // A binding makes the vault its root's generation when the root names
  // none yet.
  StoreResult<void> name_generation(const Id16& root, const Id16& vault);

  // The kit fence of a key write that declares the kit generation and may
  // carry a kit wrap.
  StoreResult<std::optional<KitFenceRefusal>> kit_fence(std::int64_t account_id,
                                                        std::uint64_t declared,
                                                        const Bytes& kit_wrap);

  // The account's room for stored bytes, read when a lane first needs it
  // and spent as the lanes store.
  struct Room {
    std::optional<std::int64_t> left;
  };

  StoreResult<std::int64_t> room_of(const SyncBatch& b, Room& room);

  StoreResult<void> lanes(const SyncBatch& b, SyncResult& out);

  static bool revision_below(const AssetRevision& a, const AssetRevision& b);

  StoreResult<AssetWriteOutcome> asset_write(std::int64_t vault_id, const SyncBatch& b,
                                             const AssetWrite& w, Room& room);

  StoreResult<AssetLaneAnswer> asset_lane(std::int64_t vault_id, const SyncBatch& b,
                                          const AssetLaneAsk& a, Room& room);

  // A cursor past the signed range reads as the range's end.
  static std::int64_t number_bits(std::uint64_t n);

  StoreResult<bool> history_blob_held(std::int64_t vault_id, const Id16& blob);

  // The record held at the coordinate, if any (a row filed only to name a
  // blob holds none).
  StoreResult<std::optional<HistoryRecord>> held_record(std::int64_t vault_id, std::uint64_t actor,
                                                        std::uint64_t seq);

  StoreResult<HistoryLaneAnswer> history_lane(std::int64_t vault_id, const SyncBatch& b,
                                              const HistoryLaneAsk& h, Room& room);

  // The records numbered after `after`, in number order within the
  // budget; `through` the last served when the budget cut the answer.
  StoreResult<void> serve_history(std::int64_t vault_id, std::uint64_t after,
                                  const LaneBudget& budget, HistoryLaneAnswer& out);

  // The keys after `from` in (actor, seq) order, at most `limit`, and
  // `next` while keys remain. Actors are kept as signed 64-bit numbers,
  // those from 2^63 on below zero: the walk takes the actors below 2^63
  // first, then the others, each range in its stored order.
  StoreResult<void> walk_history_keys(std::int64_t vault_id, const std::optional<Coordinate>& from,
                                      std::int64_t limit, HistoryLaneAnswer& out);

  struct VaultNumbers {
    std::int64_t id = 0;
    std::int64_t change = 0;  // the vault's latest change number
  };

  StoreResult<VaultNumbers> vault_numbers(const Id16& vault);

  // What an answer has spent of its budget so far.
  struct Spend {
    const AnswerBudget& budget;
    const std::function<std::int64_t(const Envelope&)>& weigh;
    std::int64_t frames = 0;
    std::int64_t bytes = 0;
    std::int64_t text = 0;

    std::int64_t weight(const Envelope& e) const {
      if (weigh) return weigh(e);
      return 4 * static_cast<std::int64_t>(e.ciphertext.size()) + 512;
    }
  };

  // What one page's serving has spent.
  struct PageSpend {
    bool first = false;  // the first asked page: only its own budgets hold
    std::int64_t frames = 0;
    std::int64_t bytes = 0;
  };

  // What one page ask has read of its page and may use again while nothing
  // but its own uploads wrote the page in between: the prune floor, and the
  // page's version vector as it stands after the uploads. A slot placed or
  // committed for the page (a compaction raises the floor) makes it stale.
  struct PageHeld {
    std::optional<VersionVector> floor;
    std::optional<VersionVector> vv;
  };

  StoreResult<std::optional<SlotRef>> slot_of(std::int64_t vault_id, const Id16& page,
                                              SlotKind kind);

  StoreResult<VersionVector> prune_floor(std::int64_t vault_id, const Id16& page);
  // The page's floor into `held`, read unless it holds it.
  StoreResult<void> hold_floor(std::int64_t vault_id, const Id16& page, PageHeld& held);

  // Empties the slot, its bytes given back.
  StoreResult<void> drop_slot(std::int64_t vault_id, const Id16& page, const SlotRef& old);

  // The slot rule (see page_blobs.hpp). `check_vv`: a compaction's cut must lie
  // within the page's version vector. `room` is what the allowance has
  // left, lowered by what is stored; a compaction stored takes the vault's
  // next change number in `v`.
  StoreResult<SlotOutcome> place_slot(VaultNumbers& v, const Id16& page, SlotKind kind,
                                      const SlotBlob& blob, bool check_vv, std::int64_t& room);

  // Raises the page's floor where `to` is above it, and prunes the frames
  // at or below it and the windows under it, their bytes given back.
  StoreResult<void> raise_floor(std::int64_t vault_id, const Id16& page, const VersionVector& to);

  // A part session's commit asked in a batch: the whole stored by the slot
  // rule. A committed session stays to answer its repeat; one whose blob
  // was superseded or refused goes.
  StoreResult<PartCommitOutcome> commit_slot(VaultNumbers& v, const SyncBatch& b, const Id16& page,
                                             const SlotCommit& c, std::int64_t& room);

  // What a page result says of its slots and floor. `base` is what the
  // device holds (its have, else its report).
  StoreResult<void> slot_state(std::int64_t vault_id, const PageAsk& ask, const VersionVector* base,
                               PageOutcome& po, PageHeld& held);

  // A poll's pages changed after `after` with frames and no snapshot.
  StoreResult<void> snapshot_gaps(std::int64_t vault_id, std::uint64_t after, SyncResult& out);

  StoreResult<void> save_change(const VaultNumbers& v);

  // Whether the frame fits the answer, and if so spends it (the frame is
  // weighed once); a page's first frame always fits the first asked page.
  static bool take(Spend& s, PageSpend& p, const Envelope& e);

  StoreResult<SyncResult> exchange(const SyncBatch& b);

  // A push armed below registry frames of other actors: those frames in
  // change order within the budget, and the last one's change number.
  StoreResult<std::optional<std::pair<PageOutcome, std::uint64_t>>> withheld(const VaultNumbers& v,
                                                                             const SyncBatch& b,
                                                                             Spend& s);

  // The frame of the row (actor, seq, kind, nonce, ciphertext, ...).
  static Envelope frame_of(const Statement& st, const Id16& vault, const Id16& page);

  // The page's uploads in order, each taking the next change number; the
  // first refusal stops the page. Nothing is taken from a page one of whose
  // frames is over the cap. `held` is given what was read of the page.
  StoreResult<std::optional<UploadRefusal>> take_uploads(VaultNumbers& v, const Id16& vault,
                                                         const PageAsk& ask, std::int64_t& room,
                                                         std::int64_t& stored, bool& straggler,
                                                         PageHeld& held);

  // The frame's leaf digest if the batch being written has it already.
  std::optional<sync_protocol::Digest> known_leaf(const PageAsk& ask, const Envelope& f) const;

  // Whether the frame at the envelope's coordinate holds its kind and bytes.
  StoreResult<bool> holds_same(std::int64_t vault_id, const Envelope& f);

  // The leaf digests of an actor's frames lo + 1 to hi, in seq order.
  StoreResult<std::vector<sync_protocol::Digest>> leaves_of(std::int64_t vault_id, const Id16& page,
                                                            std::uint64_t actor, std::uint64_t lo,
                                                            std::uint64_t hi);

  // The first column of every row of a bound statement, as digests.
  StoreResult<std::vector<sync_protocol::Digest>> digests_of(Statement& st);
  // Every (actor, seq) row of a bound statement, as a version vector.
  StoreResult<VersionVector> vector_of(Statement& st);

  static sync_protocol::Digest digest_of_column(const Statement& st, int column);

  // Recomputes the digest of one 64-leaf window of an actor's leaves, just
  // after the actor's frames `first` onwards (their leaves `fresh`, in seq
  // order) were stored above what it held.
  StoreResult<void> refresh_window(std::int64_t vault_id, const Id16& page, std::uint64_t actor,
                                   std::uint64_t window, std::uint64_t first,
                                   std::span<const sync_protocol::Digest> fresh);

  StoreResult<void> note_change(std::int64_t vault_id, const Id16& page, std::int64_t change);

  StoreResult<void> keep_report(std::int64_t vault_id, const Id16& page, std::uint64_t device,
                                const VersionVector& report);

  StoreResult<VersionVector> server_vv(std::int64_t vault_id, const Id16& page);
  // The version vector of every page changed after `after`, in one
  // statement; a page without frames has none.
  StoreResult<std::map<Id16, VersionVector>> changed_vvs(std::int64_t vault_id,
                                                         std::uint64_t after);

  // The cached digests of an actor's windows first to last, in order.
  StoreResult<std::vector<sync_protocol::Digest>> windows_of(std::int64_t vault_id,
                                                             const Id16& page, std::uint64_t actor,
                                                             std::uint64_t first,
                                                             std::uint64_t last);

  // The root over an actor's window digests. Inside a group the writer
  // keeps each actor's fold from one batch to the next, so that a push to a
  // page of many windows folds one path instead of reading and folding
  // every window again; reads fold their own snapshot's.
  StoreResult<sync_protocol::Digest> actor_root(std::int64_t vault_id, const Id16& page,
                                                std::uint64_t actor);

  // Window `window` of an actor was just written as `digest`: its kept
  // fold follows, or is dropped where the window is not the next one or
  // one it holds.
  void refold(std::int64_t vault_id, const Id16& page, std::uint64_t actor, std::uint64_t window,
              const sync_protocol::Digest& digest);

  void forget_fold(std::int64_t vault_id, const Id16& page, std::uint64_t actor);

  void forget_folds();

  // The page's version vector, its summary from the cached windows and its
  // advisory, over the account's `devices` (its count of devices, read
  // once a batch by device_count).
  StoreResult<void> page_state(std::int64_t vault_id, std::int64_t account_id, std::int64_t devices,
                               PageOutcome& po);
  // The same, reading only what `held` does not hold, and keeping the floor
  // it read there.
  StoreResult<void> page_state(std::int64_t vault_id, std::int64_t account_id, std::int64_t devices,
                               PageOutcome& po, PageHeld& held);
  StoreResult<std::int64_t> device_count(std::int64_t account_id);

  // The answer to a page's descent, from the cached window digests; only a
  // last block that ends short of both its window and the relay's extent
  // is hashed from its leaves. `po` holds the page's state.
  StoreResult<DescentAnswer> descend(std::int64_t vault_id, const PageOutcome& po,
                                     const DescentAsk& ask);

  // A sweep's answer: the capture (the vault's change number at its start,
  // echoed after) and the next kSweepLimit pages holding frames, after the
  // last page walked, with their state and no frames.
  StoreResult<SyncResult> sweep(const VaultNumbers& v, const SyncBatch& b);

  // One page of a sweep's run: what page_state and slot_state give it,
  // and whether it holds a slot of any kind.
  struct SweptPage {
    PageOutcome po;
    bool slotted = false;
  };

  // The sweep state of `pages` (ascending, not empty): each table read
  // once over the run from its first page to its last, so that a sweep
  // costs a few statements (round trips to a database server) a run, not
  // a few a page.
  StoreResult<std::vector<SweptPage>> swept_states(std::int64_t vault_id, std::int64_t account_id,
                                                   std::int64_t devices,
                                                   const std::vector<Id16>& pages);

  // Serves the page's frames above `base` (or numbered after `after`,
  // for a poll's registry), after `from`, in (actor, seq) order within the
  // budget; `po.server_vv` is filled already.
  StoreResult<void> serve(std::int64_t vault_id, const Id16& vault, PageOutcome& po,
                          const VersionVector& base, const std::optional<Coordinate>& from,
                          std::optional<std::uint64_t> after, Spend& s, PageSpend& p);

  // A poll's registry frames after its cursor, its changed pages, the
  // change number it reaches and the registry's.
  StoreResult<void> poll_tail(const VaultNumbers& v, const SyncBatch& b,
                              const std::vector<Id16>& asked, Spend& s, SyncResult& out);

  // The vault guard, in its order: unknown, another account's, superseded,
  // another root presented, a write under another capability.
  StoreResult<VaultVerdict> guard(const VaultAccess& a);

  // Whether the capability's digest is the account's verifier; an account
  // without one takes it.
  StoreResult<bool> capability_ok(std::int64_t account_id, const Capability& capability);

  StoreResult<std::optional<KitSeed>> held_seed(std::int64_t account_id);

  // Whether `next` is the generation after the one held.
  static bool follows(const KitSeed& held, const KitSeed& next);

  StoreResult<void> store_seed(std::int64_t account_id, const KitSeed& seed);

  template <class... A>
  StoreResult<void> run(std::string_view sql, const A&... args) {
    return execute(false, sql, args...);
  }

  // A write nobody reads back, which may go with the next statement waited
  // for (Statement::send): where its failure is seen may move, not whether.
  template <class... A>
  StoreResult<void> send(std::string_view sql, const A&... args) {
    return execute(true, sql, args...);
  }

  template <class... A>
  StoreResult<void> execute(bool sending, std::string_view sql, const A&... args) {
    auto st = conn().prepare_cached(sql);
    if (!st) return std::unexpected(failure(st.error()));
    // The statement goes back before this returns, the arguments after.
    if (auto b = bind_all_lent(**st, args...); !b) return b;
    if (auto r = sending ? (*st)->send() : (*st)->run(); !r) {
      return std::unexpected(failure(r.error()));
    }
    return {};
  }

  // The rows the statement changed.
  template <class... A>
  StoreResult<std::int64_t> affected(std::string_view sql, const A&... args) {
    auto st = conn().prepare_cached(sql);
    if (!st) return std::unexpected(failure(st.error()));
    if (auto b = bind_all(**st, args...); !b) return std::unexpected(b.error());
    if (auto r = (*st)->run(); !r) return std::unexpected(failure(r.error()));
    return (*st)->affected();
  }

  template <class... A>
  StoreResult<bool> changed(std::string_view sql, const A&... args) {
    auto n = affected(sql, args...);
    if (!n) return std::unexpected(n.error());
    return *n > 0;
  }

  template <class... A>
  StoreResult<std::int64_t> count(std::string_view sql, const A&... args) {
    auto st = conn().prepare_cached(sql);
    if (!st) return std::unexpected(failure(st.error()));
    if (auto b = bind_all(**st, args...); !b) return std::unexpected(b.error());
    auto row = (*st)->step();
    if (!row) return std::unexpected(failure(row.error()));
    return *row ? (*st)->column_int64(0) : 0;
  }

  template <class... A>
  StoreResult<std::optional<AccountRow>> account_where(std::string_view where, const A&... args) {
    auto st = conn().prepare_cached(
        fmt::format("SELECT {} FROM accounts WHERE {}{}", account_columns(), where, lock_clause()));
    if (!st) return std::unexpected(failure(st.error()));
    if (auto b = bind_all(**st, args...); !b) return std::unexpected(b.error());
    auto row = (*st)->step();
    if (!row) return std::unexpected(failure(row.error()));
    if (!*row) return std::optional<AccountRow>();
    return read_account(**st);
  }

  StoreResult<std::optional<UndoableReset>> undoable(std::int64_t account_id, std::int64_t now);

  StoreResult<void> restore(std::int64_t reset_id, std::int64_t account_id, std::int64_t now);

  StoreResult<void> revoke_sessions(std::int64_t account_id);

  // Done when the account's credential still is `expected` and no reset
  // window is open at `now`.
  StoreResult<GuardOutcome> check_guard(std::int64_t account_id, std::string_view expected,
                                        std::int64_t now);

  StoreResult<std::int64_t> insert_session(std::int64_t account_id, const TokenPair& tokens,
                                           std::int64_t now);

  StoreResult<void> put_code(std::int64_t account_id, const CodeSpec& code);

  StoreResult<void> put_tokens(std::int64_t session, const TokenPair& t);

  // Each actor's window fold the writer keeps between groups (under mu_),
  // while `folding_` (a group's batches are running); what bounds them, and
  // the writer's change count and data version they hold for.
  using FoldKey = std::tuple<std::int64_t, Id16, std::uint64_t>;

  struct Fold {
    std::vector<std::int64_t> numbers;  // the windows' numbers, in order
    sync_protocol::merkle::WindowFold fold;
    // The leaves of the actor's last window, from its first seq on, while
    // it is not full: the next upload's digest of that window then reads
    // none of them again (each is a row of the frames' table).
    std::optional<std::int64_t> open_window;
    std::vector<sync_protocol::Digest> open;
  };

  static constexpr std::size_t kFolds = 16'384;

  static constexpr std::size_t kFoldDigests = std::size_t{1} << 19;

  std::map<FoldKey, Fold> folds_;

  // Tokens taken from shared buckets: every kBucketSweep-th take also drops
  // the full buckets of its rate.
  static constexpr std::uint64_t kBucketSweep = 1024;
  std::atomic<std::uint64_t> token_takes_{0};

  std::size_t folds_held_ = 0;

  // Only a backend whose writes are serialised keeps folds: it names here
  // the thread that runs a group of batches, while it runs. The folds are
  // that thread's alone: a read beside it (a poll on a read connection)
  // reads every fold, for the folds hold what the writer's transaction
  // sees, not the reader's snapshot, and the writer changes them under it.
  std::atomic<std::thread::id> folding_{};
  bool folding() const { return folding_.load() == std::this_thread::get_id(); }

 protected:
  // What a backend gives the operations. A lease holds a connection for
  // one operation on this thread (conn() is it until the lease goes): a
  // read's sees one snapshot; a write's is the one its changes go through.
  struct Held {
    virtual ~Held() = default;
  };
  using OpLease = std::unique_ptr<Held>;
  // `batch_data`: whether what the read returns may include batch
  // exchange writes, whose durability the answer waits for.
  virtual OpLease read(bool batch_data = true) = 0;
  virtual OpLease write() = 0;
  // A lease for one statement that reads alone, on a database where a
  // snapshot costs round trips of its own; a read's by default.
  virtual OpLease glance() { return read(false); }
  virtual Connection& conn() = 0;
  // Runs `body` as one transaction on conn(): committed when it succeeds,
  // rolled back when it fails (and run again, where the database asks for
  // that).
  virtual StoreResult<void> transaction(const std::function<StoreResult<void>()>& body) = 0;

  template <class F>
  auto in_transaction(F&& body) -> decltype(body()) {
    std::optional<decltype(body())> out;
    auto r = transaction([&]() -> StoreResult<void> {
      out.emplace(body());
      if (!*out) return std::unexpected(out->error());
      return {};
    });
    if (!r) return std::unexpected(r.error());
    return std::move(*out);
  }

  // Whether a compare-and-set locks the rows it tests (a database whose
  // writers run beside each other, inside a write transaction).
  virtual bool row_locks() { return false; }
  std::string_view lock_clause() { return row_locks() ? " FOR UPDATE" : ""; }
  std::string locked(std::string_view sql) { return std::string(sql) + std::string(lock_clause()); }

  // The batch writer's frames' leaves, while it runs that batch.
  const KnownLeaves* leaves_ = nullptr;
};

}  // namespace nolvi::relay::sql
