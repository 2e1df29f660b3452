/*
 * Writes a batch request as JSON text and reads the relay's JSON answer into a BatchResponse.
 * Writing appends to the caller's string through Out, with the keys and commas spelled out by
 * hand, so the order of the calls is the order of the text. Reading passes one WireReader down
 * through nested callbacks that fill the caller's structs; a false return unwinds the whole read,
 * and the message stays in the reader until the outermost function returns it. Objects with named
 * members note what they have met in a bit mask, which is checked for required members once the
 * object ends.
 */
#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "client/features/sync/client/batch.hpp"
#include "client/features/sync/client/wire_reader.hpp"
#include "sync-protocol/overloaded.hpp"

// The batch exchange on the wire: the request's body and the reading of
// the answer with its page results.
namespace nolvi::features::sync::client {
namespace {

// ---- Writing ----

// The decimal text of every byte value, for byte arrays that run to
// megabytes.
struct ByteTexts {
  // Three digits are the most a byte needs; the table keeps four places. Out::bytes copies three
  // places whatever the length, so a row must never be shorter than that.
  std::array<std::array<char, 4>, 256> text{};
  std::array<std::uint8_t, 256> length{};
  // to_chars writes no terminator, so the length is kept beside the text: 7 is stored as "7" with
  // length 1, 255 as "255" with length 3.
  ByteTexts() {
    for (unsigned v = 0; v < 256; ++v) {
      auto [end, ec] = std::to_chars(text[v].data(), text[v].data() + 4, v);
      length[v] = static_cast<std::uint8_t>(end - text[v].data());
    }
  }
};
// Filled during static initialization, so Out::bytes must not run before that is done.
const ByteTexts kByteTexts;

// Appends JSON pieces to a string the caller owns, which must outlive this object. It keeps no
// track of nesting or commas between members; the write functions have to place those themselves.
class Out {
 public:
  explicit Out(std::string& s) : s_(s) {}
  void raw(std::string_view t) { s_.append(t); }
  // The largest 64-bit value has 20 digits, so the buffer always suffices and the error code need
  // not be looked at.
  void number(std::uint64_t v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    s_.append(buf, end);
  }
  void boolean(bool b) { raw(b ? "true" : "false"); }
  // Writes a JSON array of decimal numbers: the bytes 1, 20 and 255 become [1,20,255], and an
  // empty span becomes []. The string is first stretched to the longest possible result and cut
  // back to what was used.
  void bytes(std::span<const std::uint8_t> b) {
    // At most four characters a byte, written in place.
    const std::size_t at = s_.size();
    // Two brackets, and for each byte up to three digits and a comma. Three bytes reserve 14
    // characters, though [1,20,255] uses only 10.
    const std::size_t most = at + 2 + b.size() * 4;
    // Grown by doubling: a resize alone may grow the buffer to the exact
    // size asked, copying it whole for every array.
    if (s_.capacity() < most) s_.reserve(std::max(most, s_.capacity() * 2));
    s_.resize(most);
    char* p = s_.data() + at;
    *p++ = '[';
    for (std::size_t i = 0; i < b.size(); ++i) {
      if (i != 0) *p++ = ',';
      const auto& t = kByteTexts.text[b[i]];
      const auto n = kByteTexts.length[b[i]];
      // Three characters are copied without a branch on the length, but p moves on by n only. What
      // lies beyond is overwritten by the next comma or the closing bracket, or cut off by the
      // last resize.
      p[0] = t[0];
      p[1] = t[1];
      p[2] = t[2];
      p += n;
    }
    *p++ = ']';
    s_.resize(static_cast<std::size_t>(p - s_.data()));
  }
  // None is written as null, so the member stays in the object instead of vanishing from it.
  void opt_id(const std::optional<Id16>& id) {
    if (id) return bytes(*id);
    raw("null");
  }
  void opt_number(const std::optional<std::uint64_t>& v) {
    if (v) return number(*v);
    raw("null");
  }
  // Becomes an object in the order of the map, with the actor quoted because JSON keys are
  // strings: counter 7 for actor 3 and counter 2 for actor 5 give {"3":7,"5":2}. No entries give
  // {}.
  void vector(const VersionVector& v) {
    s_.push_back('{');
    bool first = true;
    for (const auto& [actor, counter] : v.counts) {
      if (!first) s_.push_back(',');
      first = false;
      s_.push_back('"');
      number(actor);
      raw("\":");
      number(counter);
    }
    s_.push_back('}');
  }
  void opt_vector(const std::optional<VersionVector>& v) {
    if (v) return vector(*v);
    raw("null");
  }
  void coordinate(const FrameCoordinate& c) {
    raw(R"({"actor":)");
    number(c.actor);
    raw(R"(,"seq":)");
    number(c.seq);
    s_.push_back('}');
  }
  // Text the caller gives: JSON-escaped.
  void text(std::string_view t) {
    s_.push_back('"');
    for (char c : t) {
      // Unsigned, because a signed char would make bytes from 0x80 up negative and the test for
      // control characters would catch them. They pass through unchanged, which leaves UTF-8 text
      // intact.
      const auto b = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        s_.push_back('\\');
        s_.push_back(c);
      } else if (b < 0x20) {
        s_.append(fmt::format("\\u{:04x}", b));
      } else {
        s_.push_back(c);
      }
    }
    s_.push_back('"');
  }
  void envelope(const Envelope& e) {
    raw(R"({"vault":)");
    bytes(e.vault);
    raw(R"(,"page":)");
    bytes(e.page);
    raw(R"(,"actor":)");
    number(e.actor);
    raw(R"(,"seq":)");
    number(e.seq);
    raw(R"(,"kind":)");
    raw(kind_text(e.kind));
    raw(R"(,"nonce":)");
    bytes(e.nonce);
    raw(R"(,"ciphertext":)");
    bytes(e.ciphertext);
    s_.push_back('}');
  }

