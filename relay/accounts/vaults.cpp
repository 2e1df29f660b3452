// Roots, relay vaults and their bindings, the vault index, the sealed
// vault label, and what a vault stores in part-upload sessions: its history
// blobs and its assets' bytes.

#include <sodium.h>

#include <atomic>
#include <cstring>

#include <fmt/format.h>

#include "relay/accounts/accounts.hpp"
#include "relay/accounts/requests.hpp"
#include "relay/accounts/uploads.hpp"
#include "sync-protocol/hex.hpp"
#include "sync-protocol/sha256.hpp"
#include "text/hex.hpp"

namespace nolvi::relay {
namespace {

using json::Json;
using namespace requests;
using uploads::octets;
using uploads::part_elsewhere;
using uploads::put_varint;
using uploads::read_open;
using uploads::read_part_query;
using uploads::token_digest;

// put_label spells this number out in its refusal, so the two have to change together.
inline constexpr std::size_t kLabelLimit = 4'096;

std::optional<Id16> parse_id(std::string_view hex) { return parse_hex_id(hex); }

// Bytes travel in JSON as an array of numbers, so 0A FF becomes [10,255].
Json bytes_json(std::span<const std::uint8_t> bytes) {
  Json a = Json::array();
  for (auto b : bytes) a.push_back(b);
  return a;
}

// An absent value becomes null, while a value that is present but empty becomes []; a client can
// tell the two apart.
template <class T>
Json opt_json(const std::optional<T>& v) {
  return v ? bytes_json(*v) : Json(nullptr);
}

Answer store_failed(Server& server, const StoreFailure& f) {
  server.log("store failure: " + f.text);
  return store_trouble(f);
}

// 409 {"kind": kind}: a lineage change refused over its certificate.
Answer lineage_refused(const char* kind) { return json_answer(409, Json{{"kind", kind}}); }

Answer verdict_answer(const VaultVerdict& v) { return vault_verdict_answer(v); }

}  // namespace

Answer vault_verdict_answer(const VaultVerdict& v) {
  using K = VaultVerdict::Kind;
  switch (v.kind) {
    case K::Unknown:
      // A vault never bound answers in the same shape as a root mismatch, with nulls and epoch 0,
      // so a client can read both 409 bodies with one parser.
      return json_answer(409, Json{{"current", nullptr}, {"epoch", 0}, {"successor", nullptr}});
    case K::Foreign: return error_answer(403, "this vault belongs to another account");
    case K::Superseded: return error_answer(410, "this vault was superseded");
    case K::RootMismatch:
      return json_answer(409, Json{{"current", opt_json(v.current)},
                                   {"epoch", v.epoch},
                                   {"successor", opt_json(v.successor)}});
    case K::VaultWriteRefused: return error_answer(423, "the vault-write capability is refused");
    // Pass is answered with an empty 200, which put_label relies on: it hands its verdict straight
    // here and has no success answer of its own.
    case K::Pass: break;
  }
  return json_answer(200, Json::object());
}

// The array's size fixes the length, so 16 bytes need exactly 32 digits. Capital letters are
// refused, which gives each id a single spelling in paths and headers.
std::optional<Id16> parse_hex_id(std::string_view hex) {
  return nolvi::text::parse_hex_bytes<std::tuple_size_v<Id16>>(hex,
                                                               nolvi::text::HexLetters::LowerOnly);
}

// Builds the claim a request makes about a vault: account, vault, the root it believes is current
// and, for writes, the digest of its capability. Nothing is looked up here. The store compares the
// claim with what it holds and returns a VaultVerdict, so each handler has to check that verdict
// after the call.
std::variant<VaultAccess, Answer> vault_access(const Call& c, const BearerRow& who,
                                               const Id16& vault, bool write) {
  VaultAccess a{who.account.id, vault, std::nullopt, std::nullopt};
  const std::string root = c.header("nolvi-vault-root");
  // The word "unbound" leaves the root empty, which states that the caller knows of no binding.
  // Any other value has to parse as a root.
  if (root != "unbound") {
    a.root = parse_hex_id(root);
    if (!a.root) return bad("nolvi-vault-root must be a root in hexadecimal or unbound");
  }
  // Reads leave vault_write empty and do not look at the capability header at all.
  if (write) {
    a.vault_write = capability_digest(c.header("nolvi-vault-write"));
    if (!a.vault_write) return bad("nolvi-vault-write must be 64 lowercase hexadecimal digits");
  }
  return a;
}

namespace {

// ---- History blobs ----

// A frame read carries at most this many bytes of the blob; an asset part
// at most this many of the asset's.
inline constexpr std::int64_t kFrameSlice = 1'032'192;
inline constexpr std::int64_t kAssetPartSlice = 1'048'576;
inline constexpr std::size_t kNonceSize = 24;

// An unsigned LEB128 varint of at most 64 bits at `at`, moving `at` past it.
std::optional<std::uint64_t> take_varint(std::string_view in, std::size_t& at) {
  std::uint64_t v = 0;
  for (int shift = 0; shift < 64 && at < in.size(); shift += 7) {
    const auto b = static_cast<std::uint8_t>(in[at++]);
    // Nine bytes fill 63 bits, so the tenth can add one bit more: it must be 0 or 1. The test also
    // refuses a tenth byte with its continuation bit set, since that makes it at least 128.
    if (shift == 63 && b > 1) return std::nullopt;
    // For AC 02 the first byte gives 44 and the second 2 << 7 = 256, so the value is 300.
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return v;
  }
  // Reached when the input ends inside a number. `at` has already moved by then, so a caller must
  // give up on the input and not try again from there.
  return std::nullopt;
}

// A one-request blob: 0x01, the 24-byte nonce, a varint length and that
// many bytes of ciphertext, nothing after.
std::optional<std::pair<Bytes, Bytes>> read_blob_frame(std::string_view in) {
  // The length check keeps the version byte and the nonce slice below within the input. 25 bytes
  // pass it, and then fail at the varint because no length follows.
  if (in.size() < 1 + kNonceSize || in[0] != 0x01) return std::nullopt;
  std::size_t at = 1 + kNonceSize;
  auto len = take_varint(in, at);
  // An exact match refuses both a truncated ciphertext and extra bytes behind it. In a frame of 31
  // bytes with a one-byte length, 31 - 26 leaves 5, so the length must say 5. A length of 0 with
  // nothing after it is accepted as an empty ciphertext.
  if (!len || *len != in.size() - at) return std::nullopt;
  return std::pair{Bytes(in.begin() + 1, in.begin() + 1 + kNonceSize),
                   Bytes(in.begin() + at, in.end())};
}

// Frame version 1, then the tag: 0 a part (offset, total, nonce, bytes),
// 1 gone.
std::string part_frame(std::uint64_t offset, std::uint64_t total, const Bytes& nonce,
                       const Bytes& bytes) {
  // Close to uploads::part_slice but not the same layout: the nonce takes the place of the seal
  // and stands after the two numbers. It is written without a length, so a reader depends on the
  // 24 bytes that read_blob_frame and read_open enforce on the way in.
  std::string out(1, '\x01');
  put_varint(out, 0);
  put_varint(out, offset);
  put_varint(out, total);
  out.append(nonce.begin(), nonce.end());
  put_varint(out, bytes.size());
  out.append(bytes.begin(), bytes.end());
  return out;
}

// A refused history blob operation: {"kind","sentence"}.
Answer blob_refusal(int status, const char* kind, std::string_view sentence) {
  return json_answer(status, Json{{"kind", kind}, {"sentence", sentence}});
}

// The vault guard on the history blob routes: a vault never bound holds
// the lane back, and a superseded one is gone like any 410 there.
Answer blob_guard_answer(const VaultVerdict& v) {
  switch (v.kind) {
    case VaultVerdict::Kind::Unknown:
      return blob_refusal(409, "unbound_vault", "this vault is not bound to a root yet");
    case VaultVerdict::Kind::Superseded:
      return blob_refusal(410, "other", "this vault was superseded");
    // Foreign, RootMismatch and the rest keep the shared answers, whose bodies carry no kind from
    // this family. A client of the blob routes has to read the status as well.
    default: return verdict_answer(v);
  }
}

Answer blob_result_answer(const HistoryBlobResult& r) {
  using K = HistoryBlobResult::Kind;
  switch (r.kind) {
    case K::Done: return json_answer(200, Json::object());
    case K::Guard: return blob_guard_answer(r.verdict);
    case K::ResetWindow:
      return blob_refusal(409, "reset_window", "a password reset may still be taken back");
    case K::Differs: return blob_refusal(409, "blob_differs", "this blob is held with other bytes");
    case K::Named: return blob_refusal(409, "blob_named", "a history record still names this blob");
    // Quota leaves the switch for the answer below. upload_answer builds results of this type to
    // borrow these answers, so a change of kind or sentence here shows on the part-session routes
    // too.
    case K::Quota: break;
  }
  return blob_refusal(507, "quota", "this account's storage allowance is used up");
}

// Handles the routes under /roots/ and /vaults. A handler takes its ids from the path, checks the
// session and the vault headers, makes one store call and turns the kind of its result into a
// status and body. No request state is kept between calls: the members are references, the three
// atomic limits and blobs_, which serves the page-blob routes. Some handlers parse the body before
// they authenticate, so a malformed request may get its 400 first.
class Vaults {
 public:
  Vaults(Server& server, Store& store) : server_(server), store_(store) {}

