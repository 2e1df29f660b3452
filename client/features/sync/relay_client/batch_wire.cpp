#include "client/features/sync/relay_client/batch.hpp"
#include "client/features/sync/relay_client/wire_records.hpp"
#include "sync-protocol/exchange/text.hpp"
#include "sync-protocol/overloaded.hpp"

// The batch exchange on the wire: the request's body and the reading of
// the answer with its page results.
namespace nolvi::features::sync::relay_client {
namespace {

// ---- Writing ----

// The exchange's writer with the request's own value forms.
class Out : public sync_protocol::exchange::TextWriter {
 public:
  using TextWriter::TextWriter;
  void opt_id(const std::optional<Id16>& id) {
    or_null(id, [&](const Id16& v) { bytes(v); });
  }
  void opt_number(const std::optional<std::uint64_t>& n) {
    or_null(n, [&](std::uint64_t v) { number(v); });
  }
  void opt_vector(const std::optional<VersionVector>& vv) {
    or_null(vv, [&](const VersionVector& v) { vector(v); });
  }
  using TextWriter::coordinate;
  using TextWriter::revision;
  void coordinate(const FrameCoordinate& c) { coordinate(c.actor, c.seq); }
  void revision(const db::AssetRevision& r) { revision(r.counter, r.actor); }
};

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

void write_page(Out& o, const PageRequest& p) {
  o.raw(R"({"page":)");
  o.bytes(p.page);
  o.raw(R"(,"report":)");
  o.opt_vector(p.report);
  o.raw(R"(,"have":)");
  o.opt_vector(p.have);
  o.raw(R"(,"continue":)");
  o.or_null(p.continue_from, [&](const auto& v) { o.coordinate(v); });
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
    o.raw("{");
    o.sealed(p.snapshot->nonce, p.snapshot->ciphertext);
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
    o.raw(",");
    o.sealed(p.compaction->nonce, p.compaction->ciphertext);
    o.raw("}");
  } else {
    o.raw("null");
  }
  if (p.commit) {
    o.raw(R"(,"commit":{"token":)");
    o.text(p.commit->token);
    o.raw("}");
  }
  o.raw("}");
}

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
    o.raw(R"(,"revision":)");
    o.revision(w.revision);
    o.raw(",");
    o.sealed(w.nonce, w.ciphertext);
    o.raw(R"(,"bytes_follow":)");
    o.boolean(w.bytes_follow);
    o.raw("}");
  }
  o.raw("]}");
}

void write_history(Out& o, const HistoryLaneRequest& h) {
  o.raw(R"(,"history":{"after":)");
  o.opt_number(h.after);
  o.raw(R"(,"capture":)");
  o.opt_number(h.capture);
  o.raw(R"(,"from":)");
  o.or_null(h.from, [&](const auto& v) { o.coordinate(v); });
  o.raw(R"(,"writes":[)");
  for (std::size_t i = 0; i < h.writes.size(); ++i) {
    const HistoryWrite& w = h.writes[i];
    if (i != 0) o.raw(",");
    o.history_record(w.actor, w.seq, w.blob, w.nonce, w.ciphertext);
  }
  o.raw(R"(],"deletes":[)");
  for (std::size_t i = 0; i < h.deletes.size(); ++i) {
    if (i != 0) o.raw(",");
    o.coordinate(h.deletes[i]);
  }
  o.raw(R"(],"keys_only":)");
  o.boolean(h.keys_only);
  o.raw("}");
}

}  // namespace

void ser_version_vector(std::string& body, const VersionVector& vector) {
  sync_protocol::exchange::TextWriter(body).vector(vector);
}

void write_revision(std::uint64_t counter, std::uint64_t actor, std::string& body) {
  sync_protocol::exchange::TextWriter(body).revision(counter, actor);
}

void ser_revision_field(BodyWriter& body, std::uint64_t counter, std::uint64_t actor) {
  std::string value;
  write_revision(counter, actor, value);
  body.raw("revision", value);
}

namespace relay_wire {
void write_actor_seq(std::uint64_t actor, std::uint64_t seq, std::string& body) {
  sync_protocol::exchange::TextWriter(body).coordinate(actor, seq);
}
}  // namespace relay_wire

void write_batch_request(const BatchRequest& request, std::string& out) {
  // Room for the frames at four characters a byte, so that the buffer of a
  // large batch grows once.
  std::size_t room = 256;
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
  if (request.assets) write_assets(o, *request.assets);
  if (request.history) write_history(o, *request.history);
  o.raw("}");
}

namespace relay_wire {

bool Form<SummaryEntry>::read(WireReader& r, SummaryEntry& out) {
  if (r.peek() != '[') return r.invalid_type("a tuple of size 3");
  std::size_t item = 0;
  const bool ok = r.array([&] {
    switch (item++) {
      case 0: return r.u64(out.base);
      case 1: return r.u64(out.end);
      case 2: return r.fixed(out.root);
      default: return invalid_length(r, item, "a tuple of size 3");
    }
  });
  if (!ok) return false;
  if (item != 3) return invalid_length(r, item, "a tuple of size 3");
  return true;
}

std::expected<std::vector<PageResult>, std::string> read_page_result(WireReader& reader) {
  std::vector<PageResult> out;
  if (!read_value(reader, out)) return std::unexpected(reader.error());
  return out;
}

std::expected<BatchResponse, std::string> read_batch_response(std::string_view text) {
  return read_whole<BatchResponse>(text);
}

}  // namespace relay_wire

}  // namespace nolvi::features::sync::relay_client
