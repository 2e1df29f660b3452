// POST "/sync": reading the batch request, the limits, and writing the
// answer. The answer is written by hand with the exchange's writer: it
// may carry megabytes of ciphertext as arrays of decimal byte values,
// which a JSON value tree would hold many times over.

#include <sodium.h>

#include <atomic>

#include <fmt/format.h>

#include "relay/sync/sync.hpp"
#include "sync-protocol/exchange/text.hpp"
#include "sync-protocol/exchange/values.hpp"

namespace nolvi::relay {
namespace {

using json::Json;
namespace exchange = sync_protocol::exchange;

// A stored blob's seal: 16 random bytes.
Id16 fresh_seal() {
  Id16 seal{};
  randombytes_buf(seal.data(), seal.size());
  return seal;
}

struct Refusal {
  int status = 400;  // 400 a malformed request, 200 a refused one
  std::string sentence;
};

template <class T>
using Got = std::expected<T, Refusal>;

Refusal malformed(std::string sentence) { return Refusal{400, std::move(sentence)}; }
Refusal refused(std::string sentence) { return Refusal{200, std::move(sentence)}; }

using exchange::member;
using exchange::read_u64;

// A codec's sentence as a malformed request.
template <class T>
Got<T> lift(exchange::Read<T> r) {
  if (!r) return std::unexpected(malformed(std::move(r.error())));
  return std::move(*r);
}

Got<Id16> read_id(const Json& v, const char* what) { return lift(exchange::read_id(v, what)); }

Got<std::optional<VersionVector>> read_vector(const Json& v, const char* what) {
  return lift(exchange::read_vector(v, what));
}

std::size_t entries(const std::optional<VersionVector>& v) { return v ? v->counts.size() : 0; }

// An inline blob {["cut",]"nonce","ciphertext"}, with a fresh seal.
Got<SlotBlob> read_slot_blob(const Json& v, const char* what, bool with_cut) {
  if (!v.is_object()) return std::unexpected(malformed(fmt::format("{} must be an object", what)));
  SlotBlob b;
  if (with_cut) {
    auto cut = read_vector(member(v, "cut"), "compaction.cut");
    if (!cut) return std::unexpected(cut.error());
    if (!*cut) return std::unexpected(malformed("a compaction names its cut"));
    b.cut = std::move(*cut);
  }
  auto sealed = lift(exchange::read_sealed(v, fmt::format("{}'s", what), b.nonce, b.ciphertext));
  if (!sealed) return std::unexpected(sealed.error());
  b.seal = fresh_seal();
  return b;
}

// A page request's snapshot, compaction and part commit.
Got<bool> read_page_blobs(const Json& v, PageAsk& ask) {
  if (const Json& snap = member(v, "snapshot"); !snap.is_null()) {
    auto b = read_slot_blob(snap, "snapshot", false);
    if (!b) return std::unexpected(b.error());
    ask.snapshot = std::move(*b);
  }
  if (const Json& c = member(v, "compaction"); !c.is_null()) {
    auto b = read_slot_blob(c, "compaction", true);
    if (!b) return std::unexpected(b.error());
    ask.compaction = std::move(*b);
  }
  if (const Json& c = member(v, "commit"); !c.is_null()) {
    const Json& token = c.is_object() ? member(c, "token") : c;
    if (!token.is_string()) return std::unexpected(malformed("commit must be {\"token\"}"));
    ask.commit = SlotCommit{upload_token_digest(token.get<std::string>()), fresh_seal()};
  }
  return true;
}

// One page request; `coordinates` counts the version-vector entries of
// its legs.
Got<PageAsk> read_page(const Json& v, std::size_t& coordinates) {
  if (!v.is_object()) return std::unexpected(malformed("a page request is an object"));
  PageAsk ask;
  auto page = read_id(member(v, "page"), "page");
  if (!page) return std::unexpected(page.error());
  ask.page = *page;
  auto report = read_vector(member(v, "report"), "report");
  if (!report) return std::unexpected(report.error());
  ask.report = std::move(*report);
  auto have = read_vector(member(v, "have"), "have");
  if (!have) return std::unexpected(have.error());
  ask.have = std::move(*have);
  coordinates = entries(ask.report) + entries(ask.have);
  if (const Json& from = member(v, "continue"); !from.is_null()) {
    auto actor = from.is_object() ? read_u64(member(from, "actor")) : std::nullopt;
    auto seq = from.is_object() ? read_u64(member(from, "seq")) : std::nullopt;
    if (!actor || !seq) return std::unexpected(malformed("continue must be {\"actor\",\"seq\"}"));
    ask.from = Coordinate{*actor, *seq};
  }
  for (const char* flag : {"want_snapshot", "want_compaction"}) {
    if (const Json& f = member(v, flag); !f.is_null() && !f.is_boolean()) {
      return std::unexpected(malformed(fmt::format("{} must be true or false", flag)));
    }
  }
  ask.want_snapshot = member(v, "want_snapshot") == true;
  ask.want_compaction = member(v, "want_compaction") == true;
  auto blobs = read_page_blobs(v, ask);
  if (!blobs) return std::unexpected(blobs.error());
  if (const Json& d = member(v, "descent"); !d.is_null()) {
    if (!d.is_object()) return std::unexpected(malformed("descent must be {\"want\",\"from\"}"));
    auto want = read_vector(member(d, "want"), "descent.want");
    auto from = read_vector(member(d, "from"), "descent.from");
    if (!want) return std::unexpected(want.error());
    if (!from) return std::unexpected(from.error());
    coordinates += entries(*want) + entries(*from);
    ask.descent = DescentAsk{want->value_or(VersionVector{}), from->value_or(VersionVector{})};
  }
  if (ask.compaction) coordinates += entries(ask.compaction->cut);
  if (const Json& up = member(v, "upload"); !up.is_null()) {
    if (!up.is_array()) return std::unexpected(malformed("upload must be a list of envelopes"));
    ask.upload.reserve(up.size());
    for (const Json& e : up) {
      auto env = lift(exchange::read_envelope(e));
      if (!env) return std::unexpected(env.error());
      ask.upload.push_back(std::move(*env));
    }
  }
  return ask;
}

Got<std::optional<std::uint64_t>> read_optional_u64(const Json& v, const char* what) {
  if (v.is_null()) return std::optional<std::uint64_t>();
  auto n = read_u64(v);
  if (!n) return std::unexpected(malformed(fmt::format("{} must be a number below 2^64", what)));
  return std::optional<std::uint64_t>(*n);
}

// A lane's "after" and "capture", each a number or none; `lane` names
// them in the sentence ("assets.after").
Got<bool> read_lane_position(const Json& v, const char* lane, std::optional<std::uint64_t>& after,
                             std::optional<std::uint64_t>& capture) {
  auto a = read_optional_u64(member(v, "after"), fmt::format("{}.after", lane).c_str());
  if (!a) return std::unexpected(a.error());
  auto c = read_optional_u64(member(v, "capture"), fmt::format("{}.capture", lane).c_str());
  if (!c) return std::unexpected(c.error());
  after = *a;
  capture = *c;
  return true;
}

Got<Coordinate> read_coordinate(const Json& v, const char* what) {
  auto actor = v.is_object() ? read_u64(member(v, "actor")) : std::nullopt;
  auto seq = v.is_object() ? read_u64(member(v, "seq")) : std::nullopt;
  if (!actor || !seq) {
    return std::unexpected(malformed(fmt::format("{} must be {{\"actor\",\"seq\"}}", what)));
  }
  return Coordinate{*actor, *seq};
}

// A lane's list member: absent or null is empty.
Got<const Json*> read_list(const Json& lane, const char* name, const char* what) {
  static const Json empty = Json::array();
  const Json& v = member(lane, name);
  if (v.is_null()) return &empty;
  if (!v.is_array()) return std::unexpected(malformed(fmt::format("{} must be a list", what)));
  return &v;
}

Got<AssetWrite> read_asset_write(const Json& v) {
  if (!v.is_object()) return std::unexpected(malformed("an asset write is an object"));
  AssetWrite w;
  auto asset = read_id(member(v, "asset"), "an asset write's asset");
  if (!asset) return std::unexpected(asset.error());
  w.asset = *asset;
  const Json& rev = member(v, "revision");
  auto counter = rev.is_object() ? read_u64(member(rev, "counter")) : std::nullopt;
  auto actor = rev.is_object() ? read_u64(member(rev, "actor")) : std::nullopt;
  if (!counter || !actor) {
    return std::unexpected(malformed("an asset write's revision must be {\"counter\",\"actor\"}"));
  }
  w.revision = AssetRevision{*counter, *actor};
  auto sealed = lift(exchange::read_sealed(v, "an asset write's", w.nonce, w.ciphertext));
  if (!sealed) return std::unexpected(sealed.error());
  const Json& follow = member(v, "bytes_follow");
  if (!follow.is_boolean()) {
    return std::unexpected(malformed("an asset write's bytes_follow must be true or false"));
  }
  w.bytes_follow = follow.get<bool>();
  return w;
}

Got<AssetLaneAsk> read_asset_lane(const Json& v, bool sweep) {
  AssetLaneAsk a;
  auto position = read_lane_position(v, "assets", a.after, a.capture);
  if (!position) return std::unexpected(position.error());
  if (const Json& from = member(v, "from"); !from.is_null()) {
    auto id = read_id(from, "assets.from");
    if (!id) return std::unexpected(id.error());
    a.from = *id;
  }
  a.walk = !a.after && (sweep || a.capture || a.from);
  auto writes = read_list(v, "writes", "assets.writes");
  if (!writes) return std::unexpected(writes.error());
  if ((*writes)->size() > kAssetLaneWrites) {
    return std::unexpected(refused("a sync request carries at most 512 asset writes"));
  }
  for (const Json& w : **writes) {
    auto write = read_asset_write(w);
    if (!write) return std::unexpected(write.error());
    a.writes.push_back(std::move(*write));
  }
  return a;
}

Got<HistoryRecord> read_history_write(const Json& v) {
  if (!v.is_object()) return std::unexpected(malformed("a history write is an object"));
  HistoryRecord w;
  auto actor = read_u64(member(v, "actor"));
  auto seq = read_u64(member(v, "seq"));
  if (!actor || !seq) {
    return std::unexpected(malformed("a history write's actor and seq are numbers below 2^64"));
  }
  w.actor = *actor;
  w.seq = *seq;
  if (const Json& blob = member(v, "blob"); !blob.is_null()) {
    auto id = read_id(blob, "a history write's blob");
    if (!id) return std::unexpected(id.error());
    w.blob = *id;
  }
  auto sealed = lift(exchange::read_sealed(v, "a history write's", w.nonce, w.ciphertext));
  if (!sealed) return std::unexpected(sealed.error());
  return w;
}

Got<HistoryLaneAsk> read_history_lane(const Json& v) {
  HistoryLaneAsk h;
  auto position = read_lane_position(v, "history", h.after, h.capture);
  if (!position) return std::unexpected(position.error());
  if (const Json& from = member(v, "from"); !from.is_null()) {
    auto c = read_coordinate(from, "history.from");
    if (!c) return std::unexpected(c.error());
    h.from = *c;
  }
  const Json& keys_only = member(v, "keys_only");
  if (!keys_only.is_null() && !keys_only.is_boolean()) {
    return std::unexpected(malformed("history.keys_only must be true or false"));
  }
  h.keys_only = keys_only == true;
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

// The request's vault, mode, pages and lanes, or why it is refused.
struct Request {
  Id16 vault{};
  SyncMode mode = SyncMode::Poll;
  std::uint64_t after = 0;
  std::uint64_t registry_at = 0;
  std::uint64_t capture = 0;
  Id16 walked{};
  std::vector<PageAsk> pages;
  std::optional<AssetLaneAsk> assets;
  std::optional<HistoryLaneAsk> history;
};

bool sweeping(const Request& r) {
  return r.mode == SyncMode::SweepStart || r.mode == SyncMode::SweepContinue;
}

Got<Request> read_request(const Json& body) {
  if (!body.is_object()) return std::unexpected(malformed("a sync request is an object"));
  Request r;
  auto vault = read_id(member(body, "vault"), "vault");
  if (!vault) return std::unexpected(vault.error());
  r.vault = *vault;
  const Json& mode = member(body, "mode");
  if (mode == "poll") {
    auto after = read_u64(member(body, "after"));
    if (!after) return std::unexpected(malformed("a poll names after, a change number"));
    r.after = *after;
  } else if (mode == "push") {
    auto at = read_u64(member(body, "registry_at"));
    if (!at) return std::unexpected(malformed("a push names registry_at, a change number"));
    r.mode = SyncMode::Push;
    r.registry_at = *at;
  } else if (mode == "targeted") {
    r.mode = SyncMode::Targeted;
  } else if (mode == "sweep_start") {
    r.mode = SyncMode::SweepStart;
  } else if (mode == "sweep_continue") {
    auto capture = read_u64(member(body, "capture"));
    if (!capture)
      return std::unexpected(malformed("a sweep_continue names capture, a change number"));
    auto from = read_id(member(body, "from"), "a sweep_continue's from");
    if (!from) return std::unexpected(from.error());
    r.mode = SyncMode::SweepContinue;
    r.capture = *capture;
    r.walked = *from;
  } else {
    return std::unexpected(
        malformed("mode must be poll, push, sweep_start, sweep_continue or targeted"));
  }
  for (const char* lane : {"assets", "history"}) {
    const Json& l = member(body, lane);
    if (!l.is_null() && !l.is_object()) {
      return std::unexpected(malformed(fmt::format("{} must be a lane object", lane)));
    }
  }
  if (const Json& l = member(body, "assets"); !l.is_null()) {
    auto a = read_asset_lane(l, sweeping(r));
    if (!a) return std::unexpected(a.error());
    r.assets = std::move(*a);
  }
  if (const Json& l = member(body, "history"); !l.is_null()) {
    auto h = read_history_lane(l);
    if (!h) return std::unexpected(h.error());
    r.history = std::move(*h);
  }
  const Json& pages = member(body, "pages");
  if (!pages.is_null() && !pages.is_array()) {
    return std::unexpected(malformed("pages must be a list of page requests"));
  }
  if (pages.is_null()) return r;
  if (sweeping(r) && !pages.empty()) {
    return std::unexpected(refused("a sweep walks the vault's pages and takes no page requests"));
  }
  if (pages.size() > kSyncPageLimit) {
    return std::unexpected(refused("a sync request carries at most 128 pages"));
  }
  std::size_t frames = 0;
  for (const Json& p : pages) {
    std::size_t coordinates = 0;
    auto ask = read_page(p, coordinates);
    if (!ask) return std::unexpected(ask.error());
    if (coordinates > kSyncCoordinateLimit) {
      return std::unexpected(
          refused("a page of a sync request carries at most 4,096 version-vector coordinates"));
    }
    frames += ask->upload.size();
    if (frames > kSyncFrameLimit) {
      return std::unexpected(refused("a sync request carries at most 8,192 frames"));
    }
    r.pages.push_back(std::move(*ask));
  }
  return r;
}

// ---- The answer's text ----

// An envelope's length in the answer, exactly as the writer writes it.
std::int64_t envelope_length(const Envelope& e) {
  return exchange::envelope_text_length(e) + 1;  // and a comma
}

class Writer;

// A lane's plane: an object whose members with nothing to say are left
// out ({} is a plane). `key` writes a member's opening, a comma before all
// but the first.
class Plane {
 public:
  explicit Plane(Writer& w);
  void key(std::string_view k);
  // `k` (which opens the list) and the items, when there are any.
  template <class T, class F>
  void list(std::string_view k, const std::vector<T>& items, F&& item);
  // "through" and "capture", each when there is one.
  void lane_position(const std::optional<std::uint64_t>& through,
                     const std::optional<std::uint64_t>& capture);
  void close();

 private:
  Writer& w_;
  bool first_ = true;
};

class Writer {
 public:
  std::string take() { return std::move(s_); }
  void raw(std::string_view t) { w_.raw(t); }
  void number(std::uint64_t v) { w_.number(v); }
  void number_member(std::string_view key, const std::optional<std::uint64_t>& v) {
    w_.number_member(key, v);
  }
  void bytes(std::span<const std::uint8_t> b) { w_.bytes(b); }
  void vector(const VersionVector& v) { w_.vector(v); }
  void envelope(const Envelope& e) { w_.envelope(e); }
  template <class T, class F>
  void or_null(const std::optional<T>& v, F&& write) {
    w_.or_null(v, write);
  }
  void page(const PageOutcome& p) {
    raw(R"({"page":)");
    bytes(p.page);
    raw(R"(,"server_vv":)");
    vector(p.server_vv);
    raw(R"(,"summary":{"actors":{)");
    for (std::size_t i = 0; i < p.summary.size(); ++i) {
      const auto& r = p.summary[i];
      if (i) s_.push_back(',');
      s_.push_back('"');
      number(r.actor);
      raw("\":[");
      number(r.base);
      s_.push_back(',');
      number(r.end);
      s_.push_back(',');
      bytes(r.root);
      s_.push_back(']');
    }
    raw(R"(}},"has_snapshot":)");
    raw(p.has_snapshot ? "true" : "false");
    raw(R"(,"report_acked":)");
    raw(p.report_acked ? "true" : "false");
    raw(R"(,"upload":)");
    upload(p);
    raw(R"(,"download":[)");
    for (std::size_t i = 0; i < p.download.size(); ++i) {
      if (i) s_.push_back(',');
      envelope(p.download[i]);
    }
    raw(R"(],"compaction":)");
    slot_outcome(p.compaction, "stored");
    raw(R"(,"snapshot_upload":)");
    slot_outcome(p.snapshot_upload, "ok");
    raw(R"(,"part_commit":)");
    part_commit(p.part_commit);
    raw(R"(,"descent":)");
    or_null(p.descent, [&](const auto& v) { descent(v); });
    raw(R"(,"snapshot_ref":)");
    blob_ref(p.snapshot_ref);
    raw(R"(,"compaction_ref":)");
    blob_ref(p.compaction_ref);
    raw(R"(,"page_cursor":)");
    or_null(p.cursor, [&](const auto& v) { coordinate(v); });
    raw(R"(,"advisory":)");
    vector(p.advisory);
    raw(R"(,"prune_floor":)");
    vector(p.prune_floor);
    raw(R"(,"sentence":null})");
  }
  void blob_ref(const std::optional<SlotRef>& r) {
    if (!r) return raw("null");
    raw(r->kind == SlotKind::Snapshot ? R"({"kind":"snapshot","seal":)"
                                      : R"({"kind":"compaction","seal":)");
    bytes(r->seal);
    raw(R"(,"total_len":)");
    number(static_cast<std::uint64_t>(r->total_len));
    raw(R"(,"nonce":)");
    bytes(r->nonce);
    raw(R"(,"cut":)");
    or_null(r->cut, [&](const auto& v) { vector(v); });
    s_.push_back('}');
  }

  // An asset plane.
  void assets(const AssetLaneAnswer& a) {
    Plane p(*this);
    p.list(R"("records":[)", a.records, [&](const AssetEntry& e) { asset_record(e); });
    p.lane_position(a.through, a.capture);
    if (a.next) {
      p.key(R"("next":)");
      bytes(*a.next);
    }
    p.list(R"("writes":[)", a.writes, [&](const auto& w) {
      raw(R"({"asset":)");
      bytes(w.first);
      using O = AssetWriteOutcome;
      raw(w.second == O::Stored  ? R"(,"outcome":"stored"})"
          : w.second == O::Stale ? R"(,"outcome":"stale"})"
                                 : R"(,"outcome":"refused"})");
    });
    p.close();
  }

  // A history plane.
  void history(const HistoryLaneAnswer& h) {
    Plane p(*this);
    p.list(R"("records":[)", h.records, [&](const HistoryRecord& r) {
      w_.history_record(r.actor, r.seq, r.blob, r.nonce, r.ciphertext);
    });
    p.lane_position(h.through, h.capture);
    if (h.next) {
      p.key(R"("next":)");
      coordinate(*h.next);
    }
    p.list(R"("writes":[)", h.writes, [&](const HistoryWriteResult& r) {
      raw(R"({"actor":)");
      number(r.actor);
      raw(R"(,"seq":)");
      number(r.seq);
      raw(R"(,"outcome":")");
      raw(history_outcome(r.outcome));
      s_.push_back('"');
      if (r.sentence) {
        raw(R"(,"sentence":)");
        raw(Json(*r.sentence).dump());
      }
      s_.push_back('}');
    });
    if (h.deletes) {
      p.key(*h.deletes == HistoryDeleteOutcome::Applied ? R"("deletes":"applied")"
                                                        : R"("deletes":"deferred")");
    }
    p.list(R"("keys":[)", h.keys, [&](const Coordinate& c) { coordinate(c); });
    if (h.cut) p.key(R"("cut":true)");
    p.close();
  }

 private:
  void coordinate(const Coordinate& c) { w_.coordinate(c.actor, c.seq); }
  static const char* history_outcome(HistoryWriteOutcome o) {
    using O = HistoryWriteOutcome;
    switch (o) {
      case O::Stored: return "stored";
      case O::Refused: return "refused";
      case O::MissingBlob: return "missing_blob";
      case O::Quota: return "quota";
      case O::Capped: return "capped";
      case O::Deferred: break;
    }
    return "deferred";
  }
  void asset_blob(const AssetBlobRef& b) {
    raw(R"({"seal":)");
    bytes(b.seal);
    raw(R"(,"total_len":)");
    number(static_cast<std::uint64_t>(b.total_len));
    raw(R"(,"nonce":)");
    bytes(b.nonce);
    s_.push_back('}');
  }
  void revision(const AssetRevision& r) { w_.revision(r.counter, r.actor); }
  // A register entry as a device reads it: "blob" and "kept" null while
  // there are none.
  void asset_record(const AssetEntry& e) {
    raw(R"({"asset":)");
    bytes(e.asset);
    raw(R"(,"revision":)");
    revision(e.revision);
    raw(",");
    w_.sealed(e.nonce, e.ciphertext);
    raw(R"(,"blob":)");
    or_null(e.blob, [&](const auto& v) { asset_blob(v); });
    raw(R"(,"kept":)");
    if (e.kept) {
      raw(R"({"revision":)");
      revision(e.kept->revision);
      raw(R"(,"blob":)");
      asset_blob(e.kept->blob);
      s_.push_back('}');
    } else {
      raw("null");
    }
    s_.push_back('}');
  }

  void descent(const DescentAnswer& d) {
    raw(R"({"leaves":{)");
    bool first = true;
    for (const auto& [actor, digests] : d.leaves) {
      if (!first) s_.push_back(',');
      first = false;
      s_.push_back('"');
      number(actor);
      raw("\":[");
      for (std::size_t i = 0; i < digests.size(); ++i) {
        if (i) s_.push_back(',');
        bytes(digests[i]);
      }
      s_.push_back(']');
    }
    raw(R"(},"bases":)");
    vector(d.bases);
    s_.push_back('}');
  }

  // A snapshot upload answers "ok" also when the slot holds a newer one.
  void slot_outcome(const std::optional<SlotOutcome>& o, const char* stored) {
    if (!o) return raw("null");
    s_.push_back('"');
    raw(*o == SlotOutcome::Refused      ? "refused"
        : *o == SlotOutcome::Superseded ? (std::string_view(stored) == "ok" ? "ok" : "superseded")
                                        : stored);
    s_.push_back('"');
  }
  void part_commit(const std::optional<PartCommitOutcome>& o) {
    if (!o) return raw("null");
    using O = PartCommitOutcome;
    raw(*o == O::Committed      ? R"("committed")"
        : *o == O::Superseded   ? R"("superseded")"
        : *o == O::MissingParts ? R"("missing_parts")"
        : *o == O::HashMismatch ? R"("hash_mismatch")"
        : *o == O::Refused      ? R"("refused")"
                                : R"("replayed")");
  }
  void upload(const PageOutcome& p) {
    if (!p.uploaded) return raw("null");
    if (!p.refused && p.straggler) {
      raw(R"({"straggler":{"compaction_ref":)");
      blob_ref(p.compaction_ref);
      return raw("}}");
    }
    if (!p.refused) return raw(R"("ok")");
    using R = UploadRefusal;
    const char* reason = *p.refused == R::Equivocation ? "equivocation"
                         : *p.refused == R::Gap        ? "gap"
                         : *p.refused == R::Quota      ? "quota"
                         : *p.refused == R::Mismatch   ? "mismatch"
                                                       : "other";
    raw(R"({"refused":{"reason":")");
    raw(reason);
    raw(R"("}})");
  }

