#pragma once

// Every variant of CommandError in declaration order, one row each:
//   X(Name, factory, (parameters), (arguments), (field names), "sentence", "fill")
// A field name "" marks a single unnamed value. The sentence is written with
// "{}" where a value goes; "fill" lists, by position, the fields that fill
// the "{}" in order ("*" marks a sentence composed in code). A field fills
// its place with its text: a text as it is, a number in decimal, an io error
// by its text, an inner error or voice reason by its sentence, a small
// enumeration by its sentence word.
#define NOLVI_COMMAND_ERROR_VARIANTS(X)                                                                \
  X(Io, io, (IoError error), (error), (""), "io error: {}", "0")                                       \
  X(Config, config, (std::string text), (text), (""), "config error: {}", "0")                         \
  X(InvalidPath, invalid_path, (std::string text), (text), (""), "invalid path: {}", "0")              \
  X(Vault, vault, (std::string text), (text), (""), "vault error: {}", "0")                            \
  X(Editor, editor, (std::string text), (text), (""), "editor error: {}", "0")                         \
  X(StaleWrite, stale_write, (std::string text), (text), (""),                                         \
    "file changed on disk since it was opened: {}", "0")                                               \
  X(Trash, trash, (IoError error), (error), (""), "trash error: {}", "0")                              \
  X(Sync, sync, (std::string text), (text), (""), "sync error: {}", "0")                               \
  X(VersionMismatch, version_mismatch, (WireSkew skew, std::string message), (skew, message),          \
    ("skew", "message"), "sync error: {}", "1")                                                        \
  X(AttestOversize, attest_oversize, (), (), (),                                                       \
    "this device can no longer publish its sync check-in, because the account has outgrown the "       \
    "space the relay keeps for it. Your other devices will see this one as gone quiet",                \
    "")                                                                                                \
  X(Clipboard, clipboard, (std::string text), (text), (""), "clipboard error: {}", "0")                \
  X(ShareSheet, share_sheet, (std::string text), (text), (""), "share sheet error: {}", "0")           \
  X(Clipper, clipper, (std::string text), (text), (""), "clipper error: {}", "0")                      \
  X(NoLogsToExport, no_logs_to_export, (), (), (), "no Nolvi log files to export yet", "")             \
  X(ExportDestinationInLogDir, export_destination_in_log_dir, (), (), (),                              \
    "the destination is inside Nolvi's log directory", "")                                             \
  X(DestinationRefused, destination_refused, (std::string place), (place), ("place"),                  \
    "the destination is refused: {}", "0")                                                             \
  X(TransferCancelled, transfer_cancelled, (), (), (),                                                 \
    "the transfer was cancelled. Nothing was written", "")                                             \
  X(RevisionNotText, revision_not_text, (), (), (), "this revision's content is not text", "")         \
  X(RestoreUnrecorded, restore_unrecorded, (std::string text), (text), (""),                           \
    "history holds no copy of the note as it is now: {}", "0")                                         \
  X(InvalidTimeOfDay, invalid_time_of_day, (), (), (),                                                 \
    "Enter a time as HH:MM, for example 06:00.", "")                                                   \
  X(VaultAdoptable, vault_adoptable,                                                                   \
    (std::optional<std::string> vault, std::optional<std::string> last_seen, std::string folder),      \
    (vault, last_seen, folder), ("vault", "last_seen", "folder"),                                      \
    "{}: Nolvi still holds its history and sync state. Keep them, or open {} as a new vault, "         \
    "which starts an empty history and leaves the old one where it is?",                               \
    "*")                                                                                               \
  X(RecordingInProgress, recording_in_progress, (), (), (), "a recording is already in progress",      \
    "")                                                                                                \
  X(NoRecording, no_recording, (), (), (), "no recording is in progress", "")                          \
  X(NoCaptureDevice, no_capture_device, (std::string text), (text), (""), "{}", "0")                   \
  X(MicrophoneRefused, microphone_refused, (), (), (), "the microphone permission is refused", "")     \
  X(VoiceNeedsNewerOs, voice_needs_newer_os, (), (), (), "Voice needs iOS 26", "")                     \
  X(VoiceNotOnAndroid, voice_not_on_android, (), (), (), "Voice is not on Android yet", "")            \
  X(ModuleOff, module_off, (), (), (), "Voice is turned off", "")                                      \
  X(TaskListStale, task_list_stale, (std::string text), (text), (""), "{}", "0")                       \
  X(EmbedMissing, embed_missing, (), (), (),                                                           \
    "this note no longer holds the recording, so the transcript wasn't inserted", "")                  \
  X(NoSidecar, no_sidecar, (), (), (), "this recording has no transcript yet", "")                     \
  X(AlreadyTranscribed, already_transcribed, (), (), (),                                               \
    "this recording already has a transcript", "")                                                     \
  X(TranscriptionFailed, transcription_failed, (VoiceReasonSpec reason), (reason), (""), "{}",         \
    "0")                                                                                               \
  X(ExportJobStale, export_job_stale, (), (), (),                                                      \
    "this export has expired. Start the export again", "")                                             \
  X(ExportOverBudget, export_over_budget, (std::uint64_t size_mib, std::uint64_t limit_mib),           \
    (size_mib, limit_mib), ("size_mib", "limit_mib"),                                                  \
    "this export was refused: it would be {} MiB, over the {} MiB limit", "01")                        \
  X(RecoverySlotSetAside, recovery_slot_set_aside, (std::string text), (text), (""),                   \
    "the recovery slot could not be read; it was set aside: {}", "0")                                  \
  X(KeyEpochStale, key_epoch_stale, (), (), (),                                                        \
    "the password was changed on another device. Enter the new one, then try again", "")               \
  X(KeyEpochChanging, key_epoch_changing, (), (), (),                                                  \
    "a password change is in progress on another device. Nolvi will try again shortly", "")            \
  X(TransitionPending, transition_pending, (), (), (),                                                 \
    "a sync restart is still finishing on this device. Try again shortly", "")                         \
  X(RootMismatch, root_mismatch,                                                                       \
    (std::optional<VaultId> current, std::uint64_t epoch, std::optional<RootId> successor),            \
    (current, epoch, successor), ("current", "epoch", "successor"),                                    \
    "this vault's synced copy has changed, so Nolvi stopped before writing anything to it", "")        \
  X(RelayLost, relay_lost, (), (), (),                                                                 \
    "the relay no longer has this vault. Restore it from this device, or rejoin", "")                  \
  X(WriteRefused, write_refused, (), (), (), "The synced copy can't be read with your key", "")        \
  X(AccountWriteRefused, account_write_refused, (), (), (),                                            \
    "sync stopped on this device because the password it holds isn't your account's current one. "     \
    "Sign in again to resume; nothing was changed",                                                    \
    "")                                                                                                \
  X(AccountWriteNeedsUnlock, account_write_needs_unlock, (), (), (),                                   \
    "enter your password to unlock Nolvi first. Nothing was changed", "")                              \
  X(KitWrapRequired, kit_wrap_required, (), (), (),                                                    \
    "this account has a recovery kit, and this device couldn't add this vault's key to it. "           \
    "Nothing was published",                                                                           \
    "")                                                                                                \
  X(KitSeedRequired, kit_seed_required, (), (), (),                                                    \
    "this account's recovery kit hasn't reached the relay yet, so Nolvi stopped rather than "          \
    "publish a key only that recovery kit could open",                                                 \
    "")                                                                                                \
  X(KitGenerationStale, kit_generation_stale, (std::uint64_t current), (current), ("current"),         \
    "this account's recovery kit changed on another device (a password change or a new recovery "      \
    "kit). Sign in again to pick it up; nothing was published",                                        \
    "")                                                                                                \
  X(KitSeedRefused, kit_seed_refused, (), (), (),                                                      \
    "the relay's recovery kit wasn't used, because it's older than this device's or doesn't work "     \
    "with this password",                                                                              \
    "")                                                                                                \
  X(KitWrapNeedsUnlock, kit_wrap_needs_unlock, (), (), (),                                             \
    "Nolvi needs your password to add this vault's key to your recovery kit. Unlock to continue; "     \
    "nothing was published",                                                                           \
    "")                                                                                                \
  X(RecoveryKitPending, recovery_kit_pending, (), (), (),                                              \
    "save your recovery kit before turning on sync. It keeps your synced vaults if you ever "          \
    "reset a forgotten password",                                                                      \
    "")                                                                                                \
  X(AddressUnverified, address_unverified, (), (), (),                                                 \
    "verify this email address before signing in. Check your inbox", "")                               \
  X(InvitationRefused, invitation_refused, (), (), (),                                                 \
    "this invitation code isn't valid. Check it, or ask for a new one", "")                            \
  X(ResetWindowActive, reset_window_active, (), (), (),                                                \
    "this account's password was reset less than 24 hours ago, so it can't be deleted until 24 "       \
    "hours have passed",                                                                               \
    "")                                                                                                \
  X(RelayRefused, relay_refused, (std::string sentence), (sentence), ("sentence"), "{}", "0")          \
  X(AccountSuspended, account_suspended, (std::optional<std::string> sentence), (sentence),            \
    ("sentence"), "this account is suspended. The relay's operator can restore it", "*")               \
  X(MasterPasswordRejected, master_password_rejected, (), (), (),                                      \
    "that isn't this account's password. Nothing was deleted", "")                                     \
  X(RelayMovePasswordRejected, relay_move_password_rejected, (), (), (),                               \
    "that isn't this account's password. The account wasn't moved", "")                                \
  X(PasswordChangeCurrentRejected, password_change_current_rejected, (), (), (),                       \
    "that isn't this account's current password. Check it, then try again", "")                        \
  X(RelayMoveInResetWindow, relay_move_in_reset_window, (), (), (),                                    \
    "this account's password was reset less than 24 hours ago; it cannot move to a new address "       \
    "until the window closes",                                                                         \
    "")                                                                                                \
  X(ResetUndoRefused, reset_undo_refused, (), (), (),                                                  \
    "the reset wasn't cancelled: more than 24 hours have passed, the password isn't your "             \
    "previous one, or another reset was cancelled in the seven days before this one, so only the "     \
    "cancel code from the reset email can cancel it",                                                  \
    "")                                                                                                \
  X(ResetCancelRefused, reset_cancel_refused, (), (), (),                                              \
    "the reset wasn't cancelled: more than 24 hours have passed, or the cancel code isn't the "        \
    "one from this reset's email",                                                                     \
    "")                                                                                                \
  X(VerificationCodeRefused, verification_code_refused, (), (), (),                                    \
    "this verification code isn't valid", "")                                                          \
  X(ResetCodeRefused, reset_code_refused, (), (), (),                                                  \
    "this reset code isn't valid for this email. Check both, or send a new reset code and use "        \
    "the newest",                                                                                      \
    "")                                                                                                \
  X(WrongRelayOrigin, wrong_relay_origin, (std::string bound, std::string current),                    \
    (bound, current), ("bound", "current"),                                                            \
    "this account last signed in at {}, but this device is signing in at {}. Check the relay "         \
    "address",                                                                                         \
    "01")                                                                                              \
  X(SignInRefused, sign_in_refused, (), (), (),                                                        \
    "the relay didn't accept this sign-in. Check the email, the password and the relay address, "      \
    "then try again",                                                                                  \
    "")                                                                                                \
  X(MasterPasswordSuperseded, master_password_superseded, (), (), (),                                  \
    "Your password changed on another device. Sign in again with the new one, then delete if you "     \
    "still want to. Nothing was deleted.",                                                             \
    "")                                                                                                \
  X(UnlockPasswordSuperseded, unlock_password_superseded, (), (), (),                                  \
    "that password was changed on another device. Enter the new one to unlock", "")                    \
  X(EnableStoreUnavailable, enable_store_unavailable, (), (), (),                                      \
    "Sync can't be turned on this session, because Nolvi couldn't open its account database (it "      \
    "was left untouched). Restart Nolvi to try again.",                                                \
    "")                                                                                                \
  X(RebuildStoreUnavailable, rebuild_store_unavailable, (), (), (),                                    \
    "Sync can't be rebuilt this session, because Nolvi couldn't open its account database (it "        \
    "was left untouched). Restart Nolvi to try again.",                                                \
    "")                                                                                                \
  X(StartOverStoreUnavailable, start_over_store_unavailable, (), (), (),                               \
    "Sync can't be started over this session, because Nolvi couldn't open its account database. "      \
    "Nothing was cleared. Restart Nolvi to try again.",                                                \
    "")                                                                                                \
  X(ForgetStoreUnavailable, forget_store_unavailable, (), (), (),                                      \
    "These versions can't be forgotten right now because Nolvi couldn't use its account "              \
    "database. Nothing was deleted. Try again after restarting Nolvi.",                                \
    "")                                                                                                \
  X(StartOverIncomplete, start_over_incomplete, (CommandError source), (source), ("source"),           \
    "Start sync over didn't finish, and sync data for one or more of your vaults was already "         \
    "cleared. Run Start sync over again to finish it before signing in. ({})",                         \
    "0")                                                                                               \
  X(ExportStoreUnchecked, export_store_unchecked, (HistoryStore store, std::string failure),           \
    (store, failure), ("store", "failure"),                                                            \
    "sync error: Nolvi couldn't check this vault's {} ({}), and an export without it would look "      \
    "complete when it isn't. Nothing was exported; fix that and try again",                            \
    "01")                                                                                              \
  X(ExportStoreUnopenable, export_store_unopenable, (HistoryStore store), (store), ("store"),          \
    "sync error: Nolvi found this vault's {} but couldn't open it, and an export with an empty "       \
    "one would look complete when it isn't. Nothing was exported; fix that and try again",             \
    "0")                                                                                               \
  X(ImportStoreUnchecked, import_store_unchecked, (std::string failure, std::string folder),           \
    (failure, folder), ("failure", "folder"),                                                          \
    "sync error: Nolvi couldn't check whether it still holds the history of a vault closed at "        \
    "this folder ({}), and an import would take it over without saying so. Fix that and try "          \
    "again, or import into a different folder: {}",                                                    \
    "01")                                                                                              \
  X(ImportSyncHistoryHeld, import_sync_history_held, (std::string folder), (folder), ("folder"),       \
    "sync error: Nolvi still holds the sync history of a vault that was closed at this folder, "       \
    "and the import would take it over. Open the folder as a vault to get that history back, or "      \
    "import into a different folder: {}",                                                              \
    "0")                                                                                               \
  X(ImportHistoryHeld, import_history_held, (std::string folder), (folder), ("folder"),                \
    "sync error: Nolvi still holds the history of a vault that was closed at this folder, and "        \
    "the import would take it over. Open the folder as a vault to get that history back, or "          \
    "import into a different folder: {}",                                                              \
    "0")                                                                                               \
  X(ImportHistoryUnreadable, import_history_unreadable, (std::string folder), (folder),                \
    ("folder"),                                                                                        \
    "sync error: Nolvi can't read the history in this export, so nothing was imported. Update "        \
    "Nolvi on both devices and export again, or remove the export's .nolvi-history folder to "         \
    "import the notes alone: {}",                                                                      \
    "0")                                                                                               \
  X(RecoverOtherVaultUnreadable, recover_other_vault_unreadable, (std::string vault), (vault),         \
    ("vault"),                                                                                         \
    "sync error: Nolvi can't read the sync data of another vault on this device ({}), so it "          \
    "can't tell whether this vault is already synced here. Fix or rebuild that vault's sync "          \
    "state, then recover again",                                                                       \
    "0")                                                                                               \
  X(RecoverDestinationHeld, recover_destination_held, (std::string folder), (folder), ("folder"),      \
    "sync error: Nolvi still holds the sync history of a vault that was closed at this folder, "       \
    "and recovery would take it over. Recover into a different folder: {}",                            \
    "0")                                                                                               \
  X(PasswordChangeVaultUnchecked, password_change_vault_unchecked,                                     \
    (std::string vault, std::string failure), (vault, failure), ("vault", "failure"),                  \
    "sync error: Nolvi couldn't check the sync data of the vault “{}” ({}). Nothing was changed; " \
    "fix that and try again",                                                                          \
    "01")                                                                                              \
  X(PasswordChangeVaultUnreadable, password_change_vault_unreadable,                                   \
    (std::string vault, std::string failure), (vault, failure), ("vault", "failure"),                  \
    "sync error: Nolvi couldn't read the sync data of the vault “{}” ({}). Nothing was changed; "  \
    "fix that and try again",                                                                          \
    "01")                                                                                              \
  X(PasswordChangeVaultKeyUnopened, password_change_vault_key_unopened, (std::string vault),           \
    (vault), ("vault"),                                                                                \
    "this device holds the key to the vault “{}” under a different password, so your password "    \
    "wasn't changed. Sign out and sign in again to update it, then try again",                         \
    "0")                                                                                               \
  X(MoveSyncDataIncompatible, move_sync_data_incompatible, (), (), (),                                 \
    "sync error: Nolvi can't use this vault's sync data, so deleting or renaming a note now "          \
    "would leave sync unaware of it. Update the app, then try again.",                                 \
    "")                                                                                                \
  X(MoveSyncDataCorrupt, move_sync_data_corrupt, (), (), (),                                           \
    "sync error: Nolvi can't read this vault's sync data, so deleting or renaming a note now "         \
    "would leave sync unaware of it. Rebuild sync state for this vault, then try again.",              \
    "")                                                                                                \
  X(MoveSyncDataUnreadable, move_sync_data_unreadable, (), (), (),                                     \
    "sync error: Nolvi can't read this vault's sync data right now, so deleting or renaming a "        \
    "note would leave sync unaware of it. Fix the storage problem, then try again.",                   \
    "")                                                                                                \
  X(SyncDataNewerBuild, sync_data_newer_build, (), (), (),                                             \
    "sync error: This vault's sync data was written by a newer Nolvi. Update the app.", "")            \
  X(SyncDataDivergent, sync_data_divergent, (), (), (),                                                \
    "sync error: This vault's sync data doesn't match this Nolvi. Update the app.", "")                \
  X(LineageUncertified, lineage_uncertified, (), (), (),                                               \
    "sync error: Nolvi can't confirm that the synced copy the relay offered was made by your "         \
    "account, so it didn't join it. Your notes on this device haven't changed",                        \
    "")                                                                                                \
  X(LineageRefused, lineage_refused, (std::string code), (code), ("code"),                             \
    "sync error: the relay turned down this change to the vault's synced copy, so nothing was "        \
    "changed (code: {})",                                                                              \
    "0")                                                                                               \
  X(PasswordTooLong, password_too_long, (std::uint64_t max_bytes), (max_bytes), ("max_bytes"),         \
    "sync error: password must be at most {} bytes", "0")                                              \
  X(AddressTooLong, address_too_long, (), (), (), "sync error: this email address is too long",        \
    "")                                                                                                \
  X(VersionNameEmpty, version_name_empty, (), (), (), "io error: give this version a name", "")        \
  X(VersionNameTooLong, version_name_too_long, (std::uint64_t max_chars), (max_chars),                 \
    ("max_chars"), "io error: a version name must be at most {} characters", "0")                      \
  X(VaultPresenceUnreadable, vault_presence_unreadable, (std::string folder), (folder),                \
    ("folder"),                                                                                        \
    "vault error: Nolvi can't check whether this folder is still your vault, so nothing was "          \
    "written. Restart Nolvi, and if it keeps happening, close and reopen the vault: {}",               \
    "0")                                                                                               \
  X(AdoptionUnavailable, adoption_unavailable, (std::string folder), (folder), ("folder"),             \
    "vault error: Nolvi no longer has history or sync state for this folder. Open it again: {}",       \
    "0")                                                                                               \
  X(ReopenFolderMismatch, reopen_folder_mismatch, (std::string folder), (folder), ("folder"),          \
    "vault error: this folder isn't the vault that was closed on this device, so Nolvi didn't "        \
    "open it. Choose that vault's folder, or recover a fresh copy: {}",                                \
    "0")                                                                                               \
  X(ReopenStale, reopen_stale, (ReopenStaleReason reason), (reason), ("reason"),                       \
    "vault error: this vault has changed on this device since the list was shown, so nothing was "     \
    "opened. Check the list again ({})",                                                               \
    "0")                                                                                               \
  X(PastedImageNotHeld, pasted_image_not_held, (), (), (),                                             \
    "invalid path: That pasted image is no longer held. Paste it again.", "")                          \
  X(DroppedFileGone, dropped_file_gone, (), (), (), "the dropped file is no longer available", "")     \
  X(MoveUndoStale, move_undo_stale, (), (), (),                                                        \
    "this note has moved or been replaced since, so it wasn't moved back", "")                         \
  X(MoveUndoBlocked, move_undo_blocked, (), (), (),                                                    \
    "another note is now where this one was, so it wasn't moved back", "")                             \
  X(FolderNameReserved, folder_name_reserved, (ReservedFolder folder, bool hidden),                    \
    (folder, hidden), ("folder", "hidden"),                                                            \
    "{} is a folder Nolvi keeps at the top of the vault, so that name is taken", "0")                  \
  X(FolderNameTaken, folder_name_taken, (std::string name), (name), ("name"),                          \
    "a folder named {} already exists here", "0")                                                      \
  X(NoteNameTaken, note_name_taken, (std::string name), (name), ("name"),                              \
    "a note named {} already exists here", "0")                                                        \
  X(NameEmpty, name_empty, (), (), (), "the name is empty", "")                                        \
  X(FolderNameLeadingDot, folder_name_leading_dot, (), (), (),                                         \
    "a folder name can't start with a dot, because the file tree wouldn't show it", "")                \
  X(NameInvalidCharacter, name_invalid_character, (), (), (),                                          \
    "a name may not contain a path separator or a line break", "")                                     \
  X(FolderIntoItself, folder_into_itself, (), (), (), "a folder can't be moved into itself", "")       \
  X(FolderFixed, folder_fixed, (), (), (), "this folder stays where it is", "")                        \
  X(FolderClosedToMoves, folder_closed_to_moves, (), (), (),                                           \
    "nothing can be moved into this folder", "")                                                       \
  X(HiddenFolderTarget, hidden_folder_target, (), (), (),                                              \
    "nothing can be moved into a hidden folder, which the file tree doesn't show", "")                 \
  X(AlreadyThere, already_there, (), (), (), "it's already there", "")                                 \
  X(FolderNotDeletable, folder_not_deletable, (), (), (),                                              \
    "this folder can't be deleted from the file tree", "")                                             \
  X(JournalDayPath, journal_day_path, (), (), (),                                                      \
    "journal day files are named by their date and can't be renamed, or made by a rename", "")         \
  X(ImageTooLarge, image_too_large, (std::uint64_t max_bytes), (max_bytes), ("max_bytes"),             \
    "the image is over the {}-byte limit", "0")                                                        \
  X(ImageTooManyPixels, image_too_many_pixels, (), (), (),                                             \
    "the image has more pixels than Nolvi takes", "")                                                  \
  X(ImageUnsupported, image_unsupported, (), (), (), "not an image Nolvi can read", "")                \
  X(AttachmentInUse, attachment_in_use, (std::string name), (name), ("name"),                          \
    "{} is used by a note; nothing was deleted", "0")                                                  \
  X(AttachmentNotDeletable, attachment_not_deletable, (), (), (),                                      \
    "not an attachment Nolvi can delete here; nothing was deleted", "")                                \
  X(ParentFolderGone, parent_folder_gone, (std::string folder), (folder), ("folder"),                  \
    "the folder {} has been moved or deleted", "0")                                                    \
  X(RelayUnreachable, relay_unreachable, (std::string relay), (relay), ("relay"),                      \
    "sync error: can't reach the relay at {}. Check that it's running and the address is right",       \
    "0")                                                                                               \
  X(VaultLimitReached, vault_limit_reached, (), (), (),                                                \
    "sync error: this account has no vault slots left. Remove a synced vault to add this one "         \
    "(507 vault limit)",                                                                               \
    "")                                                                                                \
  X(DeviceLimitReached, device_limit_reached, (), (), (),                                              \
    "sync error: this account has no device slots left. On one of your other devices, retire a "       \
    "device in Settings → Sync, then sign in here again (403 device limit)",                           \
    "")                                                                                                \
  X(RootLimitReached, root_limit_reached, (), (), (),                                                  \
    "sync error: this account has reached its limit of synced copies, including old ones. "            \
    "Contact support to reset it (507 synced copy limit)",                                             \
    "")                                                                                                \
  X(RelayStorageFull, relay_storage_full, (), (), (),                                                  \
    "sync error: the relay has no room for this note's upload. Free space by removing notes or "       \
    "vaults, or wait for an interrupted upload to expire (507 storage full)",                          \
    "")                                                                                                \
  X(Offline, offline, (), (), (),                                                                      \
    "sync error: you're offline, and this needs a connection to the relay", "")                        \
  X(UnlockPasswordIncorrect, unlock_password_incorrect, (), (), (), "sync error: wrong password",      \
    "")                                                                                                \
  X(SessionExpired, session_expired, (), (), (),                                                       \
    "sync error: the relay session has expired. Sign in again", "")                                    \
  X(NotARecoveryKit, not_a_recovery_kit, (), (), (),                                                   \
    "sync error: that isn't a recovery kit. Check the twenty-four words", "")                          \
  X(RelayAddressInvalid, relay_address_invalid, (RelayAddressProblem reason), (reason),                \
    ("reason"), "sync error: {}", "0")                                                                 \
  X(DestinationNotEmpty, destination_not_empty, (TransferAction action, std::string folder),           \
    (action, folder), ("action", "folder"),                                                            \
    "sync error: {} needs an empty folder, and this one already has files: {}", "01")                  \
  X(DestinationIsFile, destination_is_file, (TransferAction action, std::string folder),               \
    (action, folder), ("action", "folder"),                                                            \
    "sync error: the {} destination is a file, not a folder: {}", "01")                                \
  X(VaultNameTaken, vault_name_taken,                                                                  \
    (std::string name, std::optional<std::string> free_name, bool closed),                             \
    (name, free_name, closed), ("name", "free_name", "closed"),                                        \
    "sync error: a vault named {} on this device already has files or sync history", "0")              \
  X(DestinationInsideVault, destination_inside_vault, (std::string vault, std::string folder),         \
    (vault, folder), ("vault", "folder"),                                                              \
    "sync error: the destination is the vault {}'s folder, or inside it: {}", "01")                    \
  X(ImportOverlapsExport, import_overlaps_export, (), (), (),                                          \
    "sync error: the import destination and the export folder overlap", "")                            \
  X(ImportFolderIsVault, import_folder_is_vault, (std::string folder), (folder), ("folder"),           \
    "sync error: this folder is already registered as a vault on this device: {}", "0")                \
  X(VaultAlreadySyncedHere, vault_already_synced_here, (bool closed), (closed), ("closed"),            \
    "sync error: this vault is already synced on this device", "")                                     \
  X(PasswordChangePending, password_change_pending, (), (), (),                                        \
    "sync error: a different password change is already waiting on this device. Finish it with "       \
    "that password first",                                                                             \
    "")                                                                                                \
  X(RelayMoveInPasswordChange, relay_move_in_password_change, (), (), (),                              \
    "sync error: a password change is in progress on this account. Move it once the change "           \
    "finishes",                                                                                        \
    "")                                                                                                \
  X(ExportHasIrregularFile, export_has_irregular_file, (std::string path), (path), ("path"),           \
    "sync error: the vault holds something that is not an ordinary file, and an export must "          \
    "carry every note verbatim rather than skip one: {}",                                              \
    "0")                                                                                               \
  X(TranscriptNoteChanged, transcript_note_changed, (std::string text), (text), (""), "{}", "0")       \
  X(CaptureFailed, capture_failed, (std::string text), (text), (""),                                   \
    "recording couldn't start: {}", "0")                                                               \
  X(Traced, traced, (std::string trace_id, CommandError source), (trace_id, source),                   \
    ("trace_id", "source"), "{}", "1")
