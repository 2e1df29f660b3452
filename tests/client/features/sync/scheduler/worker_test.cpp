// The sync worker's order of service, its dispatcher over the request kinds
// and its stop.

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "client/features/sync/account/account.hpp"
#include "client/kernel/clock.hpp"
#include "tests/client/features/sync/scheduler/sync_app.hpp"

namespace nolvi::features::sync::scheduler {
namespace {

using testing::SyncApp;
using namespace std::chrono_literals;

// ---- The order of service ----

struct TakeWork : ::testing::Test {
  SchedulerQueue q;
  Monotonic t0{std::chrono::hours(1)};
  // take_work moves this value forward itself; the tests only choose the current time, as an
  // offset from t0.
  Monotonic tick = t0;

  Work take(std::chrono::nanoseconds since_t0 = 0s) { return take_work(q, tick, t0 + since_t0); }

  void push(RequestKind kind) {
    // The receiver is dropped when push returns. These tests look only at which work is taken and
    // never answer it.
    auto [sender, receiver] = SchedulerReply::channel();
    push_request(q, SchedulerRequest{kind, std::move(sender), {}});
  }

  std::string served(const Work& w) {
    switch (w.kind) {
      // The request is read only for this kind of work; the others carry none to name.
      case Work::Kind::Request: return std::string(kind_name(w.request->kind));
      case Work::Kind::Round: return "round " + w.vault + (w.requested ? " requested" : "");
      case Work::Kind::Wait: return "wait";
      case Work::Kind::Stop: return "stop";
    }
    return "?";
  }
};

TEST_F(TakeWork, RequestsComeFirstInOrderThenDueVaultsByIdOnce) {
  push(RequestKind::Login);
  push(RequestKind::RefreshDevices);
  enqueue_vault(q, "b");
  // Put straight into the due set, without the requested mark, so its round is served as "round a"
  // with no suffix. It still goes before b, which was queued earlier, because due vaults are taken
  // in id order.
  q.due.insert("a");
  for (int i = 0; i < 3; ++i) enqueue_vault(q, "c");
  std::vector<std::string> order;
  for (Work w = take(); w.kind != Work::Kind::Wait; w = take()) {
    if (w.kind == Work::Kind::Round) {
      // take_work names the running vault itself while taking the work; the caller does not have
      // to.
      EXPECT_EQ(q.running_vault, w.vault);
    }
    order.push_back(served(w));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Login", "RefreshDevices", "round a",
                                             "round b requested", "round c requested"}));
  // Taking a round also uses up its requested mark, so a later periodic round would not count as
  // requested.
  EXPECT_TRUE(q.requested.empty());
}

TEST_F(TakeWork, TheActiveVaultIsDueEveryThirtySecondsOfIdleness) {
  q.active_vault = "v";
  // Not yet: the wait is the rest of the 30 seconds.
  Work w = take(29s + 999ms);
  EXPECT_EQ(served(w), "wait");
  // 30 s less the 29.999 s already passed leaves 1 ms.
  EXPECT_EQ(w.wait, 1ms);
  // Other work does not move the tick.
  push(RequestKind::Login);
  EXPECT_EQ(served(take(10s)), "Login");
  EXPECT_EQ(served(take(30s)), "round v");
  // The tick moves to the moment the round was taken. A second look at 30 s therefore waits, 59 s
  // is only 29 s later and waits too, and 60 s is due again.
  EXPECT_EQ(tick, t0 + 30s);
  EXPECT_EQ(served(take(30s)), "wait");
  EXPECT_EQ(served(take(59s)), "wait");
  EXPECT_EQ(served(take(60s)), "round v");
  // A busy spell: the active vault runs as soon as the queue empties.
  push(RequestKind::Login);
  // The tick last moved at 60 s, so the active vault is long overdue at 200 s, but a queued
  // request still goes first.
  EXPECT_EQ(served(take(200s)), "Login");
  EXPECT_EQ(served(take(200s)), "round v");

  // Without an active vault the worker sleeps in 30-second waits.
  q.active_vault.reset();
  w = take(300s);
  EXPECT_EQ(served(w), "wait");
  // The tick has run out here as well. With no vault to run, it restarts at the current time and
  // the full 30 s are waited, rather than a wait of zero that would keep the thread spinning.
  EXPECT_EQ(w.wait, 30s);
  EXPECT_EQ(tick, t0 + 300s);
}

