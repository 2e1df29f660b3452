// A page's snapshot or compaction blob fetched under the reference a batch
// answer gave.

#include <deque>
#include <map>

#include <fmt/format.h>

#include "client/features/sync/relay_client/blob_fetch.hpp"

namespace nolvi::features::sync::relay_client {
namespace {

namespace blobs = sync_protocol::blobs;

struct BlobRequest {
  Id16 page{};
  BlobRef ref;
};

std::string pair_text(const Id16& page, relay_client::BlobKind kind) {
  return db::page_id_debug(page) + "/" + std::string(blobs::kind_text(kind));
}

// The relay's length is trusted for nothing: a reference announcing more
// than a page blob may hold is refused before a byte is asked for.
Result<void> check_length(const Id16& page, const BlobRef& ref) {
  if (ref.total_len <= kPageBlobCap) return {};
  return std::unexpected(CommandError::sync(
      fmt::format("relay offered page {} a blob of {} bytes, more than Nolvi takes",
                  db::page_id_debug(page), ref.total_len)));
}

// Whether an inline blob is the one the reference was issued for.
bool agrees(const BlobRef& ref, const blobs::BlobResult::Blob& served) {
  const std::optional<relay_client::VersionVector> cut =
      served.frontier ? std::optional(relay_client::VersionVector{*served.frontier}) : std::nullopt;
  return served.id == ref.seal && served.nonce == ref.nonce && cut == ref.cut &&
         served.ciphertext.size() == ref.total_len;
}

class BlobFetch {
 public:
  BlobFetch(const relay_client::RelayScope& scope, const Id16& vault)
      : scope_(scope), vault_(vault) {}

  // Each page's outcome, in the order asked.
  Result<std::vector<PageBlob>> run(std::span<const BlobRequest> asked) {
    std::deque<BlobRequest> queue;
    for (const BlobRequest& first : asked) {
      if (auto ok = check_length(first.page, first.ref); !ok) {
        fail(first.page, std::move(ok.error()));
        continue;
      }
      queue.push_back(first);
    }
    while (!queue.empty()) {
      const std::size_t take = std::min(queue.size(), kBlobReadBatch);
      std::vector<BlobRequest> batch(queue.begin(), queue.begin() + static_cast<long>(take));
      queue.erase(queue.begin(), queue.begin() + static_cast<long>(take));
      auto requeued = run_batch(batch);
      if (!requeued) return std::unexpected(std::move(requeued.error()));
      for (auto it = requeued->rbegin(); it != requeued->rend(); ++it) queue.push_front(*it);
    }
    std::vector<PageBlob> out;
    out.reserve(asked.size());
    for (const BlobRequest& r : asked) {
      PageBlob& got = out.emplace_back(PageBlob{r.page, std::optional<FetchedBlob>()});
      if (auto failed = failures_.find(r.page); failed != failures_.end()) {
        got.blob = std::unexpected(failed->second);
      } else if (auto held = held_.find(r.page); held != held_.end()) {
        got.blob = std::optional<FetchedBlob>(held->second);
      }
    }
    return out;
  }

 private:
  // The first failure of a page is the one it reports.
  void fail(const Id16& page, CommandError error) { failures_.emplace(page, std::move(error)); }

