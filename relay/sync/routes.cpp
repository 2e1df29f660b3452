// POST "/sync": the batch request read with the exchange's readers into
// what the store takes, the limits, and the store's answer handed to the
// exchange's writer, which writes it as text in one pass: it may carry
// megabytes of ciphertext as arrays of decimal byte values, which a JSON
// value tree would hold many times over.

#include <sodium.h>

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "relay/sync/sync.hpp"
#include "sync-protocol/exchange/answers.hpp"
#include "sync-protocol/exchange/requests.hpp"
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

Bytes bytes_of(std::span<const std::uint8_t> b) { return Bytes(b.begin(), b.end()); }

// An inline blob, which takes a fresh seal.
SlotBlob slot_blob(std::optional<VersionVector> cut, const sync_protocol::Nonce& nonce,
                   Bytes&& ciphertext) {
  SlotBlob b;
  b.cut = std::move(cut);
  std::ranges::copy(nonce, b.nonce.begin());
  b.ciphertext = std::move(ciphertext);
  b.seal = fresh_seal();
  return b;
}

// A page request as the store takes it: inline blobs sealed afresh, a
// part commit by its token's digest.
PageAsk page_ask(exchange::PageRequest&& p) {
  PageAsk ask;
  ask.page = p.page;
  ask.report = std::move(p.report);
  ask.have = std::move(p.have);
  if (p.continue_from) ask.from = Coordinate{p.continue_from->actor, p.continue_from->seq};
  ask.upload = std::move(p.upload);
  if (p.descent) ask.descent = DescentAsk{std::move(p.descent->want), std::move(p.descent->from)};
  ask.want_snapshot = p.want_snapshot;
  ask.want_compaction = p.want_compaction;
  if (p.snapshot) {
    ask.snapshot = slot_blob(std::nullopt, p.snapshot->nonce, std::move(p.snapshot->ciphertext));
  }
  if (p.compaction) {
    ask.compaction = slot_blob(std::move(p.compaction->cut), p.compaction->nonce,
                               std::move(p.compaction->ciphertext));
  }
  if (p.commit) ask.commit = SlotCommit{upload_token_digest(p.commit->token), fresh_seal()};
  return ask;
}

Got<AssetLaneAsk> read_asset_lane(const Json& v, bool sweep) {
  auto lane = exchange::read_asset_lane(v, kAssetLaneWrites);
  if (!lane) {
    return std::unexpected(lane.error().over_limit ? refused(std::move(lane.error().sentence))
                                                   : malformed(std::move(lane.error().sentence)));
  }
  AssetLaneAsk a;
  a.after = lane->after;
  a.capture = lane->capture;
  a.from = lane->from;
  a.walk = !a.after && (sweep || a.capture || a.from);
  a.writes.reserve(lane->writes.size());
  for (exchange::AssetWrite& w : lane->writes) {
    a.writes.push_back(AssetWrite{w.asset, AssetRevision{w.revision.counter, w.revision.actor},
                                  bytes_of(w.nonce), std::move(w.ciphertext), w.bytes_follow});
  }
  return a;
}

Got<HistoryLaneAsk> read_history_lane(const Json& v) {
  auto lane = lift(exchange::read_history_lane(v));
  if (!lane) return std::unexpected(lane.error());
  HistoryLaneAsk h;
  h.after = lane->after;
  h.capture = lane->capture;
  if (lane->from) h.from = Coordinate{lane->from->actor, lane->from->seq};
  h.keys_only = lane->keys_only;
  h.writes.reserve(lane->writes.size());
  for (exchange::HistoryRow& w : lane->writes) {
    h.writes.push_back(
        HistoryRecord{w.actor, w.seq, w.blob, bytes_of(w.nonce), std::move(w.ciphertext)});
  }
  for (const exchange::Coordinate& c : lane->deletes)
    h.deletes.push_back(Coordinate{c.actor, c.seq});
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
    auto ask = lift(exchange::read_page_request(p));
    if (!ask) return std::unexpected(ask.error());
    if (exchange::coordinates_of(*ask) > kSyncCoordinateLimit) {
      return std::unexpected(
          refused("a page of a sync request carries at most 4,096 version-vector coordinates"));
    }
    frames += ask->upload.size();
    if (frames > kSyncFrameLimit) {
      return std::unexpected(refused("a sync request carries at most 8,192 frames"));
    }
    r.pages.push_back(page_ask(std::move(*ask)));
  }
  return r;
}

// ---- The answer's text ----

