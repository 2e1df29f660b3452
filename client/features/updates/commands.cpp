/*
 * Answers the update commands that arrive through the shell and binds each command name to its
 * handler. Handlers that need shared state look it up before doing any work and reject the call
 * when the lookup fails; the work itself is left to the config, check, clock and install
 * functions. New settings come in through the strict argument reader at the top. Trouble with a
 * download or an install is reported inside a status view, so such a reply is resolved, not
 * rejected.
 */
#include <array>

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/features/updates/updates.hpp"
#include "client/platform/shell/answer.hpp"
#include "client/platform/shell/args.hpp"
#include "client/platform/shell/blocking.hpp"
#include "client/platform/ui_languages.hpp"

namespace nolvi::platform::shell::args {

// The `config` argument: an object whose members are each optional (a
// missing one is true) and given at most once, other members ignored; or an
// array of at most two booleans in the order show_whats_new, check.
template <>
struct WrittenArgReader<features::updates::config::UpdatesConfig> {
  static std::expected<features::updates::config::UpdatesConfig, std::string> read(
      const base::json_strict::Value& value) {
    features::updates::config::UpdatesConfig out;
    // The slot number ties the two written forms together: slot 0 is show_whats_new, slot 1 is
    // check. The array form uses its positions directly, so [false] turns the notes off and leaves
    // check at its default of true, and [] keeps both defaults. Reordering the slots would swap
    // the switches for callers that send an array.
    std::array<bool*, 2> flags{&out.show_whats_new, &out.check};
    auto take = [](const base::json_strict::Value& v,
                   bool* flag) -> std::expected<void, std::string> {
      const bool* on = v.as_bool();
      // as_bool gives a pointer, which tells a written false apart from a value that is no
      // boolean.
      if (on == nullptr) {
        return std::unexpected(
            fmt::format("invalid type: {}, expected a boolean", base::json_strict::describe(v)));
      }
      *flag = *on;
      return {};
    };
    if (const base::json_strict::Array* items = value.as_array()) {
      // Must come before the loop, because flags[i] has just two slots. Three items give "invalid
      // length 3" and none of them is read.
      if (items->size() > flags.size()) {
        return std::unexpected(fmt::format(
            "invalid length {}, expected struct UpdatesConfig with 2 elements", items->size()));
      }
      for (std::size_t i = 0; i < items->size(); ++i) {
        if (auto ok = take((*items)[i], flags[i]); !ok) return std::unexpected(ok.error());
      }
      return out;
    }
    const base::json_strict::Object* members = value.as_object();
    if (members == nullptr) {
      return std::unexpected(fmt::format("invalid type: {}, expected struct UpdatesConfig",
                                         base::json_strict::describe(value)));
    }
    std::array<bool, 2> seen{};
    for (const base::json_strict::Member& m : *members) {
      std::size_t i = 0;
      if (m.key == "show_whats_new") {
        i = 0;
      } else if (m.key == "check") {
        i = 1;
      } else {
        continue;
      }
      // Looks at the key alone and runs before the type test, so {"check": true, "check": true}
      // fails although both values agree. Keys skipped above may repeat.
      if (seen[i]) return std::unexpected(duplicate_field(m.key));
      seen[i] = true;
      if (auto ok = take(m.value, flags[i]); !ok) return std::unexpected(ok.error());
    }
    return out;
  }
};

}  // namespace nolvi::platform::shell::args

