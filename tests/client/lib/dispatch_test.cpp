/*
 * Checks how a call held in an Invocation finds its command and gets its answer. invoke_handler
 * looks the name up and returns whether it took the call; the answer itself reaches the FakeSink
 * through the reply handle, not through the return value. Synchronous commands have answered by
 * the time the call returns, so their replies are taken at once, while the reply of an
 * asynchronous one is waited for. Error texts are compared in full, so a change of wording in the
 * dispatcher or in argument reading has to be made here too.
 */
#include "client/lib/dispatch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "client/features/editor/editor.hpp"
#include "client/features/keybindings/keybindings.hpp"
#include "client/features/modules/modules.hpp"
#include "client/lib/command_table.hpp"
#include "client/platform/shell/app.hpp"
#include "client/platform/shell/fake_sink.hpp"

namespace nolvi::lib {
namespace {

using platform::shell::App;
using platform::shell::Invocation;
using platform::shell::Json;
using platform::shell::ReplyHandle;
using platform::shell::testing::FakeSink;

// Each test gets its own App and sink, so no replies carry over from one test to the next. The App
// is given a name and a version and no configuration, which is what the tests on unregistered
// state rely on.
struct Fixture : ::testing::Test {
  // get_app_version gives this version back, so the text here and the one in that test must match.
  App app{{"nolvi", "0.65.0"}};
  std::shared_ptr<FakeSink> sink = std::make_shared<FakeSink>();

  // Builds a call with an empty object as arguments and reply id 1 unless told otherwise. The
  // invocation keeps a plain pointer to the fixture's App, so it must not be used after the
  // fixture is gone.
  Invocation call(std::string name, Json args = Json::object(), int id = 1) {
    Invocation inv;
    inv.command = std::move(name);
    inv.body = std::move(args);
    inv.app = &app;
    // Uses inv.command, not name, which was moved from above and can no longer be relied on to
    // hold the text.
    inv.reply = ReplyHandle(sink, id, inv.command);
    return inv;
  }

