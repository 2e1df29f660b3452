/*
 * Encodes and decodes history records and sealed blobs, and derives page ids by hashing. A record
 * is its time, a variant number and the fields of that variant, with nested numbers for content,
 * revision kind and provenance. The write and read halves must agree on field order and on these
 * numbers, which come straight from enum values and variant positions. Both record decoders go
 * through read_record and differ in how they treat bytes left over.
 */
#include "sync-protocol/history_frame.hpp"

#include <algorithm>
#include <array>

#include "sync-protocol/compact.hpp"
#include "sync-protocol/labels.hpp"
#include "sync-protocol/overloaded.hpp"
#include "sync-protocol/reading.hpp"
#include "sync-protocol/sha256.hpp"

namespace nolvi::sync_protocol::history_frame {
namespace {

using compact::ReadResult;

// The position of a text is the value of its RevisionKind, in both lookup directions, so the order
// must follow the enum. The size also sets the limit for the kind in read_revision.
constexpr std::array<std::string_view, 7> revision_kind_texts = {
    "save", "external", "restore", "mode-change", "adopted", "created", "recovery",
};

void write_content(compact::Writer& w, const HistoryContent& content) {
  // The position of the alternative goes on the wire. Reordering the alternatives would change the
  // meaning of stored bytes, since read_content ties 0 to Inline, 1 to Blob and the rest to None.
  w.variant(static_cast<std::uint32_t>(content.value.index()));
  std::visit(overloaded{
                 [&](const HistoryContent::Inline& c) {
                   w.bytes(c.bytes);
                   w.boolean(c.utf8);
                 },
                 [&](const HistoryContent::Blob& c) {
                   w.u64(c.blob_len);
                   w.fixed(c.blob_sha);
                   w.boolean(c.utf8);
                   w.fixed(c.blob_nonce);
                 },
                 [](const HistoryContent::None&) {},
             },
             content.value);
}

ReadResult<HistoryContent> read_content(compact::Reader& r) {
  NOLVI_READ(variant, r.variant(3));
  if (variant == 0) {
    NOLVI_READ(bytes, r.bytes());
    NOLVI_READ(utf8, r.boolean());
    return HistoryContent{HistoryContent::Inline{std::move(bytes), utf8}};
  }
  if (variant == 1) {
    NOLVI_READ(len, r.u64());
    NOLVI_READ(sha, r.fixed<32>());
    // In a blob the utf8 byte sits between hash and nonce, matching write_content.
    NOLVI_READ(utf8, r.boolean());
    NOLVI_READ(nonce, r.fixed<24>());
    return HistoryContent{HistoryContent::Blob{len, sha, utf8, nonce}};
  }
  // None has no body, so nothing is read after its variant number.
  return HistoryContent{HistoryContent::None{}};
}

ReadResult<Provenance> read_provenance(compact::Reader& r) {
  NOLVI_READ(variant, r.variant(3));
  Provenance p;
  p.kind = static_cast<Provenance::Kind>(variant);
  // Only a Restore has source fields on the wire; for the other kinds they keep the defaults of
  // Provenance.
  if (p.kind == Provenance::Kind::Restore) {
    NOLVI_READ(page, r.fixed<16>());
    NOLVI_READ(actor, r.u64());
    NOLVI_READ(seq, r.u64());
    p.source_page = page;
    p.source_actor = actor;
    p.source_seq = seq;
  }
  return p;
}

ReadResult<Revision> read_revision(compact::Reader& r) {
  NOLVI_READ(page, r.fixed<16>());
  NOLVI_READ(path, r.text());
  NOLVI_READ(kind, r.variant(static_cast<std::uint32_t>(revision_kind_texts.size())));
  NOLVI_READ(actors, r.list<std::uint64_t>([](compact::Reader& rr) { return rr.u64(); }));
  NOLVI_READ(provenance, read_provenance(r));
  NOLVI_READ(content, read_content(r));
  return Revision{page,       std::move(path),   static_cast<RevisionKind>(kind), std::move(actors),
                  provenance, std::move(content)};
}

// Reads one record and does not look at what follows it; that check is left to the caller. The
// case numbers must equal the positions that encode_records takes from record.kind.index().
ReadResult<HistoryRecord> read_record(compact::Reader& r) {
  NOLVI_READ(minted, r.u64());
  NOLVI_READ(kind, r.variant(4));
  HistoryRecord record;
  record.minted_at_ms = minted;
  switch (kind) {
    case 0: {
      NOLVI_READ(revision, read_revision(r));
      record.kind = std::move(revision);
      break;
    }
    case 1: {
      NOLVI_READ(page, r.fixed<16>());
      NOLVI_READ(generation, r.fixed<16>());
      NOLVI_READ(page_id, r.fixed<16>());
      // Three ids of equal length follow each other, so a wrong order would decode without an
      // error.
      record.kind = Bind{page, generation, page_id};
      break;
    }
    case 2: {
      NOLVI_READ(page, r.fixed<16>());
      NOLVI_READ(checkpoint_id, r.fixed<16>());
      NOLVI_READ(at_ms, r.u64());
      NOLVI_READ(content, read_content(r));
      NOLVI_READ(label, r.optional_text());
      record.kind = Checkpoint{page, checkpoint_id, at_ms, std::move(content), std::move(label)};
      break;
    }
    // Stands for number 3, the last one under the limit of 4. A further kind needs its own case as
    // well as a higher limit, or it would be read as a Forget.
    default: {
      NOLVI_READ(page, r.fixed<16>());
      record.kind = Forget{page};
      break;
    }
  }
  return record;
}

}  // namespace

std::string_view revision_kind_text(RevisionKind kind) {
  // There is no range check, so kind must be one of the enumerators that has a text in the table.
  return revision_kind_texts[static_cast<std::size_t>(kind)];
}

std::optional<RevisionKind> revision_kind_from_text(std::string_view text) {
  // The match is exact and case-sensitive: "restore" is found at position 2 and becomes the kind
  // with value 2, while "Restore" gives nothing.
  auto it = std::find(revision_kind_texts.begin(), revision_kind_texts.end(), text);
  if (it == revision_kind_texts.end()) return std::nullopt;
  return static_cast<RevisionKind>(it - revision_kind_texts.begin());
}

std::string_view provenance_text(Provenance::Kind kind) {
  switch (kind) {
    case Provenance::Kind::Observed: return "observed";
    case Provenance::Kind::Restore: return "restore";
    case Provenance::Kind::Recovery: return "recovery";
  }
  // Reached only by a value outside the three enumerators.
  return "observed";
}

Bytes encode_records(const HistoryRecord& record) {
  compact::Writer w(RECORD_VERSION);
  w.u64(record.minted_at_ms);
  w.variant(static_cast<std::uint32_t>(record.kind.index()));
  // A new alternative does not compile until it has a handler here. The switch in read_record
  // gives no such warning and must be extended by hand.
  std::visit(overloaded{
                 [&](const Revision& rev) {
                   w.fixed(rev.page);
                   w.text(rev.path);
                   w.variant(static_cast<std::uint32_t>(rev.revision_kind));
                   w.count(rev.actors.size());
                   for (auto a : rev.actors) w.u64(a);
                   w.variant(static_cast<std::uint32_t>(rev.provenance.kind));
                   // Source fields set on a provenance of another kind are not written, so they do
                   // not survive a round trip.
                   if (rev.provenance.kind == Provenance::Kind::Restore) {
                     w.fixed(rev.provenance.source_page);
                     w.u64(rev.provenance.source_actor);
                     w.u64(rev.provenance.source_seq);
                   }
                   write_content(w, rev.content);
                 },
                 [&](const Bind& bind) {
                   w.fixed(bind.page);
                   w.fixed(bind.generation);
                   w.fixed(bind.page_id);
                 },
                 [&](const Checkpoint& cp) {
                   w.fixed(cp.page);
                   w.fixed(cp.checkpoint_id);
                   w.u64(cp.at_ms);
                   write_content(w, cp.content);
                   w.optional_text(cp.label);
                 },
                 [&](const Forget& forget) { w.fixed(forget.page); },
             },
             record.kind);
  return w.take();
}

std::expected<HistoryRecord, FrameError> decode_records(ByteView bytes) {
  return decode_versioned(bytes, "history record", RECORD_VERSION, read_record);
}

// For input that must be a single record: bytes after it turn a good read into an error.
std::expected<HistoryRecord, FrameError> decode_whole_record(ByteView bytes) {
  return decode_versioned(bytes, "history record", RECORD_VERSION,
                          [](compact::Reader& r) -> ReadResult<HistoryRecord> {
                            auto record = read_record(r);
                            // The end is tested only after a successful read, so an earlier error
                            // is passed on instead of being replaced by Eof.
                            if (record && !r.at_end())
                              return std::unexpected(compact::ReadError::Eof);
                            return record;
                          });
}

// Only frames its input. The ciphertext must already be encrypted, and the nonce is stored beside
// it in the clear.
Bytes encode_sealed_blob(const Nonce& nonce, ByteView ciphertext) {
  compact::Writer w(SEALED_BLOB_VERSION);
  w.fixed(nonce);
  w.bytes(ciphertext);
  return w.take();
}

std::expected<SealedBlob, FrameError> decode_sealed_blob(ByteView bytes) {
  return decode_versioned(bytes, "sealed history blob", SEALED_BLOB_VERSION,
                          [](compact::Reader& r) -> ReadResult<SealedBlob> {
                            NOLVI_READ(nonce, r.fixed<24>());
                            NOLVI_READ(ciphertext, r.bytes());
                            return SealedBlob{nonce, std::move(ciphertext)};
                          });
}

}  // namespace nolvi::sync_protocol::history_frame

namespace nolvi::sync_protocol::history {

// The label goes in first to set these hashes apart from others over the same ids. Both ids have a
// fixed length, so their border is unambiguous, and swapping first and second gives a different
// page id.
Id16 history_page_id(const Id16& first, const Id16& second) {
  Digest d = Sha256()
                 .update(labels::HISTORY_PAGE)
                 .update(ByteView(first))
                 .update(ByteView(second))
                 .finish();
  Id16 out;
  // Keeps the first 16 of the 32 digest bytes.
  std::copy_n(d.begin(), out.size(), out.begin());
  return out;
}

}  // namespace nolvi::sync_protocol::history
