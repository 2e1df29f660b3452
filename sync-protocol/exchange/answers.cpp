/*
 * Writes the relay's answer to a batch as JSON text, piece by piece into a TextWriter, and reads
 * it back through the member tables. write_batch_answer is the outermost writer: it calls
 * write_page_result for each page and a plane writer for each lane present. Absence has two forms:
 * a page result writes null, while the batch and the planes leave the member out. Enumeration
 * names come from the tables the reader uses, but member keys are spelled here and again in those
 * tables, so both must change together.
 */
#include "sync-protocol/exchange/answers.hpp"

#include <nlohmann/json.hpp>

#include "sync-protocol/overloaded.hpp"

namespace nolvi::sync_protocol::exchange {
namespace {

// An enumeration's name on the wire: the one table its reader reads.
template <class E>
std::string_view name_of(E value) {
  // values and names are paired by index, so a table must keep both arrays in the same order.
  const auto& values = wire::Names<E>::values;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] == value) return wire::Names<E>::names[i];
  }
  // A value the table does not list takes the last name, which is "other" in the tables that end
  // with it.
  return wire::Names<E>::names.back();
}

// "name" with its quotes.
template <class E>
void quoted_name(TextWriter& w, E value) {
  w.push('"');
  w.raw(name_of(value));
  w.push('"');
}

// A plane: an object whose members with nothing to say are left out ({}
// is a plane). `key` writes a member's opening, a comma before all but
// the first.
class Plane {
 public:
  // Opens the object at once, so build it right where the plane's text belongs and call close()
  // after the last member; no destructor writes the brace.
  explicit Plane(TextWriter& w) : w_(w) { w_.push('{'); }
  void key(std::string_view k) {
    if (!first_) w_.push(',');
    first_ = false;
    w_.raw(k);
  }
  // `k` (which opens the list) and the items, when there are any.
  template <class T, class F>
  void list(std::string_view k, const std::vector<T>& list, F&& item) {
    // Returning before key() leaves first_ as it was, so a skipped list causes no stray comma
    // before the next member.
    if (list.empty()) return;
    key(k);
    w_.separated(list, item);
    w_.push(']');
  }
  void number(std::string_view k, const std::optional<std::uint64_t>& n) {
    // Only an absent number is skipped; a present 0 is written.
    if (!n) return;
    key(k);
    w_.number(*n);
  }
  void close() { w_.push('}'); }

 private:
  TextWriter& w_;
  bool first_ = true;
};

// "seal":S,"total_len":N,"nonce":B : where sealed bytes lie on the relay,
// the members without the braces around them.
void stored_bytes(TextWriter& w, const Id16& seal, std::uint64_t total_len, const Nonce& nonce) {
  // No comma at either end: blob_ref puts "kind" and a comma in front and "cut" behind, while
  // asset_blob adds just the braces.
  w.raw(R"("seal":)");
  w.bytes(seal);
  w.raw(R"(,"total_len":)");
  w.number(total_len);
  w.raw(R"(,"nonce":)");
  w.bytes(nonce);
}

void blob_ref(TextWriter& w, const std::optional<BlobRef>& r) {
  w.or_null(r, [&](const BlobRef& b) {
    w.raw(R"({"kind":)");
    quoted_name(w, b.kind);
    w.push(',');
    stored_bytes(w, b.seal, b.total_len, b.nonce);
    w.raw(R"(,"cut":)");
    w.or_null(b.cut, [&](const VersionVector& v) { w.vector(v); });
    w.push('}');
  });
}

void upload(TextWriter& w, const std::optional<UploadOutcome>& u) {
  w.or_null(u, [&](const UploadOutcome& o) {
    // The outcome without data is a bare string, the others are objects keyed by the outcome's
    // name, as Variants<UploadOutcome> lists them. The visit does not compile if an alternative
    // has no handler.
    std::visit(overloaded{
                   [&](const upload_outcome::Ok&) { w.raw(R"("ok")"); },
                   [&](const upload_outcome::Refused& r) {
                     w.raw(R"({"refused":{"reason":)");
                     quoted_name(w, r.reason);
                     w.raw("}}");
                   },
                   [&](const upload_outcome::Straggler& s) {
                     w.raw(R"({"straggler":{"compaction_ref":)");
                     blob_ref(w, s.compaction_ref);
                     w.raw("}}");
                   },
               },
               o);
  });
}

template <class E>
void opt_name(TextWriter& w, const std::optional<E>& v) {
  w.or_null(v, [&](E e) { quoted_name(w, e); });
}

void descent(TextWriter& w, const DescentResult& d) {
  w.raw(R"({"leaves":{)");
  // JSON keys are strings, so the actor number is quoted: actor 3 with two digests gives
  // "3":[d1,d2]. The map yields actors in ascending order.
  w.separated(d.leaves, [&](const auto& leaves) {
    w.push('"');
    w.number(leaves.first);
    w.raw("\":[");
    w.separated(leaves.second, [&](const Digest& x) { w.bytes(x); });
    w.push(']');
  });
  w.raw(R"(},"bases":)");
  w.vector(d.bases);
  w.push('}');
}

