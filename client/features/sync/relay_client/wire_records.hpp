#pragma once

// The relay's JSON records, each declared once as its member table for the
// one record reader of wire_reader.hpp: the batch answer and its page
// results, the asset and history lanes' answers, the history blob
// operations' answers, a blob container's results and the asset upload's
// answers, the refusal and conflict bodies of relay writes, and the
// account, device, key-epoch, root and vault-index records. The readers of
// batch.hpp and client.hpp are built on these tables; a test or a fuzzer
// reads any of them whole:
//
//   auto envelope = relay_wire::read_whole<sync_protocol::Envelope>(text);
//   if (!envelope) log(envelope.error());  // "missing field `seq` at byte 212"
//
// Members are listed in declaration order, which is the order of the
// record's array form.

#include <array>
#include <string_view>

#include "client/features/sync/relay_client/batch.hpp"
#include "client/features/sync/relay_client/client.hpp"
#include "client/features/sync/relay_client/vault_blobs.hpp"
#include "client/features/sync/relay_client/wire_reader.hpp"

namespace nolvi::features::sync::relay_client::relay_wire {

// ---- Enumerations ------------------------------------------------------------

template <>
struct Names<sync_protocol::FrameKind> {
  using K = sync_protocol::FrameKind;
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
struct Names<KeySource> {
  static constexpr std::array<std::string_view, 1> names{"derived"};
  static constexpr std::array<KeySource, 1> values{KeySource::Derived};
};

// The refusal kinds, kept as their names.
inline constexpr std::array<std::string_view, 4> kKitRefusalKinds{"generation", "wrap_required",
                                                                  "seed_required", "seed_conflict"};
inline constexpr std::array<std::string_view, 3> kLineageRefusalKinds{
    "certificate_required", "certificate_malformed", "certificate_differs"};

// ---- Batch and page records ----------------------------------------------------

template <>
struct Record<sync_protocol::Envelope> {
  using E = sync_protocol::Envelope;
  static constexpr RecordTable<E, 7> table{
      "struct Envelope",
      "struct Envelope with 7 elements",
      {{required<&E::vault>("vault"), required<&E::page>("page"), required<&E::actor>("actor"),
        required<&E::seq>("seq"), required<&E::kind>("kind"), required<&E::nonce>("nonce"),
        required<&E::ciphertext>("ciphertext")}}};
};

template <>
struct Record<db::PageCursor> {
  using C = db::PageCursor;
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
struct Record<AssetWriteResult> {
  using W = AssetWriteResult;
  static constexpr RecordTable<W, 2> table{
      "struct AssetWriteResult",
      "struct AssetWriteResult with 2 elements",
      {{required<&W::asset>("asset"), required<&W::outcome>("outcome")}}};
};

// ---- Asset records ----------------------------------------------------------------

template <>
struct Record<db::AssetRevision> {
  using R = db::AssetRevision;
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

// ---- History records ----------------------------------------------------------------

template <>
struct Names<HistoryWriteOutcome> {
  using O = HistoryWriteOutcome;
  static constexpr std::array<std::string_view, 7> names{
      "stored", "refused", "missing_blob", "quota", "capped", "deferred", "other"};
  static constexpr std::array<O, 7> values{O::Stored, O::Refused,  O::MissingBlob, O::Quota,
                                           O::Capped, O::Deferred, O::Other};
};
template <>
struct Names<HistoryBlobRefusalKind> {
  using K = HistoryBlobRefusalKind;
  static constexpr std::array<std::string_view, 9> names{
      "unbound_vault", "blob_named", "blob_differs", "part_conflict", "quota",
      "capped",        "staged_cap", "reset_window", "other"};
  static constexpr std::array<K, 9> values{K::UnboundVault, K::BlobNamed,   K::BlobDiffers,
                                           K::PartConflict, K::Quota,       K::Capped,
                                           K::StagedCap,    K::ResetWindow, K::Other};
};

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

template <>
struct Record<HistorySessionResponse> {
  using S = HistorySessionResponse;
  static constexpr RecordTable<S, 1> table{"struct HistorySessionResponse",
                                           "struct HistorySessionResponse with 1 element",
                                           {{required<&S::token>("token")}}};
};
template <>
struct Record<history_commit_outcome::Other> {
  using O = history_commit_outcome::Other;
  static constexpr RecordTable<O, 1> table{
      "struct variant HistoryCommitOutcome::Other",
      "struct variant HistoryCommitOutcome::Other with 1 element",
      {{required<&O::sentence>("sentence")}}};
};
// "committed", "missing_parts", "hash_mismatch", "refused", "replayed" or
// {"other":{"sentence":…}}.
template <>
struct Variants<HistoryCommitOutcome> {
  static constexpr std::array<std::string_view, 6> names{
      "committed", "missing_parts", "hash_mismatch", "refused", "replayed", "other"};
  static constexpr std::string_view expecting = "enum HistoryCommitOutcome";
};
template <>
struct Record<HistoryBlobRefusal> {
  using B = HistoryBlobRefusal;
  static constexpr RecordTable<B, 2> table{
      "struct HistoryBlobRefusal",
      "struct HistoryBlobRefusal with 2 elements",
      {{required<&B::kind>("kind"), defaulted<&B::sentence>("sentence")}}};
};

// ---- Blob container and asset upload answers ------------------------------------------

template <>
struct Record<BlobResult> {
  using B = BlobResult;
  static constexpr RecordTable<B, 3> table{
      "struct BlobResult",
      "struct BlobResult with 3 elements",
      {{required<&B::page>("page"), required<&B::kind>("kind"), required<&B::outcome>("outcome")}}};
};
// "blobs" through read_blob_results.
bool read_blobs_member(WireReader& r, BlobsResponse& out);
template <>
struct Record<BlobsResponse> {
  static constexpr RecordTable<BlobsResponse, 1> table{
      "struct BlobsResponse", "", {{Member<BlobsResponse>{"blobs", false, &read_blobs_member}}}};
};
template <>
struct Record<AssetSessionResponse> {
  using S = AssetSessionResponse;
  static constexpr RecordTable<S, 1> table{"struct AssetSessionResponse",
                                           "struct AssetSessionResponse with 1 element",
                                           {{required<&S::token>("token")}}};
};
template <>
struct Names<AssetCommitOutcome> {
  using O = AssetCommitOutcome;
  static constexpr std::array<std::string_view, 4> names{"committed", "missing_parts",
                                                         "hash_mismatch", "superseded"};
  static constexpr std::array<O, 4> values{O::Committed, O::MissingParts, O::HashMismatch,
                                           O::Superseded};
};

// ---- The batch answer ---------------------------------------------------------------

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

// ---- Refusal and conflict bodies -------------------------------------------------

bool read_kit_refusal_kind(WireReader& r, KitRefusal& out);
bool read_lineage_refusal_kind(WireReader& r, LineageRefusal& out);

template <>
struct Record<KitRefusal> {
  using K = KitRefusal;
  static constexpr RecordTable<K, 2> table{
      "struct KitRefusal",
      "struct KitRefusal with 2 elements",
      {{Member<K>{"kind", true, &read_kit_refusal_kind},
        required<&K::current_kit_generation>("current_kit_generation")}}};
};
template <>
struct Record<LineageRefusal> {
  using L = LineageRefusal;
  static constexpr RecordTable<L, 1> table{"struct LineageRefusal",
                                           "struct LineageRefusal with 1 element",
                                           {{Member<L>{"kind", true, &read_lineage_refusal_kind}}}};
};
template <>
struct Record<RootMismatch> {
  using M = RootMismatch;
  static constexpr RecordTable<M, 3> table{
      "struct RootMismatch",
      "struct RootMismatch with 3 elements",
      {{defaulted<&M::current>("current"), required<&M::epoch>("epoch"),
        defaulted<&M::successor>("successor")}}};
};
template <>
struct Record<KeyEpochChanging> {
  using K = KeyEpochChanging;
  static constexpr RecordTable<K, 2> table{
      "struct KeyEpochChanging",
      "struct KeyEpochChanging with 2 elements",
      {{required<&K::key_epoch>("key_epoch"), required<&K::began_at>("began_at")}}};
};
template <>
struct Record<NoChangeDeclared> {
  using N = NoChangeDeclared;
  static constexpr RecordTable<N, 1> table{"struct NoChangeDeclared",
                                           "struct NoChangeDeclared with 1 element",
                                           {{required<&N::key_epoch>("key_epoch")}}};
};
template <>
struct Record<KeyEpochConflict> {
  using K = KeyEpochConflict;
  static constexpr RecordTable<K, 1> table{
      "struct KeyEpochConflict",
      "struct KeyEpochConflict with 1 element",
      {{required<&K::current_key_epoch>("current_key_epoch")}}};
};
template <>
struct Record<BoundRootConflict> {
  using B = BoundRootConflict;
  static constexpr RecordTable<B, 1> table{"struct BoundRootConflict",
                                           "struct BoundRootConflict with 1 element",
                                           {{required<&B::bound_root>("bound_root")}}};
};
template <>
struct Record<PredecessorConflict> {
  using P = PredecessorConflict;
  static constexpr RecordTable<P, 1> table{
      "struct PredecessorConflict", "", {{defaulted<&P::successor>("successor")}}};
};

// ---- Account, device, key-epoch, root and vault-index records --------------------

template <>
struct Record<DeviceEntry> {
  using D = DeviceEntry;
  static constexpr RecordTable<D, 5> table{
      "struct DeviceEntry",
      "struct DeviceEntry with 5 elements",
      {{required<&D::actor>("actor"), required<&D::label>("label"),
        required<&D::created_s>("created_s"), required<&D::last_seen_s>("last_seen_s"),
        defaulted<&D::attest>("attest")}}};
};
template <>
struct Record<DevicesResponse> {
  using D = DevicesResponse;
  static constexpr RecordTable<D, 2> table{
      "struct DevicesResponse",
      "struct DevicesResponse with 2 elements",
      {{required<&D::devices>("devices"), required<&D::read_seq>("read_seq")}}};
};
template <>
struct Record<KitSeedRecord> {
  using K = KitSeedRecord;
  static constexpr RecordTable<K, 2> table{
      "struct KitSeedRecord",
      "struct KitSeedRecord with 2 elements",
      {{required<&K::blob>("blob"), required<&K::kit_generation>("kit_generation")}}};
};
template <>
struct Record<KeyEpochStatus> {
  using K = KeyEpochStatus;
  static constexpr RecordTable<K, 2> table{
      "struct KeyEpochStatus",
      "struct KeyEpochStatus with 2 elements",
      {{required<&K::key_epoch>("key_epoch"), required<&K::changing>("changing")}}};
};
// The array form needs the first five members: "epoch" is fifth.
template <>
struct Record<RootRecord> {
  using R = RootRecord;
  static constexpr RecordTable<R, 14> table{
      "struct RootRecord",
      "struct RootRecord with 14 elements",
      {{required<&R::root>("root"), required<&R::blob>("blob"),
        defaulted<&R::generation>("generation"),
        defaulted<&R::stored_generation>("stored_generation"), required<&R::epoch>("epoch"),
        defaulted<&R::key_source>("key_source"), defaulted<&R::parent>("parent"),
        defaulted<&R::record>("record"), defaulted<&R::retired>("retired"),
        defaulted<&R::successor>("successor"),
        defaulted<&R::successor_certificate>("successor_certificate"),
        defaulted<&R::predecessor>("predecessor"),
        defaulted<&R::predecessor_certificate>("predecessor_certificate"),
        defaulted<&R::kit_wrap>("kit_wrap")}}};
};
template <>
struct Record<VaultIndexEntry> {
  using V = VaultIndexEntry;
  static constexpr RecordTable<V, 7> table{
      "struct VaultIndexEntry",
      "struct VaultIndexEntry with 7 elements",
      {{required<&V::vault>("vault"), required<&V::created_at>("created_at"),
        required<&V::bytes>("bytes"), defaulted<&V::root>("root"),
        defaulted<&V::key_source>("key_source"), defaulted<&V::superseded_by>("superseded_by"),
        defaulted<&V::superseded_by_certificate>("superseded_by_certificate")}}};
};
template <>
struct Record<VaultsResponse> {
  using V = VaultsResponse;
  static constexpr RecordTable<V, 2> table{
      "struct VaultsResponse",
      "struct VaultsResponse with 2 elements",
      {{required<&V::vaults>("vaults"), required<&V::allowance_bytes>("allowance_bytes")}}};
};

}  // namespace nolvi::features::sync::relay_client::relay_wire
