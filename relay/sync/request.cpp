#include "relay/sync/request.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "relay/sync/sync.hpp"
#include "sync-protocol/exchange/text.hpp"
#include "sync-protocol/exchange/values.hpp"
#include "sync-protocol/exchange/wire_reader.hpp"

namespace nolvi::relay::sync_request {
namespace {

using exchange::member;
using exchange::read_u64;
using json::Json;

template <class T>
using Got = std::expected<T, Refusal>;

Refusal malformed(std::string sentence) { return Refusal{400, std::move(sentence)}; }
Refusal refused(std::string sentence) { return Refusal{200, std::move(sentence)}; }

// A codec's sentence as a malformed request.
template <class T>
Got<T> lift(exchange::Read<T> r) {
  if (!r) return std::unexpected(malformed(std::move(r.error())));
  return std::move(*r);
}

bool sweeping(SyncMode m) { return m == SyncMode::SweepStart || m == SyncMode::SweepContinue; }

// ---- The plain text ----

namespace wire = exchange::wire;

// The deepest value of a body the plain reader takes: the nonce of an
// envelope in a page's upload, six levels down.
constexpr std::size_t kPlainDepth = 6;

// No escape and no byte past ASCII anywhere: every string of the text is
// then its bytes, and the tree reader takes them alike.
bool plain_text(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // A stretch at a time without a branch a byte, so that it vectorises.
    const std::size_t end = std::min(n, i + 4'096);
    unsigned odd = 0;
    for (; i < end; ++i) odd |= (p[i] >> 7) | static_cast<unsigned>(p[i] == '\\');
    if (odd != 0) return false;
  }
  return true;
}

class Plain {
 public:
  explicit Plain(std::string_view text) : r_(text) {}

  std::optional<Said> read() {
    Said s;
    std::optional<std::uint64_t> after, registry_at, capture;
    std::optional<Id16> from;
    std::string mode;
    static constexpr std::array<std::string_view, 9> names{
        "vault", "mode", "after", "registry_at", "capture", "from", "pages", "assets", "history"};
    std::uint32_t seen = 0;
    const bool ok = members(names, seen, [&](std::size_t i) {
      switch (i) {
        case 0: return r_.id16(s.vault);
        case 1: return r_.string(mode);
        case 2: return opt_u64(after);
        case 3: return opt_u64(registry_at);
        case 4: return opt_u64(capture);
        case 5: return opt_id(from);
        case 6: return pages(s.pages);
        case 7: return lane(s.assets, [&](auto& a) { return asset_lane(a); });
        default: return lane(s.history, [&](auto& h) { return history_lane(h); });
      }
    });
    if (!ok || !r_.finish() || (seen & 3U) != 3U) return std::nullopt;
    if (mode == "poll" && after) {
      s.after = *after;
    } else if (mode == "push" && registry_at) {
      s.mode = SyncMode::Push;
      s.registry_at = *registry_at;
    } else if (mode == "targeted") {
      s.mode = SyncMode::Targeted;
    } else if (mode == "sweep_start") {
      s.mode = SyncMode::SweepStart;
    } else if (mode == "sweep_continue" && capture && from) {
      s.mode = SyncMode::SweepContinue;
      s.capture = *capture;
      s.walked = *from;
    } else {
      return std::nullopt;
    }
    if (sweeping(s.mode) && !s.pages.empty()) return std::nullopt;
    return s;
  }

 private:
  // An object of the members `names`, each at most once, `member(i)`
  // reading the value of names[i]; `seen` has bit i set for each read.
  // Any other member gives up.
  template <std::size_t N, class F>
  bool members(const std::array<std::string_view, N>& names, std::uint32_t& seen, F&& member) {
    static_assert(N <= 32);
    if (r_.peek() != '{') return false;
    return r_.object([&](std::string_view key) {
      for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == key) return r_.first(seen, static_cast<unsigned>(i), key) && member(i);
      }
      return false;
    });
  }

  // Whether the next value is null, which it then reads.
  bool null() { return !r_.failed() && r_.null(); }

  bool opt_u64(std::optional<std::uint64_t>& out) {
    if (null()) return true;
    std::uint64_t v = 0;
    if (!r_.u64(v)) return false;
    out = v;
    return true;
  }

  bool opt_id(std::optional<Id16>& out) {
    if (null()) return true;
    return r_.id16(out.emplace());
  }

  // Actors as decimal keys, each once, counters as numbers.
  bool vector(VersionVector& out) {
    if (r_.peek() != '{') return false;
    return r_.object([&](std::string_view key) {
      std::uint64_t actor = 0;
      std::uint64_t counter = 0;
      if (!r_.actor_key(key, actor) || !r_.u64(counter)) return false;
      return out.counts.emplace(actor, counter).second;
    });
  }

