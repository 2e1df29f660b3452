// Owed snapshots: built from the page's baseline, uploaded through the
// blob containers, staged sessions committed through the push exchange;
// and the slot probe and commit settling that compaction shares.

#include <algorithm>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/features/sync/drive/exchange/exchange.hpp"
#include "client/features/sync/relay_client/vault_blobs.hpp"
#include "sync-mappings-wire/baseline.hpp"
#include "sync-mappings/kinds.hpp"
#include "sync-protocol/hex.hpp"
#include "sync-protocol/nonces.hpp"
#include "sync-protocol/seal.hpp"

namespace nolvi::features::sync::drive::exchange {
namespace {

db::PartKind part_kind(blobs::BlobKind kind) {
  return kind == blobs::BlobKind::Snapshot ? db::PartKind::Snapshot : db::PartKind::Compaction;
}

}  // namespace

Result<bool> settle_part_commit(db::SyncDb& db, std::string_view vault_id,
                                const relay_client::PageResult& result, blobs::BlobKind kind) {
  if (!result.part_commit) return false;
  const db::PageId& page = result.page;
  const db::PartKind part = part_kind(kind);
  using O = relay_client::PartCommitOutcome;
  switch (*result.part_commit) {
    case O::Committed:
    case O::Replayed:
      if (auto r = db.delete_part_session(vault_id, page, part); !r)
        return std::unexpected(r.error());
      if (auto r = db.clear_page_failure(vault_id, page); !r) return std::unexpected(r.error());
      return true;
    case O::MissingParts:
      if (auto r = db.set_part_session_covered(vault_id, page, part, false); !r)
        return std::unexpected(r.error());
      return false;
    case O::HashMismatch:
      if (auto r = db.delete_part_session(vault_id, page, part); !r)
        return std::unexpected(r.error());
      if (auto r = db.mark_page_failed(vault_id, page); !r) return std::unexpected(r.error());
      return false;
    case O::Refused:
      if (auto r = db.set_part_session_covered(vault_id, page, part, false); !r)
        return std::unexpected(r.error());
      if (auto r = db.mark_page_failed(vault_id, page); !r) return std::unexpected(r.error());
      return false;
    case O::Superseded:
      if (auto r = db.delete_part_session(vault_id, page, part); !r)
        return std::unexpected(r.error());
      if (auto r = db.record_page_failure(vault_id, page, db::FailureReason::CompactionRefused,
                                          std::nullopt);
          !r) {
        return std::unexpected(r.error());
      }
      return false;
  }
  return false;
}

std::vector<relay_client::PageRequest> commit_requests(
    std::span<const std::pair<db::PageId, std::string>> staged) {
  std::vector<relay_client::PageRequest> out;
  out.reserve(staged.size());
  for (const auto& [page, token] : staged) {
    relay_client::PageRequest& r = out.emplace_back();
    r.page = page;
    r.have = relay_client::VersionVector{};
    r.commit = relay_client::PartCommit{token};
  }
  return out;
}

Result<void> push_staged_commits(
    relay_client::RoundRelay& round, db::SyncDb& db, std::string_view vault_id,
    const db::VaultId& vault, std::span<const std::pair<db::PageId, std::string>> staged,
    std::uint64_t& armed, const push::RegistryIntake& intake,
    const std::function<Result<void>(const relay_client::PageResult&)>& each) {
  if (staged.empty()) return {};
  auto slices = chunking::split_into_slices(db, vault_id, commit_requests(staged));
  if (!slices) return std::unexpected(std::move(slices.error()));
  while (auto slice = slices->next()) {
    auto sent = push::send_push(round, vault, vault_id, std::move(*slice), armed, intake);
    if (!sent) return std::unexpected(std::move(sent.error()));
    armed = sent->armed;
    for (const relay_client::PageResult& result : sent->answer.pages) {
      if (auto r = each(result); !r) return r;
    }
  }
  return {};
}

}  // namespace nolvi::features::sync::drive::exchange