  Answer get_root(const Call& c) {
    auto auth = authenticate(c, store_, server_.clock());
    if (auto* refused = std::get_if<Answer>(&auth)) return *refused;
    // The whole rest of the path must be the id, so "/roots/{r}/anything" is refused here with a
    // 400 and not a 404.
    auto id = parse_id(std::string_view(c.path()).substr(std::string_view("/roots/").size()));
    if (!id) return bad("a root is named by 32 lowercase hexadecimal digits");
    auto r = store_.root(std::get<BearerRow>(auth).account.id, *id);
    if (!r) return store_failed(server_, r.error());
    // The result is nested: the outer layer is a store failure, the inner one is empty when there
    // is no such root.
    if (!*r) return error_answer(404, "no such root");
    const RootRow& row = **r;
    return json_answer(200, Json{{"root", bytes_json(row.root)},
                                 {"blob", bytes_json(row.blob)},
                                 {"generation", opt_json(row.generation)},
                                 {"stored_generation", opt_json(row.stored_generation)},
                                 {"epoch", row.epoch},
                                 {"key_source", row.derived ? Json("derived") : Json(nullptr)},
                                 {"parent", opt_json(row.parent)},
                                 {"record", opt_json(row.record)},
                                 {"retired", row.retired},
                                 {"successor", opt_json(row.successor)},
                                 {"successor_certificate", opt_json(row.successor_certificate)},
                                 {"predecessor", opt_json(row.predecessor)},
                                 {"predecessor_certificate", opt_json(row.predecessor_certificate)},
                                 {"kit_wrap", bytes_json(row.kit_wrap)}});
  }

  Answer put_root(const Call& c) {
    auto w = account_writer(c, store_, server_.clock());
    if (auto* refused = std::get_if<Answer>(&w)) return *refused;
    // Both names are references into `w`, so `w` has to outlive the store call below.
    auto& [who, capability] = std::get<AccountWriter>(w);
    auto id = parse_id(std::string_view(c.path()).substr(std::string_view("/roots/").size()));
    if (!id) return bad("a root is named by 32 lowercase hexadecimal digits");
    auto epoch = parse_decimal(c.header("nolvi-key-epoch"));
    if (!epoch) return bad("nolvi-key-epoch must be a key epoch in decimal");
    auto kit = parse_decimal(c.header("nolvi-kit-generation"));
    if (!kit) return bad("nolvi-kit-generation must be a kit generation in decimal");
    std::optional<RootWrite::Link> link;
    // A predecessor header turns the write into a lineage change, which also needs the vault-write
    // capability. Without the header `link` stays empty and that capability is not read.
    if (const std::string p = c.header("nolvi-root-predecessor"); !p.empty()) {
      auto predecessor = parse_id(p);
      if (!predecessor) return bad("nolvi-root-predecessor must be a root in hexadecimal");
      auto vault_write = capability_digest(c.header("nolvi-vault-write"));
      if (!vault_write) return bad("nolvi-vault-write must be 64 lowercase hexadecimal digits");
      link = RootWrite::Link{*predecessor, std::nullopt, *vault_write};
    }
    auto blob = read_bytes(c.body, "blob");
    if (!blob) return blob.error();
    auto kit_wrap = read_bytes(c.body, "kit_wrap");
    if (!kit_wrap) return kit_wrap.error();
    // The member has to be there: an absent certificate enters this branch and is refused by
    // read_bytes, so null is the one way to say there is none. A certificate sent without a
    // predecessor is checked for its form but not passed on.
    if (auto it = c.body.find("certificate"); it == c.body.end() || !it->is_null()) {
      auto certificate = read_bytes(c.body, "certificate");
      if (!certificate) return bad("certificate must be bytes or null");
      if (link) link->certificate = std::move(*certificate);
    }
    std::optional<Id16> founding;
    // As with the certificate, an absent founding is refused and null means the root founds no
    // generation.
    if (auto it = c.body.find("founding"); it == c.body.end() || !it->is_null()) {
      if (it == c.body.end() || !it->is_object() || it->value("key_source", "") != "derived") {
        return bad("founding must be {\"generation\",\"key_source\":\"derived\"} or null");
      }
      auto g = read_id(*it, "generation");
      if (!g) return g.error();
      founding = *g;
    }
    // The session and key epoch go along with the write, so the store itself can refuse it as
    // Fenced within the same call. A check made here beforehand could be out of date by the time
    // the write ran.
    auto r = store_.put_root(RootWrite{
        FencedWrite{who.account.id, who.session_id, *epoch, server_.clock().now_s()}, capability,
        *kit, *id, std::move(*blob), std::move(*kit_wrap), founding, std::move(link)});
    if (!r) return store_failed(server_, r.error());
    using K = RootWriteResult::Kind;
    switch (r->kind) {
      case K::Stored: return json_answer(200, Json::object());
      case K::CapabilityRefused: return write_refused();
      case K::Fenced: return fence_refused(r->fence);
      case K::Kit: return kit_fence_refused(r->kit);
      case K::Foreign: return error_answer(403, "this root belongs to another account");
      case K::LimitReached: return error_answer(507, "this account holds as many roots as it may");
      case K::VaultWriteRefused:
        return error_answer(423, "no vault of this account has that vault-write capability");
      // `other` has a meaning per kind: the bound root in this case, the successor already
      // recorded in the PredecessorConflict answer after the switch.
      case K::BoundRootConflict:
        return json_answer(409, Json{{"bound_root", bytes_json(r->other)}});
      case K::UnknownPredecessor: return error_answer(404, "no such predecessor root");
      case K::CertificateRequired: return lineage_refused("certificate_required");
      case K::CertificateMalformed: return lineage_refused("certificate_malformed");
      case K::CertificateDiffers: return lineage_refused("certificate_differs");
      case K::PredecessorConflict: break;
    }
    return json_answer(409, Json{{"successor", bytes_json(r->other)}});
  }

