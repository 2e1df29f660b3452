#pragma once

// The relay's storage, as the request handlers see it: typed operations and
// nothing else. No handler writes SQL; each operation is one transaction,
// and a request uses one operation for what it changes. The operations are
// written once, over the statement interface of relay/store/sql/, and a
// backend (SQLite through sqlstore/) gives its connections, transactions
// and schema; tests/relay/store_conformance runs the same typed suite
// against each.
//
//   auto store = relay::open_store("relay.db", clock);   // or "postgresql://..."
//   if (!store) { ... store.error().damaged ... }
//   (*store)->set_meta("k", "v");
//
// The SQLite file is opened with write-ahead logging (readers never wait
// for the writer), 0600 in a 0700 folder. A damaged file (a failed
// quick_check, a migration that differs from the one shipped, a ledger a
// newer relay wrote) is never rebuilt: the operator restores a backup.
//
// The rows and answers of each family of operations have their own header
// beside this one (accounts, vaults, history blobs, uploads, assets, page
// frames, page blobs, the batch exchange); this door gives them all, with
// the interface and its openers.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "relay/clock/bucket.hpp"
#include "relay/clock/clock.hpp"
#include "relay/store/accounts.hpp"
#include "relay/store/assets.hpp"
#include "relay/store/common.hpp"
#include "relay/store/exchange.hpp"
#include "relay/store/frames.hpp"
#include "relay/store/history.hpp"
#include "relay/store/page_blobs.hpp"
#include "relay/store/uploads.hpp"
#include "relay/store/vaults.hpp"

namespace nolvi::relay {

class Store {
 public:
  virtual ~Store() = default;

  // The relay's own settings and marks, one text per key.
  virtual StoreResult<std::optional<std::string>> meta(std::string_view key) = 0;
  virtual StoreResult<void> set_meta(std::string_view key, std::string_view value) = 0;

  // ---- Accounts ----
  virtual StoreResult<std::optional<AccountRow>> account_by_email(std::string_view email) = 0;
  virtual StoreResult<std::vector<AccountRow>> accounts() = 0;
  // Spends the invitation (when required), creates the account or renews
  // an unverified one's password, and files its verification code.
  virtual StoreResult<RegisterResult> register_account(const Registration& r) = 0;
  // A verified account, made at once (the test hook); an existing one keeps
  // its row and is marked verified. Its id.
  virtual StoreResult<std::int64_t> create_verified(std::string_view email,
                                                    std::string_view password_hash,
                                                    const Instance& instance, std::int64_t now) = 0;
  // Replaces the account's verification codes with this one.
  virtual StoreResult<void> replace_code(std::int64_t account_id, const CodeSpec& code) = 0;
  // Checks a code against the account's live one: a match verifies the
  // address and removes the code; a miss uses up one try.
  virtual StoreResult<bool> verify_address(std::int64_t account_id, const Digest32& code,
                                           std::int64_t now) = 0;
  // Operator actions; false when no account has the e-mail.
  virtual StoreResult<bool> set_verified(std::string_view email) = 0;
  virtual StoreResult<bool> set_suspended(std::string_view email, bool suspended,
                                          std::optional<std::string_view> sentence) = 0;
  virtual StoreResult<void> add_invitation(const Digest32& code, std::int64_t now) = 0;

  // ---- Sessions ----
  // A new session with its first pair; stores the verifier when given.
  virtual StoreResult<std::int64_t> open_session(
      std::int64_t account_id, const std::optional<std::vector<std::uint8_t>>& verifier,
      const TokenPair& tokens, std::int64_t now) = 0;
  // Spends the refresh token and files the next pair in its session.
  virtual StoreResult<RefreshResult> rotate(const Digest32& refresh, const TokenPair& next,
                                            std::int64_t now) = 0;
  // The session of a live access token; nothing when it is unknown,
  // expired or its session has ended.
  virtual StoreResult<std::optional<BearerRow>> bearer(const Digest32& access,
                                                       std::int64_t now) = 0;
  virtual StoreResult<void> end_session(std::int64_t session_id) = 0;