// An envelope's length in the answer, exactly as the writer writes it.
std::int64_t envelope_length(const Envelope& e) {
  return exchange::envelope_text_length(e) + 1;  // and a comma
}

// ---- The answer ----

std::optional<exchange::BlobRef> blob_ref(const std::optional<SlotRef>& r) {
  if (!r) return std::nullopt;
  exchange::BlobRef b;
  b.kind =
      r->kind == SlotKind::Snapshot ? exchange::BlobKind::Snapshot : exchange::BlobKind::Compaction;
  b.seal = r->seal;
  b.total_len = static_cast<std::uint64_t>(r->total_len);
  b.nonce = r->nonce;
  b.cut = r->cut;
  return b;
}

// A nonce the store holds, in the 24 bytes every write was checked for.
sync_protocol::Nonce nonce_of(const Bytes& b) {
  sync_protocol::Nonce n{};
  std::copy_n(b.begin(), std::min(b.size(), n.size()), n.begin());
  return n;
}

std::optional<exchange::UploadOutcome> upload_outcome(const PageOutcome& p) {
  namespace u = exchange::upload_outcome;
  if (!p.uploaded) return std::nullopt;
  if (!p.refused && p.straggler) return u::Straggler{blob_ref(p.compaction_ref)};
  if (!p.refused) return u::Ok{};
  using R = UploadRefusal;
  using X = exchange::UploadRefusalReason;
  const X reason = *p.refused == R::Equivocation ? X::Equivocation
                   : *p.refused == R::Gap        ? X::Gap
                   : *p.refused == R::Quota      ? X::Quota
                   : *p.refused == R::Mismatch   ? X::Mismatch
                                                 : X::Other;
  return u::Refused{reason};
}

std::optional<exchange::PartCommitOutcome> part_commit(const std::optional<PartCommitOutcome>& o) {
  if (!o) return std::nullopt;
  using O = PartCommitOutcome;
  using X = exchange::PartCommitOutcome;
  switch (*o) {
    case O::Committed: return X::Committed;
    case O::Superseded: return X::Superseded;
    case O::MissingParts: return X::MissingParts;
    case O::HashMismatch: return X::HashMismatch;
    case O::Refused: return X::Refused;
    case O::Replayed: break;
  }
  return X::Replayed;
}

exchange::PageResult page_result(PageOutcome&& p) {
  exchange::PageResult r;
  r.page = p.page;
  r.server_vv = std::move(p.server_vv);
  for (const auto& e : p.summary) r.summary.actors[e.actor] = {e.base, e.end, e.root};
  r.has_snapshot = p.has_snapshot;
  r.report_acked = p.report_acked;
  r.upload = upload_outcome(p);
  r.download = std::move(p.download);
  if (p.compaction) {
    using X = exchange::CompactionOutcome;
    r.compaction = *p.compaction == SlotOutcome::Refused      ? X::Refused
                   : *p.compaction == SlotOutcome::Superseded ? X::Superseded
                                                              : X::Stored;
  }
  // A snapshot upload answers "ok" also when the slot holds a newer one.
  if (p.snapshot_upload) {
    r.snapshot_upload = *p.snapshot_upload == SlotOutcome::Refused
                            ? exchange::SnapshotUploadOutcome::Refused
                            : exchange::SnapshotUploadOutcome::Ok;
  }
  r.part_commit = part_commit(p.part_commit);
  if (p.descent) {
    r.descent = exchange::DescentResult{std::move(p.descent->leaves), std::move(p.descent->bases)};
  }
  r.snapshot_ref = blob_ref(p.snapshot_ref);
  r.compaction_ref = blob_ref(p.compaction_ref);
  if (p.cursor) r.page_cursor = sync_protocol::FrameCoordinate{p.cursor->actor, p.cursor->seq};
  r.advisory = std::move(p.advisory);
  r.prune_floor = std::move(p.prune_floor);
  return r;
}

exchange::AssetBlobRef asset_blob(const AssetBlobRef& b) {
  return {b.seal, static_cast<std::uint64_t>(b.total_len), nonce_of(b.nonce)};
}

sync_protocol::assets::AssetRevision revision(const AssetRevision& r) {
  return {r.counter, r.actor};
}