 private:
  // The quotes are part of the returned text, so it goes out through raw and needs no escaping.
  // The spellings have to match kFrameKinds, by which the answer is read.
  static std::string_view kind_text(sync_protocol::FrameKind k) {
    using K = sync_protocol::FrameKind;
    switch (k) {
      case K::Op: return R"("Op")";
      case K::Snapshot: return R"("Snapshot")";
      case K::Register: return R"("Register")";
      case K::Compaction: return R"("Compaction")";
    }
    // Reached only for a value outside the four enumerators, which is then written as Op.
    return R"("Op")";
  }
  std::string& s_;
};

// The caller has just written the "mode" key, so each case starts with that key's value and adds
// its own fields as siblings in the request object: a poll after 42 gives
// "mode":"poll","after":42. An alternative added to the variant does not compile until it has a
// case here.
void write_mode(Out& o, const BatchMode& mode) {
  std::visit(sync_protocol::overloaded{
                 [&](const batch_mode::Poll& m) {
                   o.raw(R"("poll","after":)");
                   o.number(m.after);
                 },
                 [&](const batch_mode::Push& m) {
                   o.raw(R"("push","registry_at":)");
                   o.number(m.registry_at);
                 },
                 [&](const batch_mode::SweepStart&) { o.raw(R"("sweep_start")"); },
                 [&](const batch_mode::SweepContinue& m) {
                   o.raw(R"("sweep_continue","capture":)");
                   o.number(m.capture);
                   o.raw(R"(,"from":)");
                   o.bytes(m.from);
                 },
                 [&](const batch_mode::Targeted&) { o.raw(R"("targeted")"); },
             },
             mode);
}

// Writes one complete page object. Optional parts that are absent are written as null, with the
// exception of the commit, and an empty upload list is written as [].
void write_page(Out& o, const PageRequest& p) {
  o.raw(R"({"page":)");
  o.bytes(p.page);
  o.raw(R"(,"report":)");
  o.opt_vector(p.report);
  o.raw(R"(,"have":)");
  o.opt_vector(p.have);
  o.raw(R"(,"continue":)");
  // A coordinate has no optional form in Out, so the null is written here.
  if (p.continue_from) {
    o.coordinate(*p.continue_from);
  } else {
    o.raw("null");
  }
  o.raw(R"(,"want_snapshot":)");
  o.boolean(p.want_snapshot);
  o.raw(R"(,"want_compaction":)");
  o.boolean(p.want_compaction);
  o.raw(R"(,"upload":[)");
  for (std::size_t i = 0; i < p.upload.size(); ++i) {
    if (i != 0) o.raw(",");
    o.envelope(p.upload[i]);
  }
  o.raw(R"(],"snapshot":)");
  if (p.snapshot) {
    o.raw(R"({"nonce":)");
    o.bytes(p.snapshot->nonce);
    o.raw(R"(,"ciphertext":)");
    o.bytes(p.snapshot->ciphertext);
    o.raw("}");
  } else {
    o.raw("null");
  }
  o.raw(R"(,"descent":)");
  if (p.descent) {
    o.raw(R"({"want":)");
    o.vector(p.descent->want);
    o.raw(R"(,"from":)");
    o.vector(p.descent->from);
    o.raw("}");
  } else {
    o.raw("null");
  }
  o.raw(R"(,"compaction":)");
  if (p.compaction) {
    o.raw(R"({"cut":)");
    o.vector(p.compaction->cut);
    o.raw(R"(,"nonce":)");
    o.bytes(p.compaction->nonce);
    o.raw(R"(,"ciphertext":)");
    o.bytes(p.compaction->ciphertext);
    o.raw("}");
  } else {
    o.raw("null");
  }
  // Left out altogether when there is none, unlike the optional members above, which are written
  // as null. The comma therefore belongs to this block.
  if (p.commit) {
    o.raw(R"(,"commit":{"token":)");
    o.text(p.commit->token);
    o.raw("}");
  }
  o.raw("}");
}

// Starts with a comma because it continues the request object after another member; called first
// in an object, it would break the JSON.
void write_assets(Out& o, const AssetLaneRequest& a) {
  o.raw(R"(,"assets":{"after":)");
  o.opt_number(a.after);
  o.raw(R"(,"capture":)");
  o.opt_number(a.capture);
  o.raw(R"(,"from":)");
  o.opt_id(a.from);
  o.raw(R"(,"writes":[)");
  for (std::size_t i = 0; i < a.writes.size(); ++i) {
    const AssetWrite& w = a.writes[i];
    if (i != 0) o.raw(",");
    o.raw(R"({"asset":)");
    o.bytes(w.asset);
    // The revision is a nested object, closed by the brace that opens the next piece of text.
    o.raw(R"(,"revision":{"counter":)");
    o.number(w.revision.counter);
    o.raw(R"(,"actor":)");
    o.number(w.revision.actor);
    o.raw(R"(},"nonce":)");
    o.bytes(w.nonce);
    o.raw(R"(,"ciphertext":)");
    o.bytes(w.ciphertext);
    o.raw(R"(,"bytes_follow":)");
    o.boolean(w.bytes_follow);
    o.raw("}");
  }
  o.raw("]}");
}

// Continues the request object with a leading comma, as write_assets does. Here the resume point
// is an actor and seq pair, not an id.
void write_history(Out& o, const HistoryLaneRequest& h) {
  o.raw(R"(,"history":{"after":)");
  o.opt_number(h.after);
  o.raw(R"(,"capture":)");
  o.opt_number(h.capture);
  o.raw(R"(,"from":)");
  if (h.from) {
    o.coordinate(*h.from);
  } else {
    o.raw("null");
  }
  o.raw(R"(,"writes":[)");
  for (std::size_t i = 0; i < h.writes.size(); ++i) {
    const HistoryWrite& w = h.writes[i];
    if (i != 0) o.raw(",");
    o.raw(R"({"actor":)");
    o.number(w.actor);
    o.raw(R"(,"seq":)");
    o.number(w.seq);
    o.raw(R"(,"blob":)");
    o.opt_id(w.blob);
    o.raw(R"(,"nonce":)");
    o.bytes(w.nonce);
    o.raw(R"(,"ciphertext":)");
    o.bytes(w.ciphertext);
    o.raw("}");
  }
  // The bracket closes the writes, and both lists are written even when empty, as [].
  o.raw(R"(],"deletes":[)");
  for (std::size_t i = 0; i < h.deletes.size(); ++i) {
    if (i != 0) o.raw(",");
    o.coordinate(h.deletes[i]);
  }
  o.raw(R"(],"keys_only":)");
  o.boolean(h.keys_only);
  o.raw("}");
}

// ---- Reading ----

using relay_wire::WireReader;

// Reads a string naming one value of an enumeration.
template <class E, std::size_t N>
bool variant_of(WireReader& r, const std::array<std::pair<std::string_view, E>, N>& names, E& out) {
  // The match is exact, upper and lower case included. An unknown name fails the whole read and
  // leaves the target untouched.
  std::string text;
  if (!r.string(text)) return false;
  for (const auto& [name, value] : names) {
    if (name == text) {
      out = value;
      return true;
    }
  }
  return r.fail(fmt::format("unknown variant `{}`", text));
}

// A member whose null reads as none.
template <class T, class Read>
bool nullable(WireReader& r, std::optional<T>& out, Read read) {
  // Null is tried first, since the reader passed in handles only a real value.
  if (r.null()) {
    out.reset();
    return true;
  }
  // Read into a local value and moved over at the end, so a read that fails halfway does not leave
  // a partly filled value in the optional.
  T value{};
  if (!read(value)) return false;
  out = std::move(value);
  return true;
}

// Records the failure and passes on its result, so that a reader can report and leave in one
// return statement.
bool missing(WireReader& r, std::string_view key) {
  return r.fail(fmt::format("missing field `{}`", key));
}

// The size is written out and has to equal the number of rows: with fewer rows, the array would be
// filled up with empty names, and those would match an empty string.
constexpr std::array<std::pair<std::string_view, sync_protocol::FrameKind>, 4> kFrameKinds{{
    {"Op", sync_protocol::FrameKind::Op},
    {"Snapshot", sync_protocol::FrameKind::Snapshot},
    {"Register", sync_protocol::FrameKind::Register},
    {"Compaction", sync_protocol::FrameKind::Compaction},
}};

// Accepts the members in whatever order they come. The bit given to each key is its index in
// kNames below, so the two must be changed together.
bool read_envelope(WireReader& r, Envelope& e) {
  std::uint32_t seen = 0;
  const bool ok = r.object([&](std::string_view key) {
    if (key == "vault") return r.first(seen, 0, key) && r.id16(e.vault);
    if (key == "page") return r.first(seen, 1, key) && r.id16(e.page);
    if (key == "actor") return r.first(seen, 2, key) && r.u64(e.actor);
    if (key == "seq") return r.first(seen, 3, key) && r.u64(e.seq);
    if (key == "kind") return r.first(seen, 4, key) && variant_of(r, kFrameKinds, e.kind);
    if (key == "nonce") return r.first(seen, 5, key) && r.fixed(e.nonce);
    if (key == "ciphertext") return r.first(seen, 6, key) && r.bytes(e.ciphertext);
    return r.unknown_member(key);
  });
  if (!ok) return false;
  static constexpr std::array<std::string_view, 7> kNames = {"vault", "page",  "actor",     "seq",
                                                             "kind",  "nonce", "ciphertext"};
  // With all seven present the mask is 127. If the kind is absent it is 111, bit 4 is clear, and
  // the message names `kind`. The first gap in the order of kNames is the one reported.
  for (unsigned i = 0; i < kNames.size(); ++i)
    if ((seen & (1U << i)) == 0) return missing(r, kNames[i]);
  return true;
}

constexpr std::array<std::pair<std::string_view, BlobKind>, 2> kBlobKinds{{
    {"snapshot", BlobKind::Snapshot},
    {"compaction", BlobKind::Compaction},
}};

// The cut has bit 4 but no place among the required names: it may be null or absent, and when
// absent the field stays as the caller passed it.
bool read_blob_ref(WireReader& r, BlobRef& b) {
  std::uint32_t seen = 0;
  const bool ok = r.object([&](std::string_view key) {
    if (key == "kind") return r.first(seen, 0, key) && variant_of(r, kBlobKinds, b.kind);
    if (key == "seal") return r.first(seen, 1, key) && r.id16(b.seal);
    if (key == "total_len") return r.first(seen, 2, key) && r.u64(b.total_len);
    if (key == "nonce") return r.first(seen, 3, key) && r.fixed(b.nonce);
    if (key == "cut")
      return r.first(seen, 4, key) &&
             nullable(r, b.cut, [&](VersionVector& v) { return r.vector(v); });
    return r.unknown_member(key);
  });
  if (!ok) return false;
  static constexpr std::array<std::string_view, 4> kNames = {"kind", "seal", "total_len", "nonce"};
  for (unsigned i = 0; i < kNames.size(); ++i)
    if ((seen & (1U << i)) == 0) return missing(r, kNames[i]);
  return true;
}

// Wrapped once because several members of the answer carry a reference that may be null.
bool read_opt_blob_ref(WireReader& r, std::optional<BlobRef>& out) {
  return nullable(r, out, [&](BlobRef& b) { return read_blob_ref(r, b); });
}

constexpr std::array<std::pair<std::string_view, UploadRefusalReason>, 5> kRefusalReasons{{
    {"equivocation", UploadRefusalReason::Equivocation},
    {"gap", UploadRefusalReason::Gap},
    {"quota", UploadRefusalReason::Quota},
    {"mismatch", UploadRefusalReason::Mismatch},
    {"other", UploadRefusalReason::Other},
}};

// "ok", {"refused":{"reason":…}} or {"straggler":{"compaction_ref":…}}.
bool read_upload(WireReader& r, UploadOutcome& out) {
  // Tested before peek picks a branch, so that a reader which has already failed is not taken for
  // one standing at an object.
  if (r.failed()) return false;
  // A bare string names a unit variant: only "ok" is one.
  if (r.peek() == '"') {
    std::string text;
    if (!r.string(text)) return false;
    if (text != "ok") return r.fail(fmt::format("unknown variant `{}`", text));
    out = upload_outcome::Ok{};
    return true;
  }
  // Set by the first key. A second key fails inside the callback, while an object without keys
  // never enters it and is caught after the loop.
  bool one = false;
  const bool ok = r.object([&](std::string_view key) {
    if (one) return r.fail("invalid length: expected a map with a single key");
    one = true;
    if (key == "refused") {
      upload_outcome::Refused refused;
      std::uint32_t seen = 0;
      const bool inner = r.object([&](std::string_view k) {
        if (k == "reason")
          return r.first(seen, 0, k) && variant_of(r, kRefusalReasons, refused.reason);
        return r.unknown_member(k);
      });
      if (!inner) return false;
      // The reason is the only member that marks this mask, so zero means it was absent.
      if (seen == 0) return missing(r, "reason");
      out = refused;
      return true;
    }
    if (key == "straggler") {
      upload_outcome::Straggler straggler;
      std::uint32_t seen = 0;
      const bool inner = r.object([&](std::string_view k) {
        if (k == "compaction_ref")
          return r.first(seen, 0, k) && read_opt_blob_ref(r, straggler.compaction_ref);
        return r.unknown_member(k);
      });
      if (!inner) return false;
      // The reference is not required: {"straggler":{}} reads as a straggler without one.
      out = std::move(straggler);
      return true;
    }
    // As a key, as in {"ok":null}, the name is refused with a message of its own; it counts only
    // as a bare string.
    if (key == "ok") return r.fail("invalid type: expected unit variant `ok` as a string");
    return r.fail(fmt::format("unknown variant `{}`", key));
  });
  if (!ok) return false;
  if (!one) return r.fail("invalid length 0: expected a map with a single key");
  return true;
}

// Reads {"actors":{…}}, where each key is an actor number in text form and each value is an array
// of exactly three: base, end and root.
bool read_summary(WireReader& r, Summary& s) {
  std::uint32_t seen = 0;
  const bool ok = r.object([&](std::string_view key) {
    if (key != "actors") return r.unknown_member(key);
    if (!r.first(seen, 0, key)) return false;
    return r.object([&](std::string_view actor_text) {
      std::uint64_t actor = 0;
      if (!r.actor_key(actor_text, actor)) return false;
      SummaryEntry entry;
      // Picks the field for the next element and counts the elements as well. A fourth one fails
      // in the default case; too few show only after the array ends, so [0,7] leaves 2 here and
      // fails with length 2.
      int item = 0;
      const bool entry_ok = r.array([&] {
        switch (item++) {
          case 0: return r.u64(entry.base);
          case 1: return r.u64(entry.end);
          case 2: return r.fixed(entry.root);
          default: return r.fail("invalid length: expected a tuple of 3 elements");
        }
      });
      if (!entry_ok) return false;
      if (item != 3)
        return r.fail(fmt::format("invalid length {}, expected a tuple of 3 elements", item));
      // emplace keeps an existing entry, so its result has to be checked: otherwise a second entry
      // for the same actor would be dropped without notice.
      if (!s.actors.emplace(actor, entry).second)
        return r.fail(fmt::format("duplicate field `{}`", actor_text));
      return true;
    });
  });
  if (!ok) return false;
  if (seen == 0) return missing(r, "actors");
  return true;
}

// The leaves are required, even if empty; the bases may be absent and then stay as they were.
bool read_descent(WireReader& r, DescentResult& d) {
  std::uint32_t seen = 0;
  const bool ok = r.object([&](std::string_view key) {
    if (key == "leaves") {
      if (!r.first(seen, 0, key)) return false;
      return r.object([&](std::string_view actor_text) {
        std::uint64_t actor = 0;
        if (!r.actor_key(actor_text, actor)) return false;
        std::vector<sync_protocol::Digest> digests;
        const bool list = r.array([&] {
          // The slot is added first and filled in place. If a digest fails, the list is local and
          // goes away without reaching the result. An empty array still gives the actor an entry
          // with no digests.
          digests.emplace_back();
          return r.fixed(digests.back());
        });
        if (!list) return false;
        if (!d.leaves.emplace(actor, std::move(digests)).second)
          return r.fail(fmt::format("duplicate field `{}`", actor_text));
        return true;
      });
    }
    if (key == "bases") return r.first(seen, 1, key) && r.vector(d.bases);
    return r.unknown_member(key);
  });
  if (!ok) return false;
  if ((seen & 1U) == 0) return missing(r, "leaves");
  return true;
}

bool read_cursor(WireReader& r, db::PageCursor& c) {
  std::uint32_t seen = 0;
  const bool ok = r.object([&](std::string_view key) {
    if (key == "actor") return r.first(seen, 0, key) && r.u64(c.actor);
    if (key == "seq") return r.first(seen, 1, key) && r.u64(c.seq);
    return r.unknown_member(key);
  });
  if (!ok) return false;
  // Bits 0 and 1 have the values 1 and 2, so a complete cursor leaves 3 in the mask.
  if ((seen & 1U) == 0) return missing(r, "actor");
  if ((seen & 2U) == 0) return missing(r, "seq");
  return true;
}

constexpr std::array<std::pair<std::string_view, CompactionOutcome>, 3> kCompactionOutcomes{{
    {"stored", CompactionOutcome::Stored},
    {"superseded", CompactionOutcome::Superseded},
    {"refused", CompactionOutcome::Refused},
}};
constexpr std::array<std::pair<std::string_view, SnapshotUploadOutcome>, 2> kSnapshotOutcomes{{
    {"ok", SnapshotUploadOutcome::Ok},
    {"refused", SnapshotUploadOutcome::Refused},
}};
constexpr std::array<std::pair<std::string_view, PartCommitOutcome>, 6> kPartCommitOutcomes{{
    {"committed", PartCommitOutcome::Committed},
    {"missing_parts", PartCommitOutcome::MissingParts},
    {"hash_mismatch", PartCommitOutcome::HashMismatch},
    {"refused", PartCommitOutcome::Refused},
    {"superseded", PartCommitOutcome::Superseded},
    {"replayed", PartCommitOutcome::Replayed},
}};

// Lets the value be null, yet a name that is not in the table still fails instead of reading as
// none.
template <class E, std::size_t N>
bool opt_variant(WireReader& r, const std::array<std::pair<std::string_view, E>, N>& names,
                 std::optional<E>& out) {
  return nullable(r, out, [&](E& e) { return variant_of(r, names, e); });
}

bool read_opt_string(WireReader& r, std::optional<std::string>& out) {
  return nullable(r, out, [&](std::string& s) { return r.string(s); });
}

// Fills a page the caller has already placed in its list. Each member needs a bit of its own below
// 32, and bits 0 to 3 belong to the required ones; the others may be absent and leave their fields
// as they were.
bool read_one_page(WireReader& r, PageResult& p) {
  std::uint32_t seen = 0;
  const bool ok = r.object([&](std::string_view key) {
    if (key == "page") return r.first(seen, 0, key) && r.id16(p.page);
    if (key == "server_vv") return r.first(seen, 1, key) && r.vector(p.server_vv);
    if (key == "summary") return r.first(seen, 2, key) && read_summary(r, p.summary);
    if (key == "has_snapshot") return r.first(seen, 3, key) && r.boolean(p.has_snapshot);
    if (key == "report_acked") return r.first(seen, 4, key) && r.boolean(p.report_acked);
    if (key == "upload")
      return r.first(seen, 5, key) &&
             nullable(r, p.upload, [&](UploadOutcome& u) { return read_upload(r, u); });
    if (key == "download")
      return r.first(seen, 6, key) && r.array([&] {
        // Added before it is read, so a failed envelope stays at the end of the list; the false
        // return then makes the whole page fail.
        p.download.emplace_back();
        return read_envelope(r, p.download.back());
      });
    if (key == "compaction")
      return r.first(seen, 7, key) && opt_variant(r, kCompactionOutcomes, p.compaction);
    if (key == "snapshot_upload")
      return r.first(seen, 8, key) && opt_variant(r, kSnapshotOutcomes, p.snapshot_upload);
    if (key == "part_commit")
      return r.first(seen, 9, key) && opt_variant(r, kPartCommitOutcomes, p.part_commit);
    if (key == "descent")
      return r.first(seen, 10, key) &&
             nullable(r, p.descent, [&](DescentResult& d) { return read_descent(r, d); });
    if (key == "snapshot_ref")
      return r.first(seen, 11, key) && read_opt_blob_ref(r, p.snapshot_ref);
    if (key == "compaction_ref")
      return r.first(seen, 12, key) && read_opt_blob_ref(r, p.compaction_ref);
    if (key == "page_cursor")
      return r.first(seen, 13, key) &&
             nullable(r, p.page_cursor, [&](db::PageCursor& c) { return read_cursor(r, c); });
    if (key == "advisory") return r.first(seen, 14, key) && r.vector(p.advisory);
    if (key == "prune_floor") return r.first(seen, 15, key) && r.vector(p.prune_floor);
    if (key == "sentence") return r.first(seen, 16, key) && read_opt_string(r, p.sentence);
    return r.unknown_member(key);
  });
  if (!ok) return false;
  // In the order of bits 0 to 3 above. A new required member takes the next bit, and the optional
  // ones have to move up.
  static constexpr std::array<std::string_view, 4> kRequired = {"page", "server_vv", "summary",
                                                                "has_snapshot"};
  for (unsigned i = 0; i < kRequired.size(); ++i)
    if ((seen & (1U << i)) == 0) return missing(r, kRequired[i]);
  return true;
}

// Appends to the list it is given and keeps the order of the answer.
bool read_ids(WireReader& r, std::vector<Id16>& out) {
  return r.array([&] {
    out.emplace_back();
    return r.id16(out.back());
  });
}

bool read_changed(WireReader& r, std::vector<ChangedPage>& out) {
  return r.array([&] {
    // The reference stays valid while this object is read, because the list grows only when the
    // next element begins.
    ChangedPage& c = out.emplace_back();
    std::uint32_t seen = 0;
    const bool ok = r.object([&](std::string_view key) {
      if (key == "page") return r.first(seen, 0, key) && r.id16(c.page);
      if (key == "server_vv") return r.first(seen, 1, key) && r.vector(c.server_vv);
      return r.unknown_member(key);
    });
    if (!ok) return false;
    if ((seen & 1U) == 0) return missing(r, "page");
    if ((seen & 2U) == 0) return missing(r, "server_vv");
    return true;
  });
}

// Nothing is required here: an empty object is accepted and leaves both fields as they were.
bool read_gaps(WireReader& r, SnapshotGaps& g) {
  std::uint32_t seen = 0;
  return r.object([&](std::string_view key) {
    if (key == "pages") return r.first(seen, 0, key) && read_ids(r, g.pages);
    if (key == "next")
      return r.first(seen, 1, key) && nullable(r, g.next, [&](Id16& id) { return r.id16(id); });
    return r.unknown_member(key);
  });
}

constexpr std::array<std::pair<std::string_view, AssetWriteOutcome>, 3> kAssetOutcomes{{
    {"stored", AssetWriteOutcome::Stored},
    {"stale", AssetWriteOutcome::Stale},
    {"refused", AssetWriteOutcome::Refused},
}};

// Each member may be absent. The objects inside the writes are stricter and must name both the
// asset and the outcome.
bool read_assets(WireReader& r, AssetResponse& a) {
  std::uint32_t seen = 0;
  return r.object([&](std::string_view key) {
    if (key == "next")
      return r.first(seen, 0, key) && nullable(r, a.next, [&](Id16& id) { return r.id16(id); });
    if (key == "writes")
      return r.first(seen, 1, key) && r.array([&] {
        AssetWriteResult& w = a.writes.emplace_back();
        // Apart from the outer mask, since both number their bits from 0 and each write has to
        // start from a clear one.
        std::uint32_t fields = 0;
        const bool ok = r.object([&](std::string_view k) {
          if (k == "asset") return r.first(fields, 0, k) && r.id16(w.asset);
          if (k == "outcome")
            return r.first(fields, 1, k) && variant_of(r, kAssetOutcomes, w.outcome);
          return r.unknown_member(k);
        });
        if (!ok) return false;
        if ((fields & 1U) == 0) return missing(r, "asset");
        if ((fields & 2U) == 0) return missing(r, "outcome");
        return true;
      });
    // The records themselves are the asset lane's to read.
    if (key == "records")
      return r.first(seen, 2, key) && r.array([&] {
        // Only the count is kept: an array of three records leaves 3 here, and each value is
        // passed over so that the reader reaches the next one.
        ++a.record_count;
        return r.skip();
      });
    if (key == "through")
      return r.first(seen, 3, key) &&
             nullable(r, a.through, [&](std::uint64_t& v) { return r.u64(v); });
    if (key == "capture")
      return r.first(seen, 4, key) &&
             nullable(r, a.capture, [&](std::uint64_t& v) { return r.u64(v); });
    return r.unknown_member(key);
  });
}

constexpr std::array<std::pair<std::string_view, BatchVerdict>, 6> kVerdicts{{
    {"ok", BatchVerdict::Ok},
    {"cursor_over_advanced", BatchVerdict::CursorOverAdvanced},
    {"foreign_vault", BatchVerdict::ForeignVault},
    {"push_withheld", BatchVerdict::PushWithheld},
    {"refused", BatchVerdict::Refused},
    {"write_refused", BatchVerdict::WriteRefused},
}};

// Serves the numbers at the top level of the answer that may be null, which keeps null apart from
// a real 0.
bool read_opt_u64(WireReader& r, std::optional<std::uint64_t>& out) {
  return nullable(r, out, [&](std::uint64_t& v) { return r.u64(v); });
}

}  // namespace