  // ---- Password reset ----
  // Files a reset in place of the account's reset not completed yet.
  virtual StoreResult<void> begin_reset(const ResetStart& r) = 0;
  // Checks the code against the account's live reset: a match sets the new
  // credential and verifier, keeps the previous ones for the undo, opens
  // the window, revokes every session and opens the new one; a miss uses
  // up one try. Nothing when the code is refused.
  virtual StoreResult<std::optional<CompletedReset>> complete_reset(const ResetCompletion& c) = 0;
  // The account's latest completed reset when it may still be taken back:
  // not taken back already, its previous credential still kept, and no
  // other reset of the account taken back in the last seven days.
  virtual StoreResult<std::optional<UndoableReset>> undoable_reset(std::int64_t account_id,
                                                                   std::int64_t now) = 0;
  // Takes the reset back: the previous credential and verifier restored,
  // every session revoked, the window closed. False when it may no longer
  // be taken back.
  virtual StoreResult<bool> undo_reset(std::int64_t reset_id, std::int64_t now) = 0;
  // The same by the mailed cancel code; a reset not completed yet is only
  // withdrawn.
  virtual StoreResult<CancelOutcome> cancel_reset(const Digest32& cancel, std::int64_t now) = 0;

  // ---- Changes that a reset window forbids ----
  // Replaces the credential when it still is `expected` and no window is
  // open; the verifier stays.
  // Refused too while a key-epoch lease is open.
  virtual StoreResult<RebindResult> rebind(std::int64_t account_id, std::string_view expected,
                                           std::string_view password_hash, std::int64_t now) = 0;
  // Removes the account and every row of it, in one transaction, when its
  // credential still is `expected` and no window is open; without
  // `expected` (the operator) unconditionally. Changed also when no such
  // account exists.
  virtual StoreResult<GuardOutcome> delete_account(std::int64_t account_id,
                                                   std::optional<std::string_view> expected,
                                                   std::int64_t now) = 0;

  // ---- Devices ----
  // Registers the actor on the account (within its device limit) and binds
  // the session to it.
  virtual StoreResult<DeviceOutcome> register_device(const DeviceRegistration& r) = 0;
  // Stores the device's attestation under the account's next put_seq.
  virtual StoreResult<AttestResult> put_attestation(const Attestation& a) = 0;
  virtual StoreResult<DeviceList> devices(std::int64_t account_id) = 0;
  // Removes the device and revokes every session bound to it.
  virtual StoreResult<RetireOutcome> retire_device(std::int64_t account_id, std::uint64_t actor,
                                                   const Capability& capability) = 0;
  // The operator's limit for one account; false when no account has the
  // e-mail.
  virtual StoreResult<bool> set_device_limit(std::string_view email, std::int64_t limit) = 0;

  // ---- Key epoch, kit seed and the password flip ----
  virtual StoreResult<KeyEpochState> key_epoch(std::int64_t account_id, std::int64_t now) = 0;
  // Opens the lease on C + 1 for the session unless another's is open; the
  // holder asking again gets its own lease back unchanged.
  virtual StoreResult<BeginResult> begin_key_epoch(std::int64_t account_id, std::int64_t session_id,
                                                   std::int64_t now) = 0;
  virtual StoreResult<std::optional<KitSeed>> kit_seed(std::int64_t account_id) = 0;
  // The fenced kit-seed write: nothing held → stored; the next generation
  // → replaced; the same generation and blob → nothing to do.
  virtual StoreResult<KitWriteResult> put_kit_seed(const KitWrite& w) = 0;
  // In one transaction, under the caller's lease: the credential and
  // verifier replaced (the old credential kept as superseded), C moved to
  // the lease's epoch, the lease closed and the seed replaced.
  virtual StoreResult<FlipResult> change_password(const PasswordFlip& f) = 0;
  // Test hooks: C set and any lease dropped; a lease of no session opened.
  virtual StoreResult<bool> set_key_epoch(std::string_view email, std::int64_t key_epoch) = 0;
  virtual StoreResult<bool> open_unheld_lease(std::string_view email, std::int64_t now) = 0;