  Answer list_vaults(const Call& c) {
    auto auth = authenticate(c, store_, server_.clock());
    if (auto* refused = std::get_if<Answer>(&auth)) return *refused;
    // The current allowance is handed to the store and the answer quotes the figure the store
    // returns with the list, not the atomic read a second time.
    auto list = store_.vaults(std::get<BearerRow>(auth).account.id, allowance_.load());
    if (!list) return store_failed(server_, list.error());
    Json vaults = Json::array();
    for (const VaultRow& v : list->vaults) {
      vaults.push_back(Json{{"vault", bytes_json(v.vault)},
                            {"created_at", v.created_at},
                            {"bytes", v.bytes},
                            {"root", opt_json(v.root)},
                            {"key_source", v.derived ? Json("derived") : Json(nullptr)},
                            {"superseded_by", opt_json(v.superseded_by)},
                            {"superseded_by_certificate", opt_json(v.superseded_by_certificate)}});
    }
    return json_answer(200, Json{{"vaults", vaults}, {"allowance_bytes", list->allowance_bytes}});
  }

  // PUT "/vaults/{v}/root" (JSON) and "/vaults/{v}/meta" (bytes), one raw
  // route.
  Answer put_vault(const Call& c) {
    auto target = vault_target(c);
    // Ids and suffixes are resolved before any handler runs, so an unknown route gives 404 and a
    // malformed id 400. The handlers called from here check the session themselves.
    if (!target) return target.error();
    if (target->second == "root") return bind(c, target->first);
    if (target->second == "meta") return put_label(c, target->first);
    // blob_of has three outcomes. An empty optional means the path is for another route, an error
    // means it is a blob path with a malformed id, and a pair holds the id and what follows it.
    // "history-blobs/{b}/part" gives "part", while "history-blobs/{b}" gives "" and is the blob
    // sent whole in one request.
    if (auto blob = blob_of(target->second)) {
      if (!*blob) return (*blob).error();
      const auto& [id, what] = **blob;
      if (what.empty()) return put_blob(c, target->first, id);
      if (what == "part") return put_part(c, target->first, id);
      return error_answer(404, "no such route");
    }
    if (auto asset = asset_of(target->second)) {
      if (!*asset) return (*asset).error();
      // Unlike a blob, an asset or page with an unknown suffix does not return here. It falls
      // through the remaining tests, which cannot match its prefix, to the 404 at the end.
      if ((*asset)->second == "part") return put_asset_part(c, target->first, (*asset)->first);
    }
    if (auto page = page_of(target->second)) {
      if (!*page) return (*page).error();
      if ((*page)->second == "part") return blobs_.put_part(c, target->first, (*page)->first);
    }
    return error_answer(404, "no such route");
  }

  Answer get_vault(const Call& c) {
    auto target = vault_target(c);
    if (!target) return target.error();
    if (auto blob = blob_of(target->second)) {
      if (!*blob) return (*blob).error();
      // The blob itself is read in slices through a query offset, so any suffix is an unknown
      // route. Assets and pages are the opposite: they need the suffix "blob-part".
      if (!(*blob)->second.empty()) return error_answer(404, "no such route");
      return get_blob(c, target->first, (*blob)->first);
    }
    if (auto asset = asset_of(target->second)) {
      if (!*asset) return (*asset).error();
      if ((*asset)->second != "blob-part") return error_answer(404, "no such route");
      return get_asset_part(c, target->first, (*asset)->first);
    }
    if (auto page = page_of(target->second)) {
      if (!*page) return (*page).error();
      if ((*page)->second != "blob-part") return error_answer(404, "no such route");
      return blobs_.get_part(c, target->first, (*page)->first);
    }
    // What is left is the label, the one read answered in this method, which is why the session is
    // checked only from here on; the branches above call handlers that check it on their own.
    if (target->second != "meta") return error_answer(404, "no such route");
    auto auth = authenticate(c, store_, server_.clock());
    if (auto* refused = std::get_if<Answer>(&auth)) return *refused;
    auto access = vault_access(c, std::get<BearerRow>(auth), target->first, false);
    if (!access) return access.error();
    auto r = store_.vault_label(*access);
    if (!r) return store_failed(server_, r.error());
    if (r->verdict.kind != VaultVerdict::Kind::Pass) return verdict_answer(r->verdict);
    // Tested after the verdict, so a refused caller gets the verdict's answer and does not learn
    // whether a label exists.
    if (!r->label) return error_answer(404, "this vault has no label");
    return Answer{
        200, std::string(r->label->begin(), r->label->end()), {}, "application/octet-stream"};
  }

  // DELETE "/vaults/{v}/history-blobs/{b}" and "/vaults/{v}/pages/{p}".
  Answer delete_vault(const Call& c) {
    auto target = vault_target(c);
    if (!target) return target.error();
    // Pages are taken before the blob test because purge parses the id from all that follows
    // "pages/". A suffix after the page id therefore makes the id malformed and gives a 400.
    if (target->second.starts_with("pages/")) return purge(c, target->first, target->second);
    auto blob = blob_of(target->second);
    if (!blob) return error_answer(404, "no such route");
    if (!*blob) return (*blob).error();
    // Only the blob itself can be deleted; a path to its parts or its commit is no route for this
    // method.
    if (!(*blob)->second.empty()) return error_answer(404, "no such route");
    auto auth = authenticate(c, store_, server_.clock());
    if (auto* refused = std::get_if<Answer>(&auth)) return *refused;
    auto access = vault_access(c, std::get<BearerRow>(auth), target->first, true);
    if (!access) return access.error();
    auto r = store_.delete_history_blob(*access, (*blob)->first, server_.clock().now_s());
    if (!r) return store_failed(server_, r.error());
    return blob_result_answer(*r);
  }