  std::string s_;
  exchange::TextWriter w_{s_};
};

Plane::Plane(Writer& w) : w_(w) { w_.raw("{"); }

void Plane::key(std::string_view k) {
  if (!first_) w_.raw(",");
  first_ = false;
  w_.raw(k);
}

template <class T, class F>
void Plane::list(std::string_view k, const std::vector<T>& items, F&& item) {
  if (items.empty()) return;
  key(k);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) w_.raw(",");
    item(items[i]);
  }
  w_.raw("]");
}

void Plane::lane_position(const std::optional<std::uint64_t>& through,
                          const std::optional<std::uint64_t>& capture) {
  if (through) {
    key(R"("through":)");
    w_.number(*through);
  }
  if (capture) {
    key(R"("capture":)");
    w_.number(*capture);
  }
}

void Plane::close() { w_.raw("}"); }

Answer verdict_only(std::string_view verdict,
                    std::optional<std::string_view> sentence = std::nullopt) {
  Json body{{"verdict", verdict}};
  if (sentence) body["sentence"] = *sentence;
  return json_answer(200, body);
}

Answer answer_of(const SyncResult& r) {
  using K = SyncResult::Kind;
  switch (r.kind) {
    case K::Guard:
      if (r.verdict.kind == VaultVerdict::Kind::Foreign) return verdict_only("foreign_vault");
      if (r.verdict.kind == VaultVerdict::Kind::VaultWriteRefused) {
        return verdict_only("write_refused");
      }
      return vault_verdict_answer(r.verdict);
    case K::CursorOverAdvanced: return verdict_only("cursor_over_advanced");
    case K::Withheld:
    case K::Ok: break;
  }
  Writer w;
  w.raw(r.kind == K::Withheld ? R"({"verdict":"push_withheld")" : R"({"verdict":"ok")");
  w.number_member(R"(,"through":)", r.through);
  w.number_member(R"(,"registry_seq":)", r.registry_seq);
  w.number_member(R"(,"capture":)", r.capture);
  if (r.next) {
    w.raw(R"(,"next":)");
    w.bytes(*r.next);
  }
  if (!r.changed.empty()) {
    w.raw(R"(,"changed":[)");
    for (std::size_t i = 0; i < r.changed.size(); ++i) {
      if (i) w.raw(",");
      w.raw(R"({"page":)");
      w.bytes(r.changed[i].page);
      w.raw(R"(,"server_vv":)");
      w.vector(r.changed[i].server_vv);
      w.raw("}");
    }
    w.raw("]");
  }
  if (!r.pages.empty()) {
    w.raw(R"(,"pages":[)");
    for (std::size_t i = 0; i < r.pages.size(); ++i) {
      if (i) w.raw(",");
      w.page(r.pages[i]);
    }
    w.raw("]");
  }
  bool any = false;
  for (const PageOutcome& p : r.pages) {
    if (!p.truncated) continue;
    w.raw(any ? "," : R"(,"truncated":[)");
    any = true;
    w.bytes(p.page);
  }
  if (any) w.raw("]");
  if (!r.snapshot_gaps.empty() || r.gaps_next) {
    w.raw(R"(,"snapshot_gaps":{"pages":[)");
    for (std::size_t i = 0; i < r.snapshot_gaps.size(); ++i) {
      if (i) w.raw(",");
      w.bytes(r.snapshot_gaps[i]);
    }
    w.raw(R"(],"next":)");
    if (r.gaps_next) {
      w.bytes(*r.gaps_next);
    } else {
      w.raw("null");
    }
    w.raw("}");
  }
  if (r.assets) {
    w.raw(R"(,"assets":)");
    w.assets(*r.assets);
  }
  if (r.history) {
    w.raw(R"(,"history":)");
    w.history(*r.history);
  }
  w.raw("}");
  return Answer{200, w.take(), {}, "application/json"};
}

