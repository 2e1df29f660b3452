// The account commands' side of the channel to the sync worker, over a
// running worker whose handlers the test puts: what reaches the payload,
// what a refused argument leaves queued, and how replies read; then the
// signed-in check every account-writing request runs first.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "client/features/sync/commands/commands.hpp"
#include "client/features/sync/seat/seat.hpp"
#include "client/kernel/clock.hpp"
#include "tests/client/features/sync/scheduler/sync_app.hpp"

namespace nolvi::features::sync::commands {
namespace {

using platform::shell::Json;
using platform::shell::testing::FakeSink;
using scheduler::HandlerContext;
using scheduler::Reply;
using scheduler::ReplyValue;
using scheduler::RequestKind;
using scheduler::testing::key_of;
using scheduler::testing::SyncApp;

// What a handler saw of its request.
struct Seen {
  // Optional in each field to tell a value left out from an empty one: an empty invitation is
  // recorded as "" and a login's missing one as none.
  std::optional<std::string> email;
  std::optional<std::string> invitation;
  std::optional<std::string> device_name;
  std::optional<std::string> password;
};

// Runs a real worker with recording handlers. They write `seen` on the worker's side, so the
// vector is guarded by the mutex while the worker runs, and a test reads it after a stop or leaves
// it alone.
struct Harness {
  SyncApp s;
  std::mutex mutex;
  std::vector<Seen> seen;