namespace nolvi::features::updates {

namespace shell = platform::shell;
namespace kconfig = kernel::config;
using config::UpdatesConfig;

namespace {

void get_build_identity(shell::Invocation&& call) {
  call.reply.resolve(
      build_identity_json(call.app != nullptr ? call.app->package().version : std::string()));
}

void get_updates_config(shell::Invocation&& call) {
  auto state = shell::args::state<kconfig::AppState>(call, "state");
  if (!state) return void(call.reply.reject(state.error()));
  shell::answer(call.reply, config::read_updates_section(**state),
                [](const UpdatesConfig& c) { return config::to_json(c); });
}

// The argument and both states are resolved before the write, so a call rejected for one of them
// changes no setting.
void set_updates_config(shell::Invocation&& call) {
  auto wanted = shell::args::required_as_written<UpdatesConfig>(call, "config");
  if (!wanted) return void(call.reply.reject(wanted.error()));
  auto state = shell::args::state<kconfig::AppState>(call, "state");
  if (!state) return void(call.reply.reject(state.error()));
  auto updates = shell::args::state<UpdatesState>(call, "updates");
  if (!updates) return void(call.reply.reject(updates.error()));

  // Turning the notes off marks this version's notes as seen.
  const auto& running = current_release_notes().version;
  std::optional<UpdateVersion> seen;
  // With notes for 1.4.0 running and show_whats_new false, 1.4.0 joins the same write as the
  // switches. With the notes on, or without a running version, seen stays empty and the stored
  // version is left as it is.
  if (!wanted->show_whats_new && running) seen = running;
  auto before = config::write_updates_section(**state, *wanted, seen);
  if (!before) return shell::answer(call.reply, before.error());

  // Compares with the switches this write replaced, so saving the same check value again neither
  // drops an offer nor wakes the thread. Going from true to false does both; false to true only
  // wakes it.
  if (before->check != wanted->check) {
    // No offer stands once the check is off, even before the check thread
    // has seen the change; the thread takes the new setting up at once.
    if (!wanted->check) (*updates)->clear_offer();
    (*updates)->wake();
  }
  call.reply.resolve(nullptr);
}

// Collects the inputs one by one and hands them to status_reply together. If the language, the
// switches or the seen version can't be read, the call ends with that error and no partial status
// is sent.
void get_update_status(shell::Invocation&& call) {
  auto state = shell::args::state<kconfig::AppState>(call, "state");
  if (!state) return void(call.reply.reject(state.error()));
  auto updates = shell::args::state<UpdatesState>(call, "updates");
  if (!updates) return void(call.reply.reject(updates.error()));
  StatusInputs in;
  in.release = &current_release_notes();
  in.today = clock::today();
  auto language = appearance::ui_language(**state, platform::preferred_ui_languages());
  if (!language) return shell::answer(call.reply, language.error());
  in.language = language->resolved;
  in.record = clock::read_record((*updates)->record_path());
  auto settings = config::read_updates_section(**state);
  if (!settings) return shell::answer(call.reply, settings.error());
  in.config = *settings;
  auto seen = config::read_seen_version(**state);
  if (!seen) return shell::answer(call.reply, seen.error());
  in.seen = *seen;
  in.check_runs = check::check_runs((*updates)->settings(), in.release->version);
  call.reply.resolve(status_reply(in, **updates));
}

void start_update_download(shell::Invocation&& call) {
  auto updates = shell::args::state<UpdatesState>(call, "updates");
  if (!updates) return void(call.reply.reject(updates.error()));
  std::shared_ptr<UpdatesState> shared = *updates;
  const auto& running = current_release_notes().version;
  // Called later, on the download thread, so it holds copies: shared keeps the state behind the
  // exiting flag alive, and running no longer depends on the reference above.
  auto services = [shared, running] {
    return install::live_download_services(running.value_or(UpdateVersion{}), shared->exiting());
  };
  call.reply.resolve(install::start_update_download(*call.app, shared, services).to_json());
}

void install_update(shell::Invocation&& call) {
  auto updates = shell::args::state<UpdatesState>(call, "updates");
  if (!updates) return void(call.reply.reject(updates.error()));
  shell::App& app = *call.app;
  std::shared_ptr<UpdatesState> shared = *updates;
  // The work holds its own share of the state, but app is taken by reference and has to outlive
  // it.
  Result<shell::Json> done = shell::run_blocking(call, [&app, shared]() -> Result<shell::Json> {
    return install::install_ready_update(app, *shared, install::executable_path()).to_json();
  });
  if (!done) {
    log::warn(std::string(kTarget) + "::install", "the update install did not finish",
              {{"error", done.error().message()}});
    return void(call.reply.resolve(UpdateStatusView::failed(UpdateFailureKind::Failed).to_json()));
  }
  call.reply.resolve(std::move(*done));
}

void restart_to_update(shell::Invocation&& call) {
  auto updates = shell::args::state<UpdatesState>(call, "updates");
  if (!updates) return void(call.reply.reject(updates.error()));
  const UpdateStatusView view = install::restart_to_update(*call.app, **updates);
  shell::App& app = *call.app;
  // The answer goes out before the loop is asked to end.
  call.reply.resolve(view.to_json());
  // In other phases the loop keeps running and the caller just learns the view.
  if (view.phase == UpdateStatusView::Phase::Installed) install::request_restart(app);
}

void dismiss_whats_new(shell::Invocation&& call) {
  auto state = shell::args::state<kconfig::AppState>(call, "state");
  if (!state) return void(call.reply.reject(state.error()));
  const auto& running = current_release_notes().version;
  // Without a running version there is nothing to mark, which counts as success.
  if (!running) return void(call.reply.resolve(nullptr));
  shell::answer(call.reply, config::mark_version_seen(**state, *running));
}

}  // namespace

std::span<const shell::CommandBinding> commands() {
  // Static, because the returned span refers to this array after the function has ended.
  static constexpr shell::CommandBinding kCommands[] = {
      {"get_build_identity", &get_build_identity},
      {"get_updates_config", &get_updates_config},
      {"set_updates_config", &set_updates_config},
      {"dismiss_whats_new", &dismiss_whats_new},
      {"get_update_status", &get_update_status},
      {"start_update_download", &start_update_download},
      {"install_update", &install_update},
      {"restart_to_update", &restart_to_update},
  };
  return kCommands;
}

}  // namespace nolvi::features::updates