class Sync {
 public:
  Sync(Server& server, Store& store, Allowance allowance)
      : server_(server), store_(store), allowance_(std::move(allowance)) {}

  Answer post(const Call& c) {
    auto auth = authenticate(c, store_, server_.clock());
    if (auto* refusal = std::get_if<Answer>(&auth)) return *refusal;
    const BearerRow& who = std::get<BearerRow>(auth);
    auto req = read_request(c.body);
    if (!req) {
      if (req.error().status == 400) return error_answer(400, req.error().sentence);
      return verdict_only("refused", req.error().sentence);
    }
    auto access = vault_access(c, who, req->vault, true);
    if (auto* refusal = std::get_if<Answer>(&access)) return *refusal;
    SyncBatch b;
    b.access = std::get<VaultAccess>(access);
    b.device = who.actor;
    b.mode = req->mode;
    b.after = req->after;
    b.registry_at = req->registry_at;
    b.capture = req->capture;
    b.walked = req->walked;
    b.pages = std::move(req->pages);
    b.assets = std::move(req->assets);
    b.history = std::move(req->history);
    b.lanes = lane_budget();
    b.budget = budget();
    b.weigh = envelope_length;
    b.default_allowance = allowance_();
    b.now = server_.clock().now_s();
    auto r = store_.sync_batch(b);
    if (!r) {
      server_.log("store failure: " + r.error().text);
      return store_trouble(r.error());
    }
    return answer_of(*r);
  }

