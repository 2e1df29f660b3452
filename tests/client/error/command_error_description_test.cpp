/*
 * Pins how a CommandErrorSpec is built, classified, written and read back. The sample helper fills
 * the fields of a given kind from the table in fields_of, so the table and round-trip tests reach
 * new kinds without being extended. Other tests start from a CommandError, turn it into a
 * description with spec() and compare the JSON text, including key order. A TranscriptionFailed
 * description holds a voice reason, which can itself hold a description, so several tests look at
 * what happens through that nesting.
 */
#include "client/error/command_error_description.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "client/error/command_error.hpp"

namespace nolvi {
namespace {

using Kind = CommandErrorSpec::Kind;
using FT = CommandErrorSpec::FieldType;
using V = CommandErrorSpec::Value;

// A description of `kind` with a value in every field. `variant` picks
// between two sets of values, so optional texts are tried present and absent.
CommandErrorSpec sample(Kind kind, bool variant) {
  // Values are matched to fields by position, so they are gathered in the order of fields_of.
  // in_place_type names the alternative where text could become either a plain or an optional
  // string.
  std::vector<V> values;
  for (const auto& d : CommandErrorSpec::fields_of(kind)) {
    switch (d.type) {
      // Quotes, a backslash and a newline force the writer to escape, and the field's name at the
      // end makes swapped fields show up as a difference.
      case FT::Text:
        values.emplace_back(std::in_place_type<std::string>,
                            "a \"q\" \\ \n " + std::string(d.name));
        break;
      case FT::OptText:
        // An absent text must come back as absent and not as an empty one.
        if (variant)
          values.emplace_back(std::in_place_type<std::optional<std::string>>, "\u201cx\u201d");
        else
          values.emplace_back(std::in_place_type<std::optional<std::string>>);
        break;
      case FT::U64:
        // The largest 64-bit value cannot be held exactly by a double, so a reader that went
        // through floating point would fail the round trip.
        values.emplace_back(variant ? std::numeric_limits<std::uint64_t>::max() : std::uint64_t{0});
        break;
      case FT::Flag: values.emplace_back(variant); break;
      case FT::SkewSide: values.emplace_back(variant ? SkewSide::Unknown : SkewSide::Relay); break;
      case FT::AccountAction: values.emplace_back(AccountAction::ChangePassword); break;
      case FT::ReservedFolder: values.emplace_back(ReservedFolder::Templates); break;
      case FT::RelayAddressProblem: values.emplace_back(RelayAddressProblem::HttpsRequired); break;
      case FT::TransferAction: values.emplace_back(TransferAction::Recover); break;
      case FT::HistoryStore: values.emplace_back(HistoryStore::RevisionHistory); break;
      case FT::ReopenStaleReason: values.emplace_back(ReopenStaleReason::OtherVault); break;
      // One variant nests a complete Io description and the other holds a plain number of minutes.
      // Nesting stops at one level because Io takes just a text.
      case FT::VoiceReason:
        values.emplace_back(variant ? VoiceReasonSpec::host_error(CommandErrorSpec(
                                          Kind::Io, {V(std::in_place_type<std::string>, "d")}))
                                    : VoiceReasonSpec::too_long(7));
        break;
    }
  }
  return CommandErrorSpec(static_cast<Kind>(kind), std::move(values));
}

TEST(CommandErrorSpecTable, KindsAndClasses) {
  std::size_t with_fields = 0;
  std::size_t failures = 0;
  std::size_t refusals = 0;
  for (std::size_t i = 0; i < CommandErrorSpec::kind_count; ++i) {
    const auto kind = static_cast<Kind>(i);
    if (!CommandErrorSpec::fields_of(kind).empty()) ++with_fields;
    // This kind has no class of its own; it takes that of its reason. It is skipped after
    // with_fields has been counted, so it is part of the 58 but not of the 33 failures and 107
    // refusals.
    if (kind == Kind::TranscriptionFailed) continue;
    (sample(kind, false).is_failure() ? failures : refusals) += 1;
  }
  EXPECT_EQ(with_fields, 58u);
  EXPECT_EQ(failures, 33u);
  EXPECT_EQ(refusals, 107u);
  EXPECT_EQ(CommandErrorSpec::name_of(Kind::NotFound), "NotFound");
  EXPECT_EQ(CommandErrorSpec::name_of(Kind::ReopenStale), "ReopenStale");
  // Fixes the position in the enumeration: a kind inserted or removed before this one changes the
  // number.
  EXPECT_EQ(static_cast<int>(Kind::StartOverIncomplete), 118);
}

// Every variant but the four of its own has a description kind of its name.
TEST(CommandErrorSpecTable, VariantsMeetKinds) {
  std::size_t shared = 0;
  for (std::size_t i = 0; i < CommandError::variant_count; ++i) {
    if (CommandErrorSpec::kind_named(
            CommandError::variant_name_of(static_cast<CommandError::Kind>(i))))
      ++shared;
  }
  EXPECT_EQ(shared, 140u);
  // Traced wraps another error to carry a trace, so it has no description of its own.
  EXPECT_FALSE(CommandErrorSpec::kind_named("Traced"));
}

TEST(CommandErrorSpecJson, PlainValueAndFrontEndForms) {
  const auto stale = CommandError::stale_write("p").spec();
  // The plain form leaves out the class; serialize_json adds it as the last key.
  EXPECT_EQ(stale.write_json(), R"({"kind":"StaleWrite"})");
  EXPECT_EQ(stale.serialize_json(stale.is_failure()).dump(),
            R"({"kind":"StaleWrite","failure":false})");

  const auto budget = CommandError::export_over_budget(812, 500).spec();
  // write_json keeps the fields in their declared order, whereas the JSON value sorts its keys, so
  // limit_mib moves ahead of size_mib in the next check.
  EXPECT_EQ(budget.write_json(), R"({"kind":"ExportOverBudget","size_mib":812,"limit_mib":500})");
  EXPECT_EQ(budget.to_json_value().dump(),
            R"({"kind":"ExportOverBudget","limit_mib":500,"size_mib":812})");

  // An absent optional text is written as null and its key is kept.
  EXPECT_EQ(CommandError::vault_name_taken("Notes", std::nullopt, false).spec().write_json(),
            R"({"kind":"VaultNameTaken","name":"Notes","free_name":null,"closed":false})");
  EXPECT_EQ(CommandError::io(IoError(IoErrorKind::Other)).spec().to_json_value().dump(),
            R"({"detail":"other error","kind":"Io"})");

  // The reason carries its own failure flag even in the plain form. The outer flag appears only
  // through serialize_json, so the last text has two of them.
  const auto too_long = CommandError::transcription_failed(VoiceReasonSpec::too_long(30)).spec();
  EXPECT_FALSE(too_long.is_failure());
  EXPECT_EQ(
      too_long.write_json(),
      R"({"kind":"TranscriptionFailed","reason_spec":{"kind":"too_long","minutes":30,"failure":false}})");
  EXPECT_EQ(
      too_long.serialize_json(false).dump(),
      R"({"kind":"TranscriptionFailed","reason_spec":{"kind":"too_long","minutes":30,"failure":false},"failure":false})");

  // An ordered object keeps keys as they were inserted. The description goes in under error in its
  // plain form, without the class.
  nlohmann::ordered_json holder = nlohmann::ordered_json::object();
  errorspec::serialize_error_field(holder, budget);
  EXPECT_EQ(holder.dump(),
            R"({"error":{"kind":"ExportOverBudget","size_mib":812,"limit_mib":500}})");
}

TEST(CommandErrorSpecClass, TranscriptionFailedFollowsItsReason) {
  const auto io = CommandErrorSpec(Kind::Io, {V(std::in_place_type<std::string>, "x")});
  // Wraps a reason in a TranscriptionFailed description. The reason is moved in, where a braced
  // list would copy it.
  const auto tf = [](VoiceReasonSpec r) {
    std::vector<V> fields;
    fields.emplace_back(std::move(r));
    return CommandErrorSpec(Kind::TranscriptionFailed, std::move(fields));
  };
  EXPECT_TRUE(tf(VoiceReasonSpec::engine_failed("x")).is_failure());
  EXPECT_FALSE(tf(VoiceReasonSpec::too_long(1)).is_failure());
  EXPECT_TRUE(tf(VoiceReasonSpec::host_error(io)).is_failure());
  // The answer is found two layers down: the host error holds another TranscriptionFailed, whose
  // reason too_long is a refusal.
  EXPECT_FALSE(tf(VoiceReasonSpec::host_error(tf(VoiceReasonSpec::too_long(1)))).is_failure());
  // A deep chain is walked in a loop.
  auto deep = tf(VoiceReasonSpec::host_error(io));
  // Ends with 2001 TranscriptionFailed descriptions around one Io, and that innermost Io decides
  // the result.
  for (int i = 0; i < 2000; ++i) deep = tf(VoiceReasonSpec::host_error(std::move(deep)));
  EXPECT_TRUE(deep.is_failure());
}

TEST(CommandErrorSpecFromError, FieldsFilledFromTheError) {
  struct Case {
    CommandError error;
    std::string_view json;
  };
  VaultId current;
  // Distinct bytes from 0 to 15 show that the id is written in order, as two lowercase hex digits
  // per byte.
  for (std::uint8_t i = 0; i < 16; ++i) current.bytes[i] = i;
  // Byte limits are divided by 1,048,576 and rounded down: 20971520 gives 20, while one byte less
  // gives 19. Several constructors share a kind and differ in the action field. For an unfinished
  // start-over the detail is the inner sync text without its prefix or trace, but an error with no
  // text of its own, such as offline, gives its full message.
  const std::vector<Case> cases = {
      {CommandError::relay_refused("the relay says no"), R"({"kind":"RelayRefused"})"},
      {CommandError::relay_move_in_reset_window(),
       R"({"kind":"ResetWindowActive","action":"move"})"},
      {CommandError::reset_window_active(), R"({"kind":"ResetWindowActive","action":"delete"})"},
      {CommandError::master_password_rejected(),
       R"({"kind":"MasterPasswordRejected","action":"delete"})"},
      {CommandError::image_too_large(20971520), R"({"kind":"ImageTooLarge","max_mib":20})"},
      {CommandError::image_too_large(20971519), R"({"kind":"ImageTooLarge","max_mib":19})"},
      {CommandError::image_too_large(10485759), R"({"kind":"ImageTooLarge","max_mib":9})"},
      {CommandError::root_mismatch(current, 4, std::nullopt),
       R"({"kind":"RootMismatch","current":"000102030405060708090a0b0c0d0e0f","epoch":4,"successor":null})"},
      {CommandError::version_mismatch(WireSkew{3, 4, SkewSide::App}, "old"),
       R"({"kind":"VersionMismatch","behind":"app"})"},
      {CommandError::start_over_incomplete(
           CommandError::traced("t", CommandError::sync("own text"))),
       R"({"kind":"StartOverIncomplete","detail":"own text"})"},
      {CommandError::start_over_incomplete(CommandError::offline()),
       R"({"kind":"StartOverIncomplete","detail":"sync error: you're offline, and this needs a connection to the relay"})"},
      {CommandError::recovery_slot_set_aside("bad"),
       R"({"kind":"RecoverySlotSetAside","detail":"the recovery slot could not be read; it was set aside: bad"})"},
      {CommandError::trash(IoError(IoErrorKind::NotFound)),
       R"({"kind":"Trash","detail":"entity not found"})"},
      {CommandError::export_store_unchecked(HistoryStore::SyncHistory, "locked"),
       R"({"kind":"ExportStoreUnchecked","store":"sync_history","detail":"locked"})"},
      {CommandError::import_store_unchecked("locked", "/f"),
       R"({"kind":"ImportStoreUnchecked","detail":"locked","folder":"/f"})"},
      {CommandError::password_change_vault_unreadable("V", "bad"),
       R"({"kind":"PasswordChangeVaultUnreadable","vault":"V","detail":"bad"})"},
      {CommandError::account_suspended(std::nullopt),
       R"({"kind":"AccountSuspended","reason":null})"},
      {CommandError::vault_adoptable(std::nullopt, "yesterday", "/f"),
       R"({"kind":"VaultAdoptable","vault":null,"last_seen":"yesterday","folder":"/f"})"},
      {CommandError::folder_name_reserved(ReservedFolder::Assets, true),
       R"({"kind":"FolderNameReserved","folder":"assets","hidden":true})"},
      {CommandError::destination_not_empty(TransferAction::Recover, "/d"),
       R"({"kind":"DestinationNotEmpty","action":"recover","folder":"/d"})"},
      {CommandError::task_list_stale("the list moved"), R"({"kind":"TaskListStale"})"},
      {CommandError::reopen_stale(ReopenStaleReason::AlreadyOpen),
       R"({"kind":"ReopenStale","reason":"already_open"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.debug());
    EXPECT_EQ(c.error.spec().write_json(), c.json);
  }
}

TEST(CommandErrorSpecCopy, CloneSurvivesTheOriginal) {
  auto original = std::make_unique<CommandErrorSpec>(
      Kind::TranscriptionFailed,
      std::vector<V>{V(VoiceReasonSpec::host_error(sample(Kind::TranscriptionFailed, true)))});
  const CommandErrorSpec copy = original->clone();
  const std::string before = original->write_json();
  // The original is destroyed before the copy is read, so the copy cannot depend on anything the
  // original owned.
  original.reset();
  EXPECT_EQ(copy.write_json(), before);
  EXPECT_EQ(
      copy.debug(),
      "TranscriptionFailed { reason_spec: HostError { error: TranscriptionFailed { reason_spec: "
      "HostError { error: Io { detail: \"d\" } } } } }");
}

TEST(CommandErrorSpecRoundTrip, EveryKindWrittenAndReadBack) {
  for (std::size_t i = 0; i < CommandErrorSpec::kind_count; ++i) {
    for (bool variant : {false, true}) {
      const auto spec = sample(static_cast<Kind>(i), variant);
      SCOPED_TRACE(spec.write_json());
      // Reading goes through the strict parser first, so the written text has to be valid JSON
      // before its fields are looked at.
      const auto parsed = base::json_strict::parse(spec.write_json());
      ASSERT_TRUE(parsed.has_value());
      // For TranscriptionFailed the text also holds the reason's failure flag, which is derived
      // and not a field, so the reader has to accept it.
      const auto back = CommandErrorSpec::from_json(*parsed);
      ASSERT_TRUE(back.has_value()) << back.error();
      EXPECT_EQ(*back, spec);
      // Inside a stored voice reason, the way descriptions are read back.
      const auto stored = VoiceReasonSpec::host_error(spec);
      // Takes the text itself and not a parsed value, and has to restore the description nested in
      // the reason, whichever kind that is.
      const auto reason = VoiceReasonSpec::read_stored(stored.write_json());
      ASSERT_TRUE(reason.has_value()) << reason.error();
      EXPECT_EQ(*reason, stored);
    }
  }
}

}  // namespace
}  // namespace nolvi