  // Login and Register record their payload; Register answers `waiting`.
  explicit Harness(std::optional<std::string> waiting = std::nullopt) {
    // The password is copied out of its view into a string, so the record doesn't depend on the
    // request's payload staying alive.
    auto record = [this](HandlerContext& c) {
      std::lock_guard lock(mutex);
      seen.push_back({c.payload.email, c.payload.invitation, c.payload.device_name,
                      c.payload.password ? std::optional<std::string>(c.payload.password->view())
                                         : std::nullopt});
    };
    s.bind(RequestKind::Login, [record](HandlerContext& c) -> Reply {
      record(c);
      return ReplyValue();
    });
    // A set `waiting` stands for an address that still needs verifying, an empty one for a
    // registration that is complete.
    s.bind(RequestKind::Register, [record, waiting](HandlerContext& c) -> Reply {
      record(c);
      return ReplyValue(waiting);
    });
    // Both handlers are bound by now, so a request finds its handler as soon as the worker runs.
    s.start();
  }
  // Stops the worker before the members go, because the handlers use `seen` and the mutex through
  // `this`.
  ~Harness() { s.stop(); }
  // The bound handlers hold a pointer to this object, so a copy would record into the original.
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  FakeSink::Reply run(std::string_view name, Json args) {
    return s.run_command(commands(), name, std::move(args));
  }
};

TEST(AccountCommands, ArgumentsReachTheWorkerAsTheyCameOrNothingIsQueued) {
  const Json login = {{"email", " A@B.com "}, {"masterPassword", "pw"}, {"deviceName", " "}};
  // The two refused logins differ from the good one in a single key, so the refusal can be put
  // down to that key.
  Json missing = login;
  missing.erase("masterPassword");
  Json number = login;
  number["masterPassword"] = 5;
  const struct {
    const char* what;
    const char* command;
    Json args;
    std::optional<Seen> seen;  // none: refused, nothing queued
    // For a login that goes through this is JSON null, which is how the handler's empty ReplyValue
    // reads.
    Json reply;                // the reply, or the refusal text
  } cases[] = {
      {"untrimmed", "sync_login", login, Seen{" A@B.com ", std::nullopt, " ", "pw"}, nullptr},
      {"empty invitation",
       "sync_register",
       {{"email", "a@b.com"}, {"masterPassword", ""}, {"deviceName", "d"}, {"invitation", ""}},
       Seen{"a@b.com", "", "d", ""},
       Json{{"kind", "registered"}}},
      {"missing password", "sync_login", missing, std::nullopt,
       "invalid args `masterPassword` for command `sync_login`: command sync_login missing "
       "required key masterPassword"},
      {"a number for the password", "sync_login", number, std::nullopt,
       "invalid args `masterPassword` for command `sync_login`: invalid type: integer `5`, "
       "expected a string"},
      {"invitation left out",
       "sync_register",
       {{"email", "a@b.com"}, {"masterPassword", "p"}, {"deviceName", "d"}},
       std::nullopt,
       "invalid args `invitation` for command `sync_register`: command sync_register missing "
       "required key invitation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new worker for each case, so `seen` holds this case's request or nothing. The empty
    // password and invitation do arrive: rules about content don't belong to this step.
    Harness h;
    auto r = h.run(c.command, c.args);
    EXPECT_EQ(r.ok, c.seen.has_value()) << r.value.dump();
    EXPECT_EQ(r.value, c.reply);
    // Stopped before `seen` is read without the mutex. The destructor stops it a second time, so
    // stop() has to bear being repeated.
    h.s.stop();
    ASSERT_EQ(h.seen.size(), c.seen ? 1u : 0u);
    // Checked for refused and accepted cases alike: an accepted request has been taken off the
    // queue, and a refused one was not put there.
    EXPECT_TRUE(h.s.queued_kinds().empty());
    if (!c.seen) continue;
    EXPECT_EQ(h.seen[0].email, c.seen->email);
    EXPECT_EQ(h.seen[0].invitation, c.seen->invitation);
    EXPECT_EQ(h.seen[0].device_name, c.seen->device_name);
    EXPECT_EQ(h.seen[0].password, c.seen->password);
  }
}

TEST(AccountCommands, ARegistrationWaitingForItsAddressSaysSo) {
  Harness h(std::string("a@example.com"));
  auto r = h.run("sync_register", {{"email", " A@Example.com "},
                                   {"masterPassword", "p"},
                                   {"deviceName", "d"},
                                   {"invitation", "x"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  // The address comes from the worker's reply, not from the argument typed with spaces and
  // capitals. With no address to report, the kind is "registered" instead.
  EXPECT_EQ(r.value, (Json{{"kind", "pending-verification"}, {"email", "a@example.com"}}));
}

TEST(KitAndResetCommands, AMissingOrMistypedArgumentQueuesNothing) {
  // The list argument can be refused in three ways: left out, a string where a sequence is wanted,
  // or an element of the wrong type after a good one.
  const struct {
    const char* command;
    Json args;
    const char* refusal;
  } cases[] = {
      {"sync_save_recovery_kit", Json::object(),
       "invalid args `dest` for command `sync_save_recovery_kit`: command sync_save_recovery_kit "
       "missing required key dest"},
      {"sync_reset_with_kit_file", Json::object(),
       "invalid args `src` for command `sync_reset_with_kit_file`: command "
       "sync_reset_with_kit_file missing required key src"},
      {"sync_reset_with_kit_words", Json::object(),
       "invalid args `words` for command `sync_reset_with_kit_words`: command "
       "sync_reset_with_kit_words missing required key words"},
      {"sync_reset_with_kit_words",
       {{"words", "abandon ability"}},
       "invalid args `words` for command `sync_reset_with_kit_words`: invalid type: string "
       "\"abandon ability\", expected a sequence"},
      {"sync_reset_with_kit_words",
       {{"words", Json::array({"abandon", 7})}},
       "invalid args `words` for command `sync_reset_with_kit_words`: invalid type: integer `7`, "
       "expected a string"},
      {"sync_reset_cancel", Json::object(),
       "invalid args `token` for command `sync_reset_cancel`: command sync_reset_cancel missing "
       "required key token"},
      {"sync_reset_request", Json::object(),
       "invalid args `email` for command `sync_reset_request`: command sync_reset_request "
       "missing required key email"},
  };
  SyncApp s;
  // Raised on the worker's side and read by the test, hence atomic.
  std::atomic<int> served{0};
  // The handlers are bound although none should run: a request that slipped through would be
  // counted here.
  for (RequestKind kind :
       {RequestKind::SaveRecoveryKit, RequestKind::ResetWithKitFile, RequestKind::ResetWithKitWords,
        RequestKind::ResetCancel, RequestKind::ResetRequest}) {
    s.bind(kind, [&served](HandlerContext&) -> Reply {
      ++served;
      return ReplyValue();
    });
  }
  s.start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = s.run_command(kit_and_reset_commands(), c.command, c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, c.refusal);
  }
  // Stopping first settles the worker, so neither the count nor the queue can change while they
  // are read.
  s.stop();
  EXPECT_EQ(served.load(), 0);
  EXPECT_TRUE(s.queued_kinds().empty());
}

// ---- The signed-in check ----

TEST(SignedInCheck, TheCachedUnlockLastsItsLifetimeAndNoLonger) {
  // 30 days of 86,400 seconds. The second and third cases sit on this limit and one second past
  // it.
  constexpr std::uint64_t kThirtyDays = 2'592'000;
  const struct {
    const char* what;
    const char* sync;  // the [sync] section's keys
    // Seconds between caching the key and checking it; the caching time is set to now minus this.
    std::uint64_t age;
    std::optional<std::string> error;  // none: the cached key comes back
  } cases[] = {
      {"no e-mail", "", 0, "sync error: no account is signed in"},
      {"thirty days old", "email = \"ada@example.com\"\n", kThirtyDays, std::nullopt},
      {"a second older", "email = \"ada@example.com\"\n", kThirtyDays + 1,
       "enter your password to unlock Nolvi first. Nothing was changed"},
      {"a lifetime past every limit",
       "email = \"ada@example.com\"\nkey_ttl_days = 1152921504606846976\n", 1'700'000'000,
       std::nullopt},
  };
  // The last lifetime is 2^60 days. Multiplied by 86,400 it would wrap to exactly 0 in 64 bits and
  // make every key look expired, so expecting the key back shows that the conversion doesn't wrap.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SyncApp s(std::string("version = 1\n[sync]\n") + c.sync);
    Result<sync_protocol::Key> key = std::unexpected(CommandError::sync("not run"));
    // The age is exact only within one wall-clock second.
    for (int attempt = 0; attempt < 5; ++attempt) {
      // At exactly thirty days a tick of the clock between caching and checking would turn a pass
      // into a refusal. The attempt is repeated, up to five times, until the clock reads the same
      // second before and after.
      auto keys = std::make_shared<credential::SessionKeys>(s.cache);
      const std::uint64_t now = kernel::clock::unix_now_secs();
      ASSERT_TRUE(s.session->cache_keys("ada@example.com", key_of(3), key_of(4), now - c.age));
      ASSERT_TRUE(s.session->empty_slot());
      key = seat::require_signed_in(*keys, *s.app.states().try_get<kernel::config::AppState>());
      if (kernel::clock::unix_now_secs() == now) break;
    }
    if (c.error) {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().message(), *c.error);
    } else {
      ASSERT_TRUE(key) << key.error().message();
      // The first of the two cached keys is what the check returns; key_of(4) went in beside it.
      EXPECT_TRUE(*key == key_of(3));
    }
  }
}

}  // namespace
}  // namespace nolvi::features::sync::commands
