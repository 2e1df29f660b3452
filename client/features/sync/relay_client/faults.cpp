/*
 * Turns the relay's answers into errors and typed records, and writes the JSON bodies of requests.
 * A status or a refusal body becomes a RelayFault, and into_error turns that into the CommandError
 * a caller gets. Bodies are read through AnswerObject or through relay_wire's whole-record
 * readers, and one that doesn't fit yields an empty or failed result for the caller to judge. The
 * 409 readers try one record shape after another and stop at the first that fits. The one piece of
 * client state changed here is account_write_refused, set in RelayFault::from_forbidden.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/base/log.hpp"
#include "client/features/sync/relay_client/pipeline.hpp"
#include "client/features/sync/relay_client/wire_records.hpp"
#include "sync-protocol/assets.hpp"

// Relay faults and refusals: the fault of a status, the 403 refusal body,
// each fault's error, and the readers of 409 bodies.
namespace nolvi::features::sync::relay_client {
namespace {

namespace js = base::json_strict;
constexpr std::string_view kFaultTarget = "nolvi_client_lib::features::sync::client::fault";
// Shared by each path that can't make sense of an answer, so they all read the same to the user.
constexpr std::string_view kUnreadable =
    "the relay answered, but its response couldn't be read. Check that the relay and the app "
    "are compatible versions";

// These words end up in the user's error text beside the number: 422 is shown as "422 gap", and a
// status without a case, such as 418, as "418 rejected".
std::string status_kind_of(int status) {
  switch (status) {
    case 400: return "mismatch";
    case 403: return "foreign";
    case 409: return "equivocation";
    case 422: return "gap";
    default: return "rejected";
  }
}

RelayFault status_fault(int status, std::string kind) {
  RelayFault f;
  f.kind = RelayFault::Kind::Status;
  f.status = status;
  f.status_kind = std::move(kind);
  return f;
}

// Rewraps the raw ids in their typed forms. An id missing from the record stays missing in the
// error, so the two can be told apart from ids that are present.
CommandError mismatch_error(const RootMismatch& m) {
  std::optional<VaultId> current;
  if (m.current) current = VaultId{*m.current};
  std::optional<RootId> successor;
  if (m.successor) successor = RootId{*m.successor};
  return CommandError::root_mismatch(current, m.epoch, successor);
}

RelayFault simple(RelayFault::Kind kind) {
  RelayFault f;
  f.kind = kind;
  return f;
}

}  // namespace

// Compares names byte for byte, so the case must match what is stored. With repeated headers the
// first wins. The pointer looks into this answer and is good only while its headers stay
// unchanged.
const std::string* Answer::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return &v;
  return nullptr;
}

// Names a fault from the status alone. `detail` matters only for a 401, where it selects the
// longer sentence.
RelayFault RelayFault::from_status(int status, bool detail) {
  if (status == 401) {
    RelayFault f = simple(Kind::Unauthorized);
    f.detail = detail;
    return f;
  }
  if (status == 410) return simple(Kind::Gone);
  if (status == 423) return simple(Kind::WriteRefused);
  if (status == 429) return simple(Kind::Busy);
  // Anything under 400 lands here too, so callers must deal with success before asking for a
  // fault. 507 is held out of the 5xx range: 503 becomes ServerError, but 507 becomes a Status
  // fault, which into_error reads as the vault limit.
  if (status < 400 || (status >= 500 && status <= 599 && status != 507))
    return simple(Kind::ServerError);
  return status_fault(status, status_kind_of(status));
}

// Gives a fault only for a 403 whose body arrived whole, is within kBodyLimit and names an
// account-write refusal or a suspension. Empty means "no special reason found", and the caller
// then applies its own meaning of a 403.
std::optional<RelayFault> RelayFault::from_forbidden(RelayClient& client, int status,
                                                     const Answer& answer) {
  if (status != 403 || answer.body_over_limit || answer.body_error ||
      answer.body.size() > kBodyLimit)
    return std::nullopt;
  auto refusal = fault::from_forbidden_body(answer.body);
  if (!refusal) return std::nullopt;
  if (refusal->kind == "account_write_refused") {
    // The flag stays on the client after this call, so the refusal outlives the returned fault.
    // This is why the client is taken as non-const.
    client.account_write_refused = true;
    return simple(Kind::AccountWriteRefused);
  }
  return fault::fault_of_refusal(*refusal);
}

// Not a pure conversion: a 507 also writes a log entry, so convert a fault once and keep the
// error.
CommandError RelayFault::into_error(std::string_view relay) const {
  switch (kind) {
    case Kind::NoProtocolHeader: return CommandError::relay_unreachable(std::string(relay));
    case Kind::Unauthorized:
      return CommandError::sync(detail ? "relay session unauthorized (401): the relay didn't "
                                         "accept the session"
                                       : "relay session unauthorized (401)");
    case Kind::Gone:
      return CommandError::sync("the relay's copy of this vault was replaced (410 gone)");
    case Kind::Status:
      if (status == 507) {
        log::info(kFaultTarget, "the relay refused a vault over the account's limit",
                  {{"status", status}});
        return CommandError::vault_limit_reached();
      }
      return CommandError::sync(
          fmt::format("the relay refused the request ({} {})", status, status_kind));
    case Kind::Busy:
      return CommandError::sync("the relay is busy handling other requests, try again shortly");
    case Kind::ServerError:
      return CommandError::sync("the relay hit a server error, try again shortly");
    case Kind::Unreadable: return CommandError::sync(std::string(kUnreadable));
    case Kind::UnreadableVersion:
      return CommandError::version_mismatch(
          WireSkew{.relay = std::nullopt, .app = kAppProtocol, .behind = SkewSide::Unknown},
          fmt::format("the relay's version doesn't match this app: it reported a version this "
                      "app doesn't recognise (the app speaks version {})",
                      kAppProtocol));
    case Kind::Suspended: return CommandError::account_suspended(sentence);
    case Kind::WriteRefused: return CommandError::write_refused();
    case Kind::AccountWriteRefused: return CommandError::account_write_refused();
  }
  // The switch has no default, so a compiler can warn when a new kind lacks a case. This return
  // covers a value that matches none of them.
  return CommandError::sync(std::string(kUnreadable));
}

namespace fault {

// Accepts the record as an object or as an array, so {"kind":"suspended","sentence":"x"} and
// ["suspended","x"] read alike. A kind outside kKinds makes the whole body unrecognised.
std::optional<AuthRefusal> from_forbidden_body(std::string_view body) {
  static constexpr std::array<std::string_view, 4> kKinds = {
      "address_unverified", "invitation_refused", "suspended", "account_write_refused"};
  auto parsed = js::parse(body);
  if (!parsed) return std::nullopt;
  const js::Value* kind = nullptr;
  const js::Value* sentence = nullptr;
  // Declared outside the branch because `kind` and `sentence` point into it, or into `parsed`,
  // until the end of the function.
  std::optional<AnswerObject> object;
  if (const auto* array = parsed->as_array()) {
    // The record as an array of its two members in order.
    if (array->size() != 2) return std::nullopt;
    kind = &(*array)[0];
    sentence = &(*array)[1];
  } else {
    object = AnswerObject::parse(body);
    if (!object) return std::nullopt;
    kind = object->get("kind");
    sentence = object->get("sentence");
  }
  if (kind == nullptr || kind->as_string() == nullptr ||
      std::ranges::find(kKinds, *kind->as_string()) == kKinds.end())
    return std::nullopt;
  AuthRefusal r{*kind->as_string(), std::nullopt};
  if (sentence != nullptr && !sentence->is_null()) {
    // A missing or null sentence is allowed and leaves the field empty; one of another type
    // rejects the whole record.
    if (sentence->as_string() == nullptr) return std::nullopt;
    r.sentence = *sentence->as_string();
  }
  return r;
}

// Only a suspension has a fault here. The other kinds, account_write_refused included, return
// empty, so callers must test for that one themselves beforehand.
std::optional<RelayFault> fault_of_refusal(const AuthRefusal& refusal) {
  if (refusal.kind != "suspended") return std::nullopt;
  RelayFault f = simple(RelayFault::Kind::Suspended);
  if (refusal.sentence) f.sentence = sync_protocol::assets::truncate_256(*refusal.sentence);
  return f;
}

// On an upload a 507 means the relay's storage is full. It has to be caught before from_status,
// whose fault would turn the same number into the vault limit error.
CommandError upload_status_error(const RelayClient& client, int status) {
  if (status == 507) {
    log::info(kFaultTarget, "the relay has no room for an upload", {{"status", status}});
    return CommandError::relay_storage_full();
  }
  return RelayFault::from_status(status, false).into_error(client.relay);
}

CommandError unrecognised_refusal(const std::optional<std::string>& body) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  // all_of is true for an empty string, so a missing, an empty and a whitespace-only body all give
  // the unreadable error.
  if (!body || std::ranges::all_of(*body, blank))
    return CommandError::sync(std::string(kUnreadable));
  // The relay's own text is shown to the user and logged, so it is cut once and the cut copy
  // serves both.
  std::string cut = sync_protocol::assets::truncate_256(*body);
  log::info(kFaultTarget, "the relay refused for a reason this app predates", {{"sentence", cut}});
  return CommandError::relay_refused(cut);
}

CommandError unreadable(const RelayClient&) { return CommandError::sync(std::string(kUnreadable)); }

}  // namespace fault

CommandError rejected_fault(const RelayClient& client, int status) {
  // Keeps a 410 away from the Gone fault, whose sentence says that the vault's copy was replaced.
  // Here it reads "the relay refused the request (410 rejected)".
  if (status == 410) return status_fault(410, "rejected").into_error(client.relay);
  return RelayFault::from_status(status, false).into_error(client.relay);
}

// ---- Answer reading --------------------------------------------------------

namespace {
// Compares every pair, so the cost grows with the square of the member count. Since objects with a
// repeated key are turned away, the first match in AnswerObject::get is the only match.
bool repeats_a_member(const js::Object& members) {
  for (std::size_t i = 0; i < members.size(); ++i)
    for (std::size_t j = i + 1; j < members.size(); ++j)
      if (members[i].key == members[j].key) return true;
  return false;
}
}  // namespace

std::optional<AnswerObject> AnswerObject::parse(std::string_view text) {
  auto parsed = js::parse(text);
  if (!parsed || parsed->as_object() == nullptr || repeats_a_member(*parsed->as_object()))
    return std::nullopt;
  AnswerObject o;
  // `parsed` is a local, non-const value about to be dropped, so the cast is allowed and the
  // members can be moved out. from_value copies instead, because its value belongs to the caller.
  o.members_ = std::move(*const_cast<js::Object*>(parsed->as_object()));
  return o;
}

std::optional<AnswerObject> AnswerObject::from_value(const js::Value& value) {
  if (value.as_object() == nullptr || repeats_a_member(*value.as_object())) return std::nullopt;
  AnswerObject o;
  o.members_ = *value.as_object();
  return o;
}

bool AnswerObject::has(std::string_view key) const { return get(key) != nullptr; }

// Returns null for an absent key, while a key present with a JSON null returns a pointer to that
// null. The pointer lasts no longer than this object.
const js::Value* AnswerObject::get(std::string_view key) const {
  for (const auto& m : members_)
    if (m.key == key) return &m.value;
  return nullptr;
}

std::optional<std::uint64_t> AnswerObject::u64(std::string_view key) const {
  const js::Value* v = get(key);
  if (v == nullptr || v->as_unsigned() == nullptr) return std::nullopt;
  return *v->as_unsigned();
}

std::optional<std::int64_t> AnswerObject::i64(std::string_view key) const {
  const js::Value* v = get(key);
  if (v == nullptr) return std::nullopt;
  if (const auto* s = v->as_signed()) return *s;
  // A number held as unsigned is taken when it fits: 5 is read, 9223372036854775808 is one too
  // large and gives nothing.
  if (const auto* u = v->as_unsigned(); u != nullptr && *u <= INT64_MAX)
    return static_cast<std::int64_t>(*u);
  return std::nullopt;
}

std::optional<std::string> AnswerObject::text(std::string_view key) const {
  const js::Value* v = get(key);
  if (v == nullptr || v->as_string() == nullptr) return std::nullopt;
  return *v->as_string();
}

// Two layers keep two cases apart: the outer is empty when the member has the wrong type, the
// inner when it is absent or null. A caller must test the outer one first. opt_id16 and opt_bytes
// follow the same rule.
std::optional<std::optional<std::string>> AnswerObject::opt_text(std::string_view key) const {
  const js::Value* v = get(key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (v->as_string() == nullptr) return std::nullopt;
  return std::optional<std::string>(*v->as_string());
}

std::optional<std::optional<std::array<std::uint8_t, 16>>> AnswerObject::opt_id16(
    std::string_view key) const {
  const js::Value* v = get(key);
  if (v == nullptr || v->is_null()) return std::optional<std::array<std::uint8_t, 16>>();
  auto id = read_id16(*v);
  if (!id) return std::nullopt;
  return std::optional<std::array<std::uint8_t, 16>>(*id);
}

std::optional<std::array<std::uint8_t, 16>> AnswerObject::id16(std::string_view key) const {
  const js::Value* v = get(key);
  if (v == nullptr) return std::nullopt;
  return read_id16(*v);
}

std::optional<bool> AnswerObject::boolean(std::string_view key) const {
  const js::Value* v = get(key);
  if (v == nullptr || v->as_bool() == nullptr) return std::nullopt;
  return *v->as_bool();
}

std::optional<std::vector<std::uint8_t>> AnswerObject::bytes(std::string_view key) const {
  const js::Value* v = get(key);
  if (v == nullptr) return std::nullopt;
  return read_bytes(*v);
}

std::optional<std::optional<std::vector<std::uint8_t>>> AnswerObject::opt_bytes(
    std::string_view key) const {
  const js::Value* v = get(key);
  if (v == nullptr || v->is_null()) return std::optional<std::vector<std::uint8_t>>();
  auto b = read_bytes(*v);
  if (!b) return std::nullopt;
  return std::optional<std::vector<std::uint8_t>>(std::move(*b));
}

// Bytes travel as a JSON array of numbers. [0,255] gives two bytes, [] gives an empty vector, and
// [256] fails the whole read instead of being cut to 0.
std::optional<std::vector<std::uint8_t>> read_bytes(const js::Value& value) {
  const auto* a = value.as_array();
  if (a == nullptr) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(a->size());
  for (const auto& e : *a) {
    const auto* n = e.as_unsigned();
    if (n == nullptr || *n > 255) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(*n));
  }
  return out;
}

// The length must be exactly 16, so a short id is refused and never padded with zeros.
std::optional<std::array<std::uint8_t, 16>> read_id16(const js::Value& value) {
  const auto* a = value.as_array();
  if (a == nullptr || a->size() != 16) return std::nullopt;
  std::array<std::uint8_t, 16> id{};
  for (std::size_t i = 0; i < 16; ++i) {
    const auto* n = (*a)[i].as_unsigned();
    if (n == nullptr || *n > 255) return std::nullopt;
    id[i] = static_cast<std::uint8_t>(*n);
  }
  return id;
}

// ---- Body writing ----------------------------------------------------------

BodyWriter::BodyWriter() {
  out_.reserve(128);
  out_ += '{';
}

// Puts the comma before each member but the first. Repeated keys aren't checked, so callers must
// pass each key once.
void BodyWriter::key(std::string_view k) {
  if (!first_) out_ += ',';
  first_ = false;
  out_ += nlohmann::json(std::string(k)).dump();
  out_ += ':';
}

BodyWriter& BodyWriter::text(std::string_view k, std::string_view value) {
  key(k);
  // The replace handler swaps invalid UTF-8 for the replacement character; the default handler
  // would throw on it, and a label can hold any bytes.
  out_ += nlohmann::json(std::string(value))
              .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return *this;
}
BodyWriter& BodyWriter::opt_text(std::string_view k, const std::optional<std::string>& value) {
  if (value) return text(k, *value);
  key(k);
  out_ += "null";
  return *this;
}
BodyWriter& BodyWriter::u64(std::string_view k, std::uint64_t value) {
  key(k);
  out_ += fmt::format("{}", value);
  return *this;
}
BodyWriter& BodyWriter::i64(std::string_view k, std::int64_t value) {
  key(k);
  out_ += fmt::format("{}", value);
  return *this;
}
BodyWriter& BodyWriter::boolean(std::string_view k, bool value) {
  key(k);
  out_ += value ? "true" : "false";
  return *this;
}
// With a size of 0 this writes [] and never touches `data`, so a null pointer is fine then.
BodyWriter& BodyWriter::bytes(std::string_view k, const std::uint8_t* data, std::size_t size) {
  key(k);
  out_ += '[';
  for (std::size_t i = 0; i < size; ++i) {
    if (i > 0) out_ += ',';
    out_ += fmt::format("{}", data[i]);
  }
  out_ += ']';
  return *this;
}
// The text is spliced in unchecked, so it must already be one complete JSON value.
BodyWriter& BodyWriter::raw(std::string_view k, std::string_view json) {
  key(k);
  out_ += json;
  return *this;
}
// Moves the buffer out, so the writer is spent afterwards. u64("actor_id", 7) and text("label",
// "laptop") finish as {"actor_id":7,"label":"laptop"}.
std::string BodyWriter::finish() {
  out_ += '}';
  return std::move(out_);
}

// ---- 409 bodies --------------------------------------------------------------

bool body_has_kind(std::string_view body) {
  auto parsed = js::parse(body);
  if (!parsed || parsed->as_object() == nullptr) return false;
  for (const auto& m : *parsed->as_object())
    if (m.key == "kind") return true;
  return false;
}

std::expected<RootMismatch, std::string> RootMismatch::from_body(std::string_view body) {
  return relay_wire::read_whole<RootMismatch>(body);
}

// The reader's reason is dropped, so callers learn only that the body isn't a kit refusal.
std::optional<KitRefusal> KitRefusal::from_body(std::string_view body) {
  auto r = relay_wire::read_whole<KitRefusal>(body);
  if (!r) return std::nullopt;
  return std::move(*r);
}

CommandError KitRefusal::into_error() const {
  if (kind == "wrap_required") return CommandError::kit_wrap_required();
  if (kind == "seed_required") return CommandError::kit_seed_required();
  // "generation" and "seed_conflict" alike.
  return CommandError::kit_generation_stale(current_kit_generation);
}

std::optional<LineageRefusal> LineageRefusal::from_body(std::string_view body) {
  auto r = relay_wire::read_whole<LineageRefusal>(body);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::expected<KeyEpochConflict, std::string> KeyEpochConflict::from_body(std::string_view body) {
  return relay_wire::read_whole<KeyEpochConflict>(body);
}

std::expected<KeyEpochChanging, std::string> KeyEpochChanging::from_body(std::string_view body) {
  return relay_wire::read_whole<KeyEpochChanging>(body);
}

std::expected<NoChangeDeclared, std::string> NoChangeDeclared::from_body(std::string_view body) {
  return relay_wire::read_whole<NoChangeDeclared>(body);
}

std::expected<BoundRootConflict, std::string> BoundRootConflict::from_body(std::string_view body) {
  return relay_wire::read_whole<BoundRootConflict>(body);
}

namespace relay_wire {

// The index comes from the same table the kind is then copied from, so `out.kind` is one of its
// entries. On failure `out` is left as it was.
bool read_kit_refusal_kind(WireReader& r, KitRefusal& out) {
  std::size_t i = 0;
  if (!r.variant(kKitRefusalKinds, i)) return false;
  out.kind = kKitRefusalKinds[i];
  return true;
}

bool read_lineage_refusal_kind(WireReader& r, LineageRefusal& out) {
  std::size_t i = 0;
  if (!r.variant(kLineageRefusalKinds, i)) return false;
  out.kind = kLineageRefusalKinds[i];
  return true;
}

std::expected<PredecessorConflict, std::string> read_root_conflict(std::string_view body) {
  return read_whole<PredecessorConflict>(body);
}

// A failed read becomes a terminal failure and its reason string is discarded.
std::expected<PredecessorConflict, RelayFailure> predecessor_conflict_or_unreadable(
    const std::expected<PredecessorConflict, std::string>& read, const RelayClient& client) {
  if (read) return *read;
  return std::unexpected(RelayFailure::terminal(fault::unreadable(client)));
}

}  // namespace relay_wire

std::expected<PredecessorConflict, RelayFailure> root_conflict_or_unreadable(
    const RelayClient& client, std::string_view body) {
  return relay_wire::predecessor_conflict_or_unreadable(relay_wire::read_root_conflict(body),
                                                        client);
}

// Has three outcomes: a statement about the key epoch, a terminal failure, or empty when no shape
// fits and the caller must decide. The `kind` test comes first, so a typed refusal is reported as
// unreadable and never tried as one of the records.
std::optional<std::expected<EpochStatement, RelayFailure>> classify_fenced_conflict(
    const RelayClient& client, std::string_view body) {
  using Out = std::expected<EpochStatement, RelayFailure>;
  if (body_has_kind(body))
    return Out(std::unexpect, RelayFailure::terminal(fault::unreadable(client)));
  if (auto m = RootMismatch::from_body(body))
    return Out(std::unexpect, RelayFailure::terminal(mismatch_error(*m)));
  if (auto c = KeyEpochChanging::from_body(body)) return Out(*c);
  if (auto n = NoChangeDeclared::from_body(body)) return Out(*n);
  if (auto k = KeyEpochConflict::from_body(body)) return Out(*k);
  return std::nullopt;
}

// Unlike classify_fenced_conflict, this gives a typed refusal its own error when the kind is
// known. The client is const, so an account-write refusal found here doesn't set the flag that
// from_forbidden sets.
RefusalBody parse_json_reply(std::string_view body, const RelayClient& client) {
  if (body_has_kind(body)) {
    // The fault a 403 with this body makes; any other kind is unreadable.
    RelayFault f = simple(RelayFault::Kind::Unreadable);
    if (auto refusal = fault::from_forbidden_body(body)) {
      if (refusal->kind == "account_write_refused") {
        f = simple(RelayFault::Kind::AccountWriteRefused);
      } else if (auto known = fault::fault_of_refusal(*refusal)) {
        f = std::move(*known);
      }
    }
    return f.into_error(client.relay);
  }
  if (auto m = RootMismatch::from_body(body)) return mismatch_error(*m);
  if (auto c = KeyEpochChanging::from_body(body)) return *c;
  if (auto n = NoChangeDeclared::from_body(body)) return *n;
  if (auto k = KeyEpochConflict::from_body(body)) return *k;
  return UnrecognisedBody{};
}

// Picks out just the root mismatch. Empty covers another status, a body that is cut short or too
// large, a typed refusal and any other record, so it doesn't mean that the request succeeded.
std::optional<CommandError> root_mismatch_from_conflict(const RelayClient&, int status,
                                                        const Answer& answer) {
  if (status != 409 || answer.body_over_limit || answer.body_error ||
      answer.body.size() > kBodyLimit || body_has_kind(answer.body))
    return std::nullopt;
  auto m = RootMismatch::from_body(answer.body);
  if (!m) return std::nullopt;
  return mismatch_error(*m);
}

}  // namespace nolvi::features::sync::relay_client