  // ---- Roots and relay vaults ----
  // The account's root; nothing when it is unknown or another account's.
  virtual StoreResult<std::optional<RootRow>> root(std::int64_t account_id, const Id16& root) = 0;
  // A new root, or an existing one's blob and kit wrap replaced (its
  // lineage untouched), behind the account-write, key-epoch and kit fences.
  virtual StoreResult<RootWriteResult> put_root(const RootWrite& w) = 0;
  // Binds the vault (made by its first binding) to the root, behind the
  // account-write and key-epoch fences.
  virtual StoreResult<BindResult> bind_vault(const Binding& b) = 0;
  // The allowance is the account's own, else `default_allowance`.
  virtual StoreResult<VaultList> vaults(std::int64_t account_id,
                                        std::int64_t default_allowance) = 0;
  virtual StoreResult<LabelRead> vault_label(const VaultAccess& a) = 0;
  virtual StoreResult<VaultVerdict> put_vault_label(const VaultAccess& a, const Bytes& label) = 0;
  // Marks the vault superseded by the successor, with the certificate.
  virtual StoreResult<SupersedeOutcome> supersede_vault(const Supersession& s) = 0;
  // Retires a root not succeeded by another: its successor becomes the
  // parent, with the certificate, and its epoch moves on by one. Refused
  // while a reset window is open.
  virtual StoreResult<LineageResult> retire_root(const RootRetire& r) = 0;
  // The compare-and-set of a hand-over: when the epoch is the stored one +
  // 1 and the root is not retired, stores the epoch, the record and the
  // parent, makes the generation current and binds the generation's vault
  // (made when absent) to the root under the write verifier. Refused while
  // a reset window is open.
  virtual StoreResult<LineageResult> hand_over_root(const HandOver& h) = 0;
  // Stores a history blob under the vault; the same blob again is done.
  virtual StoreResult<HistoryBlobResult> put_history_blob(const HistoryBlobWrite& w) = 0;
  virtual StoreResult<HistorySlice> history_slice(const VaultAccess& a, const Id16& blob,
                                                  std::int64_t offset, std::int64_t limit) = 0;
  // Removes the blob; done also when the vault holds none, refused while a
  // history record of the vault names it.
  virtual StoreResult<HistoryBlobResult> delete_history_blob(const VaultAccess& a, const Id16& blob,
                                                             std::int64_t now) = 0;
  // Files that a history record of the vault names a blob (the same actor
  // and seq again replaces it), without the record's bytes or number: the
  // batch exchange's history lane may still store the record there. False
  // when no such vault exists.
  virtual StoreResult<bool> put_history_record(const HistoryRecordRef& r) = 0;
  // A part-upload session for a history blob (a blob held already with the
  // same digest opens one whose commit answers Replayed) or for asset bytes.
  virtual StoreResult<UploadResult> open_upload(const UploadOpen& o) = 0;
  virtual StoreResult<UploadResult> put_upload_part(const UploadPart& p) = 0;
  // Stores the whole as the session's history blob.
  virtual StoreResult<CommitResult> commit_upload(const VaultAccess& a, std::string_view plane,
                                                  const Id16& key, const Digest32& token,
                                                  std::int64_t now) = 0;
  // Writes the asset's register entry (see AssetEntryWrite); false when no
  // such vault exists.
  virtual StoreResult<bool> put_asset_entry(const AssetEntryWrite& w) = 0;
  virtual StoreResult<std::optional<AssetEntry>> asset_entry(const Id16& vault,
                                                             const Id16& asset) = 0;
  // Committed when every byte is held, the digest matches and the entry
  // still waits for bytes at the session's revision: the entry gains the
  // bytes, drops its kept slot and takes the next asset number. A committed
  // session again answers Committed.
  virtual StoreResult<AssetCommitResult> commit_asset_upload(const AssetCommit& c) = 0;
  virtual StoreResult<AssetPart> asset_part(const AssetPartRead& r) = 0;
  // The batch exchange in one transaction: the guard, the poll's cursor
  // or the push's registry arming, each page's uploads (in order; the first
  // refusal stops the page), its report, its downloads and its descent, and
  // a poll's registry frames, changed pages and change number. A sweep
  // answers the next kSweepLimit pages that hold frames instead. Then, in
  // an Ok answer, the asset lane (its writes, then its poll or walk) and
  // the history lane (writes, deletes, then its poll or key walk).
  virtual StoreResult<SyncResult> sync_batch(const SyncBatch& b) = 0;
  // Stores a container's blobs by the slot rule, each in order.
  virtual StoreResult<SlotWriteResult> put_slots(const SlotWrite& w) = 0;
  virtual StoreResult<SlotReads> read_slots(const VaultAccess& a,
                                            const std::vector<SlotName>& names) = 0;
  virtual StoreResult<SlotPart> slot_part(const VaultAccess& a, const SlotName& name,
                                          std::int64_t offset, std::int64_t limit) = 0;
  // Test hook: fills the slot by the rule without the version-vector check
  // (nothing: empties it); false when no such vault exists.
  virtual StoreResult<bool> force_slot(const Id16& vault, const Id16& page, SlotKind kind,
                                       const std::optional<SlotBlob>& blob, std::int64_t now) = 0;
  // Removes a page's frames, reports and slots (their bytes given back)
  // under one change number.
  virtual StoreResult<PurgeResult> purge_page(const VaultAccess& a, const Id16& page,
                                              std::int64_t now) = 0;
  // The operator's allowance for one account; false when no account has
  // the e-mail.
  virtual StoreResult<bool> set_allowance(std::string_view email, std::int64_t bytes) = 0;

