#pragma once
// The relay's answer to a batch: a verdict, one result a page, the pages
// that changed, the lanes' planes. Each record has one writer, which the
// relay's answer is made of, and one reader, the member tables of the
// one-pass reader (wire_reader.hpp), which a device reads the answer with:
//
//   std::string body;
//   exchange::TextWriter w(body);
//   exchange::write_batch_answer(w, answer);           // {"verdict":"ok",...}
//   auto back = exchange::read_batch_answer(body);      // the same answer
//
// A plane leaves out what it has nothing to say in. Over 500 lines: the
// types stand with their member tables, which every reader of them needs.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sync-protocol/assets.hpp"
#include "sync-protocol/blobs.hpp"
#include "sync-protocol/bytes.hpp"
#include "sync-protocol/envelope.hpp"
#include "sync-protocol/exchange/requests.hpp"
#include "sync-protocol/exchange/text.hpp"
#include "sync-protocol/exchange/wire_reader.hpp"
#include "sync-protocol/history/thin.hpp"
#include "sync-protocol/version_vector.hpp"

namespace nolvi::sync_protocol::exchange {

using blobs::BlobKind;

enum class BatchVerdict : std::uint8_t {
  Ok,
  CursorOverAdvanced,
  ForeignVault,
  PushWithheld,
  Refused,
  WriteRefused,
};

// ---- A page's result ----

// The relay's reference to a page's snapshot or compaction blob.
struct BlobRef {
  BlobKind kind = BlobKind::Snapshot;
  Id16 seal{};
  std::uint64_t total_len = 0;
  Nonce nonce{};
  std::optional<VersionVector> cut;
  friend bool operator==(const BlobRef&, const BlobRef&) = default;
};

enum class UploadRefusalReason : std::uint8_t { Equivocation, Gap, Quota, Mismatch, Other };

namespace upload_outcome {
struct Ok {
  friend bool operator==(const Ok&, const Ok&) = default;
};
struct Refused {
  UploadRefusalReason reason = UploadRefusalReason::Other;
  friend bool operator==(const Refused&, const Refused&) = default;
};
// The uploads lay at or below the page's prune floor.
struct Straggler {
  std::optional<BlobRef> compaction_ref;
  friend bool operator==(const Straggler&, const Straggler&) = default;
};
}  // namespace upload_outcome
using UploadOutcome =
    std::variant<upload_outcome::Ok, upload_outcome::Refused, upload_outcome::Straggler>;

enum class CompactionOutcome : std::uint8_t { Stored, Superseded, Refused };
enum class SnapshotUploadOutcome : std::uint8_t { Ok, Refused };
enum class PartCommitOutcome : std::uint8_t {
  Committed,
  MissingParts,
  HashMismatch,
  Refused,
  Superseded,
  Replayed,
};

// One actor's entry of a page summary: where its log begins, where it ends
// and its Merkle root.
struct SummaryEntry {
  std::uint64_t base = 0;
  std::uint64_t end = 0;
  Digest root{};
  friend bool operator==(const SummaryEntry&, const SummaryEntry&) = default;
};
struct Summary {
  std::map<std::uint64_t, SummaryEntry> actors;
  friend bool operator==(const Summary&, const Summary&) = default;
};

struct DescentResult {
  std::map<std::uint64_t, std::vector<Digest>> leaves;
  VersionVector bases;
  friend bool operator==(const DescentResult&, const DescentResult&) = default;
};

struct PageResult {
  Id16 page{};
  VersionVector server_vv;
  Summary summary;
  bool has_snapshot = false;
  bool report_acked = false;
  std::optional<UploadOutcome> upload;
  std::vector<Envelope> download;
  std::optional<CompactionOutcome> compaction;
  std::optional<SnapshotUploadOutcome> snapshot_upload;
  std::optional<PartCommitOutcome> part_commit;
  std::optional<DescentResult> descent;
  std::optional<BlobRef> snapshot_ref;
  std::optional<BlobRef> compaction_ref;
  // The last frame served while more remain.
  std::optional<FrameCoordinate> page_cursor;
  VersionVector advisory;
  VersionVector prune_floor;
  std::optional<std::string> sentence;
  friend bool operator==(const PageResult&, const PageResult&) = default;
};

struct ChangedPage {
  Id16 page{};
  VersionVector server_vv;
  friend bool operator==(const ChangedPage&, const ChangedPage&) = default;
};

struct SnapshotGaps {
  std::vector<Id16> pages;
  std::optional<Id16> next;
  friend bool operator==(const SnapshotGaps&, const SnapshotGaps&) = default;
};

// ---- The asset plane ----

enum class AssetWriteOutcome : std::uint8_t { Stored, Stale, Refused };
struct AssetWriteResult {
  Id16 asset{};
  AssetWriteOutcome outcome = AssetWriteOutcome::Stored;
  friend bool operator==(const AssetWriteResult&, const AssetWriteResult&) = default;
};

// Where an asset's sealed bytes lie on the relay.
struct AssetBlobRef {
  Id16 seal{};
  std::uint64_t total_len = 0;
  Nonce nonce{};
  friend bool operator==(const AssetBlobRef&, const AssetBlobRef&) = default;
};

// The last version whose upload committed, kept beside a register entry
// that has no bytes yet: a device without a copy fetches it meanwhile.
struct KeptSlot {
  assets::AssetRevision revision;
  AssetBlobRef blob;
  friend bool operator==(const KeptSlot&, const KeptSlot&) = default;
};

// One entry of the relay's asset register, sealed.
struct AssetRecord {
  Id16 asset{};
  assets::AssetRevision revision;
  Nonce nonce{};
  std::vector<std::uint8_t> ciphertext;
  // None while the revision's bytes are not uploaded.
  std::optional<AssetBlobRef> blob;
  std::optional<KeptSlot> kept;
  friend bool operator==(const AssetRecord&, const AssetRecord&) = default;
};

// The asset lane's answer: register entries after the device's cursor and
// the outcome of each entry it pushed.
struct AssetResponse {
  std::vector<AssetRecord> records;
  // The device's asset cursor from here on.
  std::optional<std::uint64_t> through;
  // The capture point of a fetch that spans several answers.
  std::optional<std::uint64_t> capture;
  // Where the fetch's next slice starts; none when it is complete.
  std::optional<Id16> next;
  std::vector<AssetWriteResult> writes;
  friend bool operator==(const AssetResponse&, const AssetResponse&) = default;
};

// ---- The history plane ----

using HistoryCoordinate = history::HistoryCoordinate;

enum class HistoryWriteOutcome : std::uint8_t {
  Stored,
  Refused,
  MissingBlob,
  Quota,
  Capped,
  Deferred,
  Other,
};

// The relay's verdict on one record the request wrote.
struct HistoryWriteResult {
  std::uint64_t actor = 0;
  std::uint64_t seq = 0;
  HistoryWriteOutcome outcome = HistoryWriteOutcome::Stored;
  std::optional<std::string> sentence;
  friend bool operator==(const HistoryWriteResult&, const HistoryWriteResult&) = default;
};

// The relay's verdict on the request's deletes as a whole.
namespace history_delete_outcome {
struct Applied {
  friend bool operator==(const Applied&, const Applied&) = default;
};
struct Deferred {
  friend bool operator==(const Deferred&, const Deferred&) = default;
};
struct Other {
  std::string sentence;
  friend bool operator==(const Other&, const Other&) = default;
};
}  // namespace history_delete_outcome
using HistoryDeleteOutcome =
    std::variant<history_delete_outcome::Applied, history_delete_outcome::Deferred,
                 history_delete_outcome::Other>;

// The history lane's answer; every member may be left out.
struct HistoryResponse {
  std::vector<HistoryRow> records;
  // The position this answer covers records up to: the plane's cursor.
  std::optional<std::uint64_t> through;
  // The capture cursor of a keys sweep.
  std::optional<std::uint64_t> capture;
  // Where the relay's listing continues.
  std::optional<HistoryCoordinate> next;
  std::vector<HistoryWriteResult> writes;
  std::optional<HistoryDeleteOutcome> deletes;
  // The relay's coordinates, answered to a keys-only request.
  std::vector<HistoryCoordinate> keys;
  // The relay cut the answer short of what was asked.
  bool cut = false;
  friend bool operator==(const HistoryResponse&, const HistoryResponse&) = default;
};

// ---- The whole answer ----

struct BatchResponse {
  BatchVerdict verdict = BatchVerdict::Ok;
  std::optional<std::uint64_t> through;
  std::optional<std::uint64_t> capture;
  std::optional<std::uint64_t> registry_seq;
  std::optional<Id16> next;
  std::vector<ChangedPage> changed;
  std::vector<PageResult> pages;
  std::vector<Id16> truncated;
  SnapshotGaps snapshot_gaps;
  std::optional<AssetResponse> assets;
  std::optional<HistoryResponse> history;
  std::optional<std::string> sentence;
  friend bool operator==(const BatchResponse&, const BatchResponse&) = default;
};

// ---- Writing ----

// Every member, absent values null.
void write_page_result(TextWriter& w, const PageResult& p);
void write_asset_plane(TextWriter& w, const AssetResponse& a);
void write_history_plane(TextWriter& w, const HistoryResponse& h);
// The verdict and what there is: empty lists, absent numbers and absent
// lanes are left out, and the gaps when they hold no page and no next.
void write_batch_answer(TextWriter& w, const BatchResponse& b);

// ---- Reading ----

// The "pages" array with the reader standing at its value.
std::expected<std::vector<PageResult>, std::string> read_page_results(wire::WireReader& reader);

// The whole answer text: one object, white space around it and nothing
// else; the reader's fault when it does not read.
std::expected<BatchResponse, std::string> read_batch_answer(std::string_view text);

}  // namespace nolvi::sync_protocol::exchange