  // "/_test/limits" {"sync":{...}}: each budget lowered, never raised.
  std::optional<std::string> lower(const Json& v) {
    if (!v.is_object()) return "sync takes an object of budgets";
    const AnswerBudget ceiling;
    const LaneBudget lanes;
    const std::pair<const char*, std::pair<std::atomic<std::int64_t>*, std::int64_t>> fields[] = {
        {"page_frames", {&page_frames_, ceiling.page_frames}},
        {"page_bytes", {&page_bytes_, ceiling.page_bytes}},
        {"answer_frames", {&answer_frames_, ceiling.answer_frames}},
        {"answer_bytes", {&answer_bytes_, ceiling.answer_bytes}},
        {"answer_text", {&answer_text_, ceiling.answer_text}},
        {"asset_records", {&asset_records_, lanes.asset_records}},
        {"asset_bytes", {&asset_bytes_, lanes.asset_bytes}},
        {"history_records", {&history_records_, lanes.history_records}},
        {"history_bytes", {&history_bytes_, lanes.history_bytes}},
        {"history_keys", {&history_keys_, lanes.history_keys}},
        {"history_cap", {&history_cap_, lanes.history_cap}},
    };
    for (const auto& [name, value] : v.items()) {
      auto it = std::ranges::find_if(fields, [&](const auto& f) { return name == f.first; });
      if (it == std::end(fields)) return "no such sync budget: " + name;
      const auto [slot, top] = it->second;
      if (!value.is_number_unsigned() || value.get<std::uint64_t>() == 0 ||
          value.get<std::uint64_t>() > static_cast<std::uint64_t>(top)) {
        return fmt::format("{} takes a count from 1 to {}", name, top);
      }
      slot->store(static_cast<std::int64_t>(value.get<std::uint64_t>()));
    }
    return std::nullopt;
  }