// Appends to the string without clearing it, so whatever the caller had there stays in front.
void write_batch_request(const BatchRequest& request, std::string& out) {
  // Room for the frames at four characters a byte, so that the buffer of a
  // large batch grows once.
  std::size_t room = 256;
  // One page with one frame of 1000 ciphertext bytes asks for 256 + 512 + 256 + 4000 = 5024
  // characters. Snapshots, compactions and the two lanes are not counted; for those the string
  // grows as they are written.
  for (const PageRequest& p : request.pages) {
    room += 512;
    for (const Envelope& e : p.upload) room += 256 + e.ciphertext.size() * 4;
  }
  out.reserve(out.size() + room);
  Out o(out);
  o.raw(R"({"vault":)");
  o.bytes(request.vault);
  o.raw(R"(,"mode":)");
  write_mode(o, request.mode);
  o.raw(R"(,"pages":[)");
  for (std::size_t i = 0; i < request.pages.size(); ++i) {
    if (i != 0) o.raw(",");
    write_page(o, request.pages[i]);
  }
  o.raw("]");
  // The lanes follow the pages because each brings its own leading comma. One that is not asked
  // for is left out, not written as null.
  if (request.assets) write_assets(o, *request.assets);
  if (request.history) write_history(o, *request.history);
  o.raw("}");
}