  bool opt_vector(std::optional<VersionVector>& out) {
    if (null()) return true;
    return vector(out.emplace());
  }

  bool flag(bool& out) {
    if (null()) return true;
    return r_.boolean(out);
  }

  // {"actor","seq"}, both there.
  bool coordinate(exchange::Coordinate& c) {
    static constexpr std::array<std::string_view, 2> names{"actor", "seq"};
    std::uint32_t seen = 0;
    return members(names, seen, [&](std::size_t i) { return r_.u64(i == 0 ? c.actor : c.seq); }) &&
           seen == 3U;
  }

  bool opt_coordinate(std::optional<exchange::Coordinate>& out) {
    if (null()) return true;
    return coordinate(out.emplace());
  }

  // A list, each element read by `element(list.emplace_back())`; null
  // leaves it empty; more than `most` elements give up.
  template <class T, class F>
  bool list(std::vector<T>& out, std::size_t most, F&& element) {
    if (null()) return true;
    if (r_.peek() != '[') return false;
    return r_.array([&] { return out.size() < most && element(out.emplace_back()); });
  }

  template <class T, class F>
  bool lane(std::optional<T>& out, F&& read) {
    if (null()) return true;
    return read(out.emplace());
  }

  bool kind(FrameKind& out) {
    std::string name;
    if (!r_.string(name)) return false;
    auto k = exchange::frame_kind_named(name);
    if (!k) return false;
    out = *k;
    return true;
  }

  bool envelope(Envelope& e) {
    static constexpr std::array<std::string_view, 7> names{"vault", "page",  "actor",     "seq",
                                                           "kind",  "nonce", "ciphertext"};
    std::uint32_t seen = 0;
    return members(names, seen,
                   [&](std::size_t i) {
                     switch (i) {
                       case 0: return r_.id16(e.vault);
                       case 1: return r_.id16(e.page);
                       case 2: return r_.u64(e.actor);
                       case 3: return r_.u64(e.seq);
                       case 4: return kind(e.kind);
                       case 5: return r_.fixed(e.nonce);
                       default: return r_.bytes(e.ciphertext);
                     }
                   }) &&
           seen == 0x7fU;
  }

  // {"nonce","ciphertext"} and, for a compaction, its "cut": all there.
  template <class Sealed>
  bool sealed(std::optional<Sealed>& out) {
    if (null()) return true;
    Sealed& s = out.emplace();
    constexpr bool cut = requires(Sealed & x) { x.cut; };
    static constexpr std::array<std::string_view, 3> names{"nonce", "ciphertext", "cut"};
    std::uint32_t seen = 0;
    return members(names, seen,
                   [&](std::size_t i) {
                     if (i == 0) return r_.fixed(s.nonce);
                     if (i == 1) return r_.bytes(s.ciphertext);
                     if constexpr (cut) return vector(s.cut);
                     return false;
                   }) &&
           seen == (cut ? 7U : 3U);
  }

  // null, a bare token or {"token"}.
  bool commit(std::optional<exchange::PartCommit>& out) {
    if (null()) return true;
    exchange::PartCommit& c = out.emplace();
    if (r_.peek() == '"') return r_.string(c.token);
    static constexpr std::array<std::string_view, 1> names{"token"};
    std::uint32_t seen = 0;
    return members(names, seen, [&](std::size_t) { return r_.string(c.token); }) && seen == 1U;
  }

  bool descent(std::optional<exchange::DescentRequest>& out) {
    if (null()) return true;
    exchange::DescentRequest& d = out.emplace();
    static constexpr std::array<std::string_view, 2> names{"want", "from"};
    std::uint32_t seen = 0;
    return members(names, seen,
                   [&](std::size_t i) { return null() || vector(i == 0 ? d.want : d.from); });
  }

  bool page(exchange::PageRequest& p) {
    static constexpr std::array<std::string_view, 11> names{
        "page",   "report",   "have",    "continue",   "want_snapshot", "want_compaction",
        "upload", "snapshot", "descent", "compaction", "commit"};
    std::uint32_t seen = 0;
    const bool ok = members(names, seen, [&](std::size_t i) {
      switch (i) {
        case 0: return r_.id16(p.page);
        case 1: return opt_vector(p.report);
        case 2: return opt_vector(p.have);
        case 3: return opt_coordinate(p.continue_from);
        case 4: return flag(p.want_snapshot);
        case 5: return flag(p.want_compaction);
        case 6:
          return list(p.upload, kSyncFrameLimit - frames_,
                      [&](Envelope& e) { return envelope(e); });
        case 7: return sealed(p.snapshot);
        case 8: return descent(p.descent);
        case 9: return sealed(p.compaction);
        default: return commit(p.commit);
      }
    });
    if (!ok || (seen & 1U) == 0) return false;
    frames_ += p.upload.size();
    return exchange::coordinates_of(p) <= kSyncCoordinateLimit;
  }