  // Waits until at least n replies are in the sink, looking every 10 ms and at most 500 times, so
  // for about 5 seconds. When the time runs out it returns what has arrived, perhaps nothing, so
  // callers check the count before they index into the result.
  std::vector<FakeSink::Reply> wait_replies(std::size_t n) {
    for (int i = 0; i < 500; ++i) {
      {
        // The lock covers only the look at the size. It ends with this block, so it is not held
        // during the sleep, when a task on another thread must be able to add its reply, nor
        // during take_replies below.
        std::lock_guard lock(sink->mutex);
        if (sink->replies.size() >= n) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Taking the replies empties the sink as well; the tests that loop over cases count on that
    // when they expect one reply each time round.
    return sink->take_replies();
  }
};

// Names are matched by exact case, so READ_FILE is unknown although read_file is a command.
TEST_F(Fixture, UnknownNameLeavesTheInvocationUnanswered) {
  Invocation inv = call("READ_FILE");
  EXPECT_FALSE(invoke_handler(std::move(inv)));
  // std::move only permits the handler to take the invocation. A false result means that it did
  // not, so the command text and the unanswered reply are still here and may be used.
  EXPECT_FALSE(inv.reply.answered());
  EXPECT_EQ(inv.command, "READ_FILE");
  EXPECT_TRUE(sink->take_replies().empty());
  // The call is still the caller's to answer, so it is answered by hand once the checks are done.
  inv.reply.resolve(nullptr);
}

TEST_F(Fixture, SynchronousCommandAnswersBeforeTheDispatcherReturns) {
  EXPECT_TRUE(invoke_handler(call("get_app_version")));
  // Taken without waiting: if the command ran on another thread, the list could still be empty
  // here and the count would be wrong.
  auto replies = sink->take_replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(replies[0].ok);
  EXPECT_EQ(replies[0].value, "0.65.0");
}

TEST_F(Fixture, CommandsOfAbsentOwnersAnswerThatTheyAreNotAvailable) {
  // A synchronous command of the test's own, whose owner no build has: no
  // handler, and the answer names it.
  const CommandEntry absent_now{"not_in_this_build", Mode::Sync, 29, nullptr};
  // A null handler in the entry does not settle it, since handler_of also finds the handlers that
  // features bind by name; this name has neither.
  EXPECT_EQ(handler_of(absent_now), nullptr);
  EXPECT_EQ(unavailable_text(absent_now.name),
            "command not_in_this_build is not available in this build");
  // An asynchronous one, as the table would hold it: answered by its task.
  const CommandEntry absent{"sync_absent", Mode::Async, 28, nullptr};
  // invoke_entry is given the entry directly, so the name need not be in the table. It returns
  // true even without a handler, because the call was taken and its answer follows.
  EXPECT_TRUE(invoke_entry(absent, call("sync_absent", Json::object(), 2)));
  auto later = wait_replies(1);
  ASSERT_EQ(later.size(), 1u);
  // The id passed to call comes back with the reply, so an answer that arrives later can be
  // matched to its call.
  EXPECT_EQ(later[0].id, 2);
  EXPECT_EQ(later[0].value, "command sync_absent is not available in this build");
}

// The table entries of these commands hold no function; handler_of finds it by the command's name.
// A binding whose name differs from the table's by a single letter would leave its command without
// a handler, and the loop below would print that command.
TEST_F(Fixture, FeaturesBindTheirCommandsByName) {
  // Commands whose handler comes from a binding and not from the table entry. A new one has to be
  // added here as well, or the total below no longer agrees.
  const char* const bound[] = {"get_appearance",
                               "set_appearance",
                               "get_sidebar_collapsed",
                               "set_sidebar_collapsed",
                               "get_sidebar_width",
                               "set_sidebar_width",
                               "get_right_panel_prefs",
                               "set_right_panel_collapsed",
                               "set_right_panel_width",
                               "set_right_panel_section_collapsed",
                               "set_right_panel_section_hidden",
                               "get_files_prefs",
                               "set_files_folder_shown",
                               "get_editor_font_size",
                               "set_editor_font_size",
                               "get_editor_font",
                               "set_editor_font",
                               "get_editor_line_spacing",
                               "set_editor_line_spacing",
                               "get_readable_line_width",
                               "set_readable_line_width",
                               "get_ui_language",
                               "set_ui_language",
                               "get_images_config",
                               "set_images_config",
                               "get_build_identity",
                               "get_updates_config",
                               "set_updates_config",
                               "dismiss_whats_new",
                               "get_update_status",
                               "start_update_download",
                               "install_update",
                               "restart_to_update",
                               "paste_image",
                               "hold_clipboard_image",
                               "commit_paste_hold",
                               "release_paste_hold",
                               "pasted_asset_name",
                               "export_diagnostics_log",
                               "arm_scroll_trace",
                               "get_modules_config",
                               "set_modules_config",
                               "get_disabled_commands",
                               "get_keybindings",
                               "set_keybinding",
                               "remove_keybinding_entry",
                               "reset_keybindings",
                               "get_editor_config",
                               "set_new_file_mode",
                               "set_auto_pair_enabled",
                               "set_paste_html_convert",
                               "set_formatting_bar",
                               "set_empty_line_hint",
                               "toggle_formatting_bar",
                               "history_health",
                               "history_content",
                               "history_set_label",
                               "history_diff",
                               "history_list",
                               "history_origin",
                               "history_page_probe",
                               "history_restore",
                               "history_deleted",
                               "history_forget",
                               "history_forget_all",
                               "history_restore_deleted",
                               "history_restore_all",
                               "history_copy_to_note",
                               "copy_text",
                               "read_clipboard_text",
                               "set_primary_selection",
                               "copy_secret_text",
                               "hold_dropped_image",
                               "get_collapsed",
                               "set_collapsed",
                               "voice_position_get",
                               "voice_position_set",
                               "search",
                               "list_pages",
                               "suggest_pages",
                               "list_tags",
                               "suggest_tags",
                               "rescan_vault",
                               "vault_tasks",
                               "vault_agenda",
                               "resolve_link",
                               "follow_link",
                               "references",
                               "follow_block_ref",
                               "unresolved_links",
                               "tag_notes",
                               "resolve_embed",
                               "mint_block_anchor",
                               "link_target",
                               "graph_snapshot",
                               "read_file",
                               "file_hash",
                               "save_document",
                               "save_conflict_copy",
                               "create_journal_template",
                               "list_page_blocks",
                               "list_markdown",
                               "list_folders",
                               "create_note_in_folder",
                               "create_file",
                               "open_journal_day",
                               "list_journal_days",
                               "move_file",
                               "rename_file",
                               "undo_move",
                               "delete_file",
                               "delete_files",
                               "create_folder",
                               "delete_folder",
                               "folder_contents",
                               "move_folder",
                               "rename_folder",
                               "activate_vault",
                               "close_vault",
                               "list_vaults",
                               "reconfirm_vault",
                               "create_vault",
                               "open_vault",
                               "reopen_vault",
                               "get_task_schedule",
                               "get_journal_strip_shown",
                               "set_warning_days",
                               "set_horizon_days",
                               "set_day_starts",
                               "set_journal_strip_shown",
                               "set_task_state",
                               "restore_task_advance",
                               "set_task_states_bulk",
                               "set_task_dates",
                               "set_task_dates_bulk",
                               "set_task_rule",
                               "clear_task_rule",
                               "skip_task_occurrence",
                               "restore_task_skip",
                               "task_rule_preview",
                               "capture_take_pending",
                               "clipper_firefox_status",
                               "clipper_connect_firefox",
                               "clipper_last_clip",
                               "open_in_default_app",
                               "reveal_in_file_manager",
                               "reveal_app_location",
                               "export_fulfil_artifacts",
                               "export_cancel",
                               "export_preflight",
                               "export_note_html",
                               "delete_asset",
                               "copy_asset_image",
                               "share_asset",
                               "save_asset_as",
                               "image_rendition",
                               "get_voice_config",
                               "set_voice_config",
                               "voice_record_open",
                               "voice_record_start",
                               "voice_record_stop",
                               "voice_record_cancel",
                               "voice_record_state",
                               "voice_audio_open",
                               "voice_audio_window",
                               "voice_audio_close",
                               "voice_models_state",
                               "voice_model_download",
                               "voice_detector_download",
                               "voice_transcribe_start",
                               "voice_transcribe_cancel",
                               "voice_transcript_state",
                               "voice_transcript_commit",
                               "voice_transcript_settle",
                               "activity_snapshot",
                               "activity_mark_seen",
                               "get_activity_config",
                               "set_activity_config",
                               "reconcile_notifications",
                               "get_notification_settings",
                               "set_notification_settings",
                               "get_workspace_session",
                               "set_workspace_session",
                               "get_open_at_launch",
                               "set_open_at_launch",
                               "storage_summary",
                               "storage_inventory",
                               "storage_mentions",
                               "storage_unmentioned",
                               "storage_clean_unused",
                               "write_recovery",
                               "read_recovery",
                               "replay_recovery",
                               "clear_recovery",
                               "commit_editor_snapshot",
                               "list_orphaned_drafts",
                               "recover_orphaned_draft",
                               "sync_relay_health",
                               "sync_set_reachability",
                               "sync_vault",
                               "sync_adopt_page",
                               "sync_supersede_page",
                               "sync_adopt_all_pages",
                               "sync_supersede_all_pages",
                               "sync_register",
                               "sync_login",
                               "sync_logout",
                               "sync_unlock",
                               "sync_change_master_password",
                               "sync_delete_account",
                               "sync_start_over",
                               "sync_set_relay_url",
                               "sync_rebind_relay",
                               "sync_request_address_verification",
                               "sync_verify_address",
                               "sync_reset_request",
                               "sync_reset_complete",
                               "sync_reset_undo",
                               "sync_reset_cancel",
                               "sync_reset_with_kit_words",
                               "sync_reset_with_kit_file",
                               "sync_reset_mint_account_kit",
                               "sync_set_up_recovery_kit",
                               "sync_rotate_recovery_kit",
                               "sync_reveal_recovery_kit",
                               "sync_save_recovery_kit",
                               "sync_acknowledge_recovery_kit",
                               "sync_account_status",
                               "sync_account_info",
                               "sync_disable_vault",
                               "sync_export_vault",
                               "sync_import_vault",
                               "sync_cancel_transfer",
                               "sync_list_devices",
                               "sync_refresh_devices",
                               "sync_retire_device",
                               "sync_status",
                               "sync_list_remote_vaults",
                               "sync_recover_vault",
                               "sync_rejoin_vault",
                               "sync_rejoin_target",
                               "sync_recovery_name_for",
                               "sync_enable_vault",
                               "sync_rebuild_vault",
                               "sync_reestablish_vault",
                               "sync_new_vault_identity",
                               "sync_reset_vault",
                               "sync_supersede_vault",
                               "sync_identity_same_document",
                               "sync_identity_new_document",
                               "sync_identity_delete_file",
                               "sync_identity_rule_all",
                               "sync_dismiss_notice",
                               "sync_asset_status",
                               "sync_restore_asset",
                               "sync_delete_asset_everywhere"};
  for (const char* name : bound) {
    const CommandEntry* entry = find_command(name);
    // Ends the test before the entry is used, as find_command gives null for a name it does not
    // know.
    ASSERT_NE(entry, nullptr) << name;
    // Null here and not null on the next line together show that the handler comes from a binding
    // and not from the table.
    EXPECT_EQ(entry->handler, nullptr) << name;
    EXPECT_NE(handler_of(*entry), nullptr) << name;
  }
  int answered = 0;
  // The comparison binds tighter than +=, so each command that has a handler adds 1.
  for (const CommandEntry& e : command_table()) answered += handler_of(e) != nullptr;
  // Four commands have a handler without being listed above; log_frontend and get_app_version are
  // two of them. With the 256 names in the list that makes 260, the size of the table, so no
  // command in it is without a handler.
  EXPECT_EQ(answered, 4 + static_cast<int>(std::size(bound)));

  // A bound command answers for itself: here, that it has no configuration.
  EXPECT_TRUE(invoke_handler(call("get_sidebar_width")));
  auto replies = sink->take_replies();
  ASSERT_EQ(replies.size(), 1u);
  // The command is found and gets as far as asking for its state, which this App does not have.
  // The reply is therefore this refusal and not the text for a command that is not available.
  EXPECT_EQ(replies[0].value,
            "state not managed for field `state` on command `get_sidebar_width`: it is not "
            "registered");
}

// A refused call was still taken: invoke_handler returns true, and the refusal goes out as a reply
// that is not ok. Each text names the argument at fault and the command, then gives the reason.
TEST_F(Fixture, LogFrontendRefusalsCarryTheExactTexts) {
  struct Case {
    Json args;
    std::string text;
  };
  // Level names are matched by exact case, so Warn is refused just as the unknown debug is. A
  // level given as an object needs a single key, so the empty object gets a text of its own, apart
  // from the one for a number. A null message is refused, though the next test shows that a null
  // source is accepted.
  const std::vector<Case> cases = {
      {{{"message", "m"}},
       "invalid args `level` for command `log_frontend`: command log_frontend missing required key "
       "level"},
      {{{"level", "warn"}},
       "invalid args `message` for command `log_frontend`: command log_frontend missing required "
       "key message"},
      {{{"level", "Warn"}, {"message", "m"}},
       "invalid args `level` for command `log_frontend`: unknown variant `Warn`, expected one of "
       "`error`, `warn`, `info`"},
      {{{"level", "debug"}, {"message", "m"}},
       "invalid args `level` for command `log_frontend`: unknown variant `debug`, expected one of "
       "`error`, `warn`, `info`"},
      {{{"level", 3}, {"message", "m"}},
       "invalid args `level` for command `log_frontend`: invalid type: integer `3`, expected "
       "string or map"},
      {{{"level", Json::object()}, {"message", "m"}},
       "invalid args `level` for command `log_frontend`: invalid value: map, expected map with a "
       "single key"},
      {{{"level", "info"}, {"message", 5}},
       "invalid args `message` for command `log_frontend`: invalid type: integer `5`, expected a "
       "string"},
      {{{"level", "info"}, {"message", nullptr}},
       "invalid args `message` for command `log_frontend`: invalid type: null, expected a string"},
      {{{"level", "info"}, {"message", "m"}, {"source", true}},
       "invalid args `source` for command `log_frontend`: invalid type: boolean `true`, expected a "
       "string"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(invoke_handler(call("log_frontend", c.args)));
    // The command is synchronous, so its reply is already there. Taking it also clears the sink
    // for the next case, which keeps the expected count at one.
    auto replies = sink->take_replies();
    // The arguments are printed on failure, since the same lines run for each case and would not
    // tell which one went wrong.
    ASSERT_EQ(replies.size(), 1u) << c.args.dump();
    EXPECT_FALSE(replies[0].ok);
    EXPECT_EQ(replies[0].value, c.text) << c.args.dump();
  }
}

// The level may be a plain string or an object with one member, whose key is the level and whose
// value is null: "info" and {"info":null} are both accepted.
TEST_F(Fixture, LogFrontendAcceptsTheLevelAsAOneMemberObjectAndNullSource) {
  // The second object also shows that an empty message is accepted, that source may be null and
  // that an unknown argument such as extra does no harm.
  for (Json args : {Json{{"level", {{"info", nullptr}}}, {"message", "m"}},
                    Json{{"level", "error"}, {"message", ""}, {"source", nullptr}, {"extra", 1}}}) {
    EXPECT_TRUE(invoke_handler(call("log_frontend", args)));
    auto replies = sink->take_replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(replies[0].ok) << replies[0].value.dump();
    // Success carries no data, so the value is null; the ok flag is what tells it from a refusal.
    EXPECT_TRUE(replies[0].value.is_null());
  }
}

TEST_F(Fixture, ByteBodyIsRefusedWhereAnArgumentIsRead) {
  Invocation inv = call("log_frontend");
  // The body can hold raw bytes in place of JSON. Bytes have no keys to look up, so the refusal
  // names level, the first argument read, and says that the payload was bytes instead of calling
  // the key missing.
  inv.body = std::vector<std::uint8_t>{1, 2, 3};
  EXPECT_TRUE(invoke_handler(std::move(inv)));
  auto replies = sink->take_replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].value,
            "invalid args `level` for command `log_frontend`: command log_frontend expected a "
            "value for key level "
            "but the IPC call used a bytes payload");
}

// Goes through the lists that the modules, keybindings and editor features supply, so a command
// added to one of them is covered without a change here.
TEST_F(Fixture, SettingsCommandsRefuseBeforeTheyRunWithoutTheConfiguration) {
  // The braces form one std::initializer_list, so the three functions must return the same type.
  for (auto list : {features::modules::commands(), features::keybindings::commands(),
                    features::editor::commands()}) {
    for (const platform::shell::CommandBinding& b : list) {
      const std::string name(b.name);
      // Being synchronous is what lets the reply be taken below without waiting. The name has to
      // be in the table, since the pointer is used straight away.
      EXPECT_EQ(find_command(name)->mode, Mode::Sync) << name;
      // One object with several fields goes to all these commands, whatever arguments each of them
      // reads. The expected refusal is the same for each apart from the name, so it must come from
      // the state and not from an argument.
      EXPECT_TRUE(
          invoke_handler(call(name, Json::parse(R"({"config":{},"mode":"document","enabled":true,)"
                                                R"("command":"x","chords":[],"key":"k"})"))));
      auto replies = sink->take_replies();
      ASSERT_EQ(replies.size(), 1u) << name;
      // This is the same wording as for get_sidebar_width above with another name put in, so
      // commands that need a state refuse alike, whichever feature binds them.
      EXPECT_EQ(replies[0].value, "state not managed for field `state` on command `" + name +
                                      "`: it is not registered");
    }
  }
}

}  // namespace
}  // namespace nolvi::lib