namespace relay_wire {

// Reads the array at the reader's present position, so it also works in the middle of a larger
// answer. On failure the pages read so far are dropped and the reader's message is returned; the
// reader itself stays failed.
std::expected<std::vector<PageResult>, std::string> read_page_result(WireReader& reader) {
  std::vector<PageResult> out;
  const bool ok = reader.array([&] {
    out.emplace_back();
    return read_one_page(reader, out.back());
  });
  if (!ok) return std::unexpected(reader.error());
  return out;
}

// The verdict is the only required member, under bit 0; whatever else is absent keeps the default
// of a new BatchResponse.
std::expected<BatchResponse, std::string> read_batch_response(std::string_view text) {
  WireReader r(text);
  BatchResponse b;
  std::uint32_t seen = 0;
  const bool ok = r.object([&](std::string_view key) {
    if (key == "verdict") return r.first(seen, 0, key) && variant_of(r, kVerdicts, b.verdict);
    if (key == "through") return r.first(seen, 1, key) && read_opt_u64(r, b.through);
    if (key == "capture") return r.first(seen, 2, key) && read_opt_u64(r, b.capture);
    if (key == "registry_seq") return r.first(seen, 3, key) && read_opt_u64(r, b.registry_seq);
    if (key == "next")
      return r.first(seen, 4, key) && nullable(r, b.next, [&](Id16& id) { return r.id16(id); });
    if (key == "changed") return r.first(seen, 5, key) && read_changed(r, b.changed);
    if (key == "pages") {
      if (!r.first(seen, 6, key)) return false;
      auto pages = read_page_result(r);
      // The message can be dropped here because it came from this same reader, whose error is
      // returned at the end.
      if (!pages) return false;
      b.pages = std::move(*pages);
      return true;
    }
    if (key == "truncated") return r.first(seen, 7, key) && read_ids(r, b.truncated);
    if (key == "snapshot_gaps") return r.first(seen, 8, key) && read_gaps(r, b.snapshot_gaps);
    if (key == "assets")
      return r.first(seen, 9, key) &&
             nullable(r, b.assets, [&](AssetResponse& a) { return read_assets(r, a); });
    if (key == "history") {
      if (!r.first(seen, 10, key)) return false;
      // Null leaves the history empty and counts as read. The failure test comes next, so that
      // peek looks only at a reader that still works.
      if (r.null()) return true;
      if (r.failed()) return false;
      // Kept as written; it must be an object all the same.
      if (r.peek() != '{') return r.fail("invalid type: expected the history lane's object");
      auto raw = r.raw();
      if (!raw) return false;
      // Copied into a string of its own, so the result does not depend on the answer's text
      // staying alive.
      b.history = HistoryResponse{std::string(*raw)};
      return true;
    }
    if (key == "sentence") return r.first(seen, 11, key) && read_opt_string(r, b.sentence);
    return r.unknown_member(key);
  });
  // finish is asked only after the object has been read well, so an earlier message is the one
  // reported. The verdict is checked last: broken JSON is reported as such, not as a missing
  // field.
  if (!ok || !r.finish()) return std::unexpected(r.error());
  if ((seen & 1U) == 0) return std::unexpected("missing field `verdict`");
  return b;
}

}  // namespace relay_wire

}  // namespace nolvi::features::sync::client
