/*
 * Builds the whole fixture in the constructor: it writes and loads the configuration, opens the
 * account store, makes the scheduler and hands the states to the app. A test then binds handlers
 * and either passes one request at a time through step() on its own thread, or calls start() and
 * submits to the worker thread. The members share ownership with the app, so a test can change a
 * state that the dispatcher reads. bind() takes no lock, so handlers belong in place before
 * start().
 */
#pragma once

// An application with every state the sync worker's dispatcher fetches,
// over a temporary data root and configuration file, and a scheduler whose
// worker thread the test starts and stops; its commands run on it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client/features/sync/account/account.hpp"
#include "client/features/sync/credential/credential.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/state/state.hpp"
#include "client/features/sync/reachability/reachability.hpp"
#include "client/features/sync/scheduler/scheduler.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "client/platform/keyring/keyring.hpp"
#include "client/platform/shell/app.hpp"
#include "tests/client/platform/shell/fake_sink.hpp"
#include "tests/client/support/sql_rows.hpp"
#include "tests/client/support/temp_dir.hpp"

namespace nolvi::features::sync::scheduler::testing {

// Repeats one byte 32 times, so key_of(3) equals another key_of(3) and differs from key_of(4).
inline sync_protocol::Key key_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(b);
  return sync_protocol::Key(std::span<const std::uint8_t, 32>(bytes));
}

inline sync_protocol::Id16 id_of(std::uint8_t b) {
  sync_protocol::Id16 out{};
  out.fill(b);
  return out;
}

// Which states a test app leaves out.
struct Without {
  // True leaves the state out: {.sync_state = true} gives an app without the sync state.
  bool account_store = false;
  bool sync_state = false;
};

struct SyncApp {
  // Declared first and therefore destroyed last, after the members that may still use files in it.
  test::TempDir dir;
  kernel::exhaustion::ExhaustionState exhaustion;
  platform::shell::App app{{"nolvi", "0.65.0"}};
  std::shared_ptr<account::Store> store;
  std::shared_ptr<kernel::account::UnlockedKeys> unlocked =
      std::make_shared<kernel::account::UnlockedKeys>();
  std::shared_ptr<platform::keyring::MemoryKeyring> cache =
      std::make_shared<platform::keyring::MemoryKeyring>();
  std::shared_ptr<credential::SessionKeys> session =
      std::make_shared<credential::SessionKeys>(cache);
  std::shared_ptr<reachability::ReachabilityState> reach =
      std::make_shared<reachability::ReachabilityState>();
  std::shared_ptr<Scheduler> scheduler;
  std::shared_ptr<Worker> worker;

  // `config` is the text of config.toml; `relay` the scheduler's client.
  explicit SyncApp(std::string_view config = "version = 1\n",
                   std::optional<relay_client::RelayClient> relay = std::nullopt,
                   Without without = {}) {
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // load_from reads it.
    std::ofstream(dir.path() / "config.toml") << config;
    auto loaded = kernel::config::AppState::load_from(dir.path() / "config.toml");
    EXPECT_TRUE(loaded) << loaded.error().message();
    store = account::open_or_degrade(dir.path() / "data", exhaustion);
    EXPECT_TRUE(store->device_actor_id());
    scheduler =
        relay ? std::make_shared<Scheduler>(std::move(*relay)) : std::make_shared<Scheduler>();
    if (!without.account_store) {
      app.states().manage(std::static_pointer_cast<kernel::account::AccountStore>(store));
    }
    app.states().manage(std::make_shared<db::SyncDb>(dir.path() / "data", exhaustion, false));
    app.states().manage(unlocked);
    app.states().manage(session);
    if (!without.sync_state) {
      auto state = std::make_shared<drive::state::SyncState>();
      // One object is handed over under two types, its own and its kernel base, so changes made
      // through either are seen by both.
      app.states().manage(state);
      app.states().manage(std::static_pointer_cast<kernel::sync_status::SyncState>(state));
    }
    app.states().manage(reach);
    app.states().manage(std::make_shared<kernel::fs::FileWriteLock>());
    app.states().manage(scheduler);
    app.states().manage(std::make_shared<kernel::config::AppState>(std::move(*loaded)));
  }
  // The body runs before any member is destroyed, so the worker stops while the app it works on
  // still exists.
  ~SyncApp() { stop(); }

  void start() {
    auto started = start_worker(app, scheduler);
    // On failure this leaves only start(); worker stays empty and a later stop() does nothing.
    ASSERT_TRUE(started) << started.error().message();
    worker = *started;
  }
  void stop() {
    // Resetting the pointer makes a second call harmless: a test may stop early and the destructor
    // calls again.
    if (worker) worker->stop();
    worker.reset();
  }

  std::string rows(std::string_view sql) {
    // A store that cannot be locked reads as an empty string, not as a test failure.
    auto conn = store->lock();
    return conn ? test::sql_rows(**conn, sql) : "";
  }

  // Binds `kind` to `handler`.
  void bind(RequestKind kind, Handler handler) {
    scheduler->handlers[static_cast<std::size_t>(kind)] = std::move(handler);
  }

  // A request with its own channel.
  static std::pair<SchedulerRequest, ReplyReceiver> request(RequestKind kind,
                                                            Payload payload = {}) {
    auto [sender, receiver] = SchedulerReply::channel();
    return {SchedulerRequest{kind, std::move(sender), std::move(payload)}, std::move(receiver)};
  }

  // Serves one request as the worker does and returns its reply.
  Reply step(RequestKind kind, Payload payload = {}) {
    auto [req, receiver] = request(kind, std::move(payload));
    // Runs on the calling thread, so the handler has finished before the reply is read. A missing
    // reply fails the test and comes back as an error, which keeps callers from reading an empty
    // optional.
    worker_step(app, *scheduler, std::move(req));
    auto reply = receiver.recv();
    EXPECT_TRUE(reply.has_value());
    if (!reply) return std::unexpected(CommandError::sync("no reply"));
    return std::move(*reply);
  }

  // Runs the command `name` of `bindings` with `args` on this app: its one
  // reply.
  platform::shell::testing::FakeSink::Reply run_command(
      std::span<const platform::shell::CommandBinding> bindings, std::string_view name,
      platform::shell::Json args) {
    auto sink = std::make_shared<platform::shell::testing::FakeSink>();
    for (const auto& binding : bindings) {
      if (binding.name != name) continue;
      platform::shell::Invocation call;
      call.command = std::string(name);
      // Moving inside the loop is fine because the matching binding always returns.
      call.body = std::move(args);
      call.app = &app;
      call.reply = platform::shell::ReplyHandle(sink, 1, call.command);
      binding.handler(std::move(call));
      // The replies are collected as soon as the handler returns, so a command has to answer
      // before then to be counted.
      auto replies = sink->take_replies();
      EXPECT_EQ(replies.size(), 1u) << name;
      return replies.empty() ? platform::shell::testing::FakeSink::Reply{} : replies[0];
    }
    ADD_FAILURE() << "no command " << name;
    return {};
  }

  std::vector<RequestKind> queued_kinds() {
    std::vector<RequestKind> out;
    auto q = scheduler->queue.lock();
    // Copies the kinds in queue order and leaves the requests queued.
    for (const auto& r : q->requests) out.push_back(r.kind);
    return out;
  }
};

}  // namespace nolvi::features::sync::scheduler::testing
