/*
 * Uploads sealed blobs of one kind, many small ones packed into shared containers and the rest
 * staged one by one through a part session. A first pass sorts the blobs by estimated size;
 * containers are then posted, and the staged blobs follow, joined by those of any container that
 * encoded too large. Each step appends page outcomes to one shared result. A failure that concerns
 * only a container or a blob becomes a refusal and the work goes on, while a round-wide failure or
 * a replaced vault is stored as the error and ends the call.
 */
#include "client/features/sync/drive/blobs/blobs.hpp"

#include <map>

#include "client/base/log.hpp"
#include "client/features/sync/drive/batch/batch.hpp"
#include "client/features/sync/drive/leg/leg.hpp"
#include "client/features/sync/relay_client/client.hpp"
#include "client/features/sync/relay_client/vault_blobs.hpp"
#include "client/features/sync/relay_client/wire_reader.hpp"
#include "client/features/sync/relay_client/wire_records.hpp"
#include "sync-protocol/hex.hpp"

namespace nolvi::features::sync::drive::blobs {

// The container answer: unlike the lenient BlobsResponse, "blobs" must be
// there exactly once.
struct ContainerAnswer {
  std::vector<relay_client::BlobResult> blobs;
};

}  // namespace nolvi::features::sync::drive::blobs

namespace nolvi::sync_protocol::exchange::wire {
// Must be declared before `read_whole<ContainerAnswer>` is used below, and in this namespace,
// because it specialises the reader's own `Record` template.
template <>
struct Record<features::sync::drive::blobs::ContainerAnswer> {
  using A = features::sync::drive::blobs::ContainerAnswer;
  static constexpr RecordTable<A, 1> table{"struct BlobsResponse",
                                           "struct BlobsResponse with 1 element",
                                           {{required<&A::blobs>("blobs")}}};
};
}  // namespace nolvi::sync_protocol::exchange::wire

namespace nolvi::features::sync::drive::blobs {
namespace {

using relay_client::RelayFailure;
using sync_protocol::SecretText;
namespace proto = sync_protocol::blobs;

constexpr std::string_view kOverCap =
    "a packed blob container over-ran the request cap; staging its blobs instead";
constexpr std::string_view kContainerRefused = "a blob container was refused; isolating its pages";
constexpr std::string_view kStagedRefused = "a staged blob upload failed; isolating the page";
constexpr std::string_view kStaleToken =
    "the staged upload token is stale; re-opening a generation over the same bytes";

BlobOutcome plain(BlobOutcome::Kind kind) { return BlobOutcome{kind, {}}; }

BlobOutcome::Kind outcome_kind(relay_client::BlobOutcome relay) {
  switch (relay) {
    case relay_client::BlobOutcome::Stored: return BlobOutcome::Kind::Stored;
    case relay_client::BlobOutcome::Superseded: return BlobOutcome::Kind::Superseded;
    // Leaves the switch for the shared return, so a value outside the known enumerators also
    // counts as refused.
    case relay_client::BlobOutcome::Refused: break;
  }
  return BlobOutcome::Kind::Refused;
}

// The blob's entry without its ciphertext.
proto::ContainerEntry entry_of(const BlobUpload& blob, BlobKind kind) {
  proto::ContainerEntry e;
  e.page = blob.page;
  e.kind = kind;
  e.nonce = blob.nonce;
  if (blob.cut) e.frontier = blob.cut->counts;
  return e;
}

relay_client::PartUpload part_upload(const BlobUpload& blob) {
  return relay_client::PartUpload{blob.page, blob.nonce, blob.ciphertext,
                                  blob.cut,  blob.floor, blob.state};
}

// A failure that ends the whole call rather than one container or blob.
bool stops_the_call(const CommandError& error) {
  return leg::is_round_scoped(error) || batch::is_vault_replaced(error);
}

// POST "/vaults/{vault}/blobs" with the encoded container: the relay's
// results in its order. The call counts in the round's tally.
Result<std::vector<relay_client::BlobResult>> post_blobs(const relay_client::RelayScope& scope,
                                                         const db::VaultId& vault,
                                                         const sync_protocol::Bytes& body) {
  relay_client::RelayClient& relay = scope.client;
  // Obtained once, before the first attempt; the request builder below reuses the same headers
  // each time it is called.
  auto auth = relay_client::vault_call_auth(scope, relay_client::VaultWrite::With);
  if (!auth) return std::unexpected(std::move(auth.error()));
  using Results = std::vector<relay_client::BlobResult>;
  return relay_client::run<Results>(
      relay, relay_client::ops::kPostBlobs, relay_client::ProtocolCheck::Full,
      [&](const relay_client::RelayClient& c) {
        relay_client::Request r = relay_client::begin_post(
            c, relay_client::ops::kPostBlobs,
            relay_client::join_relay_url(
                c.relay, "/vaults/" + sync_protocol::session::id_hex(vault) + "/blobs"));
        relay_client::add_vault_headers(r, *auth);
        r.headers.emplace_back("content-type", "application/octet-stream");
        // Lent, not copied: `body` outlives every attempt.
        r.borrowed_body = sync_protocol::ByteView(body);
        r.body_limit = kRequestCap;
        return r;
      },
      relay_client::upload_answer_failure,
      [](relay_client::RelayClient& c,
         relay_client::Answer& a) -> std::expected<Results, RelayFailure> {
        auto text = relay_client::read_body_limited(c, a, kRequestCap);
        if (!text) return std::unexpected(std::move(text.error()));
        auto answer = relay_client::relay_wire::read_whole<ContainerAnswer>(*text);
        if (!answer) {
          // The parse cause goes only to the debug log; the caller gets the general
          // unreadable-answer failure, marked terminal.
          log::debug(kLogTarget, "the relay's blob container answer does not read",
                     {{"cause", answer.error()}});
          return std::unexpected(RelayFailure::terminal(relay_client::fault::unreadable(c)));
        }
        return std::move(answer->blobs);
      });
}

// Serves a single call: `run` moves the gathered result out, and the scope, store and estimate are
// held by reference, so the object must not outlive them.
class Upload {
 public:
  Upload(relay_client::RoundRelay& round, db::SyncDb& db, std::string_view vault_id,
         const db::VaultId& vault, BlobKind kind, const EstimateFn& estimate)
      : scope_(round.scope()),
        db_(db),
        vault_id_(vault_id),
        vault_(vault),
        kind_(kind),
        estimate_(estimate) {}

