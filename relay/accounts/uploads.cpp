// Part-session helpers shared by the vault routes, and each page's
// snapshot and compaction slot: part sessions, containers, batched reads
// and parts.

#include "relay/accounts/uploads.hpp"

#include <sodium.h>

#include <cstring>

#include <fmt/format.h>

#include "relay/accounts/accounts.hpp"
#include "sync-protocol/compact.hpp"
#include "sync-protocol/sha256.hpp"

namespace nolvi::relay {

Digest32 upload_token_digest(std::string_view token) { return uploads::token_digest(token); }

namespace uploads {
namespace {

using json::Json;
using requests::bad;
using requests::parse_decimal;
using requests::read_bytes;
using requests::read_id;

// "snapshot" or "compaction".
std::optional<SlotKind> kind_of(std::string_view text) {
  if (text == "snapshot") return SlotKind::Snapshot;
  if (text == "compaction") return SlotKind::Compaction;
  return std::nullopt;
}

// A missing kind, one that is not a string and an unknown word all leave `kind` empty and so end
// in the same 400.
Read<SlotKind> read_kind(const Json& body) {
  auto it = body.find("kind");
  std::optional<SlotKind> kind;
  if (it != body.end() && it->is_string()) kind = kind_of(it->get<std::string>());
  if (!kind) return std::unexpected(bad("kind must be \"snapshot\" or \"compaction\""));
  return *kind;
}

// A cut: null or absent for none, else actors in decimal keys and their
// counters.
Read<std::optional<VersionVector>> read_cut(const Json& body) {
  auto it = body.find("cut");
  // No cut and an empty cut are different values: null or an absent member gives an empty
  // optional, while {} passes on and gives a version vector with no actors. put_cut keeps the two
  // apart on the wire.
  if (it == body.end() || it->is_null()) return std::optional<VersionVector>();
  auto bad_cut = [] {
    return std::unexpected(bad("cut must be a version vector: actors in decimal keys, counters"));
  };
  if (!it->is_object()) return bad_cut();
  VersionVector out;
  for (const auto& [key, counter] : it->items()) {
    auto actor = parse_decimal(key);
    // JSON numbers such as -1 and 1.5 are not unsigned, so one of them refuses the whole cut.
    if (!actor || !counter.is_number_unsigned()) return bad_cut();
    out.counts[*actor] = counter.get<std::uint64_t>();
  }
  return std::optional<VersionVector>(std::move(out));
}

Id16 fresh_seal() {
  Id16 seal{};
  randombytes_buf(seal.data(), seal.size());
  return seal;
}

// The first byte says whether a cut is there, so no cut is 00 and an empty cut is 01 00. A cut
// holding actor 7 at counter 300 is written 01 01 07 AC 02.
void put_cut(std::string& out, const std::optional<VersionVector>& cut) {
  out.push_back(cut ? '\x01' : '\x00');
  if (!cut) return;
  put_varint(out, cut->counts.size());
  for (const auto& [actor, counter] : cut->counts) {
    put_varint(out, actor);
    put_varint(out, counter);
  }
}

// kind, seal, total length, cut, nonce.
void put_ref(std::string& out, const SlotRef& r) {
  // The enumerator's number itself goes on the wire, so renumbering SlotKind would change the
  // format. The seal and nonce are written without lengths; a reader depends on their fixed sizes
  // and on this order.
  put_varint(out, static_cast<std::uint64_t>(r.kind));
  out.append(r.seal.begin(), r.seal.end());
  put_varint(out, static_cast<std::uint64_t>(r.total_len));
  put_cut(out, r.cut);
  out.append(r.nonce.begin(), r.nonce.end());
}

const char* outcome_text(SlotOutcome o) {
  switch (o) {
    case SlotOutcome::Stored: return "stored";
    case SlotOutcome::Superseded: return "superseded";
    // Refused leaves the switch so that the return below serves it.
    case SlotOutcome::Refused: break;
  }
  return "refused";
}

}  // namespace

std::string new_token() {
  std::array<std::uint8_t, 32> raw{};
  randombytes_buf(raw.data(), raw.size());
  std::string token(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(token.data(), token.size(), raw.data(), raw.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The macro's length includes the closing NUL, so 45 characters are made and 44 kept. The client
  // sends back the text alone, and a zero byte left here would give token_digest another result
  // for the same token.
  token.resize(std::strlen(token.c_str()));
  return token;
}

Digest32 token_digest(std::string_view token) {
  const auto d = sync_protocol::sha256(
      sync_protocol::ByteView(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()));
  Digest32 out{};
  std::copy(d.begin(), d.end(), out.begin());
  return out;
}

// Reads the members that the history, asset and page-blob opens share. It checks the form of
// total_len but not its size: each caller holds it against its own cap, and must do so before
// casting it to a signed number.
Read<OpenBody> read_open(const Json& body) {
  auto total = body.find("total_len");
  if (total == body.end() || !total->is_number_unsigned()) {
    return std::unexpected(bad("total_len must be a length in bytes"));
  }
  auto digest = read_bytes(body, "sha256");
  if (!digest || digest->size() != 32) {
    return std::unexpected(bad("sha256 must be 32 numbers from 0 to 255"));
  }
  auto nonce = read_bytes(body, "nonce");
  if (!nonce || nonce->size() != 24) {
    return std::unexpected(bad("nonce must be 24 numbers from 0 to 255"));
  }
  OpenBody out{total->get<std::uint64_t>(), {}, std::move(*nonce)};
  // The digest was checked to be 32 bytes above, so the copy fills sha256 exactly.
  std::copy(digest->begin(), digest->end(), out.sha256.begin());
  return out;
}

Read<std::pair<std::string, std::int64_t>> read_part_query(const Call& c, std::int64_t cap) {
  auto token = c.query("token");
  auto offset = parse_decimal(c.query("offset").value_or(""));
  if (!token || token->empty()) return std::unexpected(bad("a part names its session's token"));
  // An offset equal to the cap still passes here; a part that does not fit the session's real
  // length comes back from the store as OutOfRange. The bound also keeps the cast to a signed
  // number below in range.
  if (!offset || *offset > static_cast<std::uint64_t>(cap)) {
    return std::unexpected(bad("offset must be a decimal offset into the whole"));
  }
  return std::pair{*token, static_cast<std::int64_t>(*offset)};
}

Answer session_answer(const UploadResult& r) {
  using K = UploadResult::Kind;
  switch (r.kind) {
    case K::Done: return json_answer(200, Json::object());
    case K::Guard: return vault_verdict_answer(r.verdict);
    case K::StagedCap: return error_answer(507, "this account stages as many uploads as it may");
    case K::Quota:
      return error_answer(507, "this account's storage allowance has no room for these bytes");
    case K::Gone: return error_answer(410, "this upload is no longer kept");
    case K::OutOfRange: return bad("a part lies within the whole and is not empty");
    // Asset and page-blob uploads give these three one shared 409. History uploads go through
    // Vaults::upload_answer, which tells them apart by a kind.
    case K::ResetWindow:
    case K::Differs:
    case K::PartConflict: break;
  }
  return error_answer(409, "other bytes are held over this range");
}

// Writes LEB128: seven bits a byte, lowest first, the high bit set on each byte but the last. 300
// becomes AC 02, 0 is the single byte 00, and a 64-bit value takes at most ten bytes.
void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

std::string part_slice(const Id16& seal, std::uint64_t offset, std::int64_t total,
                       std::span<const std::uint8_t> bytes) {
  std::string out(1, '\x01');
  // This tag tells the reader which layout follows: 0 here for the seal that was asked, 1 from
  // part_elsewhere.
  put_varint(out, 0);
  out.append(seal.begin(), seal.end());
  put_varint(out, offset);
  put_varint(out, static_cast<std::uint64_t>(total));
  put_varint(out, bytes.size());
  out.append(bytes.begin(), bytes.end());
  return out;
}

Answer octets(std::string body) {
  return Answer{200, std::move(body), {}, "application/octet-stream"};
}

std::optional<std::vector<SlotEntry>> decode_container(std::string_view bytes) {
  // The empty check must come first, as both the version test and the reader's start at the second
  // byte need at least one byte.
  if (bytes.empty() || bytes[0] != 0x01) return std::nullopt;
  sync_protocol::compact::Reader r(sync_protocol::ByteView(
      reinterpret_cast<const std::uint8_t*>(bytes.data()) + 1, bytes.size() - 1));
  auto n = r.count();
  if (!n) return std::nullopt;
  std::vector<SlotEntry> out;
  // A count larger than the entries present ends at the first field that cannot be read, and `out`
  // has grown only by entries already decoded. One bad entry refuses the whole container, so
  // nothing is half accepted.
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto page = r.fixed<16>();
    if (!page) return std::nullopt;
    auto kind = r.variant(2);
    if (!kind) return std::nullopt;
    auto nonce = r.fixed<24>();
    if (!nonce) return std::nullopt;
    // Two optionals are nested here: the outer one is empty when decoding fails, the inner one
    // when the entry has no cut.
    auto cut = r.optional_u64_map();
    if (!cut) return std::nullopt;
    auto ciphertext = r.bytes();
    if (!ciphertext) return std::nullopt;
    SlotEntry e;
    e.page = *page;
    e.kind = static_cast<SlotKind>(*kind);
    e.blob.nonce = *nonce;
    if (*cut) e.blob.cut = VersionVector{std::move(**cut)};
    e.blob.ciphertext = std::move(*ciphertext);
    out.push_back(std::move(e));
  }
  // Bytes left after the last entry refuse the container as well, so a count that is too small is
  // caught here.
  if (!r.at_end()) return std::nullopt;
  return out;
}

std::string encode_reads(const std::vector<SlotRead>& reads) {
  std::string out(1, '\x01');
  put_varint(out, reads.size());
  for (const SlotRead& r : reads) {
    out.append(r.page.begin(), r.page.end());
    put_varint(out, static_cast<std::uint64_t>(r.kind));
    put_varint(out, static_cast<std::uint64_t>(r.tag));
    switch (r.tag) {
      // Blob and Large read `ref` without testing it, so the store must fill it for those tags;
      // Other may come without one. A Blob entry writes the fields singly and not with put_ref,
      // since the kind is already written and the ciphertext's length follows.
      case SlotRead::Tag::Blob:
        out.append(r.ref->seal.begin(), r.ref->seal.end());
        out.append(r.ref->nonce.begin(), r.ref->nonce.end());
        put_cut(out, r.ref->cut);
        put_varint(out, r.ciphertext.size());
        out.append(r.ciphertext.begin(), r.ciphertext.end());
        break;
      case SlotRead::Tag::Other:
        out.push_back(r.ref ? '\x01' : '\x00');
        if (r.ref) put_ref(out, *r.ref);
        break;
      // A Large read names the blob and its total length but carries no bytes; get_part serves
      // them in slices for that seal.
      case SlotRead::Tag::Large: put_ref(out, *r.ref); break;
      // A Deferred read has no fields, so its entry ends after the page, kind and tag.
      case SlotRead::Tag::Deferred: break;
    }
  }
  return out;
}

// Turns the request into the access record the store judges. This step authenticates the session
// and checks the form of the vault headers; whether the vault accepts that access comes back later
// as a verdict in the store's result. `write` makes the vault-write capability header required.
Read<VaultAccess> PageBlobs::access(const Call& c, const Id16& vault, bool write) {
  auto auth = authenticate(c, store_, server_.clock());
  if (auto* refused = std::get_if<Answer>(&auth)) return std::unexpected(*refused);
  auto a = vault_access(c, std::get<BearerRow>(auth), vault, write);
  if (auto* refused = std::get_if<Answer>(&a)) return std::unexpected(std::move(*refused));
  return std::get<VaultAccess>(a);
}

Answer PageBlobs::store_failed(const StoreFailure& f) {
  server_.log("store failure: " + f.text);
  return relay::store_trouble(f);
}

Answer PageBlobs::open_session(const Call& c, const Id16& vault, const Id16& page) {
  auto named = read_id(c.body, "page");
  if (!named) return named.error();
  // The page stands in both the path and the body, and a mismatch is refused before anything is
  // stored.
  if (*named != page) return bad("the body names another page than the path");
  if (page == kRegistryPage) return bad("the registry stream holds no blobs");
  auto kind = read_kind(c.body);
  if (!kind) return kind.error();
  auto body = read_open(c.body);
  if (!body) return body.error();
  auto cut = read_cut(c.body);
  if (!cut) return cut.error();
  auto a = access(c, vault, true);
  if (!a) return a.error();
  // Compared as unsigned before the cast below, since a total_len of 2^63 or more would turn
  // negative and slip under the cap. Coming after access(), the 413 is given only to a caller with
  // a session.
  if (body->total_len > static_cast<std::uint64_t>(kPageBlobCap)) {
    return error_answer(413, "a page blob is at most 64 MiB");
  }
  // The store receives the digest alone, so this answer is the one place the client can get the
  // token's text. The limits are loaded anew for each open, so a value lowered by a test hook
  // applies from the next one.
  const std::string token = new_token();
  UploadOpen o{*a,
               std::string(*kind == SlotKind::Snapshot ? "snapshot" : "compaction"),
               page,
               static_cast<std::int64_t>(body->total_len),
               body->sha256,
               std::move(body->nonce),
               token_digest(token),
               limits_.allowance.load(),
               limits_.sessions.load(),
               limits_.staged.load(),
               server_.clock().now_s(),
               {},
               std::move(*cut)};
  auto r = store_.open_upload(o);
  if (!r) return store_failed(r.error());
  if (r->kind == UploadResult::Kind::Done) return json_answer(200, Json{{"token", token}});
  return session_answer(*r);
}

Answer PageBlobs::put_part(const Call& c, const Id16& vault, const Id16& page) {
  auto q = read_part_query(c, kPageBlobCap);
  if (!q) return q.error();
  auto a = access(c, vault, true);
  if (!a) return a.error();
  const std::string& body = c.raw_body();
  const Digest32 token = token_digest(q->first);
  const std::int64_t now = server_.clock().now_s();
  // The token names its kind: the part goes to the one session it opens.
  UploadResult last;
  // Snapshot is tried first, and Gone is the one result that moves on to compaction. With a
  // compaction token the first pass yields Gone and the second stores the part; when both yield
  // Gone the client gets 410. Any other result, an error included, ends the search. The body is
  // copied in each pass because the part owns its bytes.
  for (const char* plane : {"snapshot", "compaction"}) {
    auto r = store_.put_upload_part(
        UploadPart{*a, plane, page, token, q->second, Bytes(body.begin(), body.end()), now});
    if (!r) return store_failed(r.error());
    last = *r;
    if (r->kind != UploadResult::Kind::Gone) break;
  }
  return session_answer(last);
}

Answer PageBlobs::get_part(const Call& c, const Id16& vault, const Id16& page) {
  auto kind = kind_of(c.query("kind").value_or(""));
  auto seal = parse_hex_id(c.query("seal").value_or(""));
  auto offset = parse_decimal(c.query("offset").value_or(""));
  if (!kind) return bad("kind must be snapshot or compaction");
  if (!seal) return bad("seal must be 32 lowercase hexadecimal digits");
  if (!offset || *offset > static_cast<std::uint64_t>(kPageBlobCap)) {
    return bad("offset must be a decimal offset into the blob");
  }
  auto a = access(c, vault, false);
  if (!a) return a.error();
  auto r = store_.slot_part(*a, SlotName{page, *kind, *seal}, static_cast<std::int64_t>(*offset),
                            kSlotPartSlice);
  if (!r) return store_failed(r.error());
  // The verdict comes first, so a caller the vault refuses learns nothing of which blob is held.
  if (r->verdict.kind != VaultVerdict::Kind::Pass) return vault_verdict_answer(r->verdict);
  // A seal that is no longer the held one is still a 200: the answer names the current blob, if
  // there is one, so the reader can start again with its seal.
  if (!r->named) {
    return octets(part_elsewhere(r->current.has_value(),
                                 [&](std::string& out) { put_ref(out, *r->current); }));
  }
  // The last valid offset is total - 1: for a blob of 10 bytes, 9 passes and 10 is refused. A blob
  // of 2,500,000 bytes takes three reads, at 0, 1,048,576 and 2,097,152.
  if (static_cast<std::int64_t>(*offset) >= r->total) {
    return bad("the offset is at or past the end of the blob");
  }
  return octets(part_slice(*seal, *offset, r->total, r->bytes));
}

Answer PageBlobs::post_container(const Call& c, const Id16& vault) {
  auto entries = decode_container(c.raw_body());
  if (!entries) return bad("a blob container is version 1 of the container encoding");
  auto a = access(c, vault, true);
  if (!a) return a.error();
  std::vector<SlotName> names;
  for (SlotEntry& e : *entries) {
    // The relay draws the seal; the container format has no field for one. The names are saved in
    // this loop because the entries are moved into the store call below, while the answer still
    // needs each page and kind.
    e.blob.seal = fresh_seal();
    names.push_back(SlotName{e.page, e.kind, e.blob.seal});
  }
  auto r = store_.put_slots(
      SlotWrite{*a, std::move(*entries), limits_.allowance.load(), server_.clock().now_s()});
  if (!r) return store_failed(r.error());
  if (r->kind != SlotWriteResult::Kind::Done) return vault_verdict_answer(r->verdict);
  Json blobs = Json::array();
  // Outcomes are matched to names by position, so the store must return them in the order of the
  // entries and no more of them than it was given.
  for (std::size_t i = 0; i < r->outcomes.size(); ++i) {
    const SlotName& e = names[i];
    Json page = Json::array();
    for (auto b : e.page) page.push_back(b);
    blobs.push_back(Json{{"page", std::move(page)},
                         {"kind", e.kind == SlotKind::Snapshot ? "snapshot" : "compaction"},
                         {"outcome", outcome_text(r->outcomes[i])}});
  }
  return json_answer(200, Json{{"blobs", std::move(blobs)}});
}

Answer PageBlobs::read(const Call& c, const Id16& vault) {
  auto refs = c.body.find("refs");
  if (refs == c.body.end() || !refs->is_array()) return bad("refs must be a list of blob refs");
  if (refs->size() > kBlobReadRefs) return bad("a blob read names at most 512 refs");
  std::vector<SlotName> names;
  names.reserve(refs->size());
  // All refs are parsed before access is checked or the store is asked, so one malformed ref
  // refuses the whole read.
  for (const Json& ref : *refs) {
    if (!ref.is_object()) return bad("a blob ref is {\"page\",\"kind\",\"seal\"}");
    auto page = read_id(ref, "page");
    if (!page) return page.error();
    auto kind = read_kind(ref);
    if (!kind) return kind.error();
    auto seal = read_id(ref, "seal");
    if (!seal) return seal.error();
    names.push_back(SlotName{*page, *kind, *seal});
  }
  auto a = access(c, vault, false);
  if (!a) return a.error();
  auto r = store_.read_slots(*a, names);
  if (!r) return store_failed(r.error());
  if (r->verdict.kind != VaultVerdict::Kind::Pass) return vault_verdict_answer(r->verdict);
  return octets(encode_reads(r->reads));
}

// Fills or empties a slot directly and asks for no session or capability. install_vault_routes
// adds its route only when the server's hooks are on, and it must stay behind that switch.
Answer PageBlobs::force(const Call& c) {
  auto vault = read_id(c.body, "vault");
  if (!vault) return vault.error();
  auto page = read_id(c.body, "page");
  if (!page) return page.error();
  auto kind = read_kind(c.body);
  if (!kind) return kind.error();
  std::optional<SlotBlob> blob;
  // Only the literal true empties the slot, and then cut, nonce and ciphertext are not read. If
  // "empty" is absent or false, a full blob is required.
  if (auto empty = c.body.find("empty"); empty == c.body.end() || *empty != true) {
    auto cut = read_cut(c.body);
    if (!cut) return cut.error();
    auto nonce = read_bytes(c.body, "nonce");
    if (!nonce || nonce->size() != 24) return bad("nonce must be 24 numbers from 0 to 255");
    auto ciphertext = read_bytes(c.body, "ciphertext");
    if (!ciphertext) return ciphertext.error();
    blob = SlotBlob{std::move(*cut), {}, std::move(*ciphertext), fresh_seal()};
    std::copy(nonce->begin(), nonce->end(), blob->nonce.begin());
  }
  auto r = store_.force_slot(*vault, *page, *kind, blob, server_.clock().now_s());
  if (!r) return store_failed(r.error());
  if (!*r) return error_answer(404, "no such vault");
  return json_answer(200, Json::object());
}

}  // namespace uploads
}  // namespace nolvi::relay