TEST_F(TakeWork, AStoppingQueueStopsBeforeAnyWork) {
  push(RequestKind::Login);
  q.stopping = true;
  EXPECT_EQ(served(take()), "stop");
  // The request stays in the queue: stopping takes no work, and what is left there has still to be
  // answered.
  EXPECT_EQ(q.requests.size(), 1u);
}

// ---- The worker thread ----

// A handler that waits until the test lets it go.
struct Gate {
  // Guards both flags. Neither is ever lowered again, so after release() any later pass() goes
  // straight through.
  std::mutex m;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;
  void pass() {
    std::unique_lock l(m);
    entered = true;
    cv.notify_all();
    // Waiting gives up the mutex, which lets wait_entered() and release() take it. The predicate
    // covers a release() that came before the wait.
    cv.wait(l, [&] { return open; });
  }
  void wait_entered() {
    std::unique_lock l(m);
    cv.wait(l, [&] { return entered; });
  }
  void release() {
    std::lock_guard l(m);
    open = true;
    cv.notify_all();
  }
};

struct SyncWorker : ::testing::Test {
  // Declared first, so it is destroyed after the gate, the mutex and the list below. Handlers that
  // use those, or a test's own locals, need the worker stopped before the test body ends.
  SyncApp s;
  Gate gate;
  std::mutex m;
  std::vector<std::string> served;

  void note(std::string what) {
    // Handlers append from the worker thread while the test reads from its own, so both sides take
    // the mutex.
    std::lock_guard l(m);
    served.push_back(std::move(what));
  }
  std::vector<std::string> seen() {
    std::lock_guard l(m);
    return served;
  }
};

TEST_F(SyncWorker, ServesRequestsInOrderAndTheVaultAfterBoth) {
  s.bind(RequestKind::Login, [&](HandlerContext&) -> Reply {
    // Holds the worker inside Login while the test queues the rest, so the order seen comes from
    // the queue and not from timing.
    gate.pass();
    note("Login");
    return ReplyValue();
  });
  s.bind(RequestKind::RefreshDevices, [&](HandlerContext&) -> Reply {
    note("RefreshDevices");
    return ReplyValue(platform::shell::Json::array());
  });
  // A promise can be set only once, a second time throws. One round is requested and no vault is
  // active, so one round runs.
  std::promise<void> round_done;
  s.scheduler->run_round = [&](platform::shell::App&, Scheduler& sch, const std::string& id,
                               bool requested, bool&) {
    // Taking the queue's lock here relies on the worker not holding it while a round runs.
    EXPECT_EQ(sch.queue.lock()->running_vault, id);
    note("round " + id + (requested ? " requested" : ""));
    round_done.set_value();
  };
  s.start();
  auto [login, login_reply] = SyncApp::request(RequestKind::Login);
  s.scheduler->submit(std::move(login));
  // Without this wait, the next request could be queued before the worker has taken Login.
  gate.wait_entered();
  auto [devices, devices_reply] = SyncApp::request(RequestKind::RefreshDevices);
  s.scheduler->submit(std::move(devices));
  s.scheduler->request_round("v");
  gate.release();
  ASSERT_TRUE(login_reply.recv().value());
  ASSERT_TRUE(devices_reply.recv().value());
  round_done.get_future().wait();
  // The promise is set inside the round, before the worker has cleared running_vault. Stopping
  // first lets the round finish, so the check below reads the final value.
  s.stop();
  EXPECT_EQ(seen(), (std::vector<std::string>{"Login", "RefreshDevices", "round v requested"}));
  EXPECT_FALSE(s.scheduler->queue.lock()->running_vault);
}

TEST_F(SyncWorker, ADueVaultWithoutTheSyncStateIsTakenAndSkipped) {
  SyncApp bare("version = 1\n", std::nullopt, {.sync_state = true});
  bool ran = false;
  bare.scheduler->run_round = [&](platform::shell::App&, Scheduler&, const std::string&, bool,
                                  bool&) { ran = true; };
  bare.scheduler->request_round("v");
  bare.start();
  // Taken off the due set, and no longer running: skipped.
  for (;;) {
    auto q = bare.scheduler->queue.lock();
    // An empty due set is not enough: the vault leaves it when taken, while running_vault still
    // names it.
    if (q->due.empty() && !q->running_vault) break;
    // Waiting through the guard gives the lock up for at most 1 ms, so the worker can get on
    // between two looks.
    q.wait_for(bare.scheduler->wake_condition(), 1ms);
  }
  bare.stop();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(bare.scheduler->queue.lock()->requested.empty());
}

