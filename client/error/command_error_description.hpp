/*
 * Defines a closed set of error kinds through one list macro, and the value that carries a kind
 * with its typed fields. The list is expanded here into the enumerators and in the .cpp into a
 * constant table, so a kind's number is also its row. An object stores just the kind and its
 * values; names, types and second names are looked up by kind. A voice reason can hold another
 * description, so one value may be a whole chain of nested errors.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/error/error_enums.hpp"
#include "client/error/voice_reason_description.hpp"

namespace nolvi {

// Every kind of error description, in declaration order (a kind's position
// is its index): name, failure class (true: an unexpected failure, false: an
// expected refusal, reason: that of the voice reason) and its fields in
// order, each with its type and the second name it also answers to when read.
#define NOLVI_COMMAND_ERROR_SPEC_KINDS(X, F)                                                      \
  X(NotFound, true, F(detail, Text, ""))                                                          \
  X(Io, true, F(detail, Text, ""))                                                                \
  X(Config, true, F(detail, Text, ""))                                                            \
  X(InvalidPath, true, F(detail, Text, ""))                                                       \
  X(Vault, true, F(detail, Text, ""))                                                             \
  X(Editor, true, F(detail, Text, ""))                                                            \
  X(StaleWrite, false)                                                                            \
  X(Trash, true, F(detail, Text, ""))                                                             \
  X(Sync, true, F(detail, Text, ""))                                                              \
  X(VersionMismatch, false, F(behind, SkewSide, ""))                                              \
  X(Clipboard, true, F(detail, Text, ""))                                                         \
  X(ShareSheet, true, F(detail, Text, ""))                                                        \
  X(Clipper, true, F(detail, Text, ""))                                                           \
  X(CaptureFailed, true, F(detail, Text, ""))                                                     \
  X(TaskListStale, false)                                                                         \
  X(TranscriptNoteChanged, false)                                                                 \
  X(ExportOverBudget, false, F(size_mib, U64, ""), F(limit_mib, U64, ""))                         \
  X(RecoverySlotSetAside, true, F(detail, Text, ""))                                              \
  X(AttestOversize, true)                                                                         \
  X(NoLogsToExport, false)                                                                        \
  X(ExportDestinationInLogDir, false)                                                             \
  X(TransferCancelled, false)                                                                     \
  X(RevisionNotText, false)                                                                       \
  X(RestoreUnrecorded, false)                                                                     \
  X(InvalidTimeOfDay, false)                                                                      \
  X(ExportJobStale, false)                                                                        \
  X(KeyEpochStale, false)                                                                         \
  X(KeyEpochChanging, false)                                                                      \
  X(TransitionPending, false)                                                                     \
  X(RelayLost, false)                                                                             \
  X(WriteRefused, false)                                                                          \
  X(AccountWriteRefused, false)                                                                   \
  X(AccountWriteNeedsUnlock, false)                                                               \
  X(KitWrapRequired, true)                                                                        \
  X(KitSeedRequired, false)                                                                       \
  X(KitSeedRefused, true)                                                                         \
  X(KitWrapNeedsUnlock, false)                                                                    \
  X(RecoveryKitPending, false)                                                                    \
  X(AddressUnverified, false)                                                                     \
  X(InvitationRefused, false)                                                                     \
  X(ResetWindowActive, false, F(action, AccountAction, ""))                                       \
  X(MasterPasswordRejected, false, F(action, AccountAction, ""))                                  \
  X(ResetUndoRefused, false)                                                                      \
  X(ResetCancelRefused, false)                                                                    \
  X(VerificationCodeRefused, false)                                                               \
  X(ResetCodeRefused, false)                                                                      \
  X(SignInRefused, false)                                                                         \
  X(MasterPasswordSuperseded, false)                                                              \
  X(UnlockPasswordSuperseded, false)                                                              \
  X(EnableStoreUnavailable, true)                                                                 \
  X(RebuildStoreUnavailable, true)                                                                \
  X(StartOverStoreUnavailable, true)                                                              \
  X(ForgetStoreUnavailable, true)                                                                 \
  X(MoveSyncDataIncompatible, false)                                                              \
  X(MoveSyncDataCorrupt, true)                                                                    \
  X(MoveSyncDataUnreadable, true)                                                                 \
  X(SyncDataNewerBuild, false)                                                                    \
  X(SyncDataDivergent, true)                                                                      \
  X(LineageUncertified, true)                                                                     \
  X(PastedImageNotHeld, false)                                                                    \
  X(DroppedFileGone, false)                                                                       \
  X(MoveUndoStale, false)                                                                         \
  X(MoveUndoBlocked, false)                                                                       \
  X(FolderNameReserved, false, F(folder, ReservedFolder, ""), F(hidden, Flag, ""))                \
  X(FolderNameTaken, false, F(name, Text, ""))                                                    \
  X(NoteNameTaken, false, F(name, Text, ""))                                                      \
  X(NameEmpty, false)                                                                             \
  X(FolderNameLeadingDot, false)                                                                  \
  X(NameInvalidCharacter, false)                                                                  \
  X(FolderIntoItself, false)                                                                      \
  X(FolderFixed, false)                                                                           \
  X(FolderClosedToMoves, false)                                                                   \
  X(HiddenFolderTarget, false)                                                                    \
  X(AlreadyThere, false)                                                                          \
  X(FolderNotDeletable, false)                                                                    \
  X(JournalDayPath, false)                                                                        \
  X(ImageTooLarge, false, F(max_mib, U64, ""))                                                    \
  X(ImageTooManyPixels, false)                                                                    \
  X(ImageUnsupported, false)                                                                      \
  X(AttachmentInUse, false, F(name, Text, ""))                                                    \
  X(AttachmentNotDeletable, false)                                                                \
  X(ParentFolderGone, false, F(folder, Text, ""))                                                 \
  X(RelayUnreachable, false, F(relay, Text, ""))                                                  \
  X(VaultLimitReached, false)                                                                     \
  X(DeviceLimitReached, false)                                                                    \
  X(RootLimitReached, false)                                                                      \
  X(RelayStorageFull, false)                                                                      \
  X(Offline, false)                                                                               \
  X(UnlockPasswordIncorrect, false)                                                               \
  X(SessionExpired, false)                                                                        \
  X(NotARecoveryKit, false)                                                                       \
  X(RelayAddressInvalid, false, F(reason, RelayAddressProblem, ""))                               \
  X(DestinationNotEmpty, false, F(action, TransferAction, ""), F(folder, Text, ""))               \
  X(DestinationIsFile, false, F(action, TransferAction, ""), F(folder, Text, ""))                 \
  X(VaultNameTaken, false, F(name, Text, ""), F(free_name, OptText, ""), F(closed, Flag, ""))     \
  X(DestinationInsideVault, false, F(vault, Text, ""), F(folder, Text, ""))                       \
  X(ImportOverlapsExport, false)                                                                  \
  X(ImportFolderIsVault, false, F(folder, Text, ""))                                              \
  X(VaultAlreadySyncedHere, false, F(closed, Flag, ""))                                           \
  X(PasswordChangePending, false)                                                                 \
  X(RelayMoveInPasswordChange, false)                                                             \
  X(ExportHasIrregularFile, false, F(path, Text, ""))                                             \
  X(RecordingInProgress, false)                                                                   \
  X(NoRecording, false)                                                                           \
  X(NoCaptureDevice, false)                                                                       \
  X(MicrophoneRefused, false)                                                                     \
  X(VoiceNeedsNewerOs, false)                                                                     \
  X(VoiceNotOnAndroid, false)                                                                     \
  X(ModuleOff, false)                                                                             \
  X(EmbedMissing, false)                                                                          \
  X(NoSidecar, false)                                                                             \
  X(AlreadyTranscribed, false)                                                                    \
  X(TranscriptionFailed, reason, F(reason_spec, VoiceReason, ""))                                 \
  X(RootMismatch, false, F(current, OptText, ""), F(epoch, U64, ""), F(successor, OptText, ""))   \
  X(KitGenerationStale, false, F(current, U64, ""))                                               \
  X(RelayRefused, false)                                                                          \
  X(AccountSuspended, false, F(reason, OptText, ""))                                              \
  X(WrongRelayOrigin, false, F(bound, Text, ""), F(current, Text, ""))                            \
  X(StartOverIncomplete, true, F(detail, Text, "source"))                                         \
  X(ExportStoreUnchecked, true, F(store, HistoryStore, ""), F(detail, Text, "failure"))           \
  X(ExportStoreUnopenable, true, F(store, HistoryStore, ""))                                      \
  X(ImportStoreUnchecked, true, F(detail, Text, "failure"), F(folder, Text, ""))                  \
  X(ImportSyncHistoryHeld, false, F(folder, Text, ""))                                            \
  X(ImportHistoryHeld, false, F(folder, Text, ""))                                                \
  X(ImportHistoryUnreadable, false, F(folder, Text, ""))                                          \
  X(RecoverOtherVaultUnreadable, true, F(vault, Text, ""))                                        \
  X(RecoverDestinationHeld, false, F(folder, Text, ""))                                           \
  X(PasswordChangeVaultUnchecked, true, F(vault, Text, ""), F(detail, Text, "failure"))           \
  X(PasswordChangeVaultUnreadable, true, F(vault, Text, ""), F(detail, Text, "failure"))          \
  X(PasswordChangeVaultKeyUnopened, false, F(vault, Text, ""))                                    \
  X(LineageRefused, true, F(code, Text, ""))                                                      \
  X(PasswordTooLong, false, F(max_bytes, U64, ""))                                                \
  X(AddressTooLong, false)                                                                        \
  X(VersionNameEmpty, false)                                                                      \
  X(VersionNameTooLong, false, F(max_chars, U64, ""))                                             \
  X(VaultAdoptable, false, F(vault, OptText, ""), F(last_seen, OptText, ""), F(folder, Text, "")) \
  X(VaultPresenceUnreadable, true, F(folder, Text, ""))                                           \
  X(AdoptionUnavailable, false, F(folder, Text, ""))                                              \
  X(ReopenFolderMismatch, false, F(folder, Text, ""))                                             \
  X(ReopenStale, false, F(reason, ReopenStaleReason, ""))                                         \
  X(DestinationRefused, false, F(place, Text, ""))

// The serialisable description of a failure: the kind and the few values the
// front end needs, without the user sentence.
class CommandErrorSpec {
 public:
  // Numbered by position in the list, from NotFound at 0 to DestinationRefused at 140. The same
  // number indexes the table in the .cpp, so a row must not be given an explicit value here.
  // Because from_json takes an index as well as a name, inserting or moving a row changes what an
  // index written earlier means; adding at the end keeps the existing numbers. The one-byte type
  // leaves room for 256 kinds.
  enum class Kind : std::uint8_t {
// Keeps the name and drops the class and the fields. Both helper macros are undefined right after
// the enum, which lets the .cpp define the same names again with bodies that build table rows.
#define NOLVI_X(Name, ...) Name,
// Expands to nothing, since an enumerator has no use for the fields.
#define NOLVI_F(...)
    NOLVI_COMMAND_ERROR_SPEC_KINDS(NOLVI_X, NOLVI_F)
#undef NOLVI_X
#undef NOLVI_F
  };
  // Written by hand, and must equal the number of rows in the list, because it sizes the table in
  // the .cpp. Adding a 142nd row without raising it gives the array too many initializers, which
  // doesn't compile. Setting it too high does compile, but leaves nameless rows at the end with no
  // fields and the refusal class, and kind_named would search those too.
  static constexpr std::size_t kind_count = 141;

  // The type a field is declared with. Its number is the index of the matching alternative in
  // Value: Text is 0 and std::string comes first, HistoryStore is 9 and is the tenth alternative.
  // The constructor's debug check compares the two numbers directly, so a new type has to go in at
  // the same position in both lists. If they drift apart, correct values fail the check.
  enum class FieldType : std::uint8_t {
    Text,
    // The value may be absent but its slot may not: an absent text is an empty optional stored at
    // the field's position. Pass a std::optional<std::string> explicitly, since a bare std::string
    // selects the Text alternative and then fails the constructor's check.
    OptText,
    // Held as std::uint64_t. A plain int variable isn't converted to this alternative, because
    // that would be a narrowing conversion, so callers pass the 64-bit type itself.
    U64,
    Flag,
    // From here to ReopenStaleReason the enumerators share their names with the enum types that
    // hold the values. The scoped enum keeps the two apart, so inside Value the same words still
    // mean the types.
    SkewSide,
    AccountAction,
    ReservedFolder,
    RelayAddressProblem,
    TransferAction,
    HistoryStore,
    ReopenStaleReason,
    // Held as a VoiceReasonSpec, the one alternative that can contain another CommandErrorSpec. In
    // the list only TranscriptionFailed uses it, as its first field, and is_failure reads it from
    // position 0. Another kind of class reason would need its voice reason in that same place.
    VoiceReason,
  };
  // Describes one field of a kind, not its value. The views point at string literals from the
  // list, so a copied description stays valid for the whole run.
  struct FieldDesc {
    // The spelling used in the list, turned into text. It is the key that field() matches and the
    // label debug() prints.
    std::string_view name;
    FieldType type;
    // Applies to reading input, not to field(), which compares the main name only. For
    // StartOverIncomplete, field("detail") finds the value and field("source") returns null. The
    // second names in use, source and failure, are the names CommandError's variant list gives
    // those values.
    std::string_view alias;  // a second name read as this field, or empty
  };
  // The alternatives follow FieldType's order.
  using Value = std::variant<std::string, std::optional<std::string>, std::uint64_t, bool, SkewSide,
                             AccountAction, ReservedFolder, RelayAddressProblem, TransferAction,
                             HistoryStore, ReopenStaleReason, VoiceReasonSpec>;

  // Builds a description from its kind and its field values in declaration
  // order; the values must match the kind's fields.
  CommandErrorSpec(Kind kind, std::vector<Value> fields);

  // There is no setter: kind and fields change only together, by assigning a whole description.
  Kind kind() const { return kind_; }
  // The view refers to the constant table, not to this object, so it may outlive it.
  std::string_view name() const { return name_of(kind_); }
  // The kind must be a real enumerator. The number indexes the table without a range check, so a
  // number read from input has to be compared with kind_count before it is cast to Kind.
  static std::string_view name_of(Kind kind);
  // Scans the table for an exact, case-sensitive match and turns the row number back into a kind:
  // "Io" gives index 1, while "io" gives nullopt. No two rows can share a name, since each is also
  // an enumerator, so the first match is the only one.
  static std::optional<Kind> kind_named(std::string_view name);
  // A view into the constant table, cut to the fields the kind really has: VersionMismatch gives
  // one entry, StaleWrite an empty span. It stays valid for the whole run, and has the same
  // precondition on kind as name_of.
  static std::span<const FieldDesc> fields_of(Kind kind);

  // Position i here belongs to entry i of fields_of(kind()). The reference, like a pointer from
  // field(), points into this object and must not be kept after it is destroyed or assigned to.
  const std::vector<Value>& fields() const { return fields_; }
  // The value of the field named `name`, or null when the kind has none.
  const Value* field(std::string_view name) const;

  // True for an unexpected failure, false for an expected refusal. A
  // TranscriptionFailed takes the class of its voice reason, walking nested
  // host errors in a loop.
  bool is_failure() const;
  // An independent deep copy.
  CommandErrorSpec clone() const { return *this; }
  // Diagnostic form: Io { detail: "..." }, StaleWrite.
  std::string debug() const;

  // The plain form: "kind", then the fields in declaration order; an absent
  // optional text is null, an enumeration its word, a voice reason in its
  // front-end form.
  nlohmann::ordered_json plain_json() const;
  // The plain form as compact text.
  std::string write_json() const;
  // The plain form as a JSON value, whose objects keep members sorted by key.
  nlohmann::json to_json_value() const;
  // The front-end form: the plain form's members, then "failure" last.
  nlohmann::ordered_json serialize_json(bool failure) const;

  // Reads a description nested in an already-read value, or the message of
  // the first fault. The tag is a kind name or a kind's index.
  static std::expected<CommandErrorSpec, std::string> from_json(
      const base::json_strict::Value& value);

  // Compares the kind first, then the values in order, each by its alternative and then its
  // content. Two Io descriptions with different details are therefore unequal, and an absent
  // optional text differs from a present but empty one.
  friend bool operator==(const CommandErrorSpec&, const CommandErrorSpec&) = default;

 private:
  // Decides how many values fields_ holds and what each one means.
  Kind kind_;
  // One value per described field, in list order, and empty for a kind without fields. For
  // ImportStoreUnchecked, index 0 is detail and index 1 is folder. RootMismatch holds three values
  // even when current and successor are absent, because lookups pair values with names by position
  // alone.
  std::vector<Value> fields_;
};

namespace errorspec {
// Sets the member "error" of `object` to `spec` in the plain form.
void serialize_error_field(nlohmann::ordered_json& object, const CommandErrorSpec& spec);
}  // namespace errorspec

}  // namespace nolvi
