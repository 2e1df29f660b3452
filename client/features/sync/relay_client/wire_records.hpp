/*
 * Specialises the exchange reader's Record, Names and Variants templates, so that a C++ type alone
 * selects how its JSON is read. A Record entry joins a JSON key to a field and says whether the
 * key is required or may be absent; a Names entry pairs spellings with enum values by position.
 * The readers written by hand are declared first because the tables take their addresses. The
 * specialisations stand in the templates' own namespace, and C++ needs each one declared before
 * its type is first read, so code that reads these records includes this header.
 */
#pragma once

// The relay's JSON records that only the client reads, each declared once
// as its member table for the one record reader of wire_reader.hpp: the
// history blob operations' answers, a blob container's results and the
// asset upload's answers, the refusal and conflict bodies of relay writes,
// and the account, device, key-epoch, root and vault-index records. The
// batch answer's records are the exchange's
// (sync-protocol/exchange/answers.hpp), included here. The readers of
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

// The refusal kinds, kept as their names.
inline constexpr std::array<std::string_view, 4> kKitRefusalKinds{"generation", "wrap_required",
                                                                  "seed_required", "seed_conflict"};
// Unlike the Names tables below, this list has no array of values beside it, so the compiler ties
// no spelling to a case in the code. A renamed kind has to be followed by hand wherever it is
// compared.
inline constexpr std::array<std::string_view, 3> kLineageRefusalKinds{
    "certificate_required", "certificate_malformed", "certificate_differs"};

// "blobs" through read_blob_results.
bool read_blobs_member(WireReader& r, BlobsResponse& out);

// The refusal bodies' "kind".
bool read_kit_refusal_kind(WireReader& r, KitRefusal& out);
// The signature is fixed by its use: a table entry holds a plain function pointer that takes the
// reader and the record to fill and answers with a bool.
bool read_lineage_refusal_kind(WireReader& r, LineageRefusal& out);

}  // namespace nolvi::features::sync::relay_client::relay_wire