  bool pages(std::vector<exchange::PageRequest>& out) {
    return list(out, kSyncPageLimit, [&](exchange::PageRequest& p) { return page(p); });
  }

  bool asset_write(exchange::AssetWrite& w) {
    static constexpr std::array<std::string_view, 5> names{"asset", "revision", "nonce",
                                                           "ciphertext", "bytes_follow"};
    static constexpr std::array<std::string_view, 2> revision{"counter", "actor"};
    std::uint32_t seen = 0;
    return members(names, seen,
                   [&](std::size_t i) {
                     std::uint32_t parts = 0;
                     switch (i) {
                       case 0: return r_.id16(w.asset);
                       case 1:
                         return members(
                                    revision, parts,
                                    [&](std::size_t j) {
                                      return r_.u64(j == 0 ? w.revision.counter : w.revision.actor);
                                    }) &&
                                parts == 3U;
                       case 2: return r_.fixed(w.nonce);
                       case 3: return r_.bytes(w.ciphertext);
                       default: return r_.boolean(w.bytes_follow);
                     }
                   }) &&
           seen == 0x1fU;
  }

  bool asset_lane(exchange::AssetLaneRequest& a) {
    static constexpr std::array<std::string_view, 4> names{"after", "capture", "from", "writes"};
    std::uint32_t seen = 0;
    return members(names, seen, [&](std::size_t i) {
      switch (i) {
        case 0: return opt_u64(a.after);
        case 1: return opt_u64(a.capture);
        case 2: return opt_id(a.from);
        default:
          return list(a.writes, kAssetLaneWrites,
                      [&](exchange::AssetWrite& w) { return asset_write(w); });
      }
    });
  }

  bool history_write(exchange::HistoryRow& w) {
    static constexpr std::array<std::string_view, 5> names{"actor", "seq", "blob", "nonce",
                                                           "ciphertext"};
    std::uint32_t seen = 0;
    return members(names, seen,
                   [&](std::size_t i) {
                     switch (i) {
                       case 0: return r_.u64(w.actor);
                       case 1: return r_.u64(w.seq);
                       case 2: return opt_id(w.blob);
                       case 3: return r_.fixed(w.nonce);
                       default: return r_.bytes(w.ciphertext);
                     }
                   }) &&
           (seen & 0x1bU) == 0x1bU;
  }

  bool history_lane(exchange::HistoryLaneRequest& h) {
    static constexpr std::array<std::string_view, 6> names{"after",  "capture", "from",
                                                           "writes", "deletes", "keys_only"};
    // A lane holds at most what one body can: the limit is the body's.
    constexpr std::size_t any = kSyncBodyLimit;
    std::uint32_t seen = 0;
    return members(names, seen, [&](std::size_t i) {
      switch (i) {
        case 0: return opt_u64(h.after);
        case 1: return opt_u64(h.capture);
        case 2: return opt_coordinate(h.from);
        case 3:
          return list(h.writes, any, [&](exchange::HistoryRow& w) { return history_write(w); });
        case 4: return list(h.deletes, any, [&](exchange::Coordinate& c) { return coordinate(c); });
        default: return flag(h.keys_only);
      }
    });
  }

  wire::WireReader r_;
  // The frames of the pages read so far.
  std::size_t frames_ = 0;
};

// ---- The tree ----

Got<Id16> read_id(const Json& v, const char* what) { return lift(exchange::read_id(v, what)); }

}  // namespace

std::expected<Said, Refusal> read_said(const Json& body) {
  if (!body.is_object()) return std::unexpected(malformed("a sync request is an object"));
  Said r;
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
    auto lane = exchange::read_asset_lane(l, kAssetLaneWrites);
    if (!lane) {
      return std::unexpected(lane.error().over_limit ? refused(std::move(lane.error().sentence))
                                                     : malformed(std::move(lane.error().sentence)));
    }
    r.assets = std::move(*lane);
  }
  if (const Json& l = member(body, "history"); !l.is_null()) {
    auto h = lift(exchange::read_history_lane(l));
    if (!h) return std::unexpected(h.error());
    r.history = std::move(*h);
  }
  const Json& pages = member(body, "pages");
  if (!pages.is_null() && !pages.is_array()) {
    return std::unexpected(malformed("pages must be a list of page requests"));
  }
  if (pages.is_null()) return r;
  if (sweeping(r.mode) && !pages.empty()) {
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
    r.pages.push_back(std::move(*ask));
  }
  return r;
}

std::optional<Said> read_plain(std::string_view text, std::size_t depth_limit) {
  if (depth_limit < kPlainDepth || !plain_text(text)) return std::nullopt;
  return Plain(text).read();
}

}  // namespace nolvi::relay::sync_request
