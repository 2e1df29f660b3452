// POST "/sync": the batch request read (request.hpp: from its text, or
// from its JSON tree when it is not of the plain shape) into what the
// store takes, the limits, and the store's answer handed to the
// exchange's writer, which writes it as text in one pass: it may carry
// megabytes of ciphertext as arrays of decimal byte values, which a JSON
// value tree would hold many times over.

#include <sodium.h>

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "relay/sync/request.hpp"
#include "relay/sync/sync.hpp"
#include "sync-protocol/exchange/answers.hpp"
#include "sync-protocol/exchange/requests.hpp"
#include "sync-protocol/exchange/text.hpp"

namespace nolvi::relay {
namespace {

using json::Json;
namespace exchange = sync_protocol::exchange;

// A stored blob's seal: 16 random bytes.
Id16 fresh_seal() {
  // The array's own size sets how much is drawn, so a change of Id16's length needs no edit here.
  // Two uploads of identical bytes still get different seals.
  Id16 seal{};
  randombytes_buf(seal.data(), seal.size());
  return seal;
}

// Copies a fixed-size nonce into an owned byte vector, the form in which both lanes' records carry
// it.
Bytes bytes_of(std::span<const std::uint8_t> b) { return Bytes(b.begin(), b.end()); }

// An inline blob, which takes a fresh seal.
SlotBlob slot_blob(std::optional<VersionVector> cut, const sync_protocol::Nonce& nonce,
                   Bytes&& ciphertext) {
  SlotBlob b;
  b.cut = std::move(cut);
  // The copy overwrites in place and does not grow its target, so SlotBlob's nonce must already
  // have room for a whole Nonce.
  std::ranges::copy(nonce, b.nonce.begin());
  b.ciphertext = std::move(ciphertext);
  b.seal = fresh_seal();
  return b;
}

// A page request as the store takes it: inline blobs sealed afresh, a
// part commit by its token's digest.
PageAsk page_ask(exchange::PageRequest&& p) {
  // Takes the request apart: large members are moved, so `p` must not be read again after this
  // call.
  PageAsk ask;
  ask.page = p.page;
  ask.report = std::move(p.report);
  ask.have = std::move(p.have);
  // The exchange and the store each have their own coordinate type, so the two fields are carried
  // over by hand. With no place to continue from, `from` keeps its default.
  if (p.continue_from) ask.from = Coordinate{p.continue_from->actor, p.continue_from->seq};
  ask.upload = std::move(p.upload);
  if (p.descent) ask.descent = DescentAsk{std::move(p.descent->want), std::move(p.descent->from)};
  ask.want_snapshot = p.want_snapshot;
  ask.want_compaction = p.want_compaction;
  if (p.snapshot) {
    // A snapshot is stored without a cut. Only a compaction, below, brings one from the request.
    ask.snapshot = slot_blob(std::nullopt, p.snapshot->nonce, std::move(p.snapshot->ciphertext));
  }
  if (p.compaction) {
    ask.compaction = slot_blob(std::move(p.compaction->cut), p.compaction->nonce,
                               std::move(p.compaction->ciphertext));
  }
  // The store sees the digest, not the token itself. The seal is drawn here because the committed
  // blob did not pass through slot_blob.
  if (p.commit) ask.commit = SlotCommit{upload_token_digest(p.commit->token), fresh_seal()};
  return ask;
}

// Turns the asset lane into the store's form. `sweep` comes from the batch's mode, which the lane
// itself does not hold.
AssetLaneAsk asset_lane(exchange::AssetLaneRequest&& lane, bool sweep) {
  AssetLaneAsk a;
  a.after = lane.after;
  a.capture = lane.capture;
  a.from = lane.from;
  // "after" wins over everything else: with it the lane is a poll, even inside a sweep. Without
  // it, a sweep mode, a capture or a start makes it a walk. So a sweep with after 40 gives false,
  // and capture 40 alone gives true. A lane that carries nothing but writes, outside a sweep,
  // neither polls nor walks.
  a.walk = !a.after && (sweep || a.capture || a.from);
  a.writes.reserve(lane.writes.size());
  // The loop variable is a mutable reference so that the ciphertext can be moved out; a const one
  // would silently copy it.
  for (exchange::AssetWrite& w : lane.writes) {
    a.writes.push_back(AssetWrite{w.asset, AssetRevision{w.revision.counter, w.revision.actor},
                                  bytes_of(w.nonce), std::move(w.ciphertext), w.bytes_follow});
  }
  return a;
}

// Unlike the asset lane, this one gets no sweep flag: the batch's mode has no say in what the
// history lane reads.
HistoryLaneAsk history_lane(exchange::HistoryLaneRequest&& lane) {
  HistoryLaneAsk h;
  h.after = lane.after;
  h.capture = lane.capture;
  if (lane.from) h.from = Coordinate{lane.from->actor, lane.from->seq};
  h.keys_only = lane.keys_only;
  h.writes.reserve(lane.writes.size());
  // As with the assets, each ciphertext is moved and only the short nonce is copied.
  for (exchange::HistoryRow& w : lane.writes) {
    h.writes.push_back(
        HistoryRecord{w.actor, w.seq, w.blob, bytes_of(w.nonce), std::move(w.ciphertext)});
  }
  for (const exchange::Coordinate& c : lane.deletes)
    h.deletes.push_back(Coordinate{c.actor, c.seq});
  return h;
}

// The request as the store takes it.
SyncBatch batch_of(sync_request::Said&& said) {
  // Fills only what the request itself says. The access, device, budgets, weigher, allowance and
  // clock stay at their defaults until post sets them, so the batch is not ready for the store
  // before that.
  SyncBatch b;
  b.mode = said.mode;
  b.after = said.after;
  b.registry_at = said.registry_at;
  b.capture = said.capture;
  b.walked = said.walked;
  b.pages.reserve(said.pages.size());
  for (exchange::PageRequest& p : said.pages) b.pages.push_back(page_ask(std::move(p)));
  // Both sweep modes count: a continued sweep must walk the assets just as its first request did.
  const bool sweep = said.mode == SyncMode::SweepStart || said.mode == SyncMode::SweepContinue;
  if (said.assets) b.assets = asset_lane(std::move(*said.assets), sweep);
  if (said.history) b.history = history_lane(std::move(*said.history));
  return b;
}

// ---- The answer's text ----

// An envelope's length in the answer, exactly as the writer writes it.
std::int64_t envelope_length(const Envelope& e) {
  // An envelope of 300 characters weighs 301. The comma is counted for the last envelope of a list
  // too, so a sum may run one over the text written, not under it.
  return exchange::envelope_text_length(e) + 1;  // and a comma
}

// ---- The answer ----

std::optional<exchange::BlobRef> blob_ref(const std::optional<SlotRef>& r) {
  // An absent reference stays absent, so callers can pass optional members straight through.
  if (!r) return std::nullopt;
  exchange::BlobRef b;
  // Two-way choice: a slot kind that is not Snapshot is reported as Compaction. A third kind would
  // need its own case here.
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
  // Zero-filled first and copied up to the shorter length, so neither side is overrun: 10 stored
  // bytes would leave the last 14 zero, and 30 would be cut to 24.
  sync_protocol::Nonce n{};
  std::copy_n(b.begin(), std::min(b.size(), n.size()), n.begin());
  return n;
}

// Judges a page's upload. The order of the tests matters: nothing uploaded gives no outcome at
// all, a refusal outranks the straggler mark, and Ok is what remains.
std::optional<exchange::UploadOutcome> upload_outcome(const PageOutcome& p) {
  namespace u = exchange::upload_outcome;
  if (!p.uploaded) return std::nullopt;
  // A straggler is told which compaction overtook its frames, by the same reference page_result
  // puts in the result's own compaction_ref.
  if (!p.refused && p.straggler) return u::Straggler{blob_ref(p.compaction_ref)};
  if (!p.refused) return u::Ok{};
  using R = UploadRefusal;
  using X = exchange::UploadRefusalReason;
  // A refusal without a counterpart in the exchange falls to Other, so a new store reason still
  // gets an answer, though an unspecific one.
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
  // The switch has no default, which lets the compiler warn about an enumerator left out. Replayed
  // leaves through the break so that the function ends in a return on every path.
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

// Consumes the outcome: the vectors, downloads and advisory are moved out. The caller must read
// what it needs from `p` beforehand, as batch_answer does.
exchange::PageResult page_result(PageOutcome&& p) {
  exchange::PageResult r;
  r.page = p.page;
  r.server_vv = std::move(p.server_vv);
  // Keyed by actor: should two entries name the same actor, the later one replaces the earlier.
  for (const auto& e : p.summary) r.summary.actors[e.actor] = {e.base, e.end, e.root};
  r.has_snapshot = p.has_snapshot;
  r.report_acked = p.report_acked;
  // Reads `p` without changing it, so compaction_ref is still whole when it is turned into a
  // reference again further down.
  r.upload = upload_outcome(p);
  r.download = std::move(p.download);
  if (p.compaction) {
    using X = exchange::CompactionOutcome;
    // A compaction tells its sender when it was superseded, where a snapshot in the same position
    // is simply "ok".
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
  // The values are matched to AssetBlobRef's members by position, so reordering that struct's
  // members changes what is sent.
  return {b.seal, static_cast<std::uint64_t>(b.total_len), nonce_of(b.nonce)};
}

sync_protocol::assets::AssetRevision revision(const AssetRevision& r) {
  return {r.counter, r.actor};
}

// Builds the asset plane. Entries keep the store's order, which a walking client relies on when it
// continues from `next`.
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
    // A kept slot has a revision of its own, apart from the entry's current one, and a blob
    // reference that goes with it.
    if (e.kept) r.kept = exchange::KeptSlot{revision(e.kept->revision), asset_blob(e.kept->blob)};
    out.records.push_back(std::move(r));
  }
  out.through = a.through;
  out.capture = a.capture;
  out.next = a.next;
  // One outcome is listed for each write the store answered, under its asset's id. Whatever is
  // neither Stored nor Stale is reported as Refused.
  for (const auto& [asset, outcome] : a.writes) {
    using O = AssetWriteOutcome;
    using X = exchange::AssetWriteOutcome;
    out.writes.push_back({asset, outcome == O::Stored  ? X::Stored
                                 : outcome == O::Stale ? X::Stale
                                                       : X::Refused});
  }
  return out;
}

// Same pattern as part_commit: the cases are named without a default, and Deferred is the one that
// falls through to the last return.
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

// Builds the history plane from records, keys, write results and the delete outcome. Lists the
// store left empty stay empty here, and it is the writer that decides how they look in the text.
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
    // The sentence travels with its outcome, so a refused record can carry the store's own
    // explanation.
    out.writes.push_back({r.actor, r.seq, history_outcome(r.outcome), std::move(r.sentence)});
  }
  // Stays unset when the store reports no deletes, which differs from Deferred: the latter says
  // that deletes were asked for and not applied.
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
  // Only Ok and Withheld results are meant to come here. answer_of returns for the other kinds
  // first; one that slipped through would be reported as Ok.
  b.verdict = r.kind == SyncResult::Kind::Withheld ? exchange::BatchVerdict::PushWithheld
                                                   : exchange::BatchVerdict::Ok;
  b.through = r.through;
  b.registry_seq = r.registry_seq;
  b.capture = r.capture;
  b.next = r.next;
  for (ChangedPage& c : r.changed) b.changed.push_back({c.page, std::move(c.server_vv)});
  b.pages.reserve(r.pages.size());
  for (PageOutcome& p : r.pages) {
    // Must come before the move in the next line. A truncated page is named here and still has its
    // full entry in `pages`.
    if (p.truncated) b.truncated.push_back(p.page);
    b.pages.push_back(page_result(std::move(p)));
  }
  b.snapshot_gaps = {std::move(r.snapshot_gaps), r.gaps_next};
  // A lane the store did not answer leaves its plane out, which a client can tell from a plane
  // with nothing in it.
  if (r.assets) b.assets = asset_plane(std::move(*r.assets));
  if (r.history) b.history = history_plane(std::move(*r.history));
  return b;
}

