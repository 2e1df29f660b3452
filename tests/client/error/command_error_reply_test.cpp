/*
 * Pins the reply made from a CommandError: kind, message, trace id, class and the nested
 * description. from_error removes the outer trace wrappers, keeps the first trace id and takes the
 * rest from the error inside. The tests compare two written forms, the text from write_json in its
 * fixed order and the JSON value with sorted keys. They also check that the reply and its
 * description agree on the kind.
 */
#include "client/error/command_error_reply.hpp"

#include <gtest/gtest.h>

namespace nolvi {
namespace {

const std::string kTrace = "0123456789abcdef0123456789abcdef";

TEST(CommandErrorReply, ConfigErrorInBothWrittenForms) {
  const auto error = CommandError::config("x");
  // The keys are sorted at both levels here, so failure comes first and detail stands before kind;
  // write_json below puts kind first. A missing trace is written as null in both forms.
  EXPECT_EQ(error.to_json_value().dump(),
            R"({"failure":true,"kind":"Config","message":"config error: x",)"
            R"("spec":{"detail":"x","kind":"Config"},"trace_id":null})");
  EXPECT_EQ(CommandErrorReply::from_error(error).write_json(),
            R"({"kind":"Config","message":"config error: x","trace_id":null,"failure":true,)"
            R"("spec":{"kind":"Config","detail":"x"}})");
}

TEST(CommandErrorReply, TracedTakesOuterTraceAndInnerKind) {
  // There are two wrappers around the error. The outer one supplies the trace id, and inner-trace
  // is dropped.
  const auto reply = CommandErrorReply::from_error(CommandError::traced(
      kTrace, CommandError::traced("inner-trace", CommandError::session_expired())));
  EXPECT_EQ(reply.kind, "SessionExpired");
  EXPECT_EQ(reply.message, "sync error: the relay session has expired. Sign in again");
  EXPECT_EQ(reply.trace_id, kTrace);
  EXPECT_FALSE(reply.failure);
  EXPECT_EQ(reply.spec.write_json(), R"({"kind":"SessionExpired"})");
}

TEST(CommandErrorReply, TraceInsideAnotherErrorIsNotCarried) {
  // Here the wrapper sits inside another error. Only wrappers around the whole error count, so
  // there is no trace id, and the detail is the inner text alone.
  const auto reply = CommandErrorReply::from_error(CommandError::start_over_incomplete(
      CommandError::traced(kTrace, CommandError::sync("gone"))));
  EXPECT_EQ(reply.kind, "StartOverIncomplete");
  EXPECT_EQ(reply.trace_id, std::nullopt);
  EXPECT_TRUE(reply.failure);
  EXPECT_EQ(reply.spec.write_json(), R"({"kind":"StartOverIncomplete","detail":"gone"})");
  EXPECT_TRUE(reply.to_json_value().at("trace_id").is_null());
}

TEST(CommandErrorReply, KindAndClassOfTheReportingVariants) {
  struct Case {
    CommandError error;
    std::string_view kind;
    bool failure;
    std::string_view spec;
  };
  // The kind is not simply the constructor's name: an I/O error for a missing entry is reported as
  // NotFound, while a refused permission stays Io. The last three come from different constructors
  // and are told apart by their action.
  const std::vector<Case> cases = {
      {CommandError::io(IoError(IoErrorKind::NotFound)), "NotFound", true,
       R"({"kind":"NotFound","detail":"entity not found"})"},
      {CommandError::io(IoError(IoErrorKind::PermissionDenied)), "Io", true,
       R"({"kind":"Io","detail":"permission denied"})"},
      {CommandError::relay_move_in_reset_window(), "ResetWindowActive", false,
       R"({"kind":"ResetWindowActive","action":"move"})"},
      {CommandError::password_change_current_rejected(), "MasterPasswordRejected", false,
       R"({"kind":"MasterPasswordRejected","action":"change_password"})"},
      {CommandError::relay_move_password_rejected(), "MasterPasswordRejected", false,
       R"({"kind":"MasterPasswordRejected","action":"move"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.debug());
    const auto reply = CommandErrorReply::from_error(c.error);
    EXPECT_EQ(reply.kind, c.kind);
    EXPECT_EQ(reply.failure, c.failure);
    EXPECT_EQ(reply.spec.write_json(), c.spec);
    // The kind is stored twice in the reply, and both places must hold the same name.
    EXPECT_EQ(reply.to_json_value().at("spec").at("kind"), c.kind);
  }
}

TEST(CommandErrorReply, TranscriptionFailedCarriesTheReasonClass) {
  // The failure flag comes from the reason, so it is true for a failed engine both in the reply
  // and inside reason_spec.
  const auto error = CommandError::transcription_failed(VoiceReasonSpec::engine_failed("boom"));
  EXPECT_EQ(error.to_json_value().dump(),
            R"({"failure":true,"kind":"TranscriptionFailed","message":"the speech engine failed: )"
            R"(boom","spec":{"kind":"TranscriptionFailed","reason_spec":{"detail":"boom",)"
            R"("failure":true,"kind":"engine_failed"}},"trace_id":null})");
  EXPECT_EQ(CommandErrorReply::from_error(error).write_json(),
            R"({"kind":"TranscriptionFailed","message":"the speech engine failed: boom",)"
            R"("trace_id":null,"failure":true,"spec":{"kind":"TranscriptionFailed",)"
            R"("reason_spec":{"kind":"engine_failed","detail":"boom","failure":true}}})");
}

TEST(CommandErrorReply, TextsThatAreNotUtf8StillWriteOut) {
  // A Linux path may hold any bytes; the reply must still be written.
  const auto error = CommandError::vault("/home/\xff\xfe/notes");
  // Each byte that is not valid UTF-8 is replaced by one U+FFFD, so the two bytes ff fe give two
  // of them.
  const std::string shown = "/home/\uFFFD\uFFFD/notes";
  const auto value = error.to_json_value();
  EXPECT_EQ(value.at("message"), "vault error: " + shown);
  EXPECT_EQ(value.at("spec").at("detail"), shown);
  // dump throws on invalid UTF-8 by default, so the texts have to be repaired before they enter
  // the value.
  EXPECT_NO_THROW((void)value.dump());
  EXPECT_NE(CommandErrorReply::from_error(error).write_json().find("\"detail\":\"" + shown + "\""),
            std::string::npos);
}

TEST(CommandErrorReply, EveryVariantsKindMatchesItsDescription) {
  // The reply's kind always equals the kind inside its description.
  const std::vector<CommandError> errors = {
      CommandError::image_too_large(20971520), CommandError::relay_refused("no"),
      CommandError::account_suspended(std::nullopt), CommandError::recovery_slot_set_aside("x"),
      CommandError::vault_name_taken("n", std::nullopt, true)};
  // Covers kinds with a number, an optional text or no field, comparing the kind in the finished
  // JSON and not in the structs.
  for (const auto& e : errors) {
    const auto value = e.to_json_value();
    EXPECT_EQ(value.at("kind"), value.at("spec").at("kind")) << e.debug();
  }
}

}  // namespace
}  // namespace nolvi
