/*
 * Turns the requests of a sync exchange into JSON text and reads them back from parsed JSON: a
 * page's request, the asset lane and the history lane. The writers stream each member straight to
 * a TextWriter in a fixed order, so the punctuation in their raw pieces must join up from one call
 * to the next. The readers check as they build and stop at the first fault, handing back a
 * sentence that names the member instead of a half-filled request. Optional members read the same
 * whether absent or null, so what a writer puts out as null comes back as none. The two lanes
 * share one opening on each side, and coordinates_of measures a page request once it is built.
 */
#include "sync-protocol/exchange/requests.hpp"

#include <fmt/format.h>

namespace nolvi::sync_protocol::exchange {
namespace {

// ---- Writing ----

void coordinate(TextWriter& w, const Coordinate& c) { w.coordinate(c.actor, c.seq); }

// None is written as null and so stays distinct from 0, which is a real position.
void opt_number(TextWriter& w, const std::optional<std::uint64_t>& n) {
  w.or_null(n, [&](std::uint64_t v) { w.number(v); });
}

// {"after":A,"capture":C,"from": : a lane's position, up to its "from".
void lane_opening(TextWriter& w, const std::optional<std::uint64_t>& after,
                  const std::optional<std::uint64_t>& capture) {
  w.raw(R"({"after":)");
  opt_number(w, after);
  w.raw(R"(,"capture":)");
  opt_number(w, capture);
  // The text ends on a bare colon, so the caller must write a value next, null included. The two
  // lanes part here because their "from" values differ in kind: an id for assets, a coordinate for
  // history.
  w.raw(R"(,"from":)");
}

void opt_vector(TextWriter& w, const std::optional<VersionVector>& vv) {
  w.or_null(vv, [&](const VersionVector& v) { w.vector(v); });
}

// ---- Reading ----

std::size_t entries(const std::optional<VersionVector>& v) { return v ? v->counts.size() : 0; }

// The result has two layers: the outer one fails with a sentence, the inner one is empty for null.
// A caller must test the outer before it dereferences, and an empty inner value is not a fault.
Read<std::optional<std::uint64_t>> read_optional_u64(const Json& v, const std::string& what) {
  if (v.is_null()) return std::optional<std::uint64_t>();
  auto n = read_u64(v);
  if (!n) return std::unexpected(fmt::format("{} must be a number below 2^64", what));
  return std::optional<std::uint64_t>(*n);
}

// A lane's "after" and "capture", each a number or none; `lane` names
// them in the sentence ("assets.after").
Read<bool> read_lane_position(const Json& v, const char* lane, std::optional<std::uint64_t>& after,
                              std::optional<std::uint64_t>& capture) {
  auto a = read_optional_u64(member(v, "after"), fmt::format("{}.after", lane));
  if (!a) return std::unexpected(a.error());
  auto c = read_optional_u64(member(v, "capture"), fmt::format("{}.capture", lane));
  if (!c) return std::unexpected(c.error());
  // Both numbers are parsed before either is stored, so a bad "capture" leaves the caller's fields
  // as they were.
  after = *a;
  capture = *c;
  return true;
}

Read<Coordinate> read_coordinate(const Json& v, const char* what) {
  auto actor = v.is_object() ? read_u64(member(v, "actor")) : std::nullopt;
  auto seq = v.is_object() ? read_u64(member(v, "seq")) : std::nullopt;
  if (!actor || !seq) return std::unexpected(fmt::format("{} must be {{\"actor\",\"seq\"}}", what));
  return Coordinate{*actor, *seq};
}

// A lane's list member: absent or null is empty.
Read<const Json*> read_list(const Json& lane, const char* name, const char* what) {
  // One shared empty array stands in for a missing list, so callers can loop without a special
  // case. The pointer handed back is either to this or into the lane's own JSON, which must
  // therefore outlive its use.
  static const Json empty = Json::array();
  const Json& v = member(lane, name);
  if (v.is_null()) return &empty;
  if (!v.is_array()) return std::unexpected(fmt::format("{} must be a list", what));
  return &v;
}

// Either flag: absent, null, true or false.
Read<bool> read_flag(const Json& v, const char* name, const char* what) {
  const Json& f = member(v, name);
  if (!f.is_null() && !f.is_boolean()) {
    return std::unexpected(fmt::format("{} must be true or false", what));
  }
  // Null compares unequal to true, so an absent or null flag reads as false.
  return f == true;
}

// A page's snapshot, compaction and part commit.
Read<bool> read_page_blobs(const Json& v, PageRequest& p) {
  // Each blob is built in a local and moved into the request only once it has been read whole. An
  // earlier blob may already be set when a later one fails, so the caller drops the request on an
  // error.
  if (const Json& snap = member(v, "snapshot"); !snap.is_null()) {
    if (!snap.is_object()) return std::unexpected(std::string("snapshot must be an object"));
    SealedPayload s;
    auto sealed = read_sealed(snap, "snapshot's", s.nonce, s.ciphertext);
    if (!sealed) return std::unexpected(sealed.error());
    p.snapshot = std::move(s);
  }
  if (const Json& c = member(v, "compaction"); !c.is_null()) {
    if (!c.is_object()) return std::unexpected(std::string("compaction must be an object"));
    CompactionPayload out;
    auto cut = read_vector(member(c, "cut"), "compaction.cut");
    if (!cut) return std::unexpected(cut.error());
    // The cut is the one vector here that may not be left out. The first test on it catches a
    // malformed vector, this one an absent or null one, and the double dereference below relies on
    // both.
    if (!*cut) return std::unexpected(std::string("a compaction names its cut"));
    out.cut = std::move(**cut);
    auto sealed = read_sealed(c, "compaction's", out.nonce, out.ciphertext);
    if (!sealed) return std::unexpected(sealed.error());
    p.compaction = std::move(out);
  }
  if (const Json& c = member(v, "commit"); !c.is_null()) {
    // A bare token reads as well as {"token"}.
    const Json& token = c.is_object() ? member(c, "token") : c;
    // An object without a "token" gives null here and is refused like any other value that is not
    // a string.
    if (!token.is_string()) return std::unexpected(std::string("commit must be {\"token\"}"));
    p.commit = PartCommit{token.get<std::string>()};
  }
  return true;
}

// Asset, revision and bytes_follow are all required.
Read<AssetWrite> read_asset_write(const Json& v) {
  if (!v.is_object()) return std::unexpected(std::string("an asset write is an object"));
  AssetWrite w;
  auto asset = read_id(member(v, "asset"), "an asset write's asset");
  if (!asset) return std::unexpected(asset.error());
  w.asset = *asset;
  const Json& rev = member(v, "revision");
  auto counter = rev.is_object() ? read_u64(member(rev, "counter")) : std::nullopt;
  auto actor = rev.is_object() ? read_u64(member(rev, "actor")) : std::nullopt;
  if (!counter || !actor) {
    return std::unexpected(
        std::string("an asset write's revision must be {\"counter\",\"actor\"}"));
  }
  w.revision = assets::AssetRevision{*counter, *actor};
  auto sealed = read_sealed(v, "an asset write's", w.nonce, w.ciphertext);
  if (!sealed) return std::unexpected(sealed.error());
  const Json& follow = member(v, "bytes_follow");
  // Unlike the flags that go through read_flag, this one has no default: absent or null is a
  // fault, so a writer has to state it either way.
  if (!follow.is_boolean()) {
    return std::unexpected(std::string("an asset write's bytes_follow must be true or false"));
  }
  w.bytes_follow = follow.get<bool>();
  return w;
}

Read<HistoryRow> read_history_write(const Json& v) {
  if (!v.is_object()) return std::unexpected(std::string("a history write is an object"));
  HistoryRow w;
  auto actor = read_u64(member(v, "actor"));
  auto seq = read_u64(member(v, "seq"));
  if (!actor || !seq) {
    return std::unexpected(std::string("a history write's actor and seq are numbers below 2^64"));
  }
  w.actor = *actor;
  w.seq = *seq;
  // The blob is optional and stays unset when absent or null, but one that is present must be a
  // valid id.
  if (const Json& blob = member(v, "blob"); !blob.is_null()) {
    auto id = read_id(blob, "a history write's blob");
    if (!id) return std::unexpected(id.error());
    w.blob = *id;
  }
  auto sealed = read_sealed(v, "a history write's", w.nonce, w.ciphertext);
  if (!sealed) return std::unexpected(sealed.error());
  return w;
}

}  // namespace

void write_page_request(TextWriter& w, const PageRequest& p) {
  w.raw(R"({"page":)");
  w.bytes(p.page);
  w.raw(R"(,"report":)");
  opt_vector(w, p.report);
  w.raw(R"(,"have":)");
  opt_vector(w, p.have);
  w.raw(R"(,"continue":)");
  w.or_null(p.continue_from, [&](const Coordinate& c) { coordinate(w, c); });
  w.raw(R"(,"want_snapshot":)");
  w.boolean(p.want_snapshot);
  w.raw(R"(,"want_compaction":)");
  w.boolean(p.want_compaction);
  w.raw(R"(,"upload":[)");
  w.separated(p.upload, [&](const Envelope& e) { w.envelope(e); });
  w.raw(R"(],"snapshot":)");
  w.or_null(p.snapshot, [&](const SealedPayload& s) {
    // The sealed call writes its members without braces or a leading comma, so each user supplies
    // them: braces here, a comma after the cut in a compaction.
    w.push('{');
    w.sealed(s.nonce, s.ciphertext);
    w.push('}');
  });
  w.raw(R"(,"descent":)");
  w.or_null(p.descent, [&](const DescentRequest& d) {
    w.raw(R"({"want":)");
    w.vector(d.want);
    w.raw(R"(,"from":)");
    w.vector(d.from);
    w.push('}');
  });
  w.raw(R"(,"compaction":)");
  w.or_null(p.compaction, [&](const CompactionPayload& c) {
    w.raw(R"({"cut":)");
    w.vector(c.cut);
    w.push(',');
    w.sealed(c.nonce, c.ciphertext);
    w.push('}');
  });
  // A missing commit is left out altogether, where the other optional members are written as null.
  // Its comma belongs to its own piece, so the object stays well formed without it.
  if (p.commit) {
    w.raw(R"(,"commit":{"token":)");
    w.text(p.commit->token);
    w.push('}');
  }
  w.push('}');
}

// The lane opening has already written the brace and the "from" key, so the first value written
// here completes that member.
void write_asset_lane(TextWriter& w, const AssetLaneRequest& a) {
  lane_opening(w, a.after, a.capture);
  w.or_null(a.from, [&](const Id16& id) { w.bytes(id); });
  w.raw(R"(,"writes":[)");
  w.separated(a.writes, [&](const AssetWrite& x) {
    w.raw(R"({"asset":)");
    w.bytes(x.asset);
    w.raw(R"(,"revision":)");
    w.revision(x.revision.counter, x.revision.actor);
    w.push(',');
    w.sealed(x.nonce, x.ciphertext);
    w.raw(R"(,"bytes_follow":)");
    w.boolean(x.bytes_follow);
    w.push('}');
  });
  w.raw("]}");
}

// The final brace closes the object that lane_opening began.
void write_history_lane(TextWriter& w, const HistoryLaneRequest& h) {
  lane_opening(w, h.after, h.capture);
  w.or_null(h.from, [&](const Coordinate& c) { coordinate(w, c); });
  w.raw(R"(,"writes":[)");
  w.separated(h.writes, [&](const HistoryRow& r) {
    w.history_record(r.actor, r.seq, r.blob, r.nonce, r.ciphertext);
  });
  w.raw(R"(],"deletes":[)");
  w.separated(h.deletes, [&](const Coordinate& c) { coordinate(w, c); });
  w.raw(R"(],"keys_only":)");
  w.boolean(h.keys_only);
  w.push('}');
}

// The request is returned only if every member passes; p is local, so whatever was filled in
// before a fault goes with it.
Read<PageRequest> read_page_request(const Json& v) {
  if (!v.is_object()) return std::unexpected(std::string("a page request is an object"));
  PageRequest p;
  auto page = read_id(member(v, "page"), "page");
  if (!page) return std::unexpected(page.error());
  p.page = *page;
  auto report = read_vector(member(v, "report"), "report");
  if (!report) return std::unexpected(report.error());
  p.report = std::move(*report);
  auto have = read_vector(member(v, "have"), "have");
  if (!have) return std::unexpected(have.error());
  p.have = std::move(*have);
  if (const Json& from = member(v, "continue"); !from.is_null()) {
    auto actor = from.is_object() ? read_u64(member(from, "actor")) : std::nullopt;
    auto seq = from.is_object() ? read_u64(member(from, "seq")) : std::nullopt;
    if (!actor || !seq) return std::unexpected(std::string("continue must be {\"actor\",\"seq\"}"));
    p.continue_from = Coordinate{*actor, *seq};
  }
  auto snapshot = read_flag(v, "want_snapshot", "want_snapshot");
  if (!snapshot) return std::unexpected(snapshot.error());
  auto compaction = read_flag(v, "want_compaction", "want_compaction");
  if (!compaction) return std::unexpected(compaction.error());
  p.want_snapshot = *snapshot;
  p.want_compaction = *compaction;
  auto blobs = read_page_blobs(v, p);
  if (!blobs) return std::unexpected(blobs.error());
  if (const Json& d = member(v, "descent"); !d.is_null()) {
    if (!d.is_object()) return std::unexpected(std::string("descent must be {\"want\",\"from\"}"));
    auto want = read_vector(member(d, "want"), "descent.want");
    auto from = read_vector(member(d, "from"), "descent.from");
    if (!want) return std::unexpected(want.error());
    if (!from) return std::unexpected(from.error());
    // A side left out becomes an empty vector, so an empty descent object still counts as a
    // descent, with nothing in either side. Only an absent or null descent leaves the field unset.
    p.descent = DescentRequest{want->value_or(VersionVector{}), from->value_or(VersionVector{})};
  }
  if (const Json& up = member(v, "upload"); !up.is_null()) {
    if (!up.is_array()) return std::unexpected(std::string("upload must be a list of envelopes"));
    // Envelopes keep the order of the list, and one bad envelope refuses the whole page request.
    p.upload.reserve(up.size());
    for (const Json& e : up) {
      auto env = read_envelope(e);
      if (!env) return std::unexpected(env.error());
      p.upload.push_back(std::move(*env));
    }
  }
  return p;
}

// The caller passes the limit on writes, and the fault type lets it tell a list over that limit
// from a malformed lane.
std::expected<AssetLaneRequest, LaneFault> read_asset_lane(const Json& v, std::size_t most_writes) {
  auto fault = [](std::string sentence) { return std::unexpected(LaneFault{std::move(sentence)}); };
  AssetLaneRequest a;
  auto position = read_lane_position(v, "assets", a.after, a.capture);
  if (!position) return fault(position.error());
  if (const Json& from = member(v, "from"); !from.is_null()) {
    auto id = read_id(from, "assets.from");
    if (!id) return fault(id.error());
    a.from = *id;
  }
  auto writes = read_list(v, "writes", "assets.writes");
  if (!writes) return fault(writes.error());
  // The count is checked before space is reserved or an entry is read, so an overlong list costs
  // no parsing. With a limit of 2, two writes pass and three are refused. Only this fault sets the
  // second member to true.
  if ((*writes)->size() > most_writes) {
    return std::unexpected(LaneFault{
        fmt::format("a sync request carries at most {} asset writes", most_writes), true});
  }
  a.writes.reserve((*writes)->size());
  for (const Json& w : **writes) {
    auto write = read_asset_write(w);
    if (!write) return fault(write.error());
    a.writes.push_back(std::move(*write));
  }
  return a;
}

// Writes and deletes are read as separate lists, and an entry in one is not checked against the
// other.
Read<HistoryLaneRequest> read_history_lane(const Json& v) {
  HistoryLaneRequest h;
  auto position = read_lane_position(v, "history", h.after, h.capture);
  if (!position) return std::unexpected(position.error());
  if (const Json& from = member(v, "from"); !from.is_null()) {
    auto c = read_coordinate(from, "history.from");
    if (!c) return std::unexpected(c.error());
    h.from = *c;
  }
  auto keys_only = read_flag(v, "keys_only", "history.keys_only");
  if (!keys_only) return std::unexpected(keys_only.error());
  h.keys_only = *keys_only;
  auto writes = read_list(v, "writes", "history.writes");
  if (!writes) return std::unexpected(writes.error());
  for (const Json& w : **writes) {
    auto write = read_history_write(w);
    if (!write) return std::unexpected(write.error());
    h.writes.push_back(std::move(*write));
  }
  auto deletes = read_list(v, "deletes", "history.deletes");
  if (!deletes) return std::unexpected(deletes.error());
  for (const Json& d : **deletes) {
    auto c = read_coordinate(d, "a history delete");
    if (!c) return std::unexpected(c.error());
    h.deletes.push_back(*c);
  }
  return h;
}

// Sums the entries of every version vector in the request, with an absent one counting 0. A report
// of 3, no "have", a descent of 2 and 1 and a cut of 4 give 3 + 0 + 3 + 4 = 10. The "continue"
// coordinate and the uploaded envelopes are not counted. A new vector field in PageRequest has to
// be added here to be included.
std::size_t coordinates_of(const PageRequest& p) {
  std::size_t n = entries(p.report) + entries(p.have);
  if (p.descent) n += p.descent->want.counts.size() + p.descent->from.counts.size();
  if (p.compaction) n += p.compaction->cut.counts.size();
  return n;
}

}  // namespace nolvi::sync_protocol::exchange
