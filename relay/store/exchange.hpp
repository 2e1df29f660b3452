#pragma once

// The batch exchange: the pages a batch asks for, its budgets, its lanes
// and its answer.
//
// A batch may carry an asset lane and a history lane beside its pages,
// whatever its mode; a withheld push applies neither. Each vault numbers
// its asset register changes (the entry's number, as the register keeps
// it) and its history records (vaults.history_seq) in sequences of their
// own, and a lane's poll serves what was numbered after its cursor.
//
//   auto answer = store.sync_batch(SyncBatch{...});

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "relay/store/assets.hpp"
#include "relay/store/common.hpp"
#include "relay/store/frames.hpp"
#include "relay/store/history.hpp"
#include "relay/store/page_blobs.hpp"
#include "relay/store/vaults.hpp"
#include "sync-protocol/envelope.hpp"
#include "sync-protocol/exchange/limits.hpp"
#include "sync-protocol/merkle.hpp"
#include "sync-protocol/version_vector.hpp"

namespace nolvi::relay {

// One page of a batch as the exchange reads it.
struct PageAsk {
  Id16 page{};
  std::optional<VersionVector> report;
  std::optional<VersionVector> have;
  // Downloads resume after this coordinate.
  std::optional<Coordinate> from;
  std::vector<Envelope> upload;
  std::optional<DescentAsk> descent;
  bool want_snapshot = false;
  bool want_compaction = false;
  std::optional<SlotBlob> snapshot;
  std::optional<SlotBlob> compaction;
  std::optional<SlotCommit> commit;
};

// A sweep walks the vault's pages in ascending id (the registry stream,
// all zeros, first), answering each page's version vector and summary
// without frames, this many an answer.
inline constexpr std::size_t kSweepLimit = 256;

enum class SyncMode { Poll, Push, Targeted, SweepStart, SweepContinue };

// How much one answer carries: frames and ciphertext bytes per page and per
// answer, and the answer's text (each frame weighed by `weigh`, its
// encoded length). The first asked page is held to its own budgets only,
// and serves at least one frame when it has any.
struct AnswerBudget {
  std::int64_t page_frames = 2'048;
  std::int64_t page_bytes = 4 * 1024 * 1024;
  std::int64_t answer_frames = 8'192;
  std::int64_t answer_bytes = 8 * 1024 * 1024;
  std::int64_t answer_text = 15 * 1024 * 1024;
};

// An asset lane write: the sealed register entry at a revision. Above the
// entry's revision it is stored (and numbered); the same revision with the
// same nonce and ciphertext is stored again without change, with other
// bytes refused; a lower one is stale. An entry over kAssetEntryCap, or
// one the allowance has no room for, is refused.
inline constexpr std::size_t kAssetLaneWrites = 512;
inline constexpr std::size_t kAssetEntryCap = 65'536;

struct AssetWrite {
  Id16 asset{};
  AssetRevision revision;
  Bytes nonce;  // 24 bytes
  Bytes ciphertext;
  bool bytes_follow = false;
};

enum class AssetWriteOutcome { Stored, Stale, Refused };

// The asset lane asked: `after` polls the register's changes numbered
// after it; otherwise `walk` (a sweep's mode, or a capture or from given)
// walks every entry in asset id order after `from`, `capture` being the
// number the walk began at (the current number on its first step).
struct AssetLaneAsk {
  std::optional<std::uint64_t> after;
  std::optional<std::uint64_t> capture;
  std::optional<Id16> from;
  bool walk = false;
  std::vector<AssetWrite> writes;
};

struct AssetLaneAnswer {
  std::vector<AssetEntry> records;
  // A poll: the number of the last record served, or the current number
  // when none is left.
  std::optional<std::uint64_t> through;
  std::optional<std::uint64_t> capture;
  // A walk: the last entry served while entries remain.
  std::optional<Id16> next;
  std::vector<std::pair<Id16, AssetWriteOutcome>> writes;  // in request order
};

// A history record: immutable once stored at its (actor, seq). Its
// ciphertext is at most kHistoryRecordCap; a vault holds at most
// LaneBudget::history_cap of them.
inline constexpr std::size_t kHistoryRecordCap = 262'144;
inline constexpr std::int64_t kHistoryRecordsCap = 1'000'000;

struct HistoryRecord {
  std::uint64_t actor = 0;
  std::uint64_t seq = 0;
  std::optional<Id16> blob;
  Bytes nonce;  // 24 bytes
  Bytes ciphertext;
  friend bool operator==(const HistoryRecord&, const HistoryRecord&) = default;
};

enum class HistoryWriteOutcome { Stored, Refused, MissingBlob, Quota, Capped, Deferred };

struct HistoryWriteResult {
  std::uint64_t actor = 0;
  std::uint64_t seq = 0;
  HistoryWriteOutcome outcome = HistoryWriteOutcome::Stored;
  std::optional<std::string> sentence;
};

enum class HistoryDeleteOutcome { Applied, Deferred };

// The history lane asked: writes (a record naming a blob needs the blob
// stored), deletes (absent records count as deleted; inside a reset
// window both wait), and a read: `keys_only` walks the keys in (actor,
// seq) order after `from`, else `after` polls the records numbered after
// it.
struct HistoryLaneAsk {
  std::optional<std::uint64_t> after;
  std::optional<std::uint64_t> capture;
  std::optional<Coordinate> from;
  bool keys_only = false;
  std::vector<HistoryRecord> writes;
  std::vector<Coordinate> deletes;
};

struct HistoryLaneAnswer {
  std::vector<HistoryRecord> records;
  std::optional<std::uint64_t> through;
  std::optional<std::uint64_t> capture;
  std::optional<Coordinate> next;
  std::vector<HistoryWriteResult> writes;  // in request order
  // Only when the request carried deletes.
  std::optional<HistoryDeleteOutcome> deletes;
  std::vector<Coordinate> keys;
  // The poll stopped short of the records it could have served.
  bool cut = false;
};

// What the lanes' answers carry at most, and the vault's history cap. The
// first record of an answer is served whatever its size.
struct LaneBudget {
  std::int64_t asset_records = 512;
  std::int64_t asset_bytes = 4 * 1024 * 1024;
  std::int64_t history_records = 256;
  std::int64_t history_bytes = 4 * 1024 * 1024;
  std::int64_t history_keys = 4'096;
  std::int64_t history_cap = kHistoryRecordsCap;
};

struct SyncBatch {
  VaultAccess access;
  // The session's registered device: its reports are kept, and its own
  // registry frames never hold back its push.
  std::optional<std::uint64_t> device;
  SyncMode mode = SyncMode::Poll;
  std::uint64_t after = 0;        // Poll
  std::uint64_t registry_at = 0;  // Push
  // SweepContinue: the change number the sweep began at, and the last
  // page walked (the walk goes on after it, whether or not it still
  // exists).
  std::uint64_t capture = 0;
  Id16 walked{};
  std::vector<PageAsk> pages;
  AnswerBudget budget;
  // A frame's weight in the answer's text; nothing: four bytes a
  // ciphertext byte and 512 more.
  std::function<std::int64_t(const Envelope&)> weigh;
  std::int64_t default_allowance = kAllowanceBytes;
  std::int64_t now = 0;
  std::optional<AssetLaneAsk> assets;
  std::optional<HistoryLaneAsk> history;
  LaneBudget lanes;
};

enum class UploadRefusal { Equivocation, Gap, Quota, Mismatch, Other };

struct PageOutcome {
  Id16 page{};
  VersionVector server_vv;
  // Per actor: where its log begins, where it ends and its Merkle root.
  std::vector<sync_protocol::RootRecord> summary;
  bool report_acked = false;
  // Whether the page carried uploads, and the first refusal among them.
  bool uploaded = false;
  std::optional<UploadRefusal> refused;
  std::vector<Envelope> download;
  // The last frame served while more remain.
  std::optional<Coordinate> cursor;
  // Per actor, the smallest last report of the account's devices (zeros
  // left out).
  VersionVector advisory;
  // The answer to the page's descent, when it asked for one.
  std::optional<DescentAnswer> descent;
  // Frames were due but none fitted the answer, or its descent did not.
  bool truncated = false;
  // Uploads at or below the prune floor: the page's compaction names them.
  bool straggler = false;
  bool has_snapshot = false;
  // The slots' references: the snapshot's when asked, the compaction's
  // when asked, for a straggler, or when the device's base lies below the
  // floor.
  std::optional<SlotRef> snapshot_ref;
  std::optional<SlotRef> compaction_ref;
  VersionVector prune_floor;
  std::optional<SlotOutcome> snapshot_upload;
  std::optional<SlotOutcome> compaction;
  std::optional<PartCommitOutcome> part_commit;
};

struct ChangedPage {
  Id16 page{};
  VersionVector server_vv;
};

// A poll lists at most this many changed pages (a device tells a cut list
// by it).
using sync_protocol::exchange::kChangedLimit;

struct SyncResult {
  enum class Kind {
    Ok,
    // The vault guard refused: `verdict`.
    Guard,
    // A poll's `after` is past the vault's change number.
    CursorOverAdvanced,
    // A push armed below another actor's registry frames: nothing applied;
    // the registry's outcome carries them, `registry_seq` the last served.
    Withheld,
  };
  Kind kind = Kind::Ok;
  VaultVerdict verdict;
  // Asked pages in order; a poll's registry outcome (frames numbered
  // after `after`) follows them when it has any.
  std::vector<PageOutcome> pages;
  std::vector<ChangedPage> changed;
  std::optional<std::uint64_t> through;
  std::optional<std::uint64_t> registry_seq;
  // A sweep's change number at its start, and the last page it walked
  // while pages remain.
  std::optional<std::uint64_t> capture;
  std::optional<Id16> next;
  // A poll's pages changed after `after` that hold frames and no snapshot,
  // in page order, and the first one left out.
  std::vector<Id16> snapshot_gaps;
  std::optional<Id16> gaps_next;
  // The lanes' answers, for an Ok answer to a batch that asked them.
  std::optional<AssetLaneAnswer> assets;
  std::optional<HistoryLaneAnswer> history;
};

// A poll lists at most this many snapshot gaps.
inline constexpr std::size_t kSnapshotGapLimit = 256;

}  // namespace nolvi::relay