void asset_blob(TextWriter& w, const AssetBlobRef& b) {
  w.push('{');
  stored_bytes(w, b.seal, b.total_len, b.nonce);
  w.push('}');
}

void revision(TextWriter& w, const assets::AssetRevision& r) { w.revision(r.counter, r.actor); }

// A register entry: "blob" and "kept" null while there are none.
void asset_record(TextWriter& w, const AssetRecord& e) {
  w.raw(R"({"asset":)");
  w.bytes(e.asset);
  w.raw(R"(,"revision":)");
  revision(w, e.revision);
  w.push(',');
  w.sealed(e.nonce, e.ciphertext);
  w.raw(R"(,"blob":)");
  w.or_null(e.blob, [&](const AssetBlobRef& b) { asset_blob(w, b); });
  w.raw(R"(,"kept":)");
  w.or_null(e.kept, [&](const KeptSlot& k) {
    w.raw(R"({"revision":)");
    revision(w, k.revision);
    w.raw(R"(,"blob":)");
    asset_blob(w, k.blob);
    w.push('}');
  });
  w.push('}');
}

// A sentence as the relay's JSON values write it.
void sentence_text(TextWriter& w, const std::string& s) { w.raw(nlohmann::ordered_json(s).dump()); }

void history_coordinate(TextWriter& w, const HistoryCoordinate& c) { w.coordinate(c.actor, c.seq); }

}  // namespace

// All 17 members are written each time, so every literal after the first can carry its own leading
// comma and no state is needed.
void write_page_result(TextWriter& w, const PageResult& p) {
  w.raw(R"({"page":)");
  w.bytes(p.page);
  w.raw(R"(,"server_vv":)");
  w.vector(p.server_vv);
  w.raw(R"(,"summary":{"actors":{)");
  // An entry is a positional triple, not an object: actor 3 with base 0 and end 10 gives
  // "3":[0,10,root]. Form<SummaryEntry> reads it in that order.
  w.separated(p.summary.actors, [&](const auto& entry) {
    const SummaryEntry& e = entry.second;
    w.push('"');
    w.number(entry.first);
    w.raw("\":[");
    w.number(e.base);
    w.push(',');
    w.number(e.end);
    w.push(',');
    w.bytes(e.root);
    w.push(']');
  });
  w.raw(R"(}},"has_snapshot":)");
  w.boolean(p.has_snapshot);
  w.raw(R"(,"report_acked":)");
  w.boolean(p.report_acked);
  w.raw(R"(,"upload":)");
  upload(w, p.upload);
  w.raw(R"(,"download":[)");
  w.separated(p.download, [&](const Envelope& e) { w.envelope(e); });
  w.raw(R"(],"compaction":)");
  opt_name(w, p.compaction);
  w.raw(R"(,"snapshot_upload":)");
  opt_name(w, p.snapshot_upload);
  w.raw(R"(,"part_commit":)");
  opt_name(w, p.part_commit);
  w.raw(R"(,"descent":)");
  w.or_null(p.descent, [&](const DescentResult& d) { descent(w, d); });
  w.raw(R"(,"snapshot_ref":)");
  blob_ref(w, p.snapshot_ref);
  w.raw(R"(,"compaction_ref":)");
  blob_ref(w, p.compaction_ref);
  w.raw(R"(,"page_cursor":)");
  w.or_null(p.page_cursor, [&](const FrameCoordinate& c) { w.coordinate(c.actor, c.seq); });
  w.raw(R"(,"advisory":)");
  w.vector(p.advisory);
  w.raw(R"(,"prune_floor":)");
  w.vector(p.prune_floor);
  w.raw(R"(,"sentence":)");
  w.or_null(p.sentence, [&](const std::string& s) { sentence_text(w, s); });
  w.push('}');
}

void write_asset_plane(TextWriter& w, const AssetResponse& a) {
  Plane p(w);
  p.list(R"("records":[)", a.records, [&](const AssetRecord& e) { asset_record(w, e); });
  p.number(R"("through":)", a.through);
  p.number(R"("capture":)", a.capture);
  // The plane has helpers for lists and numbers only; other values call key() for the comma and
  // name, then write to the same writer.
  if (a.next) {
    p.key(R"("next":)");
    w.bytes(*a.next);
  }
  p.list(R"("writes":[)", a.writes, [&](const AssetWriteResult& r) {
    w.raw(R"({"asset":)");
    w.bytes(r.asset);
    w.raw(R"(,"outcome":)");
    quoted_name(w, r.outcome);
    w.push('}');
  });
  p.close();
}

