#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/base/json_strict.hpp"

namespace nolvi {

class CommandErrorSpec;

// Every kind of voice reason, in declaration order (the order is each kind's
// index): name, snake_case JSON tag, field type, field name, failure class
// ("error" means that of the nested description) and sentence ("{}" takes the
// field).
#define NOLVI_VOICE_REASON_KINDS(X)                                                                \
  X(UnsupportedLanguage, unsupported_language, Text, "language", no,                               \
    "this device can't transcribe \u201c{}\u201d")                                                 \
  X(RecordingNotHere, recording_not_here, None, "", no, "this recording isn't on this device yet") \
  X(NotOggOpus, not_ogg_opus, None, "", no,                                                        \
    "only Ogg Opus recordings can be transcribed on this device")                                  \
  X(TooLong, too_long, U32, "minutes", no, "this recording is longer than {} minutes")             \
  X(NoEngine, no_engine, None, "", no, "transcription is not available on this platform yet")      \
  X(ModelLoadFailed, model_load_failed, Text, "detail", yes, "the model did not load: {}")         \
  X(UnknownModel, unknown_model, Text, "model", no, "there is no model called \u201c{}\u201d")     \
  X(ModelNotDownloaded, model_not_downloaded, None, "", no, "the model is not downloaded yet")     \
  X(DownloadStatus, download_status, U16, "status", yes,                                           \
    "the download server answered with an error (HTTP {})")                                        \
  X(DownloadInterrupted, download_interrupted, None, "", yes, "the download was interrupted")      \
  X(DownloadDamaged, download_damaged, None, "", yes,                                              \
    "the downloaded file was damaged, so it was deleted")                                          \
  X(DownloadUnwritable, download_unwritable, None, "", yes,                                        \
    "the model could not be saved in the models folder")                                           \
  X(HelperStopped, helper_stopped, None, "", yes, "the speech helper stopped")                     \
  X(HelperMissing, helper_missing, None, "", yes, "the speech helper is missing from this build")  \
  X(HelperSilent, helper_silent, None, "", yes, "the speech helper didn't answer")                 \
  X(HelperNotStarted, helper_not_started, Text, "detail", yes,                                     \
    "the speech helper didn't start: {}")                                                          \
  X(HelperProtocol, helper_protocol, Text, "detail", yes,                                          \
    "the speech helper answered something unexpected: {}")                                         \
  X(PathUnsupported, path_unsupported, None, "", no,                                               \
    "this recording's path can't be passed to the speech helper")                                  \
  X(BelowOsFloor, below_os_floor, None, "", no, "Voice needs iOS 26")                              \
  X(SpeechDataFailed, speech_data_failed, Text, "detail", yes,                                     \
    "the speech data did not install: {}")                                                         \
  X(EngineFailed, engine_failed, Text, "detail", yes, "the speech engine failed: {}")              \
  X(EngineUnreachable, engine_unreachable, Text, "detail", yes,                                    \
    "the speech engine could not be reached: {}")                                                  \
  X(HostError, host_error, Error, "error", error, "{}")

// Why a step of voice transcription failed or can't run.
class VoiceReasonSpec {
 public:
  enum class Kind : std::uint8_t {
#define NOLVI_X(Name, tag, type, field, failure, sentence) Name,
    NOLVI_VOICE_REASON_KINDS(NOLVI_X)
#undef NOLVI_X
  };
  static constexpr std::size_t kind_count = 23;

  enum class FieldType : std::uint8_t { None, Text, U32, U16, Error };

#define NOLVI_VR_PARAM_None
#define NOLVI_VR_PARAM_Text std::string value
#define NOLVI_VR_PARAM_U32 std::uint32_t value
#define NOLVI_VR_PARAM_U16 std::uint16_t value
#define NOLVI_VR_PARAM_Error CommandErrorSpec value
#define NOLVI_X(Name, tag, type, field, failure, sentence) \
  static VoiceReasonSpec tag(NOLVI_VR_PARAM_##type);
  NOLVI_VOICE_REASON_KINDS(NOLVI_X)
#undef NOLVI_X

  // A reason from its kind and its field's value in the form the kind takes
  // (text, number or nested description); the others are left empty.
  static VoiceReasonSpec from_parts(Kind kind, std::string text, std::uint32_t number,
                                    std::unique_ptr<CommandErrorSpec> error);

  VoiceReasonSpec(const VoiceReasonSpec& other);
  VoiceReasonSpec& operator=(const VoiceReasonSpec& other);
  VoiceReasonSpec(VoiceReasonSpec&&) noexcept;
  VoiceReasonSpec& operator=(VoiceReasonSpec&&) noexcept;
  ~VoiceReasonSpec();

  Kind kind() const { return kind_; }
  // CamelCase name and snake_case JSON tag of the kind.
  std::string_view name() const;
  std::string_view tag() const;
  static std::string_view name_of(Kind kind);
  static std::string_view tag_of(Kind kind);
  static FieldType field_type_of(Kind kind);
  static std::string_view field_name_of(Kind kind);
  FieldType field_type() const { return field_type_of(kind_); }
  std::string_view field_name() const { return field_name_of(kind_); }

  // The text of `language`, `model` or `detail`; empty for other kinds.
  const std::string& text() const { return text_; }
  // `minutes` or `status`; 0 for other kinds.
  std::uint32_t number() const { return number_; }
  // The description of `host_error`; null for other kinds.
  const CommandErrorSpec* error() const { return error_.get(); }

  // True for an unexpected failure, false for an expected refusal; for
  // host_error that of the nested description.
  bool is_failure() const;
  // The user sentence; for host_error the diagnostic form of the nested
  // description.
  std::string sentence() const;
  // Diagnostic form: TooLong { minutes: 5 }.
  std::string debug() const;

  // The plain form: "kind" (the tag), then the field. A nested description
  // is in its plain form, its own voice reasons in the front-end form.
  nlohmann::ordered_json plain_json() const;
  // The plain form as compact text, as a transcription job stores it.
  std::string write_json() const;
  // The front-end form: the plain form's members, then "failure".
  nlohmann::ordered_json serialize_fields(bool failure) const;
  nlohmann::ordered_json serialize_with_failure() const { return serialize_fields(is_failure()); }

  // Reads a stored reason (the text of a transcription job's reason, none
  // for a NULL column). A text that can't be read gives none and a warning
  // naming the recording's path.
  static std::optional<VoiceReasonSpec> deserialize(std::optional<std::string_view> text,
                                                    std::string_view path);
  // Reads a stored reason, or the message of the first fault.
  static std::expected<VoiceReasonSpec, std::string> read_stored(std::string_view text);
  // Reads a reason nested in an already-read value, or the message of the
  // first fault. An integer tag selects a kind by its index here.
  static std::expected<VoiceReasonSpec, std::string> from_json(
      const base::json_strict::Value& value);

  friend bool operator==(const VoiceReasonSpec& a, const VoiceReasonSpec& b);

 private:
  explicit VoiceReasonSpec(Kind kind);

  Kind kind_;
  std::uint32_t number_ = 0;
  std::string text_;
  std::unique_ptr<CommandErrorSpec> error_;
};

}  // namespace nolvi