  // POST below "/vaults/": a raw route, as a blob container is bytes; the
  // other posts are JSON.
  Answer post_vault(const Call& c) {
    auto target = vault_target(c);
    if (!target) return target.error();
    // Has to come before the parse below, since a container is binary and would fail as JSON.
    if (target->second == "blobs") return blobs_.post_container(c, target->first);
    // An empty body counts as {}, so a request without one reaches the handler and is refused
    // there for the members it lacks.
    auto body = json::parse_strict(c.raw_body().empty() ? "{}" : c.raw_body());
    if (!body) return bad(body.error());
    // The handlers below read their members from c.body, which on this raw route is not the parsed
    // text. They get a Call with the same request and peer over the parsed JSON, and `body` stays
    // in scope until they return.
    const Call call{c.request, *body, c.peer};
    if (target->second == "blobs/read") return blobs_.read(call, target->first);
    if (auto page = page_of(target->second)) {
      if (!*page) return (*page).error();
      if ((*page)->second != "part-session") return error_answer(404, "no such route");
      return blobs_.open_session(call, target->first, (*page)->first);
    }
    return post_vault_json(call);
  }

  Answer force_slot(const Call& c) { return blobs_.force(c); }

  // POST "/vaults/{v}/supersede".
  Answer post_vault_json(const Call& c) {
    auto target = vault_target(c);
    if (!target) return target.error();
    // Besides supersede, this method takes the part sessions and commits of history blobs and
    // assets. Those two are matched by prefix first, and whatever then remains must be exactly
    // "supersede".
    if (auto blob = blob_of(target->second)) {
      if (!*blob) return (*blob).error();
      const auto& [id, what] = **blob;
      if (what == "part-session") return open_session(c, target->first, id);
      if (what == "commit") return commit(c, target->first, id);
      return error_answer(404, "no such route");
    }
    if (auto asset = asset_of(target->second)) {
      if (!*asset) return (*asset).error();
      const auto& [id, what] = **asset;
      if (what == "part-session") return open_asset_session(c, target->first, id);
      if (what == "commit") return commit_asset(c, target->first, id);
      return error_answer(404, "no such route");
    }
    if (target->second != "supersede") return error_answer(404, "no such route");
    // Superseding is authorised by the account's write capability, not by the vault headers, so
    // there is no vault_access call and no VaultVerdict to check here.
    auto w = account_writer(c, store_, server_.clock());
    if (auto* refused = std::get_if<Answer>(&w)) return *refused;
    auto& [who, capability] = std::get<AccountWriter>(w);
    auto successor = read_id(c.body, "successor");
    if (!successor) return successor.error();
    auto certificate = read_bytes(c.body, "certificate");
    if (!certificate) return certificate.error();
    auto r = store_.supersede_vault(Supersession{who.account.id, capability, target->first,
                                                 *successor, std::move(*certificate)});
    if (!r) return store_failed(server_, r.error());
    using O = SupersedeOutcome;
    switch (*r) {
      case O::Superseded: return json_answer(200, Json::object());
      case O::CapabilityRefused: return write_refused();
      // 410 speaks of the vault in the path, while 404 below speaks of the successor named in the
      // body; a client can tell from the status which of the two is unknown.
      case O::Unknown: return error_answer(410, "no such vault");
      case O::Foreign: return error_answer(403, "this vault belongs to another account");
      case O::UnknownSuccessor: return error_answer(404, "no such successor vault");
      case O::CertificateRequired: return lineage_refused("certificate_required");
      case O::CertificateMalformed: return lineage_refused("certificate_malformed");
      case O::CertificateDiffers: break;
    }
    return lineage_refused("certificate_differs");
  }