  // Outcomes come out in sending order, containers first and then staged blobs, which may differ
  // from the order of `blobs`; they are to be matched by page. After a stop, the outcomes gathered
  // so far are returned along with the error, and blobs not yet reached have none.
  UploadResult run(std::vector<BlobUpload> blobs) {
    std::vector<BlobUpload> staged;
    std::vector<std::vector<BlobUpload>> containers;
    std::uint64_t open_sum = 0;
    for (BlobUpload& b : blobs) {
      const std::uint64_t estimate = estimate_(b, kind_);
      // A blob with an upload session is staged whatever its size, so that its session can be
      // resumed; one too large for the budget by itself could not share a container.
      if (b.session || estimate > kPackingBudget) {
        staged.push_back(std::move(b));
        continue;
      }
      // Greedy packing that only looks at the last container. Were the budget 100, estimates of
      // 60, 30 and 20 would give one container of 90 and a second of 20, since 90 + 20 passes it.
      // The emptiness test comes first because `back()` needs an element.
      if (containers.empty() ||
          (!containers.back().empty() && open_sum + estimate > kPackingBudget)) {
        containers.emplace_back();
        open_sum = 0;
      }
      containers.back().push_back(std::move(b));
      open_sum += estimate;
    }
    for (auto& container : containers) {
      // Containers must be finished before the staged loop starts, since each may still add blobs
      // to `staged`.
      if (!send_container(container, staged)) return std::move(result_);
    }
    for (BlobUpload& b : staged) {
      if (!stage(b)) break;
    }
    return std::move(result_);
  }

 private:
  // False when the call stops.
  bool send_container(std::vector<BlobUpload>& container, std::vector<BlobUpload>& staged) {
    // The ciphertexts are lent to the entries for the encode and handed
    // back after it (an over-run stages the same blobs), not copied.
    std::vector<proto::ContainerEntry> entries;
    entries.reserve(container.size());
    for (BlobUpload& b : container) {
      entries.push_back(entry_of(b, kind_));
      entries.back().ciphertext = std::move(b.ciphertext);
    }
    const sync_protocol::Bytes body = proto::encode_container(entries);
    for (std::size_t i = 0; i < container.size(); ++i) {
      // Entry `i` was built from blob `i`, so the index pairs them. Without this step a blob moved
      // to `staged` would be uploaded with an empty ciphertext.
      container[i].ciphertext = std::move(entries[i].ciphertext);
    }
    entries.clear();
    // Packing went by estimates, so the real encoded size is checked before anything is sent.
    if (body.size() > kRequestCap) {
      log::warn(kLogTarget, kOverCap,
                {{"encoded", body.size()}, {"cap", kRequestCap}, {"blobs", container.size()}});
      // No outcome is recorded here; staging gives each of these blobs its own.
      for (BlobUpload& b : container) staged.push_back(std::move(b));
      return true;
    }
    auto results = post_blobs(scope_, vault_, body);
    if (!results) {
      // Tested before the refusal path: marking pages refused and carrying on would hide a failure
      // that affects the remaining uploads too.
      if (stops_the_call(results.error())) {
        result_.error = std::move(results.error());
        return false;
      }
      log::warn(kLogTarget, kContainerRefused,
                {{"error", results.error().message()}, {"blobs", container.size()}});
      for (const BlobUpload& b : container)
        result_.outcomes.emplace_back(b.page, plain(BlobOutcome::Kind::Refused));
      return true;
    }
    std::map<db::PageId, BlobOutcome::Kind> by_page;
    for (const relay_client::BlobResult& r : *results) {
      // One stored blob is enough to count as progress, and this is noted before the kind is
      // compared.
      if (r.outcome == relay_client::BlobOutcome::Stored) scope_.tally.relay_progressed = true;
      // Results of another kind are ignored, and a later result for the same page replaces the
      // earlier one.
      if (r.kind == kind_) by_page[r.page] = outcome_kind(r.outcome);
    }
    // Walks the blobs that were sent, not the relay's answers: a blob the relay left out is
    // refused, and a page that was not sent gets no outcome.
    for (const BlobUpload& b : container) {
      auto it = by_page.find(b.page);
      result_.outcomes.emplace_back(
          b.page, plain(it == by_page.end() ? BlobOutcome::Kind::Refused : it->second));
    }
    return true;
  }