  // ---- What the nodes of one database share ----
  // Takes a token of the rate bucket of that name and key (a new one is
  // full, one over the rate's count is cut down to it): nothing when
  // taken, else the seconds to wait. Buckets left alone until full are
  // dropped now and then.
  virtual StoreResult<std::optional<int>> take_token(std::string_view name, std::string_view key,
                                                     const Rate& rate, Clock::time_point now) = 0;
  // Files a change made through the test hooks (the clock moved, a limit
  // lowered), so that every node applies it too; its number, above every
  // number given before it was filed.
  virtual StoreResult<std::int64_t> add_test_change(std::string_view change) = 0;
  // The test-hook changes numbered after `after`, in their order.
  virtual StoreResult<std::vector<std::pair<std::int64_t, std::string>>> test_changes(
      std::int64_t after) = 0;

  // ---- Housekeeping ----
  // Removes expired codes, tokens (spent ones after kSpentTokenKeep),
  // sessions without a live token and resets over kResetKeep old; with
  // `dry_run` only counts them.
  virtual StoreResult<GcCounts> collect_garbage(std::int64_t now, bool dry_run) = 0;
};

struct OpenFailure {
  // True when the file is damaged (or from a newer relay) and was left as
  // it is; false for trouble that may pass (a lock, a full disk, a refused
  // permission).
  bool damaged = false;
  std::string text;
  // The line a command prints: "nolvi-relay: relay store is damaged: ...;
  // restore it from a backup", or "nolvi-relay: can't open the relay
  // store: ...".
  std::string sentence() const;
  // 2 for a damaged store, else 1.
  int exit_code() const { return damaged ? 2 : 1; }
};

struct StoreOpening {
  // An empty file at the path is taken as a new store (else it is refused
  // as damaged); a missing file is always made.
  bool create = false;
  // Read connections beside the writer: reads run on them, in WAL, without
  // waiting for a write in progress. 0: every operation on the writer. For
  // PostgreSQL, the pool's size (every operation has its own connection).
  std::size_t readers = 16;
  // SQLite's whole integrity check beside the quick one (serve's start; the
  // operator's commands beside a running relay take the quick one alone).
  bool integrity_check = false;
};

// Opens the store with its read connections.
std::expected<std::unique_ptr<Store>, OpenFailure> open_sqlite_store(
    const std::filesystem::path& path, const Clock& clock, const StoreOpening& opening = {});

// Whether `db` names a PostgreSQL database ("postgresql://..." or
// "postgres://...") rather than a SQLite file.
bool is_database_url(std::string_view db);

// Opens the store in a PostgreSQL database, with a pool of `readers`
// connections (at least one), migrating its schema under an advisory lock
// so that nodes starting together migrate it once. An empty database is
// made a store; a ledger this relay did not write is refused as damage.
std::expected<std::unique_ptr<Store>, OpenFailure> open_postgres_store(
    const std::string& url, const Clock& clock, const StoreOpening& opening = {});

// The store `db` names: a PostgreSQL database by its URL, else a SQLite file.
std::expected<std::unique_ptr<Store>, OpenFailure> open_store(const std::string& db,
                                                              const Clock& clock,
                                                              const StoreOpening& opening = {});

}  // namespace nolvi::relay
