/*
 * Turns the small error enums to and from text by using each enumerator's number as an index into
 * fixed arrays of words. The templates at the end of the enum part work for any enum with an
 * EnumWords specialization, so the JSON writer and reader need no code per enum. Adding or
 * reordering enumerators means changing the arrays in step, since the compiler does not check that
 * the order agrees. The plain structs that follow hold identifiers and version data compared
 * member by member.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

// The small enumerations carried in error fields. Each has three views of
// its values: the name (diagnostic form), the word written in JSON, and the
// word shown inside user sentences.
namespace nolvi {

// The enumerators take the numbers 0, 1, 2 and so on, and those numbers index the arrays below; an
// explicit value or a gap would break the lookups.
enum class SkewSide : std::uint8_t { Relay, App, Unknown };
enum class AccountAction : std::uint8_t { Delete, Move, ChangePassword };
enum class ReservedFolder : std::uint8_t { Journal, Assets, Templates };
enum class RelayAddressProblem : std::uint8_t { NotAUrl, HttpsRequired, Unusable };
enum class TransferAction : std::uint8_t { Export, Import, Recover };
enum class HistoryStore : std::uint8_t { SyncHistory, RevisionHistory };
enum class ReopenStaleReason : std::uint8_t { Gone, Unreadable, AlreadyOpen, OtherVault };

// Left without a body, so using an enum that has no specialization fails to compile.
template <class E>
struct EnumWords;

template <>
struct EnumWords<SkewSide> {
  static constexpr std::array<std::string_view, 3> names{"Relay", "App", "Unknown"};
  static constexpr std::array<std::string_view, 3> json{"relay", "app", "unknown"};
  static constexpr std::array<std::string_view, 3> sentence = json;
};
template <>
struct EnumWords<AccountAction> {
  static constexpr std::array<std::string_view, 3> names{"Delete", "Move", "ChangePassword"};
  static constexpr std::array<std::string_view, 3> json{"delete", "move", "change_password"};
  static constexpr std::array<std::string_view, 3> sentence = json;
};
template <>
struct EnumWords<ReservedFolder> {
  static constexpr std::array<std::string_view, 3> names{"Journal", "Assets", "Templates"};
  static constexpr std::array<std::string_view, 3> json{"journal", "assets", "templates"};
  static constexpr std::array<std::string_view, 3> sentence = json;
};
template <>
struct EnumWords<RelayAddressProblem> {
  static constexpr std::array<std::string_view, 3> names{"NotAUrl", "HttpsRequired", "Unusable"};
  static constexpr std::array<std::string_view, 3> json{"not_a_url", "https_required", "unusable"};
  // These are whole clauses rather than single words, so a sentence using them has to leave room
  // for a subject and a verb.
  static constexpr std::array<std::string_view, 3> sentence{
      "the relay address is not a valid URL",
      "the relay address must start with https:// (http:// is only for a relay on this device)",
      "the relay address can't be used"};
};
template <>
struct EnumWords<TransferAction> {
  static constexpr std::array<std::string_view, 3> names{"Export", "Import", "Recover"};
  static constexpr std::array<std::string_view, 3> json{"export", "import", "recover"};
  // Differs from the JSON words in the last entry alone: "recovery" against "recover".
  static constexpr std::array<std::string_view, 3> sentence{"export", "import", "recovery"};
};
template <>
struct EnumWords<HistoryStore> {
  static constexpr std::array<std::string_view, 2> names{"SyncHistory", "RevisionHistory"};
  static constexpr std::array<std::string_view, 2> json{"sync_history", "revision_history"};
  static constexpr std::array<std::string_view, 2> sentence{"sync history", "revision history"};
};
template <>
struct EnumWords<ReopenStaleReason> {
  static constexpr std::array<std::string_view, 4> names{"Gone", "Unreadable", "AlreadyOpen",
                                                         "OtherVault"};
  static constexpr std::array<std::string_view, 4> json{"gone", "unreadable", "already_open",
                                                        "other_vault"};
  // The one enum here whose sentence words are its diagnostic names.
  static constexpr std::array<std::string_view, 4> sentence = names;
};

// The index is not checked, so `value` must be a declared enumerator. AccountAction::Move has the
// number 1 and gives "Move".
template <class E>
constexpr std::string_view enum_name(E value) {
  return EnumWords<E>::names[static_cast<std::size_t>(value)];
}
template <class E>
constexpr std::string_view enum_json_word(E value) {
  return EnumWords<E>::json[static_cast<std::size_t>(value)];
}
template <class E>
constexpr std::string_view enum_sentence_word(E value) {
  return EnumWords<E>::sentence[static_cast<std::size_t>(value)];
}
// The value whose JSON word is exactly `word`, if any.
template <class E>
constexpr std::optional<E> enum_from_json_word(std::string_view word) {
  // The match is exact and case-sensitive: "app" is found at 1 and gives SkewSide::App, while
  // "App" gives nothing.
  const auto& words = EnumWords<E>::json;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == word) return static_cast<E>(i);
  }
  return std::nullopt;
}

// 16-byte identifiers carried by some errors.
struct VaultId {
  // Zero-filled by default. VaultId and RootId have the same layout but are separate types, so one
  // can't be passed for the other by mistake.
  std::array<std::uint8_t, 16> bytes{};
  friend bool operator==(const VaultId&, const VaultId&) = default;
};
struct RootId {
  std::array<std::uint8_t, 16> bytes{};
  friend bool operator==(const RootId&, const RootId&) = default;
};

// The protocol-version mismatch with the relay.
struct WireSkew {
  // Being optional keeps "no version given" apart from a version of 0.
  std::optional<std::uint32_t> relay;  // absent when the relay gave none
  std::uint32_t app = 0;
  SkewSide behind = SkewSide::Unknown;
  friend bool operator==(const WireSkew&, const WireSkew&) = default;
};

}  // namespace nolvi