  // Opens a new session and sends the bytes under its token; the token that `put_part` returns is
  // the one handed on.
  Result<std::string> open_and_put(const relay_client::PartUpload& upload) {
    auto token = relay_client::open_part_session(scope_, db_, vault_id_, vault_, kind_, upload);
    if (!token) return token;
    return relay_client::put_part(scope_, db_, vault_id_, vault_, kind_, upload, std::move(*token));
  }

  Result<std::string> staged_token(const BlobUpload& blob) {
    // A covered session needs no more bytes, so its stored token is returned without asking the
    // relay.
    if (blob.session && blob.session->covered) return blob.session->token;
    const relay_client::PartUpload upload = part_upload(blob);
    if (!blob.session) return open_and_put(upload);
    auto token =
        relay_client::put_part(scope_, db_, vault_id_, vault_, kind_, upload, blob.session->token);
    // Only an expired session earns a second try, and only one: if the reopened session fails as
    // well, expired or not, that error goes back to `stage`.
    if (token || !batch::is_upload_expired(token.error())) return token;
    log::warn(kLogTarget, kStaleToken, {{"page", db::page_id_debug(blob.page)}});
    return open_and_put(upload);
  }

  // False when the call stops.
  bool stage(const BlobUpload& blob) {
    auto token = staged_token(blob);
    if (token) {
      // Staged is the one outcome that carries a token; those built by `plain` leave it empty.
      result_.outcomes.emplace_back(blob.page,
                                    BlobOutcome{BlobOutcome::Kind::Staged, std::move(*token)});
      return true;
    }
    if (stops_the_call(token.error())) {
      result_.error = std::move(token.error());
      return false;
    }
    // The failure concerns this blob alone, so its page is refused and the next blob still gets
    // its turn.
    log::warn(kLogTarget, kStagedRefused,
              {{"page", db::page_id_debug(blob.page)}, {"error", token.error().message()}});
    result_.outcomes.emplace_back(blob.page, plain(BlobOutcome::Kind::Refused));
    return true;
  }

  const relay_client::RelayScope& scope_;
  db::SyncDb& db_;
  std::string vault_id_;
  db::VaultId vault_;
  BlobKind kind_;
  const EstimateFn& estimate_;
  UploadResult result_;
};

}  // namespace

std::uint64_t estimated_entry_size(const BlobUpload& blob, BlobKind kind) {
  // Encodes a container holding just this entry, with the ciphertext left out, to measure its
  // other fields without copying the large part. If that came to 70 bytes, a ciphertext of 1000
  // would give 70 + 1000 + 8 = 1078.
  const proto::ContainerEntry alone = entry_of(blob, kind);
  return proto::encode_container({&alone, 1}).size() + blob.ciphertext.size() + 8;
}

UploadResult upload_blob_container(relay_client::RoundRelay& round, db::SyncDb& db,
                                   std::string_view vault_id, const db::VaultId& relay_vault,
                                   BlobKind kind, std::vector<BlobUpload> blobs) {
  return upload_blob_container(round, db, vault_id, relay_vault, kind, std::move(blobs),
                               estimated_entry_size);
}

UploadResult upload_blob_container(relay_client::RoundRelay& round, db::SyncDb& db,
                                   std::string_view vault_id, const db::VaultId& relay_vault,
                                   BlobKind kind, std::vector<BlobUpload> blobs,
                                   const EstimateFn& estimate) {
  // `run` finishes within this expression, so the borrowed `estimate`, even one converted from a
  // plain function for this call, lives long enough.
  return Upload(round, db, vault_id, relay_vault, kind, estimate).run(std::move(blobs));
}

}  // namespace nolvi::features::sync::drive::blobs