// These refusals are HTTP 200: the exchange worked, and the verdict in the body says how it ended.
// The sentence is left out of the JSON when there is none.
Answer verdict_only(std::string_view verdict,
                    std::optional<std::string_view> sentence = std::nullopt) {
  Json body{{"verdict", verdict}};
  if (sentence) body["sentence"] = *sentence;
  return json_answer(200, body);
}

// Settles the results that have no pages first, then writes the rest as text. `r` is emptied on
// that second path.
Answer answer_of(SyncResult&& r) {
  using K = SyncResult::Kind;
  switch (r.kind) {
    case K::Guard:
      // Two guard verdicts have a form of their own on this route. The others get the answer
      // shared with the remaining vault routes.
      if (r.verdict.kind == VaultVerdict::Kind::Foreign) return verdict_only("foreign_vault");
      if (r.verdict.kind == VaultVerdict::Kind::VaultWriteRefused) {
        return verdict_only("write_refused");
      }
      return vault_verdict_answer(r.verdict);
    case K::CursorOverAdvanced: return verdict_only("cursor_over_advanced");
    case K::Withheld:
    case K::Ok: break;
  }
  // Holds the moved ciphertext until the text is written, so for a moment the bytes exist both
  // here and as decimal text in `body`.
  const exchange::BatchResponse b = batch_answer(std::move(r));
  std::string body;
  // The room the frames take, and some for each page's other members, at
  // once: grown piecemeal, an answer of megabytes would be copied and its
  // memory touched anew at every doubling.
  std::size_t room = 4'096;
  for (const exchange::PageResult& p : b.pages) {
    // Only an estimate, not a cap: the string still grows if the text is longer. A single page
    // with 3 actors and two envelopes of 500 characters reserves 4,096 + 1,024 + 768 + 2 × 501 =
    // 6,890 bytes.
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

// Serves the route and the test hook from one shared object. It keeps references to the server and
// the store, so both must outlive it. The budgets are atomics because `lower` may change them
// while a `post` on another thread reads them.
class Sync {
 public:
  Sync(Server& server, Store& store, Allowance allowance)
      : server_(server),
        store_(store),
        allowance_(std::move(allowance)),
        json_depth_(server.front_limits().json_depth) {}

  Answer post(const Call& c) {
    // A device's body is read from its text; any other is read as a tree,
    // whose refusal of a text that is no JSON answers before the session
    // is looked at, as for every JSON route.
    const std::string& text = c.raw_body();
    std::optional<sync_request::Said> said = sync_request::read_plain(text, json_depth_);
    Tree tree;
    // An empty body skips the parser and leaves the tree as an empty object, so it is judged by
    // read_said after the session check and not refused here as bad JSON.
    if (!said && !text.empty()) {
      auto parsed = json::parse_strict(text, json_depth_);
      if (!parsed) return error_answer(400, parsed.error());
      tree.value = std::move(*parsed);
    }
    // Comes before read_said, so a caller without a session learns nothing about which members or
    // limits its request broke.
    auto auth = authenticate(c, store_, server_.clock());
    if (auto* refusal = std::get_if<Answer>(&auth)) return *refusal;
    const BearerRow& who = std::get<BearerRow>(auth);
    if (!said) {
      auto read = sync_request::read_said(tree.value);
      if (!read) {
        // A malformed request is an HTTP 400, while one that is well formed but past a limit gets
        // the "refused" verdict with status 200.
        if (read.error().status == 400) return error_answer(400, read.error().sentence);
        return verdict_only("refused", read.error().sentence);
      }
      said = std::move(*read);
    }
    // Needs the vault named in the request, so it can run only once `said` is filled, and it must
    // run before batch_of moves `said` away.
    auto access = vault_access(c, who, said->vault, true);
    if (auto* refusal = std::get_if<Answer>(&access)) return *refusal;
    SyncBatch b = batch_of(std::move(*said));
    b.access = std::get<VaultAccess>(access);
    b.device = who.actor;
    b.lanes = lane_budget();
    b.budget = budget();
    // Gives the store the measure by which answer_of also sizes its buffer, so that both count
    // frames as answer text and not as raw ciphertext.
    b.weigh = envelope_length;
    // The allowance is asked for at each request and not kept from startup, so the store gets the
    // value current at that time.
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
    // Default-constructed budgets are the ceilings, the same values the atomics start from.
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
    // Fields are applied one at a time: when a later one is refused, those already handled keep
    // their new value.
    for (const auto& [name, value] : v.items()) {
      auto it = std::ranges::find_if(fields, [&](const auto& f) { return name == f.first; });
      if (it == std::end(fields)) return "no such sync budget: " + name;
      const auto [slot, top] = it->second;
      // The type test comes first, so -1, 2.5 or a string is refused before it is read as a
      // number. The ceiling is the built-in default, not the current value: with a top of 100, a
      // budget lowered to 10 may be set back to 100, but 101 is refused.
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
    // Filled by position from values of one type, so two swapped entries would still compile. Keep
    // the order of AnswerBudget's members, and likewise for LaneBudget below.
    return AnswerBudget{page_frames_.load(), page_bytes_.load(), answer_frames_.load(),
                        answer_bytes_.load(), answer_text_.load()};
  }
  LaneBudget lane_budget() const {
    return LaneBudget{asset_records_.load(), asset_bytes_.load(),  history_records_.load(),
                      history_bytes_.load(), history_keys_.load(), history_cap_.load()};
  }

  // A body read as a tree, emptied from the inside when it goes.
  struct Tree {
    // The empty object is what read_said gets for an empty body. The destructor covers all of
    // post's early returns.
    json::Json value = json::Json::object();
    ~Tree() { json::discard(value); }
  };

  Server& server_;
  Store& store_;
  Allowance allowance_;
  // Taken once at construction; both readers of the body use it, so they accept the same nesting.
  std::size_t json_depth_;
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
  // Shared between the route's handler and the limit hook, so it lives as long as either of them
  // is kept.
  auto s = std::make_shared<Sync>(server, store, std::move(allowance));
  Route r{"POST", "/sync", [s](const Call& c) { return s->post(c); }, ""};
  r.body_limit = kSyncBodyLimit;
  r.raw = true;
  r.before_body = session_first(store, server.clock());
  server.add_route(std::move(r));
  // Without test hooks nothing can call `lower`, and the budgets stay at their defaults.
  if (server.hooks()) {
    server.add_limit_hook("sync", [s](const Json& v) { return s->lower(v); });
  }
}

}  // namespace nolvi::relay