  // POST "/roots/{r}/retire" and "/roots/{r}/handover".
  Answer post_root(const Call& c) {
    std::string_view rest = std::string_view(c.path()).substr(std::string_view("/roots/").size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return error_answer(404, "no such route");
    const std::string_view what = rest.substr(slash + 1);
    // The action is settled before the id and the session are looked at. The two-way branch below
    // depends on it: whatever is not "retire" is treated as a handover.
    if (what != "retire" && what != "handover") return error_answer(404, "no such route");
    auto root = parse_id(rest.substr(0, slash));
    if (!root) return bad("a root is named by 32 lowercase hexadecimal digits");
    auto w = account_writer(c, store_, server_.clock());
    if (auto* refused = std::get_if<Answer>(&w)) return *refused;
    auto& [who, capability] = std::get<AccountWriter>(w);
    auto parent = read_id(c.body, "parent");
    if (!parent) return parent.error();
    const std::int64_t now = server_.clock().now_s();
    // Declared ahead of the branches so that both actions share the translation below. Each branch
    // either returns a refusal or assigns it.
    StoreResult<LineageResult> r;
    if (what == "retire") {
      auto certificate = read_bytes(c.body, "certificate");
      if (!certificate) return certificate.error();
      r = store_.retire_root(
          RootRetire{who.account.id, capability, *root, *parent, std::move(*certificate), now});
    } else {
      auto generation = read_id(c.body, "generation");
      if (!generation) return generation.error();
      auto epoch = c.body.find("epoch");
      // Any unsigned 64-bit number is accepted as the epoch. A missing member, a string and a
      // negative number get the same refusal.
      if (epoch == c.body.end() || !epoch->is_number_unsigned()) {
        return bad("epoch must be a number from 0 to 2^64 - 1");
      }
      if (auto ks = c.body.find("key_source"); ks == c.body.end() || *ks != "derived") {
        return bad("key_source must be \"derived\"");
      }
      auto record = read_bytes(c.body, "record");
      if (!record) return record.error();
      // The record is checked for its size here; its content goes to the store unread.
      if (record->size() > kCertificateLimit) return bad("a record is at most 4,096 bytes");
      auto verifier = read_bytes(c.body, "write_verifier");
      if (!verifier || verifier->size() != 32) {
        return bad("write_verifier must be 32 numbers from 0 to 255");
      }
      HandOver h{
          who.account.id,     capability, *root, *parent, *generation, epoch->get<std::uint64_t>(),
          std::move(*record), {},         now};
      // The verifier was checked to be 32 bytes, so the copy fits the field that was left empty in
      // the initialiser above.
      std::copy(verifier->begin(), verifier->end(), h.write_verifier.begin());
      r = store_.hand_over_root(h);
    }
    if (!r) return store_failed(server_, r.error());
    using K = LineageResult::Kind;
    switch (r->kind) {
      case K::Accepted:
        return json_answer(200, Json{{"epoch", r->epoch}, {"current", opt_json(r->current)}});
      case K::CapabilityRefused: return write_refused();
      case K::ResetWindow: return json_answer(409, Json{{"kind", "reset_window"}});
      case K::UnknownRoot: return error_answer(404, "no such root");
      case K::Foreign: return error_answer(403, "this root belongs to another account");
      case K::ForeignParent: return error_answer(404, "no such parent root");
      case K::CertificateRequired: return lineage_refused("certificate_required");
      case K::CertificateMalformed: return lineage_refused("certificate_malformed");
      case K::CertificateDiffers: return lineage_refused("certificate_differs");
      case K::ForeignGeneration:
        return error_answer(403, "this generation's vault belongs to another account");
      case K::LimitReached: return error_answer(507, "this account holds as many vaults as it may");
      case K::Conflict: break;
    }
    // A conflict reports the state the store holds, with the epoch, successor and current root, so
    // the client can see what its change collided with.
    return json_answer(409, Json{{"epoch", r->epoch},
                                 {"successor", opt_json(r->successor)},
                                 {"current", opt_json(r->current)},
                                 {"key_source", r->derived ? Json("derived") : Json(nullptr)}});
  }

  // The limits of part-upload sessions: open sessions and staged bytes of
  // an account.
  std::optional<std::string> lower_upload_limit(std::atomic<std::int64_t>& limit,
                                                std::int64_t ceiling, const Json& v) {
    // The ceiling passed in is the same constant the limit starts from, so a hook can lower a
    // limit or restore it but not raise it above its default. 0 is allowed. A returned text is the
    // refusal, and an empty optional means the limit was set.
    if (!v.is_object() || !v.contains("count") || !v["count"].is_number_unsigned() ||
        v["count"].get<std::uint64_t>() > static_cast<std::uint64_t>(ceiling)) {
      return fmt::format("takes a count up to {}", ceiling);
    }
    limit = static_cast<std::int64_t>(v["count"].get<std::uint64_t>());
    return std::nullopt;
  }
  // PageBlobs keeps references to this atomic, to staged_ and to allowance_, so a lowered limit
  // applies to page-blob sessions as well as to history and asset ones. The values are atomic
  // because hooks may change them while requests load them.
  std::atomic<std::int64_t> sessions_{kUploadSessions};
  std::int64_t allowance() const { return allowance_.load(); }
  std::atomic<std::int64_t> staged_{kStagedBytes};

  std::optional<std::string> lower_allowance(const Json& v) {
    if (!v.is_object() || !v.contains("count") || !v["count"].is_number_unsigned() ||
        v["count"].get<std::uint64_t>() > static_cast<std::uint64_t>(kAllowanceBytes)) {
      return "allowance takes a count of bytes up to 10 GiB";
    }
    allowance_ = static_cast<std::int64_t>(v["count"].get<std::uint64_t>());
    return std::nullopt;
  }

 private:
  // A page's frames and reports go under one change number; the registry
  // stream is never purged.
  Answer purge(const Call& c, const Id16& vault, std::string_view rest) {
    auto page = parse_id(rest.substr(std::string_view("pages/").size()));
    if (!page) return bad("a page is named by 32 lowercase hexadecimal digits");
    // Refused before the session is checked, since the answer depends on the fixed page id alone.
    if (*page == kRegistryPage) return bad("the registry stream is never purged");
    auto auth = authenticate(c, store_, server_.clock());
    if (auto* refused = std::get_if<Answer>(&auth)) return *refused;
    auto access = vault_access(c, std::get<BearerRow>(auth), vault, true);
    if (!access) return access.error();
    auto r = store_.purge_page(*access, *page, server_.clock().now_s());
    if (!r) return store_failed(server_, r.error());
    // Results other than Done are answered from the verdict, so a refused purge looks like any
    // other refused vault write.
    if (r->kind != PurgeResult::Kind::Done) return verdict_answer(r->verdict);
    return json_answer(200, Json::object());
  }

  Answer bind(const Call& c, const Id16& vault) {
    // PUT below /vaults/ is a raw route because labels and parts are bytes, so the one JSON body
    // among them is parsed here.
    auto body = json::parse_strict(c.raw_body().empty() ? "{}" : c.raw_body());
    if (!body) return bad(body.error());
    auto w = account_writer(c, store_, server_.clock());
    if (auto* refused = std::get_if<Answer>(&w)) return *refused;
    auto& [who, capability] = std::get<AccountWriter>(w);
    auto vault_write = capability_digest(c.header("nolvi-vault-write"));
    if (!vault_write) return bad("nolvi-vault-write must be 64 lowercase hexadecimal digits");
    auto root = read_id(*body, "root");
    if (!root) return root.error();
    if (body->value("key_source", "") != "derived") return bad("key_source must be \"derived\"");
    // The root stands in both header and body and the two must agree. A header that does not parse
    // gives an empty optional, which equals no root, so it is refused here too; that includes
    // "unbound", which vault_access accepts elsewhere.
    if (parse_id(c.header("nolvi-vault-root")) != *root) {
      return bad("nolvi-vault-root must name the root being bound");
    }
    auto epoch = parse_decimal(c.header("nolvi-key-epoch"));
    if (!epoch) return bad("nolvi-key-epoch must be a key epoch in decimal");
    // Two capabilities go along: the account's, which permits the change, and the vault-write
    // digest sent for this vault. The session and key epoch let the store refuse a stale writer as
    // Fenced.
    auto r = store_.bind_vault(
        Binding{FencedWrite{who.account.id, who.session_id, *epoch, server_.clock().now_s()},
                capability, vault, *root, *vault_write});
    if (!r) return store_failed(server_, r.error());
    using K = BindResult::Kind;
    switch (r->kind) {
      case K::Bound: return json_answer(200, Json::object());
      case K::CapabilityRefused: return write_refused();
      case K::Fenced: return fence_refused(r->fence);
      case K::Foreign: return error_answer(403, "this vault or root belongs to another account");
      case K::UnknownRoot: return error_answer(404, "no such root");
      case K::LimitReached: return error_answer(507, "this account holds as many vaults as it may");
      case K::VaultWriteRefused: return error_answer(423, "the vault-write capability is refused");
      // `bound` is reported under a name chosen by the kind: "current" here, "bound_root" for
      // BoundElsewhere after the switch. The member's name tells the client which conflict it met.
      case K::HasCurrent: return json_answer(409, Json{{"current", bytes_json(r->bound)}});
      case K::BoundElsewhere: break;
    }
    return json_answer(409, Json{{"bound_root", bytes_json(r->bound)}});
  }

  Answer put_label(const Call& c, const Id16& vault) {
    if (c.raw_body().size() > kLabelLimit) {
      return error_answer(413, "a vault label is at most 4,096 bytes");
    }
    auto auth = authenticate(c, store_, server_.clock());
    if (auto* refused = std::get_if<Answer>(&auth)) return *refused;
    auto access = vault_access(c, std::get<BearerRow>(auth), vault, true);
    if (!access) return access.error();
    const std::string& body = c.raw_body();
    // The label is stored as the bytes came, with no look at their content; get_vault returns them
    // as octets.
    auto r = store_.put_vault_label(*access, Bytes(body.begin(), body.end()));
    if (!r) return store_failed(server_, r.error());
    return verdict_answer(*r);
  }

  // "{prefix}{id}[/what]": the id and what follows it ("" for the item
  // itself), or the refusal of a malformed id; nothing for another route.
  static std::optional<Read<std::pair<Id16, std::string>>> item_of(std::string_view rest,
                                                                   std::string_view prefix,
                                                                   std::string_view item) {
    using Out = Read<std::pair<Id16, std::string>>;
    if (!rest.starts_with(prefix)) return std::nullopt;
    rest.remove_prefix(prefix.size());
    // substr stops at the end of the text, so an id that is too short fails in parse_id and not by
    // reading past the end.
    auto id = parse_id(rest.substr(0, 32));
    // A longer text must have a slash right after the 32 digits. "assets/" with 33 digits is
    // therefore a malformed id and not an id with a suffix.
    if (!id || (rest.size() > 32 && rest[32] != '/')) {
      return Out(std::unexpected(
          bad(fmt::format("{} is named by 32 lowercase hexadecimal digits", item))));
    }
    // A bare slash after the id gives "" as well, so "history-blobs/{b}/" is treated like the blob
    // itself.
    return Out(std::pair{*id, std::string(rest.size() > 32 ? rest.substr(33) : "")});
  }
  static std::optional<Read<std::pair<Id16, std::string>>> blob_of(std::string_view rest) {
    return item_of(rest, "history-blobs/", "a blob");
  }
  static std::optional<Read<std::pair<Id16, std::string>>> asset_of(std::string_view rest) {
    return item_of(rest, "assets/", "an asset");
  }
  static std::optional<Read<std::pair<Id16, std::string>>> page_of(std::string_view rest) {
    return item_of(rest, "pages/", "a page");
  }

  // Builds the open request for the history and asset planes. The plane's text is part of how a
  // session is found again, so the part and commit calls must pass the same word. The caller must
  // have checked total_len against its cap before, as it is cast to a signed number here. The
  // revision stays empty, and only the asset route sets it.
  UploadOpen upload_open(const VaultAccess& access, std::string plane, const Id16& key,
                         uploads::OpenBody body, const std::string& token) {
    return UploadOpen{access,
                      std::move(plane),
                      key,
                      static_cast<std::int64_t>(body.total_len),
                      body.sha256,
                      std::move(body.nonce),
                      token_digest(token),
                      allowance_.load(),
                      sessions_.load(),
                      staged_.load(),
                      server_.clock().now_s(),
                      {},
                      std::nullopt};
  }

  // ---- Asset bytes ----

  Answer open_asset_session(const Call& c, const Id16& vault, const Id16& asset) {
    auto revision = read_revision(c.body, "revision");
    if (!revision) return revision.error();
    auto body = read_open(c.body);
    if (!body) return body.error();
    // The body is read before the session is checked, the size after it. A caller without a
    // session can thus get a 400 for a malformed body but not the 413.
    auto access = blob_writer(c, vault);
    if (!access) return access.error();
    if (body->total_len > static_cast<std::uint64_t>(kAssetBytesCap)) {
      return error_answer(413, "an asset's sealed bytes are at most 26,214,416 bytes");
    }
    const std::string token = uploads::new_token();
    UploadOpen o = upload_open(*access, "asset", asset, std::move(*body), token);
    // The revision ties the upload to one version of the asset; get_asset_part later asks for the
    // bytes by the same counter and actor together with the seal.
    o.revision = *revision;
    auto r = store_.open_upload(o);
    if (!r) return store_failed(server_, r.error());
    if (r->kind == UploadResult::Kind::Done) return json_answer(200, Json{{"token", token}});
    return uploads::session_answer(*r);
  }

  Answer put_asset_part(const Call& c, const Id16& vault, const Id16& asset) {
    auto q = read_part_query(c, kAssetBytesCap);
    if (!q) return q.error();
    auto access = blob_writer(c, vault);
    if (!access) return access.error();
    const std::string& body = c.raw_body();
    // The token's digest, the plane and the asset together name the session, so a token opened for
    // another asset does not match. The offset has been held against the asset cap but not against
    // this upload's length, which the store knows.
    auto r = store_.put_upload_part(UploadPart{*access, "asset", asset, token_digest(q->first),
                                               q->second, Bytes(body.begin(), body.end()),
                                               server_.clock().now_s()});
    if (!r) return store_failed(server_, r.error());
    return uploads::session_answer(*r);
  }

  Answer commit_asset(const Call& c, const Id16& vault, const Id16& asset) {
    auto token = read_text(c.body, "token");
    if (!token) return token.error();
    auto access = blob_writer(c, vault);
    if (!access) return access.error();
    // The allowance is passed again at commit, so an upload that was opened while there was room
    // can still end in Quota here.
    AssetCommit commit{
        *access, asset, token_digest(*token), {}, allowance_.load(), server_.clock().now_s()};
    // A fresh seal is drawn for each commit attempt. Readers must name it, which lets
    // get_asset_part notice that the bytes were replaced between two of its slices.
    randombytes_buf(commit.seal.data(), commit.seal.size());
    auto r = store_.commit_asset_upload(commit);
    if (!r) return store_failed(server_, r.error());
    using K = AssetCommitResult::Kind;
    if (r->kind == K::Guard) return verdict_answer(r->verdict);
    if (r->kind == K::Quota) {
      return error_answer(507, "this account's storage allowance has no room for these bytes");
    }
    using O = AssetCommitOutcome;
    // These outcomes are all sent with status 200 as a bare JSON string, for example
    // "missing_parts", so a client must read the body to know whether the commit took effect. An
    // outcome not tested by name is reported as "superseded".
    const char* outcome = r->outcome == O::Committed      ? "committed"
                          : r->outcome == O::MissingParts ? "missing_parts"
                          : r->outcome == O::HashMismatch ? "hash_mismatch"
                                                          : "superseded";
    return json_answer(200, Json(outcome));
  }

  Answer get_asset_part(const Call& c, const Id16& vault, const Id16& asset) {
    auto counter = parse_decimal(c.query("counter").value_or(""));
    auto actor = parse_decimal(c.query("actor").value_or(""));
    auto seal = parse_id(c.query("seal").value_or(""));
    auto offset = parse_decimal(c.query("offset").value_or(""));
    // The query values were all parsed above and are judged here one after another, so the first
    // bad one decides the sentence.
    if (!counter || !actor) return bad("counter and actor must be decimal numbers");
    if (!seal) return bad("seal must be 32 lowercase hexadecimal digits");
    if (!offset || *offset > static_cast<std::uint64_t>(kAssetBytesCap)) {
      return bad("offset must be a decimal offset into the asset's bytes");
    }
    auto auth = authenticate(c, store_, server_.clock());
    if (auto* refused = std::get_if<Answer>(&auth)) return *refused;
    auto access = vault_access(c, std::get<BearerRow>(auth), vault, false);
    if (!access) return access.error();
    auto r = store_.asset_part(AssetPartRead{*access, asset, AssetRevision{*counter, *actor}, *seal,
                                             static_cast<std::int64_t>(*offset), kAssetPartSlice});
    if (!r) return store_failed(server_, r.error());
    if (r->verdict.kind != VaultVerdict::Kind::Pass) return verdict_answer(r->verdict);
    if (!r->named) {
      // When the asked seal is not the held one, the answer is still a 200: 01 01 01 with the
      // current seal, length and nonce, or 01 01 00 when there is nothing. Unlike a page blob's,
      // this reference has no kind and no cut, so the two need different readers.
      return octets(part_elsewhere(r->current.has_value(), [&](std::string& out) {
        out.append(r->current->seal.begin(), r->current->seal.end());
        put_varint(out, static_cast<std::uint64_t>(r->current->total_len));
        out.append(r->current->nonce.begin(), r->current->nonce.end());
      }));
    }
    // The offset must lie below the total. An asset of 3,000,000 bytes is read at 0, 1,048,576 and
    // 2,097,152, and an offset of 3,000,000 is refused.
    if (static_cast<std::int64_t>(*offset) >= r->total) {
      return bad("the offset is at or past the end of the asset's bytes");
    }
    return octets(uploads::part_slice(*seal, *offset, r->total, r->bytes));
  }

  // {"counter","actor"}, two unsigned 64-bit numbers.
  static Read<AssetRevision> read_revision(const Json& body, const char* name) {
    auto it = body.find(name);
    if (it == body.end() || !it->is_object()) {
      return std::unexpected(bad(fmt::format("{} must be {{\"counter\",\"actor\"}}", name)));
    }
    auto counter = it->find("counter");
    auto actor = it->find("actor");
    // Both members must be present and unsigned. The tests run left to right, so neither iterator
    // is read before it has been compared with the end.
    if (counter == it->end() || !counter->is_number_unsigned() || actor == it->end() ||
        !actor->is_number_unsigned()) {
      return std::unexpected(
          bad(fmt::format("{}'s counter and actor must be numbers from 0 to 2^64 - 1", name)));
    }
    return AssetRevision{counter->get<std::uint64_t>(), actor->get<std::uint64_t>()};
  }

  // The vault access of a blob write by the request's session.
  Read<VaultAccess> blob_writer(const Call& c, const Id16& vault) {
    auto auth = authenticate(c, store_, server_.clock());
    if (auto* refused = std::get_if<Answer>(&auth)) return std::unexpected(*refused);
    // Passing true makes the vault-write header required, so opening a session, sending a part and
    // committing each need the capability again; holding the token is not enough.
    return vault_access(c, std::get<BearerRow>(auth), vault, true);
  }

  Answer open_session(const Call& c, const Id16& vault, const Id16& blob) {
    auto body = read_open(c.body);
    if (!body) return body.error();
    auto access = blob_writer(c, vault);
    if (!access) return access.error();
    // A length equal to the cap passes. Too large a blob is a 409 with kind "capped" here, while
    // assets and page blobs answer 413, because the history routes report refusals by kind.
    if (body->total_len > static_cast<std::uint64_t>(kHistoryBlobCap)) {
      return blob_refusal(409, "capped", "a history blob is at most 4,194,320 bytes");
    }
    const std::string token = uploads::new_token();
    // The history plane leaves the revision as upload_open made it. A result other than Done holds
    // no usable token, so the text drawn above is dropped and the refusal is answered.
    auto r = store_.open_upload(upload_open(*access, "history", blob, std::move(*body), token));
    if (!r) return store_failed(server_, r.error());
    if (r->kind == UploadResult::Kind::Done) return json_answer(200, Json{{"token", token}});
    return upload_answer(*r);
  }

  Answer put_part(const Call& c, const Id16& vault, const Id16& blob) {
    auto q = read_part_query(c, kHistoryBlobCap);
    if (!q) return q.error();
    auto access = blob_writer(c, vault);
    if (!access) return access.error();
    const std::string& body = c.raw_body();
    // The blob id and the token's digest both go to the store, so the token alone does not choose
    // the blob. The raw body is the part, with no framing around it.
    auto r = store_.put_upload_part(UploadPart{*access, "history", blob, token_digest(q->first),
                                               q->second, Bytes(body.begin(), body.end()),
                                               server_.clock().now_s()});
    if (!r) return store_failed(server_, r.error());
    return upload_answer(*r);
  }

  Answer commit(const Call& c, const Id16& vault, const Id16& blob) {
    auto token = read_text(c.body, "token");
    if (!token) return token.error();
    auto access = blob_writer(c, vault);
    if (!access) return access.error();
    auto r = store_.commit_upload(*access, "history", blob, token_digest(*token),
                                  server_.clock().now_s());
    if (!r) return store_failed(server_, r.error());
    // Two layers are judged in turn: first whether the commit ran at all, then how it ended. A
    // refusal of the first kind has the same kinds as a part write, so it is repacked for
    // upload_answer.
    if (r->kind != UploadResult::Kind::Done)
      return upload_answer(UploadResult{r->kind, r->verdict});
    using O = CommitOutcome;
    // As with assets, each outcome is a 200 whose body is the word itself. Whatever is not tested
    // by name reads "replayed".
    const char* outcome = r->outcome == O::Committed      ? "committed"
                          : r->outcome == O::MissingParts ? "missing_parts"
                          : r->outcome == O::HashMismatch ? "hash_mismatch"
                          : r->outcome == O::Refused      ? "refused"
                                                          : "replayed";
    return json_answer(200, Json(outcome));
  }

  static Answer upload_answer(const UploadResult& r) {
    using K = UploadResult::Kind;
    switch (r.kind) {
      case K::Done: return json_answer(200, Json::object());
      case K::Guard: return blob_guard_answer(r.verdict);
      // Borrowed from blob_result_answer, so a blob sent in one request and one sent in parts are
      // refused with the same kind and sentence.
      case K::ResetWindow:
        return blob_result_answer(HistoryBlobResult{HistoryBlobResult::Kind::ResetWindow, {}});
      case K::Differs:
        return blob_result_answer(HistoryBlobResult{HistoryBlobResult::Kind::Differs, {}});
      case K::Quota:
        return blob_result_answer(HistoryBlobResult{HistoryBlobResult::Kind::Quota, {}});
      case K::StagedCap:
        return blob_refusal(507, "staged_cap", "this account stages as many uploads as it may");
      case K::Gone: return blob_refusal(410, "other", "this upload is no longer kept");
      case K::OutOfRange: return bad("a part lies within the whole and is not empty");
      // PartConflict has its own kind, apart from Differs above: here the clash is over a range
      // within the session, there it is with the blob already held.
      case K::PartConflict: break;
    }
    return blob_refusal(409, "part_conflict", "other bytes are held over this range");
  }

  Answer put_blob(const Call& c, const Id16& vault, const Id16& blob) {
    // The frame is checked before the session, so a malformed body gets its 400 first. Its two
    // pieces, nonce and ciphertext, are moved into the write below and must not be used after it.
    auto frame = read_blob_frame(c.raw_body());
    if (!frame)
      return bad("a history blob is 0x01, its 24-byte nonce, a varint length and the ciphertext");
    auto auth = authenticate(c, store_, server_.clock());
    if (auto* refused = std::get_if<Answer>(&auth)) return *refused;
    auto access = vault_access(c, std::get<BearerRow>(auth), vault, true);
    if (!access) return access.error();
    auto r = store_.put_history_blob(HistoryBlobWrite{
        *access, HistoryBlob{blob, std::move(frame->first), std::move(frame->second)},
        allowance_.load(), server_.clock().now_s()});
    if (!r) return store_failed(server_, r.error());
    return blob_result_answer(*r);
  }

  Answer get_blob(const Call& c, const Id16& vault, const Id16& blob) {
    std::int64_t offset = 0;
    // The offset may be left out and then stays 0, so a plain read begins at the start. When
    // given, it must be a decimal of at most the cap, which also keeps the cast in range.
    if (auto text = c.query("offset")) {
      auto n = parse_decimal(*text);
      if (!n || *n > static_cast<std::uint64_t>(kHistoryBlobCap)) {
        return bad("offset must be a decimal offset into the blob");
      }
      offset = static_cast<std::int64_t>(*n);
    }
    auto auth = authenticate(c, store_, server_.clock());
    if (auto* refused = std::get_if<Answer>(&auth)) return *refused;
    auto access = vault_access(c, std::get<BearerRow>(auth), vault, false);
    if (!access) return access.error();
    auto r = store_.history_slice(*access, blob, offset, kFrameSlice);
    if (!r) return store_failed(server_, r.error());
    if (r->verdict.kind != VaultVerdict::Kind::Pass) return blob_guard_answer(r->verdict);
    // A missing blob is answered with 200 and the two bytes 01 01, the gone tag of the frame, and
    // not with a 404. The nonce serves as the sign that a blob was found.
    if (!r->nonce) return octets(std::string("\x01\x01", 2));
    // The test on total lets an empty blob be read, which yields a frame with its nonce and no
    // bytes. For other blobs the offset must lie below the total; one at the cap of 4,194,320
    // bytes takes five reads, four full slices of 1,032,192 and a last one of 65,552.
    if (r->total > 0 && offset >= r->total) return bad("the offset is at or past the blob's end");
    return octets(part_frame(static_cast<std::uint64_t>(offset),
                             static_cast<std::uint64_t>(r->total), *r->nonce, r->bytes));
  }

  // The vault and what follows it in "/vaults/{v}/{what}".
  static Read<std::pair<Id16, std::string>> vault_target(const Call& c) {
    // Relies on the route's prefix: a path shorter than "/vaults/" would make substr throw.
    std::string_view rest = std::string_view(c.path()).substr(std::string_view("/vaults/").size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::unexpected(error_answer(404, "no such route"));
    auto id = parse_id(rest.substr(0, slash));
    if (!id) return std::unexpected(bad("a vault is named by 32 lowercase hexadecimal digits"));
    // The split is at the first slash only, so the second value may hold more of them:
    // "/vaults/{v}/pages/{p}/part" gives "pages/{p}/part", which item_of then takes apart.
    return std::pair{*id, std::string(rest.substr(slash + 1))};
  }

  // Wraps the free function of the same name so that a refusal becomes the error of a Read, as the
  // handlers here expect. The relay:: prefix in the body is needed, because the plain name would
  // find this member itself.
  static Read<VaultAccess> vault_access(const Call& c, const BearerRow& who, const Id16& vault,
                                        bool write) {
    auto a = relay::vault_access(c, who, vault, write);
    if (auto* refused = std::get_if<Answer>(&a)) return std::unexpected(std::move(*refused));
    return std::get<VaultAccess>(a);
  }

  Server& server_;
  Store& store_;
  std::atomic<std::int64_t> allowance_{kAllowanceBytes};
  // The limits are bound by reference to members of this same object, so they live exactly as long
  // as blobs_ does. They must stay members: a copy of the values would miss what the hooks change.
  uploads::PageBlobs blobs_{server_, store_, {allowance_, sessions_, staged_}};
};

}  // namespace

Answer kit_fence_refused(const KitFenceRefusal& k) {
  using K = KitFenceRefusal::Kind;
  const char* kind = k.kind == K::Generation     ? "generation"
                     : k.kind == K::WrapRequired ? "wrap_required"
                                                 : "seed_required";
  // The current kit generation goes with all three kinds, so a client can catch up without another
  // request.
  return json_answer(409, Json{{"kind", kind}, {"current_kit_generation", k.current}});
}

Allowance install_vault_routes(Server& server, Store& store) {
  // Each route, each hook and the returned function hold this pointer, so the object lives as long
  // as any of them and they all see the same limits.
  auto v = std::make_shared<Vaults>(server, store);
  auto route = [&](std::string method, std::string path, Answer (Vaults::*fn)(const Call&),
                   bool prefix) {
    Route r{std::move(method), std::move(path), [v, fn](const Call& c) { return ((*v).*fn)(c); },
            ""};
    r.prefix = prefix;
    return r;
  };
  server.add_route(route("GET", "/roots/", &Vaults::get_root, true));
  server.add_route(route("PUT", "/roots/", &Vaults::put_root, true));
  // This path is matched exactly and lists the vaults, while "/vaults/" below is a prefix that
  // catches the paths under it.
  server.add_route(route("GET", "/vaults", &Vaults::list_vaults, false));
  server.add_route(route("GET", "/vaults/", &Vaults::get_vault, true));
  server.add_route(route("POST", "/roots/", &Vaults::post_root, true));
  Route post = route("POST", "/vaults/", &Vaults::post_vault, true);
  // A raw body reaches the handler unparsed, which post_container needs; it is also why post_vault
  // calls parse_strict for the JSON routes.
  post.raw = true;
  post.before_body = session_first(store, server.clock());
  server.add_route(std::move(post));
  server.add_route(route("DELETE", "/vaults/", &Vaults::delete_vault, true));
  Route put = route("PUT", "/vaults/", &Vaults::put_vault, true);
  // Labels, blobs and parts are bytes, so this route is raw as well and bind parses its own JSON.
  put.raw = true;
  put.before_body = session_first(store, server.clock());
  server.add_route(std::move(put));
  // Without hooks neither the slot route nor the limit setters exist, and the limits keep their
  // starting values.
  if (server.hooks()) {
    server.add_route(route("POST", "/_test/slots", &Vaults::force_slot, false));
    server.add_limit_hook("allowance", [v](const Json& x) { return v->lower_allowance(x); });
    server.add_limit_hook("upload_sessions", [v](const Json& x) {
      return v->lower_upload_limit(v->sessions_, kUploadSessions, x);
    });
    server.add_limit_hook("staged_bytes", [v](const Json& x) {
      return v->lower_upload_limit(v->staged_, kStagedBytes, x);
    });
  }
  // Reads the atomic at each call, so the caller sees an allowance lowered later and not the value
  // at installation.
  return [v] { return v->allowance(); };
}

}  // namespace nolvi::relay
