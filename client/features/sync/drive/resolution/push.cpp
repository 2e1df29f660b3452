// A single page's resolution: its push, the verdict acted on, its drain
// and its have check.

#include <fmt/format.h>

#include "client/features/sync/drive/batch/batch.hpp"
#include "client/features/sync/drive/exchange/drain/drain.hpp"
#include "client/features/sync/drive/leg/leg.hpp"
#include "client/features/sync/drive/resolution/resolution.hpp"

namespace nolvi::features::sync::drive::resolution {
namespace {

// Adopts the compaction a straggler verdict names. A failure that concerns
// the page alone leaves the page in the durable failures set.
Result<void> adopt_straggler(const ResolutionPush& push, replica::PageReplica& resident,
                             const relay_client::upload_outcome::Straggler& verdict) {
  // A straggler verdict without a ref gives nothing to adopt, so the resolution ends here. The
  // page is not entered in the failures set on this path, because the fault lies in the relay's
  // answer.
  if (!verdict.compaction_ref) {
    return std::unexpected(CommandError::sync(
        fmt::format("relay withheld the compaction ref for page {} on a single-page push",
                    db::page_id_debug(resident.page))));
  }
  auto adopted = replica::adopt_relay_compaction(push.round.scope(), push.db, resident,
                                                 push.context.key, push.vault_id,
                                                 batch::compaction_ref_of(*verdict.compaction_ref));
  if (adopted) return {};
  // A round-scoped error says nothing about this page, so only other errors mark it as failed. If
  // the marking itself fails, the store's error is returned in place of the adoption's.
  if (!leg::is_round_scoped(adopted.error())) {
    if (auto marked = push.db.mark_page_failed(push.vault_id, resident.page); !marked)
      return marked;
  }
  return std::unexpected(std::move(adopted.error()));
}

// The page's pending frames in one push with its report; the verdict acted
// on.
Result<void> push_pending(const ResolutionPush& push, replica::PageReplica& resident) {
  relay_client::PageRequest request;
  request.page = resident.page;
  // Kept in a local because the request is moved away below, while store_report must later record
  // exactly the vector that was sent. Taking replica_have again after the push could give a
  // different one.
  const db::VersionVector report = replica::replica_have(resident);
  request.report = report;
  // Assigned without a move, so the resident page still has its pending frames if the push fails.
  request.upload = resident.outbound;
  std::vector<relay_client::PageRequest> slice;
  slice.push_back(std::move(request));
  auto sent = exchange::push::send_push(push.round, push.vault, push.vault_id, std::move(slice),
                                        push.armed, push.intake);
  if (!sent) return std::unexpected(std::move(sent.error()));
  auto found = relay_client::find_page_result(sent->answer.pages, resident.page);
  if (!found) return std::unexpected(std::move(found.error()));
  const relay_client::PageResult& result = **found;
  // The advisory and the report acknowledgement are handled before the upload verdict, so a
  // refused upload still leaves both recorded.
  replica::note_relay_advisory(resident, result.advisory);
  if (result.report_acked) {
    if (auto stored = push.db.store_report(push.vault_id, resident.page, report); !stored)
      return stored;
  }
  // Without an upload verdict there is nothing to confirm; the caller goes on to the drain.
  if (!result.upload) return {};
  const relay_client::UploadOutcome& verdict = *result.upload;
  if (const auto* refused = std::get_if<relay_client::upload_outcome::Refused>(&verdict)) {
    return std::unexpected(
        CommandError::sync(fmt::format("relay refused the resolution push for page: {}",
                                       relay_client::refusal_debug_name(refused->reason))));
  }
  // After a successful adoption control falls through to the confirmation below, as it does for an
  // accepted upload.
  if (const auto* straggler = std::get_if<relay_client::upload_outcome::Straggler>(&verdict)) {
    if (auto adopted = adopt_straggler(push, resident, *straggler); !adopted) return adopted;
  }
  return batch::confirm_relay_holdings(resident, push.db, push.vault_id, result.server_vv);
}

}  // namespace

// Loads the page, pushes if frames are pending, drains, then compares forests. Each stage returns
// at its first error, so the descent only works on a page whose drain went through.
Result<void> push_page_resolution(const ResolutionPush& push, state::PageMap& pages,
                                  const db::PageId& page) {
  auto loaded = exchange::load_resident_page(pages, push.db, push.vault_id, push.context, page);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!(*loaded)->outbound.empty()) {
    if (auto pushed = push_pending(push, **loaded); !pushed) return pushed;
  }

  exchange::drain::DrainEntries entries;
  // The subscript inserts an empty entry for the page, so the drain is given no earlier answer to
  // start from.
  entries[page];
  auto drained = exchange::drain::drain_pages(push.round, push.db, push.vault_id, pages, push.pair,
                                              push.context, push.vault, {page}, std::move(entries),
                                              {}, kResolutionCursor);
  if (!drained) return std::unexpected(std::move(drained.error()));
  // The drain reports trouble in two ways: its own error, and a list of failures by page inside a
  // successful result. Both must be checked, or a page that failed would pass as drained.
  if (!drained->failures.empty()) return std::unexpected(std::move(drained->failures[0].second));

  auto failed = exchange::drain::descend_divergent_pages(push.round, push.db, push.vault_id,
                                                         push.vault, push.context, push.pair, pages,
                                                         drained->settled, drained->in_step);
  if (!failed) return std::unexpected(std::move(failed.error()));
  // The descent likewise returns its page failures inside a success; an empty list means the page
  // is resolved.
  if (!failed->empty()) return std::unexpected(std::move((*failed)[0].second));
  return {};
}

}  // namespace nolvi::features::sync::drive::resolution