 private:
  AnswerBudget budget() const {
    return AnswerBudget{page_frames_.load(), page_bytes_.load(), answer_frames_.load(),
                        answer_bytes_.load(), answer_text_.load()};
  }
  LaneBudget lane_budget() const {
    return LaneBudget{asset_records_.load(), asset_bytes_.load(),  history_records_.load(),
                      history_bytes_.load(), history_keys_.load(), history_cap_.load()};
  }

  Server& server_;
  Store& store_;
  Allowance allowance_;
  std::atomic<std::int64_t> page_frames_{AnswerBudget{}.page_frames};
  std::atomic<std::int64_t> page_bytes_{AnswerBudget{}.page_bytes};
  std::atomic<std::int64_t> answer_frames_{AnswerBudget{}.answer_frames};
  std::atomic<std::int64_t> answer_bytes_{AnswerBudget{}.answer_bytes};
  std::atomic<std::int64_t> answer_text_{AnswerBudget{}.answer_text};
  std::atomic<std::int64_t> asset_records_{LaneBudget{}.asset_records};
  std::atomic<std::int64_t> asset_bytes_{LaneBudget{}.asset_bytes};
  std::atomic<std::int64_t> history_records_{LaneBudget{}.history_records};
  std::atomic<std::int64_t> history_bytes_{LaneBudget{}.history_bytes};
  std::atomic<std::int64_t> history_keys_{LaneBudget{}.history_keys};
  std::atomic<std::int64_t> history_cap_{LaneBudget{}.history_cap};
};

}  // namespace

void install_sync_routes(Server& server, Store& store, Allowance allowance) {
  auto s = std::make_shared<Sync>(server, store, std::move(allowance));
  Route r{"POST", "/sync", [s](const Call& c) { return s->post(c); }, ""};
  r.body_limit = kSyncBodyLimit;
  r.before_body = session_first(store, server.clock());
  server.add_route(std::move(r));
  if (server.hooks()) {
    server.add_limit_hook("sync", [s](const Json& v) { return s->lower(v); });
  }
}

}  // namespace nolvi::relay