// The answer's records as member tables, in declaration order (the order
// of their array forms).
namespace nolvi::sync_protocol::exchange::wire {

template <>
struct Names<FrameKind> {
  using K = FrameKind;
  static constexpr std::array<std::string_view, 4> names{"Op", "Snapshot", "Register",
                                                         "Compaction"};
  static constexpr std::array<K, 4> values{K::Op, K::Snapshot, K::Register, K::Compaction};
};
template <>
struct Names<BlobKind> {
  static constexpr std::array<std::string_view, 2> names{"snapshot", "compaction"};
  static constexpr std::array<BlobKind, 2> values{BlobKind::Snapshot, BlobKind::Compaction};
};
template <>
struct Names<UploadRefusalReason> {
  using R = UploadRefusalReason;
  static constexpr std::array<std::string_view, 5> names{"equivocation", "gap", "quota", "mismatch",
                                                         "other"};
  static constexpr std::array<R, 5> values{R::Equivocation, R::Gap, R::Quota, R::Mismatch,
                                           R::Other};
};
template <>
struct Names<CompactionOutcome> {
  using O = CompactionOutcome;
  static constexpr std::array<std::string_view, 3> names{"stored", "superseded", "refused"};
  static constexpr std::array<O, 3> values{O::Stored, O::Superseded, O::Refused};
};
template <>
struct Names<SnapshotUploadOutcome> {
  using O = SnapshotUploadOutcome;
  static constexpr std::array<std::string_view, 2> names{"ok", "refused"};
  static constexpr std::array<O, 2> values{O::Ok, O::Refused};
};
template <>
struct Names<PartCommitOutcome> {
  using O = PartCommitOutcome;
  static constexpr std::array<std::string_view, 6> names{
      "committed", "missing_parts", "hash_mismatch", "refused", "superseded", "replayed"};
  static constexpr std::array<O, 6> values{O::Committed, O::MissingParts, O::HashMismatch,
                                           O::Refused,   O::Superseded,   O::Replayed};
};
template <>
struct Names<BatchVerdict> {
  using V = BatchVerdict;
  static constexpr std::array<std::string_view, 6> names{
      "ok", "cursor_over_advanced", "foreign_vault", "push_withheld", "refused", "write_refused"};
  static constexpr std::array<V, 6> values{
      V::Ok, V::CursorOverAdvanced, V::ForeignVault, V::PushWithheld, V::Refused, V::WriteRefused};
};
template <>
struct Names<AssetWriteOutcome> {
  using O = AssetWriteOutcome;
  static constexpr std::array<std::string_view, 3> names{"stored", "stale", "refused"};
  static constexpr std::array<O, 3> values{O::Stored, O::Stale, O::Refused};
};
template <>
struct Names<HistoryWriteOutcome> {
  using O = HistoryWriteOutcome;
  static constexpr std::array<std::string_view, 7> names{
      "stored", "refused", "missing_blob", "quota", "capped", "deferred", "other"};
  static constexpr std::array<O, 7> values{O::Stored, O::Refused,  O::MissingBlob, O::Quota,
                                           O::Capped, O::Deferred, O::Other};
};

// ---- Batch and page records ----

template <>
struct Record<Envelope> {
  using E = Envelope;
  static constexpr RecordTable<E, 7> table{
      "struct Envelope",
      "struct Envelope with 7 elements",
      {{required<&E::vault>("vault"), required<&E::page>("page"), required<&E::actor>("actor"),
        required<&E::seq>("seq"), required<&E::kind>("kind"), required<&E::nonce>("nonce"),
        required<&E::ciphertext>("ciphertext")}}};
};

template <>
struct Record<FrameCoordinate> {
  using C = FrameCoordinate;
  static constexpr RecordTable<C, 2> table{
      "struct PageCursor",
      "struct PageCursor with 2 elements",
      {{required<&C::actor>("actor"), required<&C::seq>("seq")}}};
};

// A summary entry: [base, end, root hash].
template <>
struct Form<SummaryEntry> {
  static bool read(WireReader& r, SummaryEntry& out);
};

template <>
struct Record<Summary> {
  static constexpr RecordTable<Summary, 1> table{
      "struct Summary", "struct Summary with 1 element", {{required<&Summary::actors>("actors")}}};
};

template <>
struct Record<DescentResult> {
  using D = DescentResult;
  static constexpr RecordTable<D, 2> table{
      "struct DescentResult",
      "struct DescentResult with 2 elements",
      {{required<&D::leaves>("leaves"), defaulted<&D::bases>("bases")}}};
};

template <>
struct Record<BlobRef> {
  static constexpr RecordTable<BlobRef, 5> table{
      "struct BlobRef",
      "struct BlobRef with 5 elements",
      {{required<&BlobRef::kind>("kind"), required<&BlobRef::seal>("seal"),
        required<&BlobRef::total_len>("total_len"), defaulted<&BlobRef::cut>("cut"),
        required<&BlobRef::nonce>("nonce")}}};
};

template <>
struct Record<upload_outcome::Refused> {
  using R = upload_outcome::Refused;
  static constexpr RecordTable<R, 1> table{"struct variant UploadOutcome::Refused",
                                           "struct variant UploadOutcome::Refused with 1 element",
                                           {{required<&R::reason>("reason")}}};
};
template <>
struct Record<upload_outcome::Straggler> {
  using S = upload_outcome::Straggler;
  static constexpr RecordTable<S, 1> table{"struct variant UploadOutcome::Straggler",
                                           "struct variant UploadOutcome::Straggler with 1 element",
                                           {{defaulted<&S::compaction_ref>("compaction_ref")}}};
};

// "ok" (or {"ok":null}), {"refused":…} or {"straggler":…}.
template <>
struct Variants<UploadOutcome> {
  static constexpr std::array<std::string_view, 3> names{"ok", "refused", "straggler"};
  static constexpr std::string_view expecting = "enum UploadOutcome";
};

template <>
struct Record<ChangedPage> {
  static constexpr RecordTable<ChangedPage, 2> table{
      "struct ChangedPage",
      "struct ChangedPage with 2 elements",
      {{required<&ChangedPage::page>("page"), required<&ChangedPage::server_vv>("server_vv")}}};
};

template <>
struct Record<SnapshotGaps> {
  static constexpr RecordTable<SnapshotGaps, 2> table{
      "struct SnapshotGaps",
      "",
      {{defaulted<&SnapshotGaps::pages>("pages"), defaulted<&SnapshotGaps::next>("next")}}};
};

template <>
struct Record<PageResult> {
  using P = PageResult;
  static constexpr RecordTable<P, 17> table{
      "struct PageResult",
      "struct PageResult with 17 elements",
      {{required<&P::page>("page"), defaulted<&P::upload>("upload"),
        defaulted<&P::descent>("descent"), required<&P::summary>("summary"),
        defaulted<&P::download>("download"), defaulted<&P::advisory>("advisory"),
        defaulted<&P::sentence>("sentence"), required<&P::server_vv>("server_vv"),
        defaulted<&P::compaction>("compaction"), defaulted<&P::prune_floor>("prune_floor"),
        defaulted<&P::page_cursor>("page_cursor"), defaulted<&P::part_commit>("part_commit"),
        defaulted<&P::report_acked>("report_acked"), required<&P::has_snapshot>("has_snapshot"),
        defaulted<&P::snapshot_ref>("snapshot_ref"),
        defaulted<&P::compaction_ref>("compaction_ref"),
        defaulted<&P::snapshot_upload>("snapshot_upload")}}};
};

// ---- Asset records ----

template <>
struct Record<AssetWriteResult> {
  using W = AssetWriteResult;
  static constexpr RecordTable<W, 2> table{
      "struct AssetWriteResult",
      "struct AssetWriteResult with 2 elements",
      {{required<&W::asset>("asset"), required<&W::outcome>("outcome")}}};
};
template <>
struct Record<assets::AssetRevision> {
  using R = assets::AssetRevision;
  static constexpr RecordTable<R, 2> table{
      "struct AssetRevision",
      "struct AssetRevision with 2 elements",
      {{required<&R::counter>("counter"), required<&R::actor>("actor")}}};
};
template <>
struct Record<AssetBlobRef> {
  using B = AssetBlobRef;
  static constexpr RecordTable<B, 3> table{
      "struct AssetBlobRef",
      "struct AssetBlobRef with 3 elements",
      {{required<&B::seal>("seal"), required<&B::total_len>("total_len"),
        required<&B::nonce>("nonce")}}};
};
template <>
struct Record<KeptSlot> {
  using K = KeptSlot;
  static constexpr RecordTable<K, 2> table{
      "struct KeptSlot",
      "struct KeptSlot with 2 elements",
      {{required<&K::revision>("revision"), required<&K::blob>("blob")}}};
};
template <>
struct Record<AssetRecord> {
  using A = AssetRecord;
  static constexpr RecordTable<A, 6> table{
      "struct AssetRecord",
      "struct AssetRecord with 6 elements",
      {{required<&A::asset>("asset"), required<&A::revision>("revision"),
        required<&A::nonce>("nonce"), required<&A::ciphertext>("ciphertext"),
        defaulted<&A::blob>("blob"), defaulted<&A::kept>("kept")}}};
};
template <>
struct Record<AssetResponse> {
  using A = AssetResponse;
  static constexpr RecordTable<A, 5> table{
      "struct AssetResponse",
      "",
      {{defaulted<&A::records>("records"), defaulted<&A::through>("through"),
        defaulted<&A::capture>("capture"), defaulted<&A::next>("next"),
        defaulted<&A::writes>("writes")}}};
};

// ---- History records ----

template <>
struct Record<HistoryCoordinate> {
  using C = HistoryCoordinate;
  static constexpr RecordTable<C, 2> table{
      "struct HistoryCoordinate",
      "struct HistoryCoordinate with 2 elements",
      {{required<&C::actor>("actor"), required<&C::seq>("seq")}}};
};
template <>
struct Record<HistoryRow> {
  using H = HistoryRow;
  static constexpr RecordTable<H, 5> table{
      "struct HistoryRow",
      "struct HistoryRow with 5 elements",
      {{required<&H::actor>("actor"), required<&H::seq>("seq"), defaulted<&H::blob>("blob"),
        required<&H::nonce>("nonce"), required<&H::ciphertext>("ciphertext")}}};
};
template <>
struct Record<HistoryWriteResult> {
  using W = HistoryWriteResult;
  static constexpr RecordTable<W, 4> table{
      "struct HistoryWriteResult",
      "struct HistoryWriteResult with 4 elements",
      {{required<&W::actor>("actor"), required<&W::seq>("seq"), required<&W::outcome>("outcome"),
        defaulted<&W::sentence>("sentence")}}};
};
template <>
struct Record<history_delete_outcome::Other> {
  using O = history_delete_outcome::Other;
  static constexpr RecordTable<O, 1> table{
      "struct variant HistoryDeleteOutcome::Other",
      "struct variant HistoryDeleteOutcome::Other with 1 element",
      {{required<&O::sentence>("sentence")}}};
};
// "applied", "deferred" or {"other":{"sentence":…}}.
template <>
struct Variants<HistoryDeleteOutcome> {
  static constexpr std::array<std::string_view, 3> names{"applied", "deferred", "other"};
  static constexpr std::string_view expecting = "enum HistoryDeleteOutcome";
};
template <>
struct Record<HistoryResponse> {
  using H = HistoryResponse;
  static constexpr RecordTable<H, 8> table{
      "struct HistoryResponse",
      "",
      {{defaulted<&H::records>("records"), defaulted<&H::through>("through"),
        defaulted<&H::capture>("capture"), defaulted<&H::next>("next"),
        defaulted<&H::writes>("writes"), defaulted<&H::deletes>("deletes"),
        defaulted<&H::keys>("keys"), defaulted<&H::cut>("cut")}}};
};

// ---- The whole answer ----

template <>
struct Record<BatchResponse> {
  using B = BatchResponse;
  static constexpr RecordTable<B, 12> table{
      "struct BatchResponse",
      "struct BatchResponse with 12 elements",
      {{defaulted<&B::next>("next"), defaulted<&B::pages>("pages"), defaulted<&B::assets>("assets"),
        required<&B::verdict>("verdict"), defaulted<&B::through>("through"),
        defaulted<&B::capture>("capture"), defaulted<&B::changed>("changed"),
        defaulted<&B::history>("history"), defaulted<&B::sentence>("sentence"),
        defaulted<&B::truncated>("truncated"), defaulted<&B::registry_seq>("registry_seq"),
        defaulted<&B::snapshot_gaps>("snapshot_gaps")}}};
};

}  // namespace nolvi::sync_protocol::exchange::wire