// The client's records as member tables of the exchange's reader.
namespace nolvi::sync_protocol::exchange::wire {

template <>
struct Names<features::sync::relay_client::KeySource> {
  // A spelling and its value share an index in the two arrays, so a second key source needs an
  // entry at the same place in both and both sizes raised.
  static constexpr std::array<std::string_view, 1> names{"derived"};
  static constexpr std::array<features::sync::relay_client::KeySource, 1> values{
      features::sync::relay_client::KeySource::Derived};
};
template <>
struct Names<features::sync::relay_client::HistoryBlobRefusalKind> {
  using K = features::sync::relay_client::HistoryBlobRefusalKind;
  // The index is the only link to the values: "part_conflict" is at index 3 here, and so is
  // K::PartConflict below. Swapping two names without their values would still compile and report
  // the wrong refusal.
  static constexpr std::array<std::string_view, 9> names{
      "unbound_vault", "blob_named", "blob_differs", "part_conflict", "quota",
      "capped",        "staged_cap", "reset_window", "other"};
  // Keep the size equal to the number of entries. Too many entries fail to compile, but too few
  // are accepted and the rest become the enum's zero value.
  static constexpr std::array<K, 9> values{K::UnboundVault, K::BlobNamed,   K::BlobDiffers,
                                           K::PartConflict, K::Quota,       K::Capped,
                                           K::StagedCap,    K::ResetWindow, K::Other};
};
template <>
struct Record<features::sync::relay_client::HistorySessionResponse> {
  using S = features::sync::relay_client::HistorySessionResponse;
  // The member count is written twice, as the table's template argument and in the phrase about
  // elements. The compiler does not compare the two, so a new member means changing both.
  static constexpr RecordTable<S, 1> table{"struct HistorySessionResponse",
                                           "struct HistorySessionResponse with 1 element",
                                           {{required<&S::token>("token")}}};
};
template <>
struct Record<features::sync::relay_client::history_commit_outcome::Other> {
  using O = features::sync::relay_client::history_commit_outcome::Other;
  // Reads the inner object of the "other" outcome, the part {"sentence":…}; the outer key is
  // matched by the variant names below.
  static constexpr RecordTable<O, 1> table{
      "struct variant HistoryCommitOutcome::Other",
      "struct variant HistoryCommitOutcome::Other with 1 element",
      {{required<&O::sentence>("sentence")}}};
};
// "committed", "missing_parts", "hash_mismatch", "refused", "replayed" or
// {"other":{"sentence":…}}.
template <>
struct Variants<features::sync::relay_client::HistoryCommitOutcome> {
  // Names alone stand here, with no array of values as in a Names table, because the outcome is a
  // variant and its last alternative carries a record instead of being a bare enum value.
  static constexpr std::array<std::string_view, 6> names{
      "committed", "missing_parts", "hash_mismatch", "refused", "replayed", "other"};
  static constexpr std::string_view expecting = "enum HistoryCommitOutcome";
};
template <>
struct Record<features::sync::relay_client::HistoryBlobRefusal> {
  using B = features::sync::relay_client::HistoryBlobRefusal;
  // {"kind":"quota"} is a complete refusal: it gives Quota with the sentence left at its default.
  // A body with a sentence but no kind is refused.
  static constexpr RecordTable<B, 2> table{
      "struct HistoryBlobRefusal",
      "struct HistoryBlobRefusal with 2 elements",
      {{required<&B::kind>("kind"), defaulted<&B::sentence>("sentence")}}};
};
template <>
struct Record<features::sync::relay_client::BlobResult> {
  using B = features::sync::relay_client::BlobResult;
  // None of the three has a default, so a result that lacks its outcome fails the read instead of
  // passing as some default outcome for that page and kind.
  static constexpr RecordTable<B, 3> table{
      "struct BlobResult",
      "struct BlobResult with 3 elements",
      {{required<&B::page>("page"), required<&B::kind>("kind"), required<&B::outcome>("outcome")}}};
};
template <>
struct Record<features::sync::relay_client::BlobsResponse> {
  // The entry is built by hand instead of with required<>, since the list is read by a function of
  // its own and not by the reader that the field's type would select.
  static constexpr RecordTable<features::sync::relay_client::BlobsResponse, 1> table{
      "struct BlobsResponse",
      "",
      {{Member<features::sync::relay_client::BlobsResponse>{
          "blobs", false, &features::sync::relay_client::relay_wire::read_blobs_member}}}};
};
template <>
struct Record<features::sync::relay_client::AssetSessionResponse> {
  using S = features::sync::relay_client::AssetSessionResponse;
  static constexpr RecordTable<S, 1> table{"struct AssetSessionResponse",
                                           "struct AssetSessionResponse with 1 element",
                                           {{required<&S::token>("token")}}};
};
template <>
struct Names<features::sync::relay_client::AssetCommitOutcome> {
  using O = features::sync::relay_client::AssetCommitOutcome;
  // All four outcomes are plain strings here, so a Names table is enough; the history commit needs
  // Variants because one of its outcomes carries a sentence. Index 3 pairs "superseded" with
  // O::Superseded.
  static constexpr std::array<std::string_view, 4> names{"committed", "missing_parts",
                                                         "hash_mismatch", "superseded"};
  static constexpr std::array<O, 4> values{O::Committed, O::MissingParts, O::HashMismatch,
                                           O::Superseded};
};
template <>
struct Record<features::sync::relay_client::KitRefusal> {
  using K = features::sync::relay_client::KitRefusal;
  // The kind has its own reader because it is checked against a list of names and not against an
  // enum. The generation is an ordinary required member, so a refusal without it does not read.
  static constexpr RecordTable<K, 2> table{
      "struct KitRefusal",
      "struct KitRefusal with 2 elements",
      {{Member<K>{"kind", true, &features::sync::relay_client::relay_wire::read_kit_refusal_kind},
        required<&K::current_kit_generation>("current_kit_generation")}}};
};
template <>
struct Record<features::sync::relay_client::LineageRefusal> {
  using L = features::sync::relay_client::LineageRefusal;
  static constexpr RecordTable<L, 1> table{
      "struct LineageRefusal",
      "struct LineageRefusal with 1 element",
      {{Member<L>{"kind", true,
                  &features::sync::relay_client::relay_wire::read_lineage_refusal_kind}}}};
};
template <>
struct Record<features::sync::relay_client::RootMismatch> {
  using M = features::sync::relay_client::RootMismatch;
  // The array form must reach the last required member. The epoch is second, so an array needs at
  // least two elements and has to give current a place, although an object may leave current out.
  static constexpr RecordTable<M, 3> table{
      "struct RootMismatch",
      "struct RootMismatch with 3 elements",
      {{defaulted<&M::current>("current"), required<&M::epoch>("epoch"),
        defaulted<&M::successor>("successor")}}};
};
template <>
struct Record<features::sync::relay_client::KeyEpochChanging> {
  using K = features::sync::relay_client::KeyEpochChanging;
  // began_at is what sets this body apart from NoChangeDeclared: {"key_epoch":4} fills that record
  // but fails here for want of began_at.
  static constexpr RecordTable<K, 2> table{
      "struct KeyEpochChanging",
      "struct KeyEpochChanging with 2 elements",
      {{required<&K::key_epoch>("key_epoch"), required<&K::began_at>("began_at")}}};
};
template <>
struct Record<features::sync::relay_client::NoChangeDeclared> {
  using N = features::sync::relay_client::NoChangeDeclared;
  static constexpr RecordTable<N, 1> table{"struct NoChangeDeclared",
                                           "struct NoChangeDeclared with 1 element",
                                           {{required<&N::key_epoch>("key_epoch")}}};
};
template <>
struct Record<features::sync::relay_client::KeyEpochConflict> {
  using K = features::sync::relay_client::KeyEpochConflict;
  // The key is current_key_epoch, not the key_epoch of the two records above, so {"key_epoch":4}
  // does not read as a conflict.
  static constexpr RecordTable<K, 1> table{
      "struct KeyEpochConflict",
      "struct KeyEpochConflict with 1 element",
      {{required<&K::current_key_epoch>("current_key_epoch")}}};
};
template <>
struct Record<features::sync::relay_client::BoundRootConflict> {
  using B = features::sync::relay_client::BoundRootConflict;
  static constexpr RecordTable<B, 1> table{"struct BoundRootConflict",
                                           "struct BoundRootConflict with 1 element",
                                           {{required<&B::bound_root>("bound_root")}}};
};
template <>
struct Record<features::sync::relay_client::PredecessorConflict> {
  using P = features::sync::relay_client::PredecessorConflict;
  // The single member may be absent, so an empty object still reads as a conflict, with the
  // successor left at its default.
  static constexpr RecordTable<P, 1> table{
      "struct PredecessorConflict", "", {{defaulted<&P::successor>("successor")}}};
};
template <>
struct Record<features::sync::relay_client::DeviceEntry> {
  using D = features::sync::relay_client::DeviceEntry;
  // The first four members are required and attest is last, so an array of four elements is enough
  // and an entry without attest still reads.
  static constexpr RecordTable<D, 5> table{
      "struct DeviceEntry",
      "struct DeviceEntry with 5 elements",
      {{required<&D::actor>("actor"), required<&D::label>("label"),
        required<&D::created_s>("created_s"), required<&D::last_seen_s>("last_seen_s"),
        defaulted<&D::attest>("attest")}}};
};
template <>
struct Record<features::sync::relay_client::DevicesResponse> {
  using D = features::sync::relay_client::DevicesResponse;
  // The list and read_seq come together or not at all: a device list without its sequence number
  // is refused, so a caller never gets one with a made-up number.
  static constexpr RecordTable<D, 2> table{
      "struct DevicesResponse",
      "struct DevicesResponse with 2 elements",
      {{required<&D::devices>("devices"), required<&D::read_seq>("read_seq")}}};
};
template <>
struct Record<features::sync::relay_client::KitSeedRecord> {
  using K = features::sync::relay_client::KitSeedRecord;
  static constexpr RecordTable<K, 2> table{
      "struct KitSeedRecord",
      "struct KitSeedRecord with 2 elements",
      {{required<&K::blob>("blob"), required<&K::kit_generation>("kit_generation")}}};
};
template <>
struct Record<features::sync::relay_client::KeyEpochStatus> {
  using K = features::sync::relay_client::KeyEpochStatus;
  // changing has no default: a status that leaves the key out is an error and is not taken to mean
  // that no change is under way.
  static constexpr RecordTable<K, 2> table{
      "struct KeyEpochStatus",
      "struct KeyEpochStatus with 2 elements",
      {{required<&K::key_epoch>("key_epoch"), required<&K::changing>("changing")}}};
};
// The array form needs the first five members: "epoch" is fifth.
template <>
struct Record<features::sync::relay_client::RootRecord> {
  using R = features::sync::relay_client::RootRecord;
  // generation and stored_generation may be missing from an object, yet must hold their places in
  // an array because epoch follows them. Add new members at the end and with a default: one placed
  // before epoch would shift the later positions and raise the shortest array from five elements
  // to six.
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
struct Record<features::sync::relay_client::VaultIndexEntry> {
  using V = features::sync::relay_client::VaultIndexEntry;
  // The required members come first, so three elements make a valid array, and an entry without a
  // root, key source or successor reads with those fields at their defaults.
  static constexpr RecordTable<V, 7> table{
      "struct VaultIndexEntry",
      "struct VaultIndexEntry with 7 elements",
      {{required<&V::vault>("vault"), required<&V::created_at>("created_at"),
        required<&V::bytes>("bytes"), defaulted<&V::root>("root"),
        defaulted<&V::key_source>("key_source"), defaulted<&V::superseded_by>("superseded_by"),
        defaulted<&V::superseded_by_certificate>("superseded_by_certificate")}}};
};
template <>
struct Record<features::sync::relay_client::VaultsResponse> {
  using V = features::sync::relay_client::VaultsResponse;
  // allowance_bytes is required even when the vault list is empty, so the allowance can be relied
  // on after any successful read.
  static constexpr RecordTable<V, 2> table{
      "struct VaultsResponse",
      "struct VaultsResponse with 2 elements",
      {{required<&V::vaults>("vaults"), required<&V::allowance_bytes>("allowance_bytes")}}};
};

}  // namespace nolvi::sync_protocol::exchange::wire