exchange::AssetResponse asset_plane(AssetLaneAnswer&& a) {
  exchange::AssetResponse out;
  out.records.reserve(a.records.size());
  for (AssetEntry& e : a.records) {
    exchange::AssetRecord r;
    r.asset = e.asset;
    r.revision = revision(e.revision);
    r.nonce = nonce_of(e.nonce);
    r.ciphertext = std::move(e.ciphertext);
    if (e.blob) r.blob = asset_blob(*e.blob);
    if (e.kept) r.kept = exchange::KeptSlot{revision(e.kept->revision), asset_blob(e.kept->blob)};
    out.records.push_back(std::move(r));
  }
  out.through = a.through;
  out.capture = a.capture;
  out.next = a.next;
  for (const auto& [asset, outcome] : a.writes) {
    using O = AssetWriteOutcome;
    using X = exchange::AssetWriteOutcome;
    out.writes.push_back({asset, outcome == O::Stored  ? X::Stored
                                 : outcome == O::Stale ? X::Stale
                                                       : X::Refused});
  }
  return out;
}

exchange::HistoryWriteOutcome history_outcome(HistoryWriteOutcome o) {
  using O = HistoryWriteOutcome;
  using X = exchange::HistoryWriteOutcome;
  switch (o) {
    case O::Stored: return X::Stored;
    case O::Refused: return X::Refused;
    case O::MissingBlob: return X::MissingBlob;
    case O::Quota: return X::Quota;
    case O::Capped: return X::Capped;
    case O::Deferred: break;
  }
  return X::Deferred;
}

exchange::HistoryCoordinate history_coordinate(const Coordinate& c) { return {c.actor, c.seq}; }

exchange::HistoryResponse history_plane(HistoryLaneAnswer&& h) {
  exchange::HistoryResponse out;
  out.records.reserve(h.records.size());
  for (HistoryRecord& r : h.records) {
    out.records.push_back({r.actor, r.seq, r.blob, nonce_of(r.nonce), std::move(r.ciphertext)});
  }
  out.through = h.through;
  out.capture = h.capture;
  if (h.next) out.next = history_coordinate(*h.next);
  for (HistoryWriteResult& r : h.writes) {
    out.writes.push_back({r.actor, r.seq, history_outcome(r.outcome), std::move(r.sentence)});
  }
  if (h.deletes) {
    if (*h.deletes == HistoryDeleteOutcome::Applied) {
      out.deletes = exchange::history_delete_outcome::Applied{};
    } else {
      out.deletes = exchange::history_delete_outcome::Deferred{};
    }
  }
  for (const Coordinate& c : h.keys) out.keys.push_back(history_coordinate(c));
  out.cut = h.cut;
  return out;
}

// An answer that passed the guard, as the exchange writes it.
exchange::BatchResponse batch_answer(SyncResult&& r) {
  exchange::BatchResponse b;
  b.verdict = r.kind == SyncResult::Kind::Withheld ? exchange::BatchVerdict::PushWithheld
                                                   : exchange::BatchVerdict::Ok;
  b.through = r.through;
  b.registry_seq = r.registry_seq;
  b.capture = r.capture;
  b.next = r.next;
  for (ChangedPage& c : r.changed) b.changed.push_back({c.page, std::move(c.server_vv)});
  b.pages.reserve(r.pages.size());
  for (PageOutcome& p : r.pages) {
    if (p.truncated) b.truncated.push_back(p.page);
    b.pages.push_back(page_result(std::move(p)));
  }
  b.snapshot_gaps = {std::move(r.snapshot_gaps), r.gaps_next};
  if (r.assets) b.assets = asset_plane(std::move(*r.assets));
  if (r.history) b.history = history_plane(std::move(*r.history));
  return b;
}

Answer verdict_only(std::string_view verdict,
                    std::optional<std::string_view> sentence = std::nullopt) {
  Json body{{"verdict", verdict}};
  if (sentence) body["sentence"] = *sentence;
  return json_answer(200, body);
}

Answer answer_of(SyncResult&& r) {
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
  const exchange::BatchResponse b = batch_answer(std::move(r));
  std::string body;
  // The room the frames take, and some for each page's other members, at
  // once: grown piecemeal, an answer of megabytes would be copied and its
  // memory touched anew at every doubling.
  std::size_t room = 4'096;
  for (const exchange::PageResult& p : b.pages) {
    room += 1'024 + 256 * p.server_vv.counts.size();
    for (const Envelope& e : p.download) {
      room += static_cast<std::size_t>(exchange::envelope_text_length(e)) + 1;
    }
  }
  body.reserve(room);
  exchange::TextWriter w(body);
  exchange::write_batch_answer(w, b);
  return Answer{200, std::move(body), {}, "application/json"};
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
    return answer_of(std::move(*r));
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