  // One blob-read request over `batch`: the requests to ask about again.
  Result<std::vector<BlobRequest>> run_batch(const std::vector<BlobRequest>& batch) {
    std::vector<relay_client::BlobReadItem> items;
    items.reserve(batch.size());
    for (const auto& r : batch) items.push_back({r.ref.kind, r.page, r.ref.seal});
    auto answers = relay_client::post_blob_reads(scope_, vault_, items);
    if (!answers) return std::unexpected(std::move(answers.error()));
    if (answers->size() != items.size()) {
      return std::unexpected(CommandError::sync(fmt::format(
          "relay answered {} of {} requested blob refs", answers->size(), items.size())));
    }
    std::vector<BlobRequest> requeued;
    bool progressed = false;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const BlobRequest& asked = batch[i];
      blobs::BlobResult& answer = (*answers)[i];
      if (answer.page != asked.page || answer.kind != asked.ref.kind) {
        return std::unexpected(CommandError::sync(
            fmt::format("relay answered {} where {} was asked", pair_text(answer.page, answer.kind),
                        pair_text(asked.page, asked.ref.kind))));
      }
      if (std::holds_alternative<blobs::BlobResult::Nothing>(answer.outcome)) {
        requeued.push_back(asked);
        continue;
      }
      progressed = true;
      if (auto* inline_blob = std::get_if<blobs::BlobResult::Blob>(&answer.outcome)) {
        if (agrees(asked.ref, *inline_blob)) {
          held_.insert_or_assign(asked.page,
                                 FetchedBlob{asked.ref, std::move(inline_blob->ciphertext)});
        } else {
          fail(asked.page, CommandError::sync(fmt::format(
                               "relay served page {} a blob that contradicts the ref it was "
                               "issued under",
                               db::page_id_debug(asked.page))));
        }
      } else if (auto* moved = std::get_if<blobs::BlobResult::MaybeRef>(&answer.outcome)) {
        if (moved->ref) {
          auto next = follow(asked.page, client_ref(*moved->ref));
          if (!next) return std::unexpected(std::move(next.error()));
          if (*next) requeued.push_back(std::move(**next));
        }
      } else {
        const BlobRef served = client_ref(std::get<blobs::BlobResult::Ref>(answer.outcome).ref);
        if (auto ok = check_length(asked.page, served); !ok) {
          fail(asked.page, std::move(ok.error()));
          continue;
        }
        auto got = relay_client::get_blob_part(scope_, vault_, asked.page, served);
        if (!got) return std::unexpected(std::move(got.error()));
        if (auto* blob = std::get_if<FetchedBlob>(&*got)) {
          held_.insert_or_assign(asked.page, std::move(*blob));
        } else if (const auto& newer = std::get<relay_client::NewerRef>(*got); newer.ref) {
          auto next = follow(asked.page, *newer.ref);
          if (!next) return std::unexpected(std::move(next.error()));
          if (*next) requeued.push_back(std::move(**next));
        }
      }
    }
    if (!requeued.empty() && !progressed) {
      return std::unexpected(CommandError::sync(
          fmt::format("the relay cut short all {} requested downloads, so the download isn't "
                      "making progress",
                      requeued.size())));
    }
    return requeued;
  }

  // Counts a move of the page's blob: the request under the new reference,
  // or none once the page has moved more often than it may.
  Result<std::optional<BlobRequest>> follow(const Id16& page, const BlobRef& ref) {
    if (++changes_[page] > kChangeLimit) {
      fail(page, CommandError::sync(fmt::format(
                     "note {} changed {} times while it was downloading; Nolvi will try again "
                     "next sync",
                     db::page_id_debug(page), kChangeLimit)));
      return std::nullopt;
    }
    if (auto ok = check_length(page, ref); !ok) {
      fail(page, std::move(ok.error()));
      return std::nullopt;
    }
    return BlobRequest{page, ref};
  }

  const relay_client::RelayScope& scope_;
  const Id16& vault_;
  std::map<Id16, FetchedBlob> held_;
  std::map<Id16, CommandError> failures_;
  std::map<Id16, unsigned> changes_;
};

}  // namespace

Result<std::optional<FetchedBlob>> fetch_blobs(const relay_client::RelayScope& scope,
                                               const Id16& vault, const Id16& page,
                                               const BlobRef& ref) {
  const BlobRequest one[] = {{page, ref}};
  auto fetched = BlobFetch(scope, vault).run(one);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  return std::move(fetched->front().blob);
}

Result<std::vector<PageBlob>> fetch_page_blobs(const relay_client::RelayScope& scope,
                                               const Id16& vault,
                                               std::span<const std::pair<Id16, BlobRef>> refs) {
  std::vector<BlobRequest> asked;
  asked.reserve(refs.size());
  for (const auto& [page, ref] : refs) asked.push_back({page, ref});
  return BlobFetch(scope, vault).run(asked);
}

}  // namespace nolvi::features::sync::relay_client