void write_history_plane(TextWriter& w, const HistoryResponse& h) {
  Plane p(w);
  p.list(R"("records":[)", h.records, [&](const HistoryRow& r) {
    w.history_record(r.actor, r.seq, r.blob, r.nonce, r.ciphertext);
  });
  p.number(R"("through":)", h.through);
  p.number(R"("capture":)", h.capture);
  if (h.next) {
    p.key(R"("next":)");
    history_coordinate(w, *h.next);
  }
  p.list(R"("writes":[)", h.writes, [&](const HistoryWriteResult& r) {
    w.raw(R"({"actor":)");
    w.number(r.actor);
    w.raw(R"(,"seq":)");
    w.number(r.seq);
    w.raw(R"(,"outcome":)");
    quoted_name(w, r.outcome);
    // Left out when absent, unlike a page result's sentence, which is then null.
    if (r.sentence) {
      w.raw(R"(,"sentence":)");
      sentence_text(w, *r.sentence);
    }
    w.push('}');
  });
  if (h.deletes) {
    p.key(R"("deletes":)");
    // "applied" and "deferred" are bare strings; the last outcome nests its sentence, which is why
    // two braces close it.
    std::visit(overloaded{
                   [&](const history_delete_outcome::Applied&) { w.raw(R"("applied")"); },
                   [&](const history_delete_outcome::Deferred&) { w.raw(R"("deferred")"); },
                   [&](const history_delete_outcome::Other& o) {
                     w.raw(R"({"other":{"sentence":)");
                     sentence_text(w, o.sentence);
                     w.raw("}}");
                   },
               },
               *h.deletes);
  }
  p.list(R"("keys":[)", h.keys, [&](const HistoryCoordinate& c) { history_coordinate(w, c); });
  // The key text already holds the value true. A false cut is left out, and the reader's table
  // gives that member a default.
  if (h.cut) p.key(R"("cut":true)");
  p.close();
}

void write_batch_answer(TextWriter& w, const BatchResponse& b) {
  w.raw(R"({"verdict":)");
  // The verdict is always written and comes first, so every later member can start with a comma
  // without the tracking Plane does.
  quoted_name(w, b.verdict);
  w.number_member(R"(,"through":)", b.through);
  w.number_member(R"(,"registry_seq":)", b.registry_seq);
  w.number_member(R"(,"capture":)", b.capture);
  if (b.next) {
    w.raw(R"(,"next":)");
    w.bytes(*b.next);
  }
  // Does the same as Plane::list, except that the comma is part of the key text.
  auto list = [&](std::string_view key, const auto& list, auto&& item) {
    if (list.empty()) return;
    w.raw(key);
    w.separated(list, item);
    w.push(']');
  };
  list(R"(,"changed":[)", b.changed, [&](const ChangedPage& c) {
    w.raw(R"({"page":)");
    w.bytes(c.page);
    w.raw(R"(,"server_vv":)");
    w.vector(c.server_vv);
    w.push('}');
  });
  list(R"(,"pages":[)", b.pages, [&](const PageResult& p) { write_page_result(w, p); });
  list(R"(,"truncated":[)", b.truncated, [&](const Id16& page) { w.bytes(page); });
  // Either a page or a next is enough to write the object, and then both members appear: no pages
  // gives [], no next gives null.
  if (!b.snapshot_gaps.pages.empty() || b.snapshot_gaps.next) {
    w.raw(R"(,"snapshot_gaps":{"pages":[)");
    w.separated(b.snapshot_gaps.pages, [&](const Id16& page) { w.bytes(page); });
    w.raw(R"(],"next":)");
    w.or_null(b.snapshot_gaps.next, [&](const Id16& page) { w.bytes(page); });
    w.push('}');
  }
  // A lane that is present but has nothing to say still writes {}, which keeps it apart from a
  // lane that is absent.
  if (b.assets) {
    w.raw(R"(,"assets":)");
    write_asset_plane(w, *b.assets);
  }
  if (b.history) {
    w.raw(R"(,"history":)");
    write_history_plane(w, *b.history);
  }
  if (b.sentence) {
    w.raw(R"(,"sentence":)");
    sentence_text(w, *b.sentence);
  }
  w.push('}');
}

std::expected<std::vector<PageResult>, std::string> read_page_results(wire::WireReader& reader) {
  std::vector<PageResult> out;
  // On failure the pages read so far are dropped and only the reader's error text is returned.
  if (!wire::read_value(reader, out)) return std::unexpected(reader.error());
  return out;
}

std::expected<BatchResponse, std::string> read_batch_answer(std::string_view text) {
  return wire::read_whole<BatchResponse>(text);
}

}  // namespace nolvi::sync_protocol::exchange

namespace nolvi::sync_protocol::exchange::wire {

// Reads [base, end, root] by position. A failure can come after the first fields were read, so out
// is meaningful only when this returns true.
bool Form<SummaryEntry>::read(WireReader& r, SummaryEntry& out) {
  if (r.peek() != '[') return r.invalid_type("a tuple of size 3");
  std::size_t item = 0;
  const bool ok = r.array([&] {
    // item is raised before the case runs, so it counts the elements begun: a fourth element
    // reaches the default case with item at 4, the length then reported.
    switch (item++) {
      case 0: return r.u64(out.base);
      case 1: return r.u64(out.end);
      case 2: return r.fixed(out.root);
      default: return invalid_length(r, item, "a tuple of size 3");
    }
  });
  if (!ok) return false;
  // Catches the short array, which ends without an error in the callback: [0,10] leaves item at 2.
  if (item != 3) return invalid_length(r, item, "a tuple of size 3");
  return true;
}

}  // namespace nolvi::sync_protocol::exchange::wire