namespace nolvi::features::sync::drive::exchange::snapshots {
namespace {

namespace proto = sync_protocol::blobs;

constexpr std::string_view kProbedNothing =
    "the relay owes a snapshot for a page this process uploaded one for and the probe answered "
    "nothing; the page re-asks next round";
constexpr std::string_view kSlotHeld =
    "the relay owes a snapshot for a page this process uploaded one for, but the slot holds a "
    "record — not re-uploading";

std::string page_hex(const db::PageId& page) { return sync_protocol::session::id_hex(page); }

std::string_view kind_word(blobs::BlobKind kind) {
  return kind == blobs::BlobKind::Snapshot ? "Snapshot" : "Compaction";
}

bool all_zero(const db::PageId& page) {
  return std::all_of(page.begin(), page.end(), [](std::uint8_t b) { return b == 0; });
}

// The vault's pages, of those asked, that this process uploaded a snapshot
// for; the lock is held for the lookup only.
Result<std::vector<db::PageId>> uploaded_among(state::SyncState& state, std::string_view vault_id,
                                               const std::set<db::PageId>& work,
                                               const std::set<db::PageId>& staged) {
  auto map = state.owed_snapshots.lock();
  if (map.poisoned()) return std::unexpected(state::lock_poisoned_error());
  std::vector<db::PageId> out;
  auto it = map->find(vault_id);
  if (it == map->end()) return out;
  for (const db::PageId& page : work) {
    if (!all_zero(page) && !staged.contains(page) && it->second.contains(page)) {
      out.push_back(page);
    }
  }
  return out;
}

// The page's snapshot sealed from its baseline under a fresh nonce; none
// when the page has no baseline to build it from.
Result<std::optional<blobs::BlobUpload>> build_snapshot(db::SyncDb& db, std::string_view vault_id,
                                                        const db::VaultId& vault,
                                                        const sync_protocol::Key& key,
                                                        const db::PageId& page) {
  auto stored = db.load_baseline(vault_id, page);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::optional<blobs::BlobUpload>();
  // Only the blocks' text goes into the snapshot: they are read as views
  // of the stored bytes, which are refused as a full decode refuses them.
  auto blocks = sync_mappings_wire::codec::decode_baseline_block_views(**stored);
  if (!blocks) {
    return std::unexpected(db::corrupt_page_mapping(page, blocks.error().text()));
  }
  const std::string text = sync_mappings::project::render_blocks_text(*blocks);
  std::optional<blobs::BlobUpload> out(std::in_place);
  out->page = page;
  out->nonce = sync_protocol::nonces::fresh();
  out->ciphertext = sync_protocol::seal::seal_frame(
      key, out->nonce, sync_protocol::FrameKind::Snapshot, vault, page, 0, 0,
      sync_protocol::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return out;
}

}  // namespace

Result<std::map<db::PageId, SlotReport>> probe_blob_slots(relay_client::RoundRelay& round,
                                                          const db::VaultId& vault,
                                                          blobs::BlobKind kind,
                                                          std::span<const db::PageId> pages) {
  std::map<db::PageId, SlotReport> out;
  for (std::size_t at = 0; at < pages.size(); at += kProbeBatch) {
    const auto batch = pages.subspan(at, std::min(kProbeBatch, pages.size() - at));
    std::vector<relay_client::BlobReadItem> refs;
    refs.reserve(batch.size());
    for (const db::PageId& page : batch) refs.push_back({kind, page, {}});
    auto answers = relay_client::post_blob_reads(round.scope(), vault, refs);
    if (!answers) return std::unexpected(std::move(answers.error()));
    if (answers->size() != refs.size()) {
      return std::unexpected(CommandError::sync(
          fmt::format("relay answered {} of {} probed blob refs", answers->size(), refs.size())));
    }
    for (std::size_t i = 0; i < refs.size(); ++i) {
      const proto::BlobResult& got = (*answers)[i];
      if (got.page != refs[i].page) {
        return std::unexpected(CommandError::sync(
            fmt::format("relay answered {}/{} where {}/{} was probed", page_hex(got.page),
                        kind_word(got.kind), page_hex(refs[i].page), kind_word(kind))));
      }
      if (got.kind != kind) {
        return std::unexpected(CommandError::sync(fmt::format(
            "relay answered {} where a {} slot was probed", kind_word(got.kind), kind_word(kind))));
      }
      if (const auto* slot = std::get_if<proto::BlobResult::MaybeRef>(&got.outcome)) {
        out[got.page] = SlotReport{slot->ref ? std::optional(relay_client::client_ref(*slot->ref))
                                             : std::nullopt};
      }
    }
  }
  return out;
}

Result<void> note_snapshot_uploaded(state::SyncState& state, std::string_view vault_id,
                                    const db::PageId& page) {
  auto map = state.owed_snapshots.lock();
  if (map.poisoned()) return std::unexpected(state::lock_poisoned_error());
  (*map)[std::string(vault_id)].insert(page);
  return {};
}

Result<void> flush_snapshot_uploads(relay_client::RoundRelay& round, db::SyncDb& db,
                                    std::string_view vault_id, const db::VaultId& vault,
                                    UploadBatch& batch) {
  batch.bytes = 0;
  if (batch.pending.empty()) return {};
  std::vector<blobs::BlobUpload> pending = std::move(batch.pending);
  batch.pending.clear();
  if (batch.stop) return {};
  auto done = blobs::upload_blob_container(round, db, vault_id, vault, blobs::BlobKind::Snapshot,
                                           std::move(pending));
  using K = blobs::BlobOutcome::Kind;
  // The container's outcomes are filed in one commit rather than two a
  // page. A crash before it leaves the pages owed and the next round
  // serves them again, as a crash between an upload and its filing did.
  // Stored and Superseded answer only blobs that went up in a container,
  // and a blob resumed over a stored part session never does (it takes
  // the staged lane), so those pages have no session row to delete.
  db::SyncDb::WriteBatch filing = db.batch_writes(vault_id);
  for (auto& [page, outcome] : done.outcomes) {
    Result<void> filed;
    switch (outcome.kind) {
      case K::Stored:
        filed = db.settle_owed_snapshot(vault_id, page);
        if (filed) batch.committed.push_back(page);
        break;
      case K::Superseded:
        // The relay holds another device's snapshot of the page.
        filed = db.settle_owed_snapshot(vault_id, page);
        break;
      case K::Refused: filed = db.mark_page_failed(vault_id, page); break;
      case K::Staged: batch.staged_commits.emplace_back(page, std::move(outcome.token)); break;
    }
    if (!filed) {
      (void)filing.commit();
      return std::unexpected(std::move(filed.error()));
    }
  }
  if (auto r = filing.commit(); !r) return r;
  if (done.error) batch.stop = std::move(done.error);
  return {};
}

Result<void> serve_owed_snapshots(relay_client::RoundRelay& round, db::SyncDb& db,
                                  std::string_view vault_id, state::SyncState& state,
                                  const db::VaultId& vault, const sync_protocol::Key& page_key,
                                  std::uint64_t& armed, std::span<const db::PageId> owed,
                                  const push::RegistryIntake& intake) {
  auto keys = db.part_session_keys(vault_id);
  if (!keys) return std::unexpected(std::move(keys.error()));
  std::set<db::PageId> staged;
  for (const auto& [page, kind] : *keys)
    if (kind == db::PartKind::Snapshot) staged.insert(page);
  auto marked = db.owed_snapshots(vault_id);
  if (!marked) return std::unexpected(std::move(marked.error()));
  std::set<db::PageId> work(owed.begin(), owed.end());
  work.insert(marked->begin(), marked->end());
  work.insert(staged.begin(), staged.end());

  // A page this process already uploaded a snapshot for is refilled only
  // when its slot turns out empty: re-uploading blindly would fight
  // whatever the relay holds now.
  auto reowed = uploaded_among(state, vault_id, work, staged);
  if (!reowed) return std::unexpected(std::move(reowed.error()));
  std::set<db::PageId> skip;
  if (!reowed->empty()) {
    auto slots = probe_blob_slots(round, vault, blobs::BlobKind::Snapshot, *reowed);
    if (!slots) return std::unexpected(std::move(slots.error()));
    for (const db::PageId& page : *reowed) {
      auto it = slots->find(page);
      if (it == slots->end()) {
        skip.insert(page);
        log::debug(kLogTarget, kProbedNothing, {{"page", db::page_id_debug(page)}});
      } else if (it->second.record) {
        skip.insert(page);
        log::warn(kLogTarget, kSlotHeld, {{"page", db::page_id_debug(page)}});
        if (auto r = db.settle_owed_snapshot(vault_id, page); !r) return r;
      }
    }
  }

  UploadBatch batch;
  // The reads that build a container (a staged page's session, each
  // page's baseline) share one read transaction, which is given back
  // before the container goes to the relay.
  std::optional<db::SyncDb::ReadBatch> reads;
  for (const db::PageId& page : work) {
    if (all_zero(page)) continue;
    if (!reads) reads.emplace(db.batch_reads(vault_id));
    // Only a page among the session keys read above has a session to
    // resume; asking the store for every other page would answer nothing.
    std::optional<db::PartSession> session;
    if (staged.contains(page)) {
      auto stored = db.part_session(vault_id, page, db::PartKind::Snapshot);
      if (!stored) return std::unexpected(std::move(stored.error()));
      session = std::move(*stored);
    }
    if (session) {
      // Resumed over the stored bytes: a fresh seal would orphan every
      // part the relay already holds.
      db::PartSession& s = *session;
      blobs::BlobUpload& b = batch.pending.emplace_back();
      b.page = page;
      b.nonce = s.nonce;
      b.ciphertext = std::move(s.ciphertext);
      b.session = blobs::StoredSession{std::move(s.token), s.covered};
    } else {
      if (skip.contains(page)) continue;
      // A page without a baseline has nothing to snapshot; one whose
      // stored bytes do not decode is refused by the build.
      auto built = build_snapshot(db, vault_id, vault, page_key, page);
      if (!built) return std::unexpected(std::move(built.error()));
      if (!*built) continue;
      batch.pending.push_back(std::move(**built));
    }
    batch.bytes += batch.pending.back().ciphertext.size();
    if (batch.bytes >= blobs::kPackingBudget) {
      reads->end();
      reads.reset();
      if (auto r = flush_snapshot_uploads(round, db, vault_id, vault, batch); !r) return r;
    }
  }
  if (reads) reads->end();
  reads.reset();
  if (auto r = flush_snapshot_uploads(round, db, vault_id, vault, batch); !r) return r;
  for (const db::PageId& page : batch.committed) {
    if (auto r = note_snapshot_uploaded(state, vault_id, page); !r) return r;
  }
  if (batch.stop) return std::unexpected(std::move(*batch.stop));
  return push_staged_commits(
      round, db, vault_id, vault, batch.staged_commits, armed, intake,
      [&](const relay_client::PageResult& result) -> Result<void> {
        auto landed = settle_part_commit(db, vault_id, result, blobs::BlobKind::Snapshot);
        if (!landed) return std::unexpected(std::move(landed.error()));
        const bool held =
            *landed || result.part_commit == relay_client::PartCommitOutcome::Superseded;
        if (held) {
          if (auto r = db.settle_owed_snapshot(vault_id, result.page); !r) return r;
        }
        if (*landed) return note_snapshot_uploaded(state, vault_id, result.page);
        return {};
      });
}

}  // namespace nolvi::features::sync::drive::exchange::snapshots
