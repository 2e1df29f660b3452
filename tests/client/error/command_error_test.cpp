/*
 * Pins the exact wording and names that CommandError gives to users and to calling code. A table
 * with one row per variant checks number, name and sentence together, and the smaller tests after
 * it cover what one row can't: nested errors, absent or empty optional parts, errno texts, debug
 * notation and copying. An error is built by a factory function, may be wrapped in another error,
 * and is then read through message(), kind_name(), debug() or StoreDamage::find(). Each of these
 * treats the wrapping layers by its own rule, so one error can show one sentence, report another
 * variant's name and still print its full structure. The tests share no state and can run in any
 * order.
 */
#include "client/error/command_error.hpp"

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace nolvi {
namespace {

// Ties one built error to the two strings it must produce. The views point at string literals,
// which live for the whole program, so a row may be copied into the vector without the text going
// away. Filling the field from a temporary std::string would leave it dangling.
struct SentenceCase {
  CommandError error;
  // Expected result of variant_name(), which is the error's own variant and not always the name
  // that kind_name() reports. The RelayMovePasswordRejected row has that name here, while its
  // kind_name() is MasterPasswordRejected.
  std::string_view variant;
  // The whole of message(), prefix included, compared byte for byte. A prefix such as "sync error:
  // " belongs to the variant's wording and can't be guessed from its name: AddressTooLong has it,
  // AddressUnverified doesn't. Curly quotes, the arrow and a final full stop count as well.
  std::string_view sentence;
};

// One case per variant, in declaration order, with the sentence the user sees.
TEST(CommandErrorSentence, EveryVariantShowsItsSentence) {
  // A row's position is part of the test, because row i must hold the variant whose enumerator has
  // the value i. A new variant needs its row at the matching place; put elsewhere, it shifts the
  // rows between and fails them too. Adjacent literals are joined with nothing between them, so
  // the space at the end of a broken piece is part of the sentence. Arguments such as "bound-v"
  // and "current-v" differ so that a swap shows. Some arguments are left out of the sentence on
  // purpose of the check: the 42 given to kit_generation_stale appears nowhere, while
  // password_too_long(42) shows it.
  const std::vector<SentenceCase> cases = {
      {CommandError::io(IoError(IoErrorKind::NotFound)), "Io", "io error: entity not found"},
      {CommandError::config("T"), "Config", "config error: T"},
      {CommandError::invalid_path("T"), "InvalidPath", "invalid path: T"},
      {CommandError::vault("T"), "Vault", "vault error: T"},
      {CommandError::editor("T"), "Editor", "editor error: T"},
      {CommandError::stale_write("T"), "StaleWrite", "file changed on disk since it was opened: T"},
      {CommandError::trash(IoError(IoErrorKind::NotFound)), "Trash",
       "trash error: entity not found"},
      {CommandError::sync("T"), "Sync", "sync error: T"},
      {CommandError::version_mismatch(WireSkew{}, "message-v"), "VersionMismatch",
       "sync error: message-v"},
      {CommandError::attest_oversize(), "AttestOversize",
       "this device can no longer publish its sync check-in, because the account has outgrown the "
       "space the relay keeps for it. Your other devices will see this one as gone quiet"},
      {CommandError::clipboard("T"), "Clipboard", "clipboard error: T"},
      {CommandError::share_sheet("T"), "ShareSheet", "share sheet error: T"},
      {CommandError::clipper("T"), "Clipper", "clipper error: T"},
      {CommandError::no_logs_to_export(), "NoLogsToExport", "no Nolvi log files to export yet"},
      {CommandError::export_destination_in_log_dir(), "ExportDestinationInLogDir",
       "the destination is inside Nolvi's log directory"},
      {CommandError::destination_refused("a relative path"), "DestinationRefused",
       "the destination is refused: a relative path"},
      {CommandError::transfer_cancelled(), "TransferCancelled",
       "the transfer was cancelled. Nothing was written"},
      {CommandError::revision_not_text(), "RevisionNotText", "this revision's content is not text"},
      {CommandError::restore_unrecorded("T"), "RestoreUnrecorded",
       "history holds no copy of the note as it is now: T"},
      {CommandError::invalid_time_of_day(), "InvalidTimeOfDay",
       "Enter a time as HH:MM, for example 06:00."},
      {CommandError::vault_adoptable("vault-o", "last_seen-o", "folder-v"), "VaultAdoptable",
       "this folder is the vault “vault-o”, which Nolvi last saw at last_seen-o: Nolvi still holds "
       "its history and sync state. Keep them, or open folder-v as a new vault, which starts an "
       "empty history and leaves the old one where it is?"},
      {CommandError::recording_in_progress(), "RecordingInProgress",
       "a recording is already in progress"},
      {CommandError::no_recording(), "NoRecording", "no recording is in progress"},
      {CommandError::no_capture_device("T"), "NoCaptureDevice", "T"},
      {CommandError::microphone_refused(), "MicrophoneRefused",
       "the microphone permission is refused"},
      {CommandError::voice_needs_newer_os(), "VoiceNeedsNewerOs", "Voice needs iOS 26"},
      {CommandError::voice_not_on_android(), "VoiceNotOnAndroid", "Voice is not on Android yet"},
      {CommandError::module_off(), "ModuleOff", "Voice is turned off"},
      {CommandError::task_list_stale("T"), "TaskListStale", "T"},
      {CommandError::embed_missing(), "EmbedMissing",
       "this note no longer holds the recording, so the transcript wasn't inserted"},
      {CommandError::no_sidecar(), "NoSidecar", "this recording has no transcript yet"},
      {CommandError::already_transcribed(), "AlreadyTranscribed",
       "this recording already has a transcript"},
      {CommandError::transcription_failed(VoiceReasonSpec::too_long(5)), "TranscriptionFailed",
       "this recording is longer than 5 minutes"},
      {CommandError::export_job_stale(), "ExportJobStale",
       "this export has expired. Start the export again"},
      {CommandError::export_over_budget(812, 500), "ExportOverBudget",
       "this export was refused: it would be 812 MiB, over the 500 MiB limit"},
      {CommandError::recovery_slot_set_aside("T"), "RecoverySlotSetAside",
       "the recovery slot could not be read; it was set aside: T"},
      {CommandError::key_epoch_stale(), "KeyEpochStale",
       "the password was changed on another device. Enter the new one, then try again"},
      {CommandError::key_epoch_changing(), "KeyEpochChanging",
       "a password change is in progress on another device. Nolvi will try again shortly"},
      {CommandError::transition_pending(), "TransitionPending",
       "a sync restart is still finishing on this device. Try again shortly"},
      {CommandError::root_mismatch(std::nullopt, 42, std::nullopt), "RootMismatch",
       "this vault's synced copy has changed, so Nolvi stopped before writing anything to it"},
      {CommandError::relay_lost(), "RelayLost",
       "the relay no longer has this vault. Restore it from this device, or rejoin"},
      {CommandError::write_refused(), "WriteRefused",
       "The synced copy can't be read with your key"},
      {CommandError::account_write_refused(), "AccountWriteRefused",
       "sync stopped on this device because the password it holds isn't your account's current "
       "one. Sign in again to resume; nothing was changed"},
      {CommandError::account_write_needs_unlock(), "AccountWriteNeedsUnlock",
       "enter your password to unlock Nolvi first. Nothing was changed"},
      {CommandError::kit_wrap_required(), "KitWrapRequired",
       "this account has a recovery kit, and this device couldn't add this vault's key to it. "
       "Nothing was published"},
      {CommandError::kit_seed_required(), "KitSeedRequired",
       "this account's recovery kit hasn't reached the relay yet, so Nolvi stopped rather than "
       "publish a key only that recovery kit could open"},
      {CommandError::kit_generation_stale(42), "KitGenerationStale",
       "this account's recovery kit changed on another device (a password change or a new recovery "
       "kit). Sign in again to pick it up; nothing was published"},
      {CommandError::kit_seed_refused(), "KitSeedRefused",
       "the relay's recovery kit wasn't used, because it's older than this device's or doesn't "
       "work with this password"},
      {CommandError::kit_wrap_needs_unlock(), "KitWrapNeedsUnlock",
       "Nolvi needs your password to add this vault's key to your recovery kit. Unlock to "
       "continue; nothing was published"},
      {CommandError::recovery_kit_pending(), "RecoveryKitPending",
       "save your recovery kit before turning on sync. It keeps your synced vaults if you ever "
       "reset a forgotten password"},
      {CommandError::address_unverified(), "AddressUnverified",
       "verify this email address before signing in. Check your inbox"},
      {CommandError::invitation_refused(), "InvitationRefused",
       "this invitation code isn't valid. Check it, or ask for a new one"},
      {CommandError::reset_window_active(), "ResetWindowActive",
       "this account's password was reset less than 24 hours ago, so it can't be deleted until 24 "
       "hours have passed"},
      {CommandError::relay_refused("sentence-v"), "RelayRefused", "sentence-v"},
      {CommandError::account_suspended("sentence-o"), "AccountSuspended",
       "this account is suspended. The relay's operator can restore it: sentence-o"},
      {CommandError::master_password_rejected(), "MasterPasswordRejected",
       "that isn't this account's password. Nothing was deleted"},
      {CommandError::relay_move_password_rejected(), "RelayMovePasswordRejected",
       "that isn't this account's password. The account wasn't moved"},
      {CommandError::password_change_current_rejected(), "PasswordChangeCurrentRejected",
       "that isn't this account's current password. Check it, then try again"},
      {CommandError::relay_move_in_reset_window(), "RelayMoveInResetWindow",
       "this account's password was reset less than 24 hours ago; it cannot move to a new address "
       "until the window closes"},
      {CommandError::reset_undo_refused(), "ResetUndoRefused",
       "the reset wasn't cancelled: more than 24 hours have passed, the password isn't your "
       "previous one, or another reset was cancelled in the seven days before this one, so only "
       "the cancel code from the reset email can cancel it"},
      {CommandError::reset_cancel_refused(), "ResetCancelRefused",
       "the reset wasn't cancelled: more than 24 hours have passed, or the cancel code isn't the "
       "one from this reset's email"},
      {CommandError::verification_code_refused(), "VerificationCodeRefused",
       "this verification code isn't valid"},
      {CommandError::reset_code_refused(), "ResetCodeRefused",
       "this reset code isn't valid for this email. Check both, or send a new reset code and use "
       "the newest"},
      {CommandError::wrong_relay_origin("bound-v", "current-v"), "WrongRelayOrigin",
       "this account last signed in at bound-v, but this device is signing in at current-v. Check "
       "the relay address"},
      {CommandError::sign_in_refused(), "SignInRefused",
       "the relay didn't accept this sign-in. Check the email, the password and the relay address, "
       "then try again"},
      {CommandError::master_password_superseded(), "MasterPasswordSuperseded",
       "Your password changed on another device. Sign in again with the new one, then delete if "
       "you still want to. Nothing was deleted."},
      {CommandError::unlock_password_superseded(), "UnlockPasswordSuperseded",
       "that password was changed on another device. Enter the new one to unlock"},
      {CommandError::enable_store_unavailable(), "EnableStoreUnavailable",
       "Sync can't be turned on this session, because Nolvi couldn't open its account database (it "
       "was left untouched). Restart Nolvi to try again."},
      {CommandError::rebuild_store_unavailable(), "RebuildStoreUnavailable",
       "Sync can't be rebuilt this session, because Nolvi couldn't open its account database (it "
       "was left untouched). Restart Nolvi to try again."},
      {CommandError::start_over_store_unavailable(), "StartOverStoreUnavailable",
       "Sync can't be started over this session, because Nolvi couldn't open its account database. "
       "Nothing was cleared. Restart Nolvi to try again."},
      {CommandError::forget_store_unavailable(), "ForgetStoreUnavailable",
       "These versions can't be forgotten right now because Nolvi couldn't use its account "
       "database. Nothing was deleted. Try again after restarting Nolvi."},
      {CommandError::start_over_incomplete(CommandError::offline()), "StartOverIncomplete",
       "Start sync over didn't finish, and sync data for one or more of your vaults was already "
       "cleared. Run Start sync over again to finish it before signing in. (sync error: you're "
       "offline, and this needs a connection to the relay)"},
      {CommandError::export_store_unchecked(HistoryStore::RevisionHistory, "failure-v"),
       "ExportStoreUnchecked",
       "sync error: Nolvi couldn't check this vault's revision history (failure-v), and an export "
       "without it would look complete when it isn't. Nothing was exported; fix that and try "
       "again"},
      {CommandError::export_store_unopenable(HistoryStore::RevisionHistory),
       "ExportStoreUnopenable",
       "sync error: Nolvi found this vault's revision history but couldn't open it, and an export "
       "with an empty one would look complete when it isn't. Nothing was exported; fix that and "
       "try again"},
      {CommandError::import_store_unchecked("failure-v", "folder-v"), "ImportStoreUnchecked",
       "sync error: Nolvi couldn't check whether it still holds the history of a vault closed at "
       "this folder (failure-v), and an import would take it over without saying so. Fix that and "
       "try again, or import into a different folder: folder-v"},
      {CommandError::import_sync_history_held("folder-v"), "ImportSyncHistoryHeld",
       "sync error: Nolvi still holds the sync history of a vault that was closed at this folder, "
       "and the import would take it over. Open the folder as a vault to get that history back, or "
       "import into a different folder: folder-v"},
      {CommandError::import_history_held("folder-v"), "ImportHistoryHeld",
       "sync error: Nolvi still holds the history of a vault that was closed at this folder, and "
       "the import would take it over. Open the folder as a vault to get that history back, or "
       "import into a different folder: folder-v"},
      {CommandError::import_history_unreadable("folder-v"), "ImportHistoryUnreadable",
       "sync error: Nolvi can't read the history in this export, so nothing was imported. Update "
       "Nolvi on both devices and export again, or remove the export's .nolvi-history folder to "
       "import the notes alone: folder-v"},
      {CommandError::recover_other_vault_unreadable("vault-v"), "RecoverOtherVaultUnreadable",
       "sync error: Nolvi can't read the sync data of another vault on this device (vault-v), so "
       "it can't tell whether this vault is already synced here. Fix or rebuild that vault's sync "
       "state, then recover again"},
      {CommandError::recover_destination_held("folder-v"), "RecoverDestinationHeld",
       "sync error: Nolvi still holds the sync history of a vault that was closed at this folder, "
       "and recovery would take it over. Recover into a different folder: folder-v"},
      {CommandError::password_change_vault_unchecked("vault-v", "failure-v"),
       "PasswordChangeVaultUnchecked",
       "sync error: Nolvi couldn't check the sync data of the vault “vault-v” (failure-v). Nothing "
       "was changed; fix that and try again"},
      {CommandError::password_change_vault_unreadable("vault-v", "failure-v"),
       "PasswordChangeVaultUnreadable",
       "sync error: Nolvi couldn't read the sync data of the vault “vault-v” (failure-v). Nothing "
       "was changed; fix that and try again"},
      {CommandError::password_change_vault_key_unopened("vault-v"),
       "PasswordChangeVaultKeyUnopened",
       "this device holds the key to the vault “vault-v” under a different password, so your "
       "password wasn't changed. Sign out and sign in again to update it, then try again"},
      {CommandError::move_sync_data_incompatible(), "MoveSyncDataIncompatible",
       "sync error: Nolvi can't use this vault's sync data, so deleting or renaming a note now "
       "would leave sync unaware of it. Update the app, then try again."},
      {CommandError::move_sync_data_corrupt(), "MoveSyncDataCorrupt",
       "sync error: Nolvi can't read this vault's sync data, so deleting or renaming a note now "
       "would leave sync unaware of it. Rebuild sync state for this vault, then try again."},
      {CommandError::move_sync_data_unreadable(), "MoveSyncDataUnreadable",
       "sync error: Nolvi can't read this vault's sync data right now, so deleting or renaming a "
       "note would leave sync unaware of it. Fix the storage problem, then try again."},
      {CommandError::sync_data_newer_build(), "SyncDataNewerBuild",
       "sync error: This vault's sync data was written by a newer Nolvi. Update the app."},
      {CommandError::sync_data_divergent(), "SyncDataDivergent",
       "sync error: This vault's sync data doesn't match this Nolvi. Update the app."},
      {CommandError::lineage_uncertified(), "LineageUncertified",
       "sync error: Nolvi can't confirm that the synced copy the relay offered was made by your "
       "account, so it didn't join it. Your notes on this device haven't changed"},
      {CommandError::lineage_refused("code-v"), "LineageRefused",
       "sync error: the relay turned down this change to the vault's synced copy, so nothing was "
       "changed (code: code-v)"},
      {CommandError::password_too_long(42), "PasswordTooLong",
       "sync error: password must be at most 42 bytes"},
      {CommandError::address_too_long(), "AddressTooLong",
       "sync error: this email address is too long"},
      {CommandError::version_name_empty(), "VersionNameEmpty",
       "io error: give this version a name"},
      {CommandError::version_name_too_long(42), "VersionNameTooLong",
       "io error: a version name must be at most 42 characters"},
      {CommandError::vault_presence_unreadable("folder-v"), "VaultPresenceUnreadable",
       "vault error: Nolvi can't check whether this folder is still your vault, so nothing was "
       "written. Restart Nolvi, and if it keeps happening, close and reopen the vault: folder-v"},
      {CommandError::adoption_unavailable("folder-v"), "AdoptionUnavailable",
       "vault error: Nolvi no longer has history or sync state for this folder. Open it again: "
       "folder-v"},
      {CommandError::reopen_folder_mismatch("folder-v"), "ReopenFolderMismatch",
       "vault error: this folder isn't the vault that was closed on this device, so Nolvi didn't "
       "open it. Choose that vault's folder, or recover a fresh copy: folder-v"},
      {CommandError::reopen_stale(ReopenStaleReason::AlreadyOpen), "ReopenStale",
       "vault error: this vault has changed on this device since the list was shown, so nothing "
       "was opened. Check the list again (AlreadyOpen)"},
      {CommandError::pasted_image_not_held(), "PastedImageNotHeld",
       "invalid path: That pasted image is no longer held. Paste it again."},
      {CommandError::dropped_file_gone(), "DroppedFileGone",
       "the dropped file is no longer available"},
      {CommandError::move_undo_stale(), "MoveUndoStale",
       "this note has moved or been replaced since, so it wasn't moved back"},
      {CommandError::move_undo_blocked(), "MoveUndoBlocked",
       "another note is now where this one was, so it wasn't moved back"},
      {CommandError::folder_name_reserved(ReservedFolder::Templates, true), "FolderNameReserved",
       "templates is a folder Nolvi keeps at the top of the vault, so that name is taken"},
      {CommandError::folder_name_taken("name-v"), "FolderNameTaken",
       "a folder named name-v already exists here"},
      {CommandError::note_name_taken("name-v"), "NoteNameTaken",
       "a note named name-v already exists here"},
      {CommandError::name_empty(), "NameEmpty", "the name is empty"},
      {CommandError::folder_name_leading_dot(), "FolderNameLeadingDot",
       "a folder name can't start with a dot, because the file tree wouldn't show it"},
      {CommandError::name_invalid_character(), "NameInvalidCharacter",
       "a name may not contain a path separator or a line break"},
      {CommandError::folder_into_itself(), "FolderIntoItself",
       "a folder can't be moved into itself"},
      {CommandError::folder_fixed(), "FolderFixed", "this folder stays where it is"},
      {CommandError::folder_closed_to_moves(), "FolderClosedToMoves",
       "nothing can be moved into this folder"},
      {CommandError::hidden_folder_target(), "HiddenFolderTarget",
       "nothing can be moved into a hidden folder, which the file tree doesn't show"},
      {CommandError::already_there(), "AlreadyThere", "it's already there"},
      {CommandError::folder_not_deletable(), "FolderNotDeletable",
       "this folder can't be deleted from the file tree"},
      {CommandError::journal_day_path(), "JournalDayPath",
       "journal day files are named by their date and can't be renamed, or made by a rename"},
      {CommandError::image_too_large(42), "ImageTooLarge", "the image is over the 42-byte limit"},
      {CommandError::image_too_many_pixels(), "ImageTooManyPixels",
       "the image has more pixels than Nolvi takes"},
      {CommandError::image_unsupported(), "ImageUnsupported", "not an image Nolvi can read"},
      {CommandError::attachment_in_use("name-v"), "AttachmentInUse",
       "name-v is used by a note; nothing was deleted"},
      {CommandError::attachment_not_deletable(), "AttachmentNotDeletable",
       "not an attachment Nolvi can delete here; nothing was deleted"},
      {CommandError::parent_folder_gone("folder-v"), "ParentFolderGone",
       "the folder folder-v has been moved or deleted"},
      {CommandError::relay_unreachable("relay-v"), "RelayUnreachable",
       "sync error: can't reach the relay at relay-v. Check that it's running and the address is "
       "right"},
      {CommandError::vault_limit_reached(), "VaultLimitReached",
       "sync error: this account has no vault slots left. Remove a synced vault to add this one "
       "(507 vault limit)"},
      {CommandError::device_limit_reached(), "DeviceLimitReached",
       "sync error: this account has no device slots left. On one of your other devices, retire a "
       "device in Settings → Sync, then sign in here again (403 device limit)"},
      {CommandError::root_limit_reached(), "RootLimitReached",
       "sync error: this account has reached its limit of synced copies, including old ones. "
       "Contact support to reset it (507 synced copy limit)"},
      {CommandError::relay_storage_full(), "RelayStorageFull",
       "sync error: the relay has no room for this note's upload. Free space by removing notes or "
       "vaults, or wait for an interrupted upload to expire (507 storage full)"},
      {CommandError::offline(), "Offline",
       "sync error: you're offline, and this needs a connection to the relay"},
      {CommandError::unlock_password_incorrect(), "UnlockPasswordIncorrect",
       "sync error: wrong password"},
      {CommandError::session_expired(), "SessionExpired",
       "sync error: the relay session has expired. Sign in again"},
      {CommandError::not_a_recovery_kit(), "NotARecoveryKit",
       "sync error: that isn't a recovery kit. Check the twenty-four words"},
      {CommandError::relay_address_invalid(RelayAddressProblem::HttpsRequired),
       "RelayAddressInvalid",
       "sync error: the relay address must start with https:// (http:// is only for a relay on "
       "this device)"},
      {CommandError::destination_not_empty(TransferAction::Recover, "folder-v"),
       "DestinationNotEmpty",
       "sync error: recovery needs an empty folder, and this one already has files: folder-v"},
      {CommandError::destination_is_file(TransferAction::Recover, "folder-v"), "DestinationIsFile",
       "sync error: the recovery destination is a file, not a folder: folder-v"},
      {CommandError::vault_name_taken("name-v", "free_name-o", true), "VaultNameTaken",
       "sync error: a vault named name-v on this device already has files or sync history"},
      {CommandError::destination_inside_vault("vault-v", "folder-v"), "DestinationInsideVault",
       "sync error: the destination is the vault vault-v's folder, or inside it: folder-v"},
      {CommandError::import_overlaps_export(), "ImportOverlapsExport",
       "sync error: the import destination and the export folder overlap"},
      {CommandError::import_folder_is_vault("folder-v"), "ImportFolderIsVault",
       "sync error: this folder is already registered as a vault on this device: folder-v"},
      {CommandError::vault_already_synced_here(true), "VaultAlreadySyncedHere",
       "sync error: this vault is already synced on this device"},
      {CommandError::password_change_pending(), "PasswordChangePending",
       "sync error: a different password change is already waiting on this device. Finish it with "
       "that password first"},
      {CommandError::relay_move_in_password_change(), "RelayMoveInPasswordChange",
       "sync error: a password change is in progress on this account. Move it once the change "
       "finishes"},
      {CommandError::export_has_irregular_file("path-v"), "ExportHasIrregularFile",
       "sync error: the vault holds something that is not an ordinary file, and an export must "
       "carry every note verbatim rather than skip one: path-v"},
      {CommandError::transcript_note_changed("T"), "TranscriptNoteChanged", "T"},
      {CommandError::capture_failed("T"), "CaptureFailed", "recording couldn't start: T"},
      {CommandError::traced("trace_id-v", CommandError::offline()), "Traced",
       "sync error: you're offline, and this needs a connection to the relay"},
  };
  // Stops the test at once when a row is missing or extra, since the position checks below would
  // then fail for many rows that are correct in themselves. The count alone would accept one
  // variant listed twice and another left out. Together with the position check it proves that the
  // values from 0 to variant_count - 1 each occur exactly once.
  ASSERT_EQ(cases.size(), CommandError::variant_count);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Adds the variant's name to a failure reported in this pass of the loop. All rows share the
    // same check lines, so without it a failure in the count or name checks would be hard to trace
    // to its row. The trace ends with the loop body, so names don't pile up.
    SCOPED_TRACE(c.variant);
    // Relies on the enumerators starting at 0 and having no gaps: Io is 0, Config is 1,
    // InvalidPath is 2. Reordering the enum therefore breaks this check even when no sentence has
    // changed. The cast gives both sides the same unsigned type.
    EXPECT_EQ(static_cast<std::size_t>(c.error.kind()), i);
    EXPECT_EQ(c.error.variant_name(), c.variant);
    EXPECT_EQ(c.error.message(), c.sentence);
    // Its description always has the kind the reply names.
    EXPECT_EQ(c.error.spec().name(), c.error.kind_name());
  }
}

// Two wrappers, two rules. Traced adds nothing to the sentence and passes on that of the error
// inside it. StartOverIncomplete has a sentence of its own and appends the inner one in brackets.
// Both rules must hold when the wrappers are nested in either other.
TEST(CommandErrorSentence, WrappersShowTheInnermostSentence) {
  // A text given with the kind takes the place of the kind's standard wording, so this shows "disk
  // on fire" and not "other error".
  const auto io = CommandError::io(IoError(IoErrorKind::Other, "disk on fire"));
  // Reads from the inside out: an Io error inside StartOverIncomplete inside Traced.
  // CommandError(io) makes a separate copy for the wrapper, which leaves io intact for the second
  // nesting further down.
  const auto wrapped =
      CommandError::traced("t1", CommandError::start_over_incomplete(CommandError(io)));
  // Working outwards, Io gives "io error: disk on fire", StartOverIncomplete puts that in brackets
  // after its own two sentences, and Traced hands the result on unchanged. The trace id "t1" must
  // not reach the user.
  EXPECT_EQ(wrapped.message(),
            "Start sync over didn't finish, and sync data for one or more of your vaults was "
            "already cleared. Run Start sync over again to finish it before signing in. (io "
            "error: disk on fire)");
  // With two Traced layers, message() has to keep unwrapping until it meets an error that isn't
  // Traced. Neither "outer" nor "inner" may appear in the result.
  const auto twice = CommandError::traced("outer", CommandError::traced("inner", CommandError(io)));
  EXPECT_EQ(twice.message(), "io error: disk on fire");
}

// Covers sentences whose wording depends on which parts are present. The table has room for one
// form of each variant, so the other forms are checked here.
TEST(CommandErrorSentence, ComposedSentences) {
  // The wording used when the vault's name or its last-seen time is absent. It is a different
  // sentence, not the full one with a hole in it, and the folder is the only argument that still
  // appears.
  const std::string closed =
      "this folder is a vault that was closed on this device: Nolvi still holds its history and "
      "sync state. Keep them, or open /f as a new vault, which starts an empty history and leaves "
      "the old one where it is?";
  // A known name isn't enough for the named form: "V" is dropped because there is no time to go
  // with it. The next check is the mirror case, where "Monday" is dropped for want of a name. The
  // full sentence needs both, as in the table's row.
  EXPECT_EQ(CommandError::vault_adoptable("V", std::nullopt, "/f").message(), closed);
  EXPECT_EQ(CommandError::vault_adoptable(std::nullopt, "Monday", "/f").message(), closed);
  // An empty string still counts as a given reason, so the colon and the space after it stay, with
  // nothing behind them. Only std::nullopt, checked next, removes them. Testing for an empty
  // string in place of an absent one would merge these two results.
  EXPECT_EQ(CommandError::account_suspended("").message(),
            "this account is suspended. The relay's operator can restore it: ");
  EXPECT_EQ(CommandError::account_suspended(std::nullopt).message(),
            "this account is suspended. The relay's operator can restore it");
  // These four variants show the text they were given and nothing else, with no prefix. Empty text
  // therefore gives an empty sentence, and no fallback wording steps in. Code that displays the
  // message has to be ready for an empty string from them.
  for (auto e : {CommandError::relay_refused(""), CommandError::no_capture_device(""),
                 CommandError::task_list_stale(""), CommandError::transcript_note_changed("")}) {
    EXPECT_EQ(e.message(), "");
  }
  // The skew is filled in here, unlike the table's default WireSkew, to show that its numbers stay
  // out of the sentence. Neither 5 nor 6 nor the side that is behind appears, only the prefix and
  // the message.
  EXPECT_EQ(
      CommandError::version_mismatch(WireSkew{5, 6, SkewSide::Relay}, "relay is old").message(),
      "sync error: relay is old");
}

// An IoError gets its text in one of three ways: from an errno value, from its kind alone, or from
// a text passed with the kind. The first two are compared here, with and without a context in
// front.
TEST(CommandErrorSentence, IoErrorTexts) {
  // Copied into a std::string at once because strerror may return a buffer that a later call
  // overwrites, and from_errno may need the same system text. Asking the system for the wording
  // also keeps the test independent of the platform's phrasing.
  const std::string system_text = std::strerror(ENOENT);
  // Only the number is written out, as ENOENT is 2 on the usual platforms. The parts are joined as
  // prefix, system text and then the code in brackets, so the user can report the number whatever
  // the language of the text.
  EXPECT_EQ(CommandError::io(IoError::from_errno(ENOENT)).message(),
            "io error: " + system_text + " (os error 2)");
  // The errno value has to be turned into a kind as well as a text, because kind_name() depends on
  // it: an Io error of kind NotFound reports "NotFound", whether it came from errno or was built
  // from the kind.
  EXPECT_EQ(IoError::from_errno(ENOENT).kind(), IoErrorKind::NotFound);
  EXPECT_EQ(IoError::from_errno(ENOSPC).kind(), IoErrorKind::StorageFull);
  // The context goes in front of the system text, followed by a colon and a space. There is no "io
  // error: " here because text() belongs to the IoError; that prefix is added by CommandError's
  // message().
  EXPECT_EQ(IoError::from_errno(EACCES, "open config.toml").text(),
            "open config.toml: " + std::string(std::strerror(EACCES)) + " (os error 13)");
  // Adding a context changes the text only. The errno value stays readable as a number, so callers
  // don't have to parse it out of "(os error 13)".
  EXPECT_EQ(IoError::from_errno(EACCES, "open config.toml").raw_os_error(), EACCES);
  // An error built from a kind alone has no errno behind it, so it shows a fixed phrase for the
  // kind and no "(os error …)" part. The phrase is the same on all platforms, unlike the system
  // text above.
  EXPECT_EQ(CommandError::io(IoError(IoErrorKind::NotFound)).message(),
            "io error: entity not found");
  EXPECT_EQ(CommandError::trash(IoError(IoErrorKind::Other)).message(), "trash error: other error");
}

// StoreDamage::mark() puts an error inside an Io error in such a way that find() can get the
// original back later. The mark thus travels through code that only knows CommandError, and the
// sentence still tells the user what went wrong.
TEST(CommandErrorSentence, StoreDamageShowsTheMarkedSentence) {
  const auto marked = StoreDamage::mark(CommandError::sync("bad page"));
  // Both prefixes appear, since the outer Io error takes the complete sentence of the marked error
  // as its own text: "sync error: bad page" becomes "io error: sync error: bad page".
  EXPECT_EQ(marked.message(), "io error: sync error: bad page");
  // Has to be an ASSERT, because the next line follows the pointer. With EXPECT the test would
  // carry on after a null result and crash the whole test program instead of reporting one
  // failure.
  ASSERT_NE(StoreDamage::find(marked), nullptr);
  // Compares the whole error, variant and text, so a mark that kept only the sentence would not
  // pass.
  EXPECT_EQ(StoreDamage::find(marked)->error(), CommandError::sync("bad page"));
  // The search looks through a Traced wrapper, so adding a trace id doesn't hide the damage. The
  // temporary error lives until the end of the full expression, which is long enough for kind() to
  // be read through the returned pointer.
  EXPECT_EQ(StoreDamage::find(CommandError::traced("t", CommandError(marked)))->error().kind(),
            CommandError::Kind::Sync);
  // Being an Io error of kind Other isn't enough to count as damage, even though a marked error
  // has that same kind. Only the object carried inside decides, and without one find() returns
  // null.
  EXPECT_EQ(StoreDamage::find(CommandError::io(IoError(IoErrorKind::Other, "x"))), nullptr);
  // Unlike the sentence, the debug form shows the structure: an Io error with a custom payload,
  // the mark inside it, and the original Sync error inside the mark. The quotes around the text
  // come from the notation.
  EXPECT_EQ(marked.debug(), "Io(Custom { kind: Other, error: StoreDamage(Sync(\"bad page\")) })");
  EXPECT_EQ(UnreadableHistory("sync.db").text(),
            "sync.db's recorded migration history cannot be read");
}

// kind_name() is the name given in a reply and is coarser than variant_name(). It skips Traced
// layers, splits Io by its kind, and lets some variants report under the name of another, so that
// a caller can treat them alike.
TEST(CommandErrorKindName, FollowsTracedAndTheReportingVariants) {
  struct Case {
    CommandError error;
    std::string_view kind;
  };
  // An Io error reports "NotFound" for that one kind and "Io" for PermissionDenied, while Trash
  // keeps its own name even with NotFound inside. Two Traced layers around session_expired() give
  // "SessionExpired". StartOverIncomplete ends the search, so the Sync error beneath it isn't
  // reported, although its sentence would still show in the message.
  const std::vector<Case> cases = {
      {CommandError::io(IoError(IoErrorKind::NotFound)), "NotFound"},
      {CommandError::io(IoError::from_errno(ENOENT)), "NotFound"},
      {CommandError::io(IoError(IoErrorKind::PermissionDenied)), "Io"},
      {CommandError::trash(IoError(IoErrorKind::NotFound)), "Trash"},
      {CommandError::relay_move_password_rejected(), "MasterPasswordRejected"},
      {CommandError::password_change_current_rejected(), "MasterPasswordRejected"},
      {CommandError::relay_move_in_reset_window(), "ResetWindowActive"},
      {CommandError::traced("a", CommandError::traced("b", CommandError::session_expired())),
       "SessionExpired"},
      {CommandError::start_over_incomplete(CommandError::traced("a", CommandError::sync("x"))),
       "StartOverIncomplete"},
  };
  for (const auto& c : cases) {
    // Uses debug() as the label because the variant's name would not tell the rows apart: the
    // first three are all Io and differ only in what they carry.
    SCOPED_TRACE(c.error.debug());
    EXPECT_EQ(c.error.kind_name(), c.kind);
  }
}

// Fixes the three shapes of the notation: a bare name for a variant without data, round brackets
// around unnamed data, and braces around named fields. Nested values follow the same shapes.
TEST(CommandErrorDebug, Notation) {
  EXPECT_EQ(CommandError::offline().debug(), "Offline");
  // The text is a, quote, b, backslash, c and a real line break. The output has a backslash before
  // the quote and before the backslash, and the line break becomes the two characters \n, so a
  // debug string with such text stays on one line.
  EXPECT_EQ(CommandError::config("a\"b\\c\n").debug(), "Config(\"a\\\"b\\\\c\\n\")");
  EXPECT_EQ(CommandError::export_over_budget(812, 500).debug(),
            "ExportOverBudget { size_mib: 812, limit_mib: 500 }");
  // Sixteen different bytes, 0 to 15, make a changed order or a skipped byte visible, which equal
  // bytes would hide. The loop sets them all before the id is used.
  VaultId id;
  for (std::uint8_t i = 0; i < 16; ++i) id.bytes[i] = i;
  // A present optional is printed as Some(...) and an absent one as None, with the bytes in
  // decimal. The sentence for this variant shows none of the three fields, so the debug form is
  // where they can be read.
  EXPECT_EQ(CommandError::root_mismatch(id, 3, std::nullopt).debug(),
            "RootMismatch { current: Some(VaultId([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, "
            "14, 15])), epoch: 3, successor: None }");
  // Also pins the order of the WireSkew fields that the braces rely on: the relay's version comes
  // first, then the app's, then the side that is behind. Swapping the first two would print the 4
  // under relay.
  EXPECT_EQ(
      CommandError::version_mismatch(WireSkew{std::nullopt, 4, SkewSide::App}, "m").debug(),
      "VersionMismatch { skew: WireSkew { relay: None, app: 4, behind: App }, message: \"m\" }");
  EXPECT_EQ(CommandError::transcription_failed(VoiceReasonSpec::too_long(5)).debug(),
            "TranscriptionFailed(TooLong { minutes: 5 })");
  // An Io error built from a kind alone prints as Kind(...), whereas the marked error in the
  // StoreDamage test prints as Custom with its payload. The two can be told apart in a log even
  // when their kinds are equal.
  EXPECT_EQ(CommandError::io(IoError(IoErrorKind::NotFound)).debug(), "Io(Kind(NotFound))");
}

// Checks that an error behaves as a plain value although it can hold other errors, and that its
// parts can be read back by callers that need more than the sentence.
TEST(CommandErrorValue, CopiesAreIndependentAndFieldsReadable) {
  // Nests four errors, Traced, StartOverIncomplete, the marking Io and Offline, so the copy below
  // has to reproduce several levels and the mark, not just the outer one.
  auto original = CommandError::traced(
      "t", CommandError::start_over_incomplete(StoreDamage::mark(CommandError::offline())));
  const CommandError copy = original;
  // Overwrites the source after the copy was taken and before anything is read from it. A copy
  // that merely pointed at the inner errors of original could change or dangle here; the checks
  // that follow pass only if it holds its own.
  original = CommandError::offline();
  EXPECT_EQ(copy.kind(), CommandError::Kind::Traced);
  // Data with a field name is fetched by that name. Config has a single unnamed text, so further
  // down text() is called without an argument. The result is dereferenced directly, which is valid
  // only because the error is known to hold that field.
  EXPECT_EQ(*copy.text("trace_id"), "t");
  EXPECT_EQ(copy.source()->kind(), CommandError::Kind::StartOverIncomplete);
  // Here the mark lies below StartOverIncomplete as well as Traced, so find() has to search deeper
  // than kind_name(), which stops at StartOverIncomplete.
  EXPECT_NE(StoreDamage::find(copy), nullptr);
  EXPECT_EQ(*CommandError::config("x").text(), "x");
  // Asking for an IoError on a variant that has none gives a null pointer, so callers can test for
  // one without checking the kind first.
  EXPECT_EQ(CommandError::config("x").io_error(), nullptr);
  // A function returning Result reports failure by wrapping the error in std::unexpected, and the
  // error comes out of it unchanged. Reading error() is valid here because failed was built
  // without a value.
  Result<int> failed = std::unexpected(CommandError::name_empty());
  EXPECT_EQ(failed.error().message(), "the name is empty");
}

}  // namespace
}  // namespace nolvi