TEST_F(SyncWorker, StoppingAnswersTheWaitingCommandsThatSyncDidNotRespond) {
  s.bind(RequestKind::Login, [&](HandlerContext&) -> Reply {
    gate.pass();
    return ReplyValue();
  });
  s.start();
  // ask() blocks until its answer arrives, so each of the three commands needs a thread of its
  // own.
  auto first =
      std::async(std::launch::async, [&] { return s.scheduler->ask(RequestKind::Login, {}); });
  gate.wait_entered();
  auto second = std::async(std::launch::async,
                           [&] { return s.scheduler->ask(RequestKind::ResetRequest, {}); });
  auto third = std::async(std::launch::async,
                          [&] { return s.scheduler->ask(RequestKind::ResetCancel, {}); });
  // Both queued behind the running request.
  while (s.queued_kinds().size() < 2) std::this_thread::yield();
  // Comes before the gate opens. The other way round, the worker could finish Login and serve
  // ResetRequest before it saw the stop.
  s.scheduler->stop();
  gate.release();
  s.worker->stop();
  // The request already running completes and keeps its own answer; only those still queued get
  // the no-answer error.
  EXPECT_TRUE(first.get());
  for (auto* left : {&second, &third}) {
    Reply r = left->get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "sync error: " + std::string(kNoAnswer));
  }
  // A command after the stop is answered the same at once.
  Reply late = s.scheduler->ask(RequestKind::RelayHealth, {});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "sync error: " + std::string(kNoAnswer));
}

TEST_F(SyncWorker, ACommandThatStoppedWaitingDoesNotStopTheNext) {
  int calls = 0;
  s.bind(RequestKind::Login, [&](HandlerContext&) -> Reply {
    // A plain int is enough, because it is read only after s.stop().
    ++calls;
    return std::unexpected(CommandError::sync("refused"));
  });
  s.start();
  {
    auto [gone, receiver] = SyncApp::request(RequestKind::Login);
    // The command gives up before the worker answers.
    { ReplyReceiver drop = std::move(receiver); }
    // The receiver is already gone at this point, so the worker's answer is certain to find nobody
    // waiting.
    s.scheduler->submit(std::move(gone));
  }
  Reply next = s.scheduler->ask(RequestKind::Login, {});
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message(), "sync error: refused");
  s.stop();
  // Two calls: the handler ran for the abandoned request as well, and failing to deliver that
  // answer did not end the worker.
  EXPECT_EQ(calls, 2);
}

// ---- The dispatcher ----

TEST(SyncDispatch, ReachabilityFollowsTheListedKindsVerdicts) {
  struct Case {
    const char* name;
    RequestKind kind;
    bool unreachable;  // else success
    std::uint8_t before;
    std::uint8_t after;
  };
  // Offline, 1, is the user's choice and outlasts a failed request; unreachable, 2, is what the
  // worker observed. So a failed Register turns 0 into 2 but leaves 1 alone, and a successful one
  // turns 2 back into 0.
  const std::uint8_t online = 0, offline = 1, unreachable = 2;
  const Case cases[] = {
      {"unreachable keeps offline", RequestKind::Register, true, offline, offline},
      {"unreachable from online", RequestKind::Register, true, online, unreachable},
      {"success of a listed kind", RequestKind::Register, false, unreachable, online},
      {"Logout changes nothing", RequestKind::Logout, false, unreachable, unreachable},
      {"RefreshDevices changes nothing", RequestKind::RefreshDevices, true, online, online},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncApp s;
    s.bind(c.kind, [&](HandlerContext&) -> Reply {
      if (c.unreachable) {
        // Wrapped in a trace, so the dispatcher has to recognise the unreachable relay through it.
        return std::unexpected(
            CommandError::traced("t-1", CommandError::relay_unreachable("http://127.0.0.1:1")));
      }
      return ReplyValue();
    });
    s.reach->value.store(c.before);
    (void)s.step(c.kind);
    EXPECT_EQ(s.reach->value.load(), c.after);
  }
}

