#include "client/features/sync/relay_client/account.hpp"
#include "client/features/sync/relay_client/bind.hpp"
#include "client/features/sync/relay_client/devices.hpp"

// The small answer records of the account operations, the device
// operations and the root binding. Each reads leniently: unknown members
// are skipped, a repeated member fails.
namespace nolvi::features::sync::relay_client {
namespace {

// An object whose "kind" is `kind`; members besides it are ignored.
bool has_kind(std::string_view body, std::string_view kind) {
  auto o = AnswerObject::parse(body);
  if (!o) return false;
  auto text = o->text("kind");
  return text && *text == kind;
}

// The sole member `key` of an object, or the one element of the record's
// array form; none when the body is neither or the value is not an
// unsigned number.
std::optional<std::uint64_t> sole_u64(std::string_view body, std::string_view key) {
  auto parsed = base::json_strict::parse(body);
  if (!parsed) return std::nullopt;
  if (const auto* array = parsed->as_array()) {
    if (array->size() != 1 || (*array)[0].as_unsigned() == nullptr) return std::nullopt;
    return *(*array)[0].as_unsigned();
  }
  auto o = AnswerObject::from_value(*parsed);
  if (!o) return std::nullopt;
  return o->u64(key);
}

}  // namespace

std::optional<ResetWindowRefusal> ResetWindowRefusal::from_body(std::string_view body) {
  if (!has_kind(body, "reset_window")) return std::nullopt;
  return ResetWindowRefusal{};
}

std::optional<DeleteSupersededRefusal> DeleteSupersededRefusal::from_body(std::string_view body) {
  if (!has_kind(body, "superseded")) return std::nullopt;
  return DeleteSupersededRefusal{};
}

std::optional<KeyEpochBegun> KeyEpochBegun::from_body(std::string_view body) {
  auto epoch = sole_u64(body, "key_epoch");
  if (!epoch) return std::nullopt;
  return KeyEpochBegun{*epoch};
}

std::optional<PutAttestResponse> PutAttestResponse::from_body(std::string_view body) {
  auto seq = sole_u64(body, "put_seq");
  if (!seq) return std::nullopt;
  return PutAttestResponse{*seq};
}

// Object form only: a 409 body is told from the key-epoch records by its
// member names, which the array form does not carry.
std::optional<RootHasCurrent> RootHasCurrent::from_body(std::string_view body) {
  auto o = AnswerObject::parse(body);
  if (!o) return std::nullopt;
  auto current = o->opt_id16("current");
  if (!current) return std::nullopt;
  return RootHasCurrent{*current};
}

}  // namespace nolvi::features::sync::relay_client
