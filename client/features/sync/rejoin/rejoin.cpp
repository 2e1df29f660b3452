// The hand-over record, the check of a root's current generation, the keys
// of a generation being joined, and the check that no other vault of this
// device serves it.

#include <string>

#include "client/features/sync/drive/state/state.hpp"
#include "client/features/sync/keys/keys.hpp"
#include "client/features/sync/recovery/recovery.hpp"
#include "client/features/sync/rejoin/rejoin.hpp"
#include "sync-protocol/compact.hpp"
#include "sync-protocol/derive.hpp"
#include "sync-protocol/seal.hpp"

namespace nolvi::features::sync::rejoin {
namespace {

namespace compact = sync_protocol::compact;
namespace seal = sync_protocol::seal;

// Seals and opens hand-over records, uses them to check which generation a relay record names as
// current, and prepares the keys for joining it. prepare_generation_keys begins with
// open_current_generation, so a record that contradicts itself fails before any key is wrapped.
// The join code calls check_successor_not_held first, then prepares the keys, then commits. This
// format byte leads every sealed record and is tested before the rest is read.
constexpr std::uint8_t kHandoverFormat = 1;

CommandError contradiction() { return CommandError::sync(std::string(lineage::kCopyContradicts)); }

// The fields have no tags, so the read order must stay the same as the write order in
// seal_handover_record: root, from, to, epoch. Bytes that run out early give no record.
std::optional<HandoverRecord> decode_record(sync_protocol::ByteView bytes) {
  compact::Reader in(bytes);
  auto root = in.fixed<16>();
  auto from = in.fixed<16>();
  auto to = in.fixed<16>();
  auto epoch = in.u64();
  if (!root || !from || !to || !epoch) return std::nullopt;
  return HandoverRecord{*root, *from, *to, *epoch};
}

}  // namespace

Result<Id> require_sync_id(const std::optional<Id>& sync_id) {
  if (!sync_id) return std::unexpected(CommandError::sync(std::string(kNeverSynced)));
  return *sync_id;
}

bool root_opens_with(const std::optional<kernel::account::StoredVaultRoot>& row,
                     const Key& account_key) {
  if (!row) return false;
  return keys::sealed_root_opens(account_key, row->root, row->wrapped_root);
}

Bytes seal_handover_record(const Key& root_key, const sync_protocol::Nonce& nonce,
                           const HandoverRecord& record) {
  compact::Writer plain;
  plain.fixed(record.root);
  plain.fixed(record.from);
  plain.fixed(record.to);
  plain.u64(record.epoch);
  // The key depends on the root key alone, so all hand-overs of one root are sealed under the same
  // key and the caller must pass a new nonce each time.
  const Key key = sync_protocol::derive::handover_key(root_key);
  const Bytes sealed = seal::seal_handover(key, nonce, record.root, record.epoch, plain.buffer());
  compact::Writer out;
  out.u8(kHandoverFormat);
  out.fixed(nonce);
  out.bytes(sealed);
  return out.take();
}

std::optional<HandoverRecord> open_handover_record(const Key& root_key, const Id& root,
                                                   std::uint64_t epoch,
                                                   sync_protocol::ByteView blob) {
  compact::Reader in(blob);
  auto format = in.u8();
  if (!format || *format != kHandoverFormat) return std::nullopt;
  auto nonce = in.fixed<24>();
  auto sealed = in.bytes_view();
  if (!nonce || !sealed) return std::nullopt;
  const Key key = sync_protocol::derive::handover_key(root_key);
  // root and epoch come from the caller, not the blob, and must equal the values used for sealing.
  // A hand-over sealed for epoch 2 does not open at epoch 3.
  auto opened = seal::open_handover(key, *nonce, root, epoch, *sealed);
  if (!opened) return std::nullopt;
  return decode_record(opened->span());
}

Result<CurrentGeneration> open_current_generation(const Key& root_key,
                                                  const relay_client::RootRecord& record) {
  if (!record.generation) {
    return std::unexpected(CommandError::sync(std::string(kNoCurrentGenerationOnRelay)));
  }
  // A missing record and an empty one both count as no hand-over.
  const bool has_handover = record.record && !record.record->empty();
  if (record.epoch == 0) {
    if (has_handover) return std::unexpected(contradiction());
    return CurrentGeneration{*record.generation, 0, std::nullopt};
  }
  // At epoch 3, for example, a missing hand-over is a contradiction, while one that is present but
  // does not open gives kHistoryDoesNotOpen below.
  if (!has_handover) return std::unexpected(contradiction());
  auto opened = open_handover_record(root_key, record.root, record.epoch, *record.record);
  if (!opened) return std::unexpected(CommandError::sync(std::string(kHistoryDoesNotOpen)));
  // The target generation is not an input to opening the blob, so this comparison is what ties the
  // hand-over to the generation the relay names.
  if (opened->root != record.root || opened->to != *record.generation ||
      opened->epoch != record.epoch) {
    return std::unexpected(contradiction());
  }
  return CurrentGeneration{*record.generation, record.epoch, *opened};
}

Result<PreparedKeys> prepare_generation_keys(AccountStore& account, const Key& account_key,
                                             const Key& root_key,
                                             const relay_client::RootRecord& record) {
  auto current = open_current_generation(root_key, record);
  if (!current) return std::unexpected(std::move(current.error()));
  // The data key is derived from the root key in both cases; the check
  // above only proves that the generation is the root's.
  auto wrapped = keys::fenced::wrap_generation_key(account_key, current->generation, root_key);
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  auto kit_wrap = keys::fenced::kit_wrap_for_root(account_key, account, record.root,
                                                  record.kit_wrap, record.blob);
  if (!kit_wrap) return std::unexpected(std::move(kit_wrap.error()));
  // Read even when the kit wrap is empty, so a failure here stops the preparation in either case.
  auto rotation = keys::stamped_kit_rotation(account);
  if (!rotation) return std::unexpected(std::move(rotation.error()));
  // Filled only after the last call that can fail, so a caller gets complete keys or an error.
  PreparedKeys out;
  out.row.root = record.root;
  out.row.wrapped_root = record.blob;
  out.row.generation = current->generation;
  out.row.epoch = static_cast<std::int64_t>(record.epoch);
  // The wrap and its rotation are set together; with an empty wrap both keep their defaults, so
  // the row never carries a rotation without a wrap.
  if (!kit_wrap->empty()) {
    out.row.kit_wrap = std::move(*kit_wrap);
    out.row.kit_rotation = *rotation;
  }
  out.wrapped_dek = std::move(wrapped->wrapped);
  out.data_key = std::move(wrapped->generation_key);
  out.history_key = sync_protocol::derive::history_key(root_key);
  return out;
}

Result<void> check_successor_not_held(db::SyncDb& db, AccountStore& account,
                                      kernel::config::AppState& app,
                                      std::string_view local_vault_id, const Id& successor) {
  auto scan = recovery::held::scan_store_base(db, account, app);
  if (!scan) return std::unexpected(std::move(scan.error()));
  // An open vault's store that could not be read may be the one serving
  // the successor: nothing is compared before it is readable.
  for (auto& [folder, error] : scan->failures) {
    // Failures of this vault's own store and of stores outside the configured set are passed over
    // and do not block the join.
    if (folder != local_vault_id && scan->configured.contains(folder)) {
      return std::unexpected(std::move(error));
    }
  }
  // any records that some other store serves the successor, open that at least one of those is
  // configured. Two closed stores report closed as true; one closed and one configured report
  // false.
  bool any = false;
  bool open = false;
  for (const auto& [folder, identity] : scan->identities) {
    if (folder == local_vault_id || identity != successor) continue;
    any = true;
    open = open || scan->configured.contains(folder);
  }
  if (!any) return {};
  return std::unexpected(CommandError::vault_already_synced_here(!open));
}

// The outcome is stored before the error is handed back. If storing fails, the given error is
// dropped, so the caller cannot assume it gets the same kind back.
CommandError fail_needs_action(drive::state::SyncState& state, std::string_view local_vault_id,
                               CommandError error) {
  if (auto r = state.set_rejoin_outcome(local_vault_id, drive::state::RejoinOutcome::NeedsAction);
      !r) {
    return std::move(r.error());
  }
  return error;
}

}  // namespace nolvi::features::sync::rejoin