// Counts every way into the account store.
class CountingStore final : public kernel::account::AccountStore {
 public:
  // Forwards to the real store. Each override counts before it forwards, so an attempt that fails
  // is counted too.
  explicit CountingStore(std::shared_ptr<kernel::account::AccountStore> inner)
      : AccountStore(kernel::exhaustion::ExhaustionState()), inner_(std::move(inner)) {}
  int reads = 0;
  Result<kernel::account::AccountLock> lock() override {
    ++reads;
    return inner_->lock();
  }
  Result<std::uint64_t> device_actor_id() override {
    ++reads;
    return inner_->device_actor_id();
  }
  Result<std::optional<kernel::account::StoredVaultRoot>> load_vault_root(
      std::string_view vault_id) override {
    ++reads;
    return inner_->load_vault_root(vault_id);
  }

 private:
  std::shared_ptr<kernel::account::AccountStore> inner_;
};

TEST(SyncDispatch, OfflineByChoiceRefusesTheRelayKindsBeforeAnyWork) {
  // Leaves the account store out so that the counting one can be registered in its place.
  SyncApp s("version = 1\n", std::nullopt, {.account_store = true});
  auto counting = std::make_shared<CountingStore>(s.store);
  s.app.states().manage(std::static_pointer_cast<kernel::account::AccountStore>(counting));
  bool ran = false;
  s.bind(RequestKind::ResetWithKitWords, [&](HandlerContext&) -> Reply {
    ran = true;
    return ReplyValue();
  });
  s.reach->value.store(1);
  Payload words;
  words.words.emplace_back("abandon");
  Reply r = s.step(RequestKind::ResetWithKitWords, std::move(words));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CommandError::Kind::Offline);
  EXPECT_FALSE(ran);
  // The refusal comes before even a look at the account, not merely before the handler.
  EXPECT_EQ(counting->reads, 0);
  // The user's choice stands.
  EXPECT_EQ(s.reach->value.load(), 1);
}

TEST(SyncDispatch, KindsWithoutTheirStateOrHandlerSaySo) {
  SyncApp s;
  // A kind this build leaves without a handler.
  s.bind(RequestKind::ResetWithKitFile, Handler());
  Reply unbound = s.step(RequestKind::ResetWithKitFile);
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().message(), "sync error: this request is not available in this build");

  // Here Register does have a handler, so its refusal can only come from the missing sync state.
  SyncApp bare("version = 1\n", std::nullopt, {.sync_state = true});
  bare.bind(RequestKind::Register, [](HandlerContext&) -> Reply { return ReplyValue(); });
  bare.bind(RequestKind::RequestAddressVerification,
            [](HandlerContext&) -> Reply { return ReplyValue(); });
  Reply needs_state = bare.step(RequestKind::Register);
  ASSERT_FALSE(needs_state);
  EXPECT_EQ(needs_state.error().message(), "sync error: sync state is not initialised");
  // A kind that does not use the sync state still runs.
  EXPECT_TRUE(bare.step(RequestKind::RequestAddressVerification));
}

TEST(SyncDispatch, SignedInKindsNeedTheHeldKeyAndWipeItAfter) {
  SyncApp s("version = 1\n[sync]\nemail = \"ada@example.com\"\n");
  std::optional<sync_protocol::Key> seen;
  s.bind(RequestKind::RotateRecoveryKit, [&](HandlerContext& c) -> Reply {
    // Copies the key out, so it can be compared once the handler's context is gone.
    seen.emplace(*c.account_key);
    return ReplyValue(true);
  });
  Reply none = s.step(RequestKind::RotateRecoveryKit);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "enter your password to unlock Nolvi first. Nothing was changed");
  // With no key held the request is refused before the handler runs.
  EXPECT_FALSE(seen);

  // Held under the same address as the configuration names. The first key is the one the handler
  // must receive, which is why the two differ.
  ASSERT_TRUE(s.session->cache_keys("ada@example.com", testing::key_of(3), testing::key_of(4),
                                    kernel::clock::unix_now_secs()));
  EXPECT_TRUE(s.step(RequestKind::RotateRecoveryKit).value() == ReplyValue(true));
  ASSERT_TRUE(seen);
  EXPECT_TRUE(*seen == testing::key_of(3));
}

