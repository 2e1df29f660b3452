/*
 * Checks what a VoiceReasonSpec gives out: its sentence, whether it counts as a failure, and its
 * JSON with and without the failure flag. A host_error reason holds a command error, which through
 * transcription_failed can hold another reason, so the tests also follow the class through that
 * chain and make sure a copy owns the whole of it.
 */
#include "client/error/voice_reason_description.hpp"

#include <gtest/gtest.h>

#include "client/error/command_error_description.hpp"

namespace nolvi {
namespace {

using SpecKind = CommandErrorSpec::Kind;

CommandErrorSpec transcription_failed(VoiceReasonSpec reason) {
  // emplace_back moves the reason into the field list; a braced list would copy it.
  std::vector<CommandErrorSpec::Value> fields;
  fields.emplace_back(std::move(reason));
  return CommandErrorSpec(SpecKind::TranscriptionFailed, std::move(fields));
}

TEST(VoiceReasonSpec, SentencesClassesAndForms) {
  struct Case {
    VoiceReasonSpec reason;
    std::string_view sentence;
    bool failure;
    std::string_view plain;
  };
  const CommandErrorSpec io(SpecKind::Io,
                            {CommandErrorSpec::Value(std::in_place_type<std::string>, "x")});
  // A host error's sentence is the debug form of its command error. The plain form has no flag of
  // its own, but a reason inside a command error is written with one, as the last row shows.
  const Case cases[] = {
      {VoiceReasonSpec::unsupported_language("fr"), "this device can't transcribe \u201cfr\u201d",
       false, R"({"kind":"unsupported_language","language":"fr"})"},
      {VoiceReasonSpec::too_long(0), "this recording is longer than 0 minutes", false,
       R"({"kind":"too_long","minutes":0})"},
      {VoiceReasonSpec::download_status(65535),
       "the download server answered with an error (HTTP 65535)", true,
       R"({"kind":"download_status","status":65535})"},
      {VoiceReasonSpec::unknown_model("tiny"), "there is no model called \u201ctiny\u201d", false,
       R"({"kind":"unknown_model","model":"tiny"})"},
      {VoiceReasonSpec::helper_protocol("a \"b\"\n"),
       "the speech helper answered something unexpected: a \"b\"\n", true,
       R"({"kind":"helper_protocol","detail":"a \"b\"\n"})"},
      {VoiceReasonSpec::below_os_floor(), "Voice needs iOS 26", false,
       R"({"kind":"below_os_floor"})"},
      {VoiceReasonSpec::engine_unreachable("gone"), "the speech engine could not be reached: gone",
       true, R"({"kind":"engine_unreachable","detail":"gone"})"},
      {VoiceReasonSpec::host_error(io), "Io { detail: \"x\" }", true,
       R"({"kind":"host_error","error":{"kind":"Io","detail":"x"}})"},
      {VoiceReasonSpec::host_error(transcription_failed(VoiceReasonSpec::too_long(3))),
       "TranscriptionFailed { reason_spec: TooLong { minutes: 3 } }", false,
       R"({"kind":"host_error","error":{"kind":"TranscriptionFailed","reason_spec":{"kind":"too_long","minutes":3,"failure":false}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(c.reason.sentence(), c.sentence);
    EXPECT_EQ(c.reason.is_failure(), c.failure);
    EXPECT_EQ(c.reason.write_json(), c.plain);
    // The front-end form is the plain form with the flag last.
    std::string front(c.plain);
    // Inserts before the closing brace: {"kind":"below_os_floor"} becomes
    // {"kind":"below_os_floor","failure":false}.
    front.insert(front.size() - 1, c.failure ? R"(,"failure":true)" : R"(,"failure":false)");
    EXPECT_EQ(c.reason.serialize_with_failure().dump(), front);
  }
  // The argument is the flag's value, written as given.
  EXPECT_EQ(VoiceReasonSpec::no_engine().serialize_fields(true).dump(),
            R"({"kind":"no_engine","failure":true})");
}

// A host error takes the class of the reason inside its command error, however deep: too_long at
// the bottom gives false, helper_silent gives true. With no reason inside, as with Io in the table
// above, it is a failure.
TEST(VoiceReasonSpec, TwoLevelsOfHostErrorsTakeTheInnermostClass) {
  const auto inner =
      VoiceReasonSpec::host_error(transcription_failed(VoiceReasonSpec::too_long(3)));
  EXPECT_FALSE(VoiceReasonSpec::host_error(transcription_failed(inner)).is_failure());
  const auto failing =
      VoiceReasonSpec::host_error(transcription_failed(VoiceReasonSpec::helper_silent()));
  EXPECT_TRUE(VoiceReasonSpec::host_error(transcription_failed(failing)).is_failure());
}

TEST(VoiceReasonSpec, CopiesAreDeep) {
  // The original lives on the heap so that it can be destroyed before the copy is read; a copy
  // sharing the nested error would then point at freed memory.
  auto original = std::make_unique<VoiceReasonSpec>(
      VoiceReasonSpec::host_error(transcription_failed(VoiceReasonSpec::model_load_failed("m"))));
  const VoiceReasonSpec copy = *original;
  original.reset();
  EXPECT_EQ(copy.sentence(),
            "TranscriptionFailed { reason_spec: ModelLoadFailed { detail: \"m\" } }");
}

}  // namespace
}  // namespace nolvi
