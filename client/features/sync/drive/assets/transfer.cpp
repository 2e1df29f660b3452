/*
 * Moves one asset revision between the vault folder and the relay. Publishing reads the file,
 * checks it against the hash the caller expects, seals it, sends it in parts and commits, while a
 * session row per asset records the token, nonce and progress so that a later call can continue.
 * Fetching collects the sealed parts in memory and opens them once the declared length is reached.
 * Both directions check the round budget between parts and may return `Yielded`, and both count
 * the bytes they hold in one shared in-flight counter. Outcomes such as a changed file or a full
 * relay come back as values; the error side is left for real failures.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/assets/transfer.hpp"
#include "client/features/sync/drive/batch/batch.hpp"
#include "client/kernel/fs/vault_path.hpp"
#include "sync-protocol/nonces.hpp"
#include "sync-protocol/seal.hpp"
#include "sync-protocol/sha256.hpp"

// One asset revision's bytes to the relay (sealed, sent in parts under an
// upload session the sync store remembers, then committed) and back (in
// parts, then opened).
namespace nolvi::features::sync::drive::assets::transfer {
namespace {

using sync_protocol::Digest;
using sync_protocol::Nonce;

// One row per asset: a session for a newer revision overwrites the older one whole, and the caller
// binds `sent` and `covered` to 0, so no progress carries over to different ciphertext.
constexpr std::string_view kUpsertSession =
    "INSERT INTO sync_asset_sessions (asset, rev_counter, rev_actor, token, nonce, sha256, "
    "total_len, plain_hash, sent, covered) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
    "ON CONFLICT(asset) DO UPDATE SET rev_counter = excluded.rev_counter, "
    "rev_actor = excluded.rev_actor, token = excluded.token, nonce = excluded.nonce, "
    "sha256 = excluded.sha256, total_len = excluded.total_len, "
    "plain_hash = excluded.plain_hash, sent = excluded.sent, covered = excluded.covered";
// MAX keeps progress from going backwards: with 100 stored, raising to 60 leaves 100.
constexpr std::string_view kRaiseSent =
    "UPDATE sync_asset_sessions SET sent = MAX(sent, ?2) WHERE asset = ?1";
// A covered row lets `publish_asset` go straight to the commit without opening the file.
constexpr std::string_view kMarkCovered =
    "UPDATE sync_asset_sessions SET covered = 1 WHERE asset = ?1";

// The span borrows the identity's bytes, so `asset` has to outlive the statement it is bound to.
std::span<const std::uint8_t> blob(const AssetId& asset) { return asset; }

// Bytes this call holds, counted in the sync transfers' bytes in flight
// until the holder goes, whichever way the call ends.
class HeldBytes {
 public:
  HeldBytes() = default;
  // A copy would subtract the same bytes from the shared counter a second time when it is
  // destroyed.
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;
  ~HeldBytes() { release(); }
  void add(std::uint64_t bytes) {
    const auto n = static_cast<std::int64_t>(bytes);
    relay_client::in_flight_bytes += n;
    held_ += n;
  }
  // Zeroing `held_` makes a repeated release harmless: after an explicit call the destructor
  // subtracts 0.
  void release() {
    relay_client::in_flight_bytes -= held_;
    held_ = 0;
  }

 private:
  // This holder's own share, kept apart from the shared total so that `release` takes back exactly
  // what `add` put in.
  std::int64_t held_ = 0;
};

// What reading the file came to.
struct ReadBytes {
  std::vector<std::uint8_t> bytes;
};
// A result rather than an error, because `publish_asset` turns it into a `TooLarge` refusal of
// this asset.
struct OverCap {};
using FileRead = std::variant<ReadBytes, OverCap, FileLeft>;

// Reads the file at `rel` whole, in chunks, stopping as soon as more than
// the asset cap was read.
Result<FileRead> read_whole(const std::filesystem::path& root, std::string_view rel,
                            std::uint64_t expected_size) {
  // Only the verdict is used here: a path the vault refuses ends the read before any open is
  // tried.
  if (auto resolved = kernel::fs::resolve_vault_path(root, rel); !resolved)
    return std::unexpected(std::move(resolved.error()));
  auto fd = scan::open_for_read(root, rel);
  if (!fd) {
    // A file gone since the scan is an expected outcome; other open failures stay errors.
    if (fd.error().is_io(IoErrorKind::NotFound)) return FileLeft{};
    return std::unexpected(std::move(fd.error()));
  }
  ReadBytes out;
  // `expected_size` is just a capacity hint. The loop reads to the real end, so a file that grew
  // or shrank is still read as it is now.
  out.bytes.reserve(expected_size);
  std::vector<std::uint8_t> chunk(kReadChunk);
  for (;;) {
    const ssize_t n = ::read(fd->get(), chunk.data(), chunk.size());
    if (n < 0) {
      // An interrupted read delivered nothing, so it is repeated instead of failing the upload.
      if (errno == EINTR) continue;
      return std::unexpected(
          CommandError::io(IoError::from_errno(errno, fmt::format("read {}", rel))));
    }
    if (n == 0) break;
    out.bytes.insert(out.bytes.end(), chunk.begin(), chunk.begin() + n);
    // Checked after each chunk, so memory exceeds the cap by at most one chunk. A file of exactly
    // 26,214,400 bytes passes; one byte more is `OverCap`.
    if (out.bytes.size() > scan::kAssetSizeCap) return OverCap{};
  }
  return out;
}

}  // namespace

// Seals `plaintext` and sends the parts the relay has not acknowledged yet, resuming a stored
// session when both revision and plaintext hash match. `Covered` carries the token the commit
// needs. On an error or a yield the session row stays, so the next call with the same input
// continues after the last recorded part.
Result<AssetUploadOutcome> upload_asset_parts(relay_client::RoundRelay& relay, db::SyncDb& db,
                                              std::string_view vault_id,
                                              const sync_protocol::Id16& vault,
                                              const sync_protocol::Key& key, const AssetId& asset,
                                              const db::AssetRevision& revision,
                                              std::span<const std::uint8_t> plaintext,
                                              const Digest& plain_hash, lane::InFlightMark& mark) {
  auto stored = db.asset_session(vault_id, asset);
  if (!stored) return std::unexpected(std::move(stored.error()));
  Nonce nonce{};
  std::optional<std::string> token;
  std::uint64_t sent = 0;
  if (const auto& row = *stored;
      row && row->revision == revision && row->plain_hash == plain_hash) {
    // All parts were acknowledged earlier, so the sealing below is skipped as well.
    if (row->covered) return Covered{row->token};
    // The same bytes of the same revision seal to the same ciphertext under
    // the stored nonce, so the relay's acknowledged parts stand.
    nonce = row->nonce;
    token = row->token;
    // A negative value counts as 0. Cast directly, -1 would become the largest 64-bit number, each
    // part would look sent, and the session would be marked covered without sending anything.
    sent = row->sent > 0 ? static_cast<std::uint64_t>(row->sent) : 0;
  } else {
    // The stored nonce belongs to other bytes or another revision. With `token` empty and `sent`
    // 0, a new session is opened and every part goes out.
    nonce = sync_protocol::nonces::fresh();
  }

  // Sealing runs again on a resume too, since the row keeps the nonce but not the ciphertext. It
  // comes before the session is opened because the relay is told the sealed length and digest up
  // front.
  const sync_protocol::Bytes sealed = sync_protocol::seal::seal_asset(
      key, nonce, true, vault, asset, revision.counter, revision.actor, plaintext);
  const Digest digest = sync_protocol::sha256(sealed);
  const std::uint64_t total = sealed.size();

  if (!token) {
    auto opened = relay_client::open_asset_session(
        relay, vault, asset, {revision.counter, revision.actor, total, digest, nonce});
    if (!opened) return std::unexpected(std::move(opened.error()));
    // The row is stored before the first part goes out: the later progress updates change an
    // existing row and would otherwise match nothing.
    auto written = db.with_conn_write(vault_id, [&](sqlstore::Connection& conn) {
      return db::rows::run(
          conn, kUpsertSession,
          {blob(asset), static_cast<std::int64_t>(revision.counter),
           static_cast<std::int64_t>(revision.actor), std::string_view(*opened),
           std::span<const std::uint8_t>(nonce), std::span<const std::uint8_t>(digest),
           static_cast<std::int64_t>(total), std::span<const std::uint8_t>(plain_hash),
           std::int64_t{0}, std::int64_t{0}});
    });
    if (!written) return std::unexpected(std::move(written.error()));
    token = std::move(*opened);
  }

  // Rounds up so that a remainder gets its own part: for a part size P, a total of 2P + 1 gives 3
  // parts, the last one byte long.
  const std::uint64_t parts = (total + kAssetPartSize - 1) / kAssetPartSize;
  for (std::uint64_t i = 0; i < parts; ++i) {
    const std::uint64_t offset = i * kAssetPartSize;
    const std::uint64_t length = std::min<std::uint64_t>(kAssetPartSize, total - offset);
    const std::uint64_t end = offset + length;
    // `sent` is recorded at part ends, so a resume skips whole parts: with `sent` at 2P, parts 0
    // and 1 are passed over and part 2 goes out.
    if (end <= sent) continue;
    auto put = relay_client::put_asset_part(relay, vault, asset, *token, offset,
                                            std::span(sealed).subspan(offset, length));
    if (!put) return std::unexpected(std::move(put.error()));
    // Recorded only after the relay took the part. If the program stops between the two steps,
    // that part is sent again rather than skipped.
    auto raised = db.with_conn_write(vault_id, [&](sqlstore::Connection& conn) {
      return db::rows::run(conn, kRaiseSent, {blob(asset), static_cast<std::int64_t>(end)});
    });
    if (!raised) return std::unexpected(std::move(raised.error()));
    mark.advance(length);
    mark.report();
    // The budget is checked after a part, so a call with parts left sends at least one even on a
    // spent budget. The last part is exempt: yielding there would put off a session that only
    // needs marking.
    if (i + 1 < parts && lane::budget_spent(relay.scope().tally, mark.context().bytes_spent)) {
      log::info(kLogTarget,
                "asset upload yielded to the round budget between parts; the session is durable "
                "and the next round resumes it",
                {{"local_id", vault_id},
                 {"asset", db::asset_id_debug(asset)},
                 {"sent", end},
                 {"total", total}});
      return Yielded{};
    }
  }
  auto covered = db.with_conn_write(vault_id, [&](sqlstore::Connection& conn) {
    return db::rows::run(conn, kMarkCovered, {blob(asset)});
  });
  if (!covered) return std::unexpected(std::move(covered.error()));
  return Covered{std::move(*token)};
}

bool is_storage_full(const CommandError& error) {
  // Walks the chain of causes, so a storage-full error still counts when other errors were wrapped
  // around it.
  for (const CommandError* e = &error; e; e = e->source())
    if (e->kind() == CommandError::Kind::RelayStorageFull) return true;
  return false;
}

void warn_no_room(std::string_view vault_id, const AssetId& asset, const CommandError& error) {
  log::warn(
      kLogTarget,
      "the relay has no room for this asset; the asset fails with a visible cause, never "
      "the vault",
      {{"local_id", vault_id}, {"asset", db::asset_id_debug(asset)}, {"error", error.message()}});
}

// Turns the relay's answer to a commit into the publish outcome. Except after `Committed`, the
// session row is deleted: left covered, it would make the next publish of this revision repeat the
// same commit without reading the file. If the delete fails, its error replaces the outcome.
Result<PublishOutcome> settle_commit(db::SyncDb& db, std::string_view vault_id,
                                     const AssetId& asset,
                                     relay_client::AssetCommitOutcome outcome) {
  using O = relay_client::AssetCommitOutcome;
  PublishOutcome result;
  switch (outcome) {
    // The lane deletes a published session itself, once the row is written.
    case O::Committed: return Published{};
    case O::MissingParts:
    case O::HashMismatch: result = Refused{AssetCause::TransferFailed}; break;
    case O::Superseded: result = NotLanded{}; break;
  }
  if (auto deleted = db.delete_asset_session(vault_id, asset); !deleted)
    return std::unexpected(std::move(deleted.error()));
  return result;
}

// Publishes one revision of the file at `rel`, where `expected_size` and `expected_hash` describe
// the file as the revision knows it. The vault is read but not written; what persists between
// calls is the session row.
Result<PublishOutcome> publish_asset(relay_client::RoundRelay& relay, db::SyncDb& db,
                                     std::string_view vault_id, const sync_protocol::Id16& vault,
                                     const sync_protocol::Key& key, const AssetId& asset,
                                     const db::AssetRevision& revision,
                                     const std::filesystem::path& root, std::string_view rel,
                                     std::uint64_t expected_size, const Digest& expected_hash,
                                     lane::InFlightMark& mark) {
  // Comes before the session lookup, so an oversized asset is refused even when its parts are
  // already covered.
  if (expected_size > scan::kAssetSizeCap) return Refused{AssetCause::TooLarge};

  auto session = db.asset_session(vault_id, asset);
  if (!session) return std::unexpected(std::move(session.error()));
  std::string token;
  HeldBytes held;
  if (*session && (*session)->revision == revision && (*session)->covered) {
    // Every part of this revision is on the relay already: the file is
    // neither read nor compared.
    token = (*session)->token;
  } else {
    // Twice the size, because the plaintext and its sealed copy are in memory together during the
    // upload. A file that grew from 1,000 to 1,500 bytes counts 2,000 here and 1,000 more below.
    held.add(2 * expected_size);
    auto read = read_whole(root, rel, expected_size);
    if (!read) return std::unexpected(std::move(read.error()));
    if (std::holds_alternative<FileLeft>(*read)) return FileLeft{};
    if (std::holds_alternative<OverCap>(*read)) return Refused{AssetCause::TooLarge};
    std::vector<std::uint8_t> bytes = std::move(std::get<ReadBytes>(*read).bytes);
    // A file that grew since the scan holds more than was counted.
    if (bytes.size() > expected_size) held.add(2 * (bytes.size() - expected_size));
    const Digest hash = sync_protocol::sha256(bytes);
    // Stops before a session is opened, so bytes that differ from the expected hash are not sent
    // under this revision.
    if (hash != expected_hash) return Changed{};

    auto uploaded =
        upload_asset_parts(relay, db, vault_id, vault, key, asset, revision, bytes, hash, mark);
    if (!uploaded && drive::batch::is_upload_expired(uploaded.error())) {
      log::warn(kLogTarget, "the relay has dropped this upload's session; opening a new one",
                {{"local_id", vault_id}, {"asset", db::asset_id_debug(asset)}});
      // Without this delete the second call would find the same row and reuse the dropped token.
      // The new session starts at 0, so all parts are sent again.
      if (auto deleted = db.delete_asset_session(vault_id, asset); !deleted)
        return std::unexpected(std::move(deleted.error()));
      // A second expiry is returned as it is: no further session.
      uploaded =
          upload_asset_parts(relay, db, vault_id, vault, key, asset, revision, bytes, hash, mark);
    }
    auto absorbed = absorb_storage_full(vault_id, asset, std::move(uploaded));
    if (!absorbed) return std::unexpected(std::move(absorbed.error()));
    // Alternative 1 means the relay is out of room. The session row stays, so a later publish of
    // the same bytes resumes from the parts already acknowledged.
    if (absorbed->index() == 1) return Refused{AssetCause::Quota};
    const AssetUploadOutcome& outcome = std::get<0>(*absorbed);
    if (std::holds_alternative<Yielded>(outcome)) return Yielded{};
    token = std::get<Covered>(outcome).token;
    // The bytes are freed before the commit is sent.
    std::vector<std::uint8_t>().swap(bytes);
    // Lowered only once the buffer is really gone; the swap above gives up its capacity, which
    // `clear()` would keep.
    held.release();
  }

  auto committed =
      absorb_storage_full(vault_id, asset, relay_client::commit_asset(relay, vault, asset, token));
  if (!committed) return std::unexpected(std::move(committed.error()));
  // The covered row survives this refusal too, so the next publish of the revision goes straight
  // back to the commit.
  if (committed->index() == 1) return Refused{AssetCause::Quota};
  return settle_commit(db, vault_id, asset, std::get<0>(*committed));
}

// Downloads the sealed bytes `blob` refers to and opens them at `revision`. Parts live only in
// memory: after a yield or an error they are dropped, and a later call asks again from offset 0.
Result<FetchOutcome> fetch_asset_parts(relay_client::RoundRelay& relay,
                                       const sync_protocol::Id16& vault,
                                       const sync_protocol::Key& key, const AssetId& asset,
                                       const db::AssetRevision& revision,
                                       const db::AssetBlobRef& blob, lane::InFlightMark& mark) {
  // A stored length is never negative; one that is reads as past the cap.
  const std::uint64_t total =
      blob.total_len < 0 ? UINT64_MAX : static_cast<std::uint64_t>(blob.total_len);
  // Has to come before the reservation and the doubling below: it bounds the allocation, and
  // `UINT64_MAX` doubled would wrap around.
  if (total > kCiphertextCap) {
    return std::unexpected(CommandError::sync(
        fmt::format("asset {} is offered at {} bytes, past the ciphertext cap of {}",
                    db::asset_id_debug(asset), total, kCiphertextCap)));
  }
  HeldBytes held;
  // Counts the assembled ciphertext and the opened copy, which exist side by side at the end.
  held.add(2 * total);
  std::vector<std::uint8_t> assembled;
  assembled.reserve(total);
  while (assembled.size() < total) {
    // The number of bytes assembled so far is the next offset, so the relay decides how long each
    // part is.
    auto answer =
        relay_client::get_asset_part(relay, vault, asset, revision, blob.seal, assembled.size());
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (std::holds_alternative<relay_client::AssetSuperseded>(*answer)) return Replaced{};
    const relay_client::AssetDataPart& part = std::get<relay_client::AssetDataPart>(*answer);
    // Each part must repeat the seal, offset and total asked for; otherwise pieces of two
    // different ciphertexts could be joined.
    if (part.seal != blob.seal || part.offset != assembled.size() || part.total != total) {
      return std::unexpected(CommandError::sync(
          fmt::format("relay served asset {} a part that contradicts the ref it was issued under",
                      db::asset_id_debug(asset))));
    }
    // An empty part would leave the offset where it is, and the loop would repeat the same request
    // without end.
    if (part.bytes.empty()) {
      return std::unexpected(CommandError::sync(
          fmt::format("relay served asset {} an empty part; the read cannot progress",
                      db::asset_id_debug(asset))));
    }
    assembled.insert(assembled.end(), part.bytes.begin(), part.bytes.end());
    mark.advance(part.bytes.size());
    mark.report();
    // Skipped once everything has arrived, so a complete download is opened even when its last
    // part spent the budget.
    if (assembled.size() < total &&
        lane::budget_spent(relay.scope().tally, mark.context().bytes_spent)) {
      log::info(kLogTarget,
                "asset fetch yielded to the round budget between parts; the next round resumes "
                "this asset from its inclusive cursor",
                {{"local_id", mark.context().vault_id},
                 {"asset", db::asset_id_debug(asset)},
                 {"assembled", assembled.size()},
                 {"total", total}});
      return Yielded{};
    }
  }
  // The loop does not limit a part's length: at 90 of 100 bytes, a part of 20 ends it with 110,
  // which is refused here.
  if (assembled.size() > total) {
    return std::unexpected(CommandError::sync(fmt::format(
        "assembled asset {} overruns the length its ref declared", db::asset_id_debug(asset))));
  }
  // The arguments mirror the `seal_asset` call in `upload_asset_parts`, so a change to either call
  // has to be made in both.
  auto opened = sync_protocol::seal::open_asset(key, blob.nonce, true, vault, asset,
                                                revision.counter, revision.actor, assembled);
  if (!opened) {
    return std::unexpected(CommandError::sync(
        fmt::format("asset {} did not open at the revision its register entry names",
                    db::asset_id_debug(asset))));
  }
  return FetchedBytes{std::move(*opened)};
}

}  // namespace nolvi::features::sync::drive::assets::transfer