TEST(SyncDispatch, UnlockQueuesTheActiveVaultAndOneKitResume) {
  SyncApp s;
  account::StoredRecoveryKit kit;
  kit.email = "ada@example.com";
  kit.wrapped_seed = {1, 2, 3};
  ASSERT_TRUE(account::store_recovery_kit(*s.store, kit));
  s.bind(RequestKind::Unlock, [](HandlerContext&) -> Reply { return ReplyValue(); });
  // Written straight into the queue instead of through set_active_vault, which would mark the
  // vault due by itself. The marks checked below can then come only from Unlock.
  s.scheduler->queue.lock()->active_vault = "v";
  EXPECT_TRUE(s.step(RequestKind::Unlock));
  EXPECT_TRUE(s.step(RequestKind::Unlock));
  // No worker is running, so the first resume request is still queued when the second Unlock
  // looks, and no second one is added.
  EXPECT_EQ(s.queued_kinds(), std::vector<RequestKind>{RequestKind::ResumeKitRotation});
  auto q = s.scheduler->queue.lock();
  EXPECT_TRUE(q->due.contains("v"));
  EXPECT_TRUE(q->requested.contains("v"));
}

TEST(SyncDispatch, FollowUpsRunOnlyAfterSuccessAndAsTheReplySays) {
  struct Case {
    const char* name;
    RequestKind kind;
    Reply reply;
    bool resume;
  };
  // The reply's value decides, not success alone. Register with an address in its reply is still
  // waiting for it and resumes nothing, while an empty optional means signed in. For RejoinVault,
  // 1 is waiting and 0 is rejoined.
  const Case cases[] = {
      {"Register with an address waiting", RequestKind::Register,
       ReplyValue(std::optional<std::string>("ada@example.com")), false},
      {"Register signed in", RequestKind::Register, ReplyValue(std::optional<std::string>()), true},
      {"Login refused", RequestKind::Login, std::unexpected(CommandError::sync("no")), false},
      {"RejoinVault waiting", RequestKind::RejoinVault, ReplyValue(std::uint8_t{1}), false},
      {"RejoinVault rejoined", RequestKind::RejoinVault, ReplyValue(std::uint8_t{0}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncApp s;
    account::StoredRecoveryKit kit;
    kit.email = "ada@example.com";
    kit.wrapped_seed = {1};
    // A kit is stored in every case, so a missing resume comes from the reply and not from having
    // nothing to resume.
    ASSERT_TRUE(account::store_recovery_kit(*s.store, kit));
    s.bind(c.kind, [&](HandlerContext&) -> Reply { return c.reply; });
    (void)s.step(c.kind);
    EXPECT_EQ(s.queued_kinds().size(), c.resume ? 1u : 0u);
  }
  // Without a kit there is nothing to resume.
  SyncApp s;
  s.bind(RequestKind::Login, [](HandlerContext&) -> Reply { return ReplyValue(); });
  EXPECT_TRUE(s.step(RequestKind::Login));
  EXPECT_TRUE(s.queued_kinds().empty());
}

TEST(SyncDispatch, EnableVaultIsDueRequestedAndPageKindsNeedAKnownVault) {
  SyncApp s;
  s.bind(RequestKind::EnableVault, [](HandlerContext& c) -> Reply {
    EXPECT_TRUE(c.write_lock);
    // An unknown vault is looked up in vain; the handler runs all the same.
    EXPECT_FALSE(c.vault_folder);
    return ReplyValue();
  });
  bool adopted = false;
  s.bind(RequestKind::AdoptPage, [&](HandlerContext&) -> Reply {
    adopted = true;
    return ReplyValue();
  });
  auto for_vault = [] {
    Payload p;
    p.vault_id = "0123456789abcdef";
    return p;
  };
  EXPECT_TRUE(s.step(RequestKind::EnableVault, for_vault()));
  {
    // The scope returns the queue's lock before the next step, which runs on this same thread.
    auto q = s.scheduler->queue.lock();
    EXPECT_TRUE(q->due.contains("0123456789abcdef"));
    EXPECT_TRUE(q->requested.contains("0123456789abcdef"));
  }
  Reply page = s.step(RequestKind::AdoptPage, for_vault());
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message(),
            CommandError::vault("unknown vault: 0123456789abcdef").message());
  // For a page kind the failed lookup is final and the handler is not reached, unlike EnableVault
  // above.
  EXPECT_FALSE(adopted);
}

TEST(SyncClock, BeforeTheEpochReadsZero) {
  using std::chrono::system_clock;
  // Five seconds before the epoch must give 0, not wrap round to a huge unsigned number.
  EXPECT_EQ(kernel::clock::unix_secs_at(system_clock::time_point(-5s)), 0u);
  // The 999 ms are cut off, not rounded up to the next second.
  EXPECT_EQ(kernel::clock::unix_secs_at(system_clock::time_point(1'800'000'000s + 999ms)),
            1'800'000'000u);
}

}  // namespace
}  // namespace nolvi::features::sync::scheduler
