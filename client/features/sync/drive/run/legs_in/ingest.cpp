// Page ingest: one registered page file into sync state.

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/base/path_text.hpp"
#include "client/features/sync/drive/exchange/exchange.hpp"
#include "client/features/sync/drive/page/page.hpp"
#include "client/features/sync/drive/registry/registry.hpp"
#include "client/features/sync/drive/run/legs_in/legs_in.hpp"
#include "client/features/sync/drive/run/session/session.hpp"
#include "client/kernel/fs/read.hpp"
#include "sync-mappings-wire/baseline.hpp"
#include "sync-mappings/project.hpp"
#include "sync-protocol/derive.hpp"

namespace nolvi::features::sync::drive::run::legs_in {
namespace {

using leg::IngestRecord;
using leg::IngestScratch;
using leg::RoundContext;
using leg::RoundState;

// FNV-1a 64 of no bytes (its offset basis).
const std::uint64_t kNoBytesHash = base::fnv1a64("");

// Asks the relay about the page alone, under a request deadline of its
// own; the calls count in the round's tally all the same. The write
// capability lives only in the scope, which wipes it when it goes, and the
// relay client is released on every way out.
Result<relay_client::TargetedPage> targeted_fetch(RoundContext& ctx, const db::PageId& page) {
  auto guard = run::session::lock_relay_client(ctx.inputs.relay);
  if (!guard) return std::unexpected(std::move(guard.error()));
  relay_client::RoundTally request;
  request.clock = ctx.budget.clock;
  request.started = request.now();
  request.budget = kTargetedFetchLimit;
  auto fetched = [&] {
    relay_client::RelayScope scope{
        **guard, request, sync_protocol::derive::write_capability(ctx.generation_key), ctx.root_id};
    return relay_client::fetch_page_targeted(scope, ctx.vault, page);
  }();
  ctx.budget.relay_calls += request.relay_calls;
  ctx.budget.relay_progressed = ctx.budget.relay_progressed || request.relay_progressed;
  return fetched;
}

// The relay's snapshot becomes the page's baseline. When the local file
// is neither the snapshot's text nor its own birth bytes, an adopt-over
// decision is recorded with it, under the file's hash.
Result<bool> take_snapshot(RoundContext& ctx, state::PageMap& pages, const db::PageId& page,
                           std::string_view path, std::string_view file, std::uint64_t hash,
                           const relay_client::FetchedBlob& snapshot) {
  db::SyncDb& db = ctx.inputs.sync_db;
  const std::string& local = ctx.inputs.local_id;
  auto resident = exchange::load_resident_page(
      pages, db, local, exchange::PageContext{ctx.vault, ctx.device_actor, ctx.generation_key},
      page);
  if (!resident) return std::unexpected(std::move(resident.error()));
  auto mapping = page::open_served_snapshot(**resident, ctx.generation_key, snapshot);
  if (!mapping) return std::unexpected(std::move(mapping.error()));
  const std::string text = sync_mappings::project::render_blocks_text(mapping->blocks);
  Result<void> stored;
  const bool over_file =
      text != file && !page::birth_bytes_match(ctx.inputs.history, local, path, file);
  if (!over_file) {
    stored = db.store_baseline(local, page, *mapping);
  } else {
    stored =
        db.record_adoption(local, page, sync_mappings_wire::codec::encode_baseline(*mapping), hash);
  }
  if (!stored) return std::unexpected(std::move(stored.error()));
  // The resident engine was built without this baseline; the next load
  // restores one that rests on it.
  pages.erase(page);
  return over_file;
}

// Whether the user's decision on the path's page already stands (an
// adoption over the file that an earlier round abandoned).
Result<bool> decision_stands(RoundContext& ctx, std::string_view path, const db::PageId& page) {
  auto decisions = ctx.inputs.state.page_decisions(ctx.inputs.local_id);
  if (!decisions) return std::unexpected(std::move(decisions.error()));
  auto it = decisions->find(std::string(path));
  return it != decisions->end() && it->second == page;
}

// Seeds a page new to sync when it is, then turns the text into own
// frames. The replica leaves the map for the call and goes back unless a
// failed write gave it up. `read` is the read of the file whose bytes
// `text` holds, `content_hash` their hash.
Result<void> ingest_text(RoundContext& ctx, RoundState& st, state::PageMap& pages,
                         const db::PageId& page, std::string_view path, std::string_view text,
                         const kernel::fs::StampedRead& read, std::uint64_t content_hash,
                         bool seeded, bool known_changed, page::BirthsAhead* births) {
  db::SyncDb& db = ctx.inputs.sync_db;
  const std::string& local = ctx.inputs.local_id;
  auto resident = exchange::load_resident_page(
      pages, db, local, exchange::PageContext{ctx.vault, ctx.device_actor, ctx.generation_key},
      page);
  if (!resident) return std::unexpected(std::move(resident.error()));
  std::optional<replica::PageReplica> slot(std::move(**resident));
  pages.erase(page);
  Result<void> done;
  if (seeded)
    done = page::seed_from_birth_bytes(ctx.inputs.history, db, slot, local, path, text, births);
  Result<replica::IngestOutcome> outcome = replica::IngestOutcome::Seeded;
  if (done) {
    outcome = replica::ingest_page_text(db, slot, ctx.generation_key, local, text, {},
                                        known_changed && !seeded, true);
  }
  if (slot) pages.insert_or_assign(page, std::move(*slot));
  if (!done) return done;
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  // The stored state projects to the file as it is: until one of them
  // changes, later rounds skip the page's merge state.
  if (*outcome == replica::IngestOutcome::Unchanged) {
    const exchange::AgreedFile agreed{page, std::string(path), std::string(text)};
    return exchange::note_pages_agree(ctx.inputs.state, db, local, ctx.inputs.folder,
                                      std::span(&agreed, 1));
  }
  // The push's confirmations (a seeded page's served snapshot) will change
  // the stored state before the projection meets the page, so the
  // agreement is kept for the round over the rows the merge engine is
  // rebuilt from. One not kept only costs the projection the page's engine.
  if (*outcome == replica::IngestOutcome::FramedAgreeing ||
      *outcome == replica::IngestOutcome::SeededAgreeing) {
    if (auto framed = exchange::page_merge_agreement(db, local, page, text); framed) {
      leg::FramedPage record{.seen = *framed, .content_hash = content_hash};
      if (read.settled) record.stamp = read.stamp;
      st.framed_agreeing.insert_or_assign(page, record);
    }
  }
  return {};
}

// Steps 1 to 11 of one page, under the resident page map: the record, or
// none for a path without a page id.
Result<std::optional<IngestRecord>> ingest_locked(RoundContext& ctx, RoundState& st,
                                                  std::string_view path,
                                                  kernel::fs::EntryStats* stats,
                                                  page::BirthsAhead* births) {
  auto map = ctx.inputs.state.residency.lock();
  if (map.poisoned()) return std::unexpected(state::lock_poisoned_error());
  state::PageMap& pages = exchange::vault_page_map(*map, ctx.inputs.local_id);
  db::SyncDb& db = ctx.inputs.sync_db;
  const std::string& local = ctx.inputs.local_id;
  // The page's facts, up to whether it still agrees, are read under one
  // lock of the store; it is given back before any fetch or ingest.
  db::SyncDb::ReadBatch facts = db.batch_reads(local);

  auto page = db.page_id_for_path(local, path);
  if (!page) return std::unexpected(std::move(page.error()));
  if (!*page) return std::optional<IngestRecord>();
  IngestRecord record{.page = **page};

  auto reg = registry::load_page_register(db, local, path);
  if (!reg) return std::unexpected(std::move(reg.error()));
  if (*reg && (*reg)->removed) {
    record.content_hash = kNoBytesHash;
    record.tombstoned = true;
    return record;
  }

  // The read refuses what resolving the path would (a link anywhere on
  // it, an escape), with the same refusal, so the path is not resolved
  // first. A file that shows the stamp it had when it last agreed with the
  // page's state, which is as it was then, is left unread.
  const std::uint64_t snapshot = facts.snapshot();
  std::optional<db::PageStateDigest> state_read;
  auto stamped = exchange::stamp_if_agreed(ctx.inputs.state, db, local, record.page, &state_read);
  if (!stamped) return std::unexpected(std::move(stamped.error()));
  auto read = kernel::fs::read_stamped_in_vault(ctx.inputs.folder, path,
                                                *stamped ? &(*stamped)->stamp : nullptr, stats);
  if (!read && !read.error().is_io(IoErrorKind::NotFound))
    return std::unexpected(std::move(read.error()));
  if (!read) {
    // Whether someone removed it is for the projection to settle, once
    // the round knows what came in from the other devices.
    record.content_hash = kNoBytesHash;
    st.missing_files.insert(record.page);
    return record;
  }
  st.missing_files.erase(record.page);
  record.content_hash = read->bytes ? base::fnv1a64(*read->bytes) : (*stamped)->content_hash;
  // Back, or there all along (a save that replaced it went by between two
  // rounds): an earlier round's sighting of it gone no longer stands.
  if (st.missing_on_disk.erase(record.page) != 0) {
    if (auto cleared = db.clear_on_disk_missing(local, record.page); !cleared)
      return std::unexpected(std::move(cleared.error()));
  }

  auto adopted = db.adopted_hash(local, record.page);
  if (!adopted) return std::unexpected(std::move(adopted.error()));
  if (*adopted) {
    record.adopted = true;
    return record;
  }
  auto question = db.pending_identity(local, path);
  if (!question) return std::unexpected(std::move(question.error()));
  if (*question) return record;

  // Nothing changed on either side since the file and the stored state
  // last agreed: the ingest would frame nothing. Agreement is only ever
  // noted for a page with a stored baseline, and the digest covers its
  // mark, which every write of the baseline changes, so the page is not
  // new to sync and its baseline need not be decoded.
  state::AgreedPage seen;
  // Whether `seen` holds the stored state's digest. A file that was read
  // agrees only with a state an agreement was noted for, so without such
  // a note the digest is not read to find that out.
  bool seen_read = false;
  bool may_agree = !read->bytes;
  if (!may_agree) {
    auto noted = ctx.inputs.state.agreed_page(local, record.page);
    if (!noted) return std::unexpected(std::move(noted.error()));
    may_agree = noted->has_value();
  }
  if (may_agree) {
    // The digest the stamp's check read is the state's now while the read
    // transaction it was read under is still the one held: nothing was
    // written and nothing committed since.
    const bool same_snapshot = state_read && snapshot != 0 && facts.snapshot() == snapshot;
    auto agrees = exchange::read_file_still_agrees(ctx.inputs.state, db, local, record.page, *read,
                                                   record.content_hash, &seen,
                                                   same_snapshot ? &*state_read : nullptr);
    if (!agrees) return std::unexpected(std::move(agrees.error()));
    seen_read = read->bytes.has_value();
    if (*agrees) {
      // The file is where the page's register says: that is what this
      // device knows to be on disk for it (a move since the last note
      // changes it, and so does another folder standing at its folder's
      // name). A file left unread was seen through the pass's folders, so
      // its folder is the one the pass holds; one that was read was opened
      // through its path, and the folder standing there may have been
      // replaced since the pass first looked at it, so it is looked at now.
      const db::PageStateDigest& now = read->bytes ? seen.state : (*stamped)->seen.state;
      std::optional<kernel::fs::FolderIdentity> folder;
      if (stats != nullptr && !read->bytes) {
        folder = stats->folder_identity(path);
      } else if (stats != nullptr) {
        auto look = kernel::fs::look_at_parent_in_vault(ctx.inputs.folder, path);
        if (look && !look->entry_absent) folder = look->folder;
      }
      if (auto noted = exchange::note_on_disk(ctx.inputs.state, db, local, ctx.inputs.folder,
                                              record.page, path, now, folder ? &*folder : nullptr);
          !noted)
        return std::unexpected(std::move(noted.error()));
      return record;
    }
  }
  facts.end();
  // Read: a file left unread agrees.
  const std::string& file = *read->bytes;

  // Only whether there is one: the ingest decodes it for the edit.
  auto baseline = db.has_baseline(local, record.page);
  if (!baseline) return std::unexpected(std::move(baseline.error()));
  const bool seeded = !*baseline;
  if (seeded && !st.registered_pages.contains(record.page)) {
    auto fetched = targeted_fetch(ctx, record.page);
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    if (fetched->snapshot) {
      auto taken = take_snapshot(ctx, pages, record.page, path, file, record.content_hash,
                                 *fetched->snapshot);
      // A snapshot taken over a file whose decision already stands asks
      // for no other round: that round would only abandon the adoption and
      // raise the same decision again, and so on, round after round, until
      // the user decides.
      bool again = true;
      if (taken && *taken) {
        auto stands = decision_stands(ctx, path, record.page);
        if (!stands) return std::unexpected(std::move(stands.error()));
        again = !*stands;
      }
      if (again) ctx.budget.another_round = true;
      if (!taken) return std::unexpected(std::move(taken.error()));
      record.adopted = true;
      return record;
    }
    if (fetched->relay_has_page) {
      return std::unexpected(CommandError::sync(
          fmt::format("note {}: the relay has changes for this note but not its starting point. "
                      "Waiting for another device to send it",
                      path)));
    }
  }

  auto text = page::page_text_utf8(path, file);
  if (!text) return std::unexpected(std::move(text.error()));
  // The relay holds no snapshot of a page seeded here. The mark is stored
  // before the seed, so a round that stops before its push serves the
  // snapshot leaves it to the next round, crash or no crash.
  if (seeded) {
    if (auto marked = db.owe_snapshots(local, std::span(&record.page, 1)); !marked)
      return std::unexpected(std::move(marked.error()));
  }
  // A page that had a baseline when its state's digest was read: an
  // edit of a file that last agreed with that very state is framed
  // without projecting the state to compare.
  bool known_changed = false;
  // Without a digest read there was no agreement noted, and none is noted
  // since: only the round's own legs note one (a projection's commit, an
  // ingest that framed nothing), and none of them runs beside this one.
  // With none the text is not known to differ.
  if (!seeded && seen_read) {
    auto differs =
        exchange::known_to_differ(ctx.inputs.state, local, record.page, seen.state, *text);
    if (!differs) return std::unexpected(std::move(differs.error()));
    known_changed = *differs;
  }
  if (auto done = ingest_text(ctx, st, pages, record.page, path, *text, *read, record.content_hash,
                              seeded, known_changed, births);
      !done)
    return std::unexpected(std::move(done.error()));
  record.seeded = seeded;
  return record;
}

}  // namespace

Result<void> ingest_page(RoundContext& ctx, RoundState& st, std::string_view path,
                         IngestScratch& scratch, kernel::fs::EntryStats* stats,
                         page::BirthsAhead* births) {
  auto outcome = ingest_locked(ctx, st, path, stats, births);
  if (!outcome) {
    const CommandError& error = outcome.error();
    if (leg::is_round_scoped(error)) {
      log::warn(kLegsInTarget, kRoundScopedIngest, {{"path", path}, {"error", error.message()}});
      return std::unexpected(std::move(outcome.error()));
    }
    log::warn(kLegsInTarget, kPageIngestFailed, {{"path", path}, {"error", error.message()}});
    st.skipped_paths.emplace(path);
    st.page_failures.push_back(state::PageFailure::from_error(std::string(path), error));
    return {};
  }
  if (!*outcome) return {};
  const IngestRecord& record = **outcome;
  if (record.adopted) {
    st.onboard_set.erase(record.page);
    st.ingest_set.insert(record.page);
  }
  if (record.seeded) st.unsettled_set.insert(record.page);
  if (!record.tombstoned) scratch.insert_or_assign(std::string(path), record.content_hash);
  st.ingest.insert_or_assign(record.page, record);
  return {};
}

}  // namespace nolvi::features::sync::drive::run::legs_in
