#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "build_dirs.hpp"
#include "client/base/log_capture.hpp"
#include "client/features/sync/account/account.hpp"
#include "tests/client/features/sync/relay_client/relay_fixture.hpp"

namespace nolvi::features::sync::relay_client::testing {
namespace {

using Kind = CommandError::Kind;
using kernel::account::AccountStore;
using sync_protocol::SecretBytes;

// A keyring held in memory, standing in for the OS credential store.
struct MemoryKeyring final : kernel::account::Keyring {
  std::map<std::string, std::vector<std::uint8_t>, std::less<>> entries;
  Result<std::optional<SecretBytes>> get(std::string_view entry) override {
    auto it = entries.find(entry);
    if (it == entries.end()) return std::optional<SecretBytes>();
    return std::optional<SecretBytes>(SecretBytes(it->second));
  }
  Result<void> set(std::string_view entry, std::string_view text) override {
    entries[std::string(entry)] = std::vector<std::uint8_t>(text.begin(), text.end());
    return {};
  }
  std::string text(std::string_view entry) const {
    auto it = entries.find(entry);
    return it == entries.end() ? "" : std::string(it->second.begin(), it->second.end());
  }
};

std::string key_name(std::string_view origin, std::string_view email) {
  return "test-keyring " + std::string(origin) + " " + std::string(email);
}

class SessionTest : public StoreRelayFixture {
 protected:
  // Installs the session as sign-in would: the account row's e-mail,
  // origin and refresh token (NULL when `in_row` is false), and the
  // client's access token.
  void install(const std::string& email, const Tokens& t, bool in_row = true) {
    exec("UPDATE account SET email = ?1, session_origin = ?2, refresh_token = ?3 WHERE id = 0",
         {email, relay().url(), in_row ? std::optional<std::string>(t.refresh) : std::nullopt});
    auto guard = shared_->lock();
    guard->access_token.emplace(t.access);
    guard->access_expiry = 1;
  }

  Tokens sign_in_and_install(const std::string& email = "ada@example.com") {
    Tokens t = sign_in(email);
    install(email, t);
    return t;
  }

  void exec(std::string_view sql, std::vector<std::optional<std::string>> values) {
    auto conn = store_->lock();
    ASSERT_TRUE(conn);
    auto st = (*conn)->prepare(sql);
    ASSERT_TRUE(st);
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (values[i]) {
        ASSERT_TRUE(st->bind(static_cast<int>(i + 1), std::string_view(*values[i])));
      } else {
        ASSERT_TRUE(st->bind_null(static_cast<int>(i + 1)));
      }
    }
    ASSERT_TRUE(st->run());
  }

  // The row's refresh token as another reader of account.db sees it.
  std::optional<std::string> row_token() {
    auto conn = sqlstore::Connection::open(db_path(), sqlstore::OpenMode::ReadOnly);
    EXPECT_TRUE(conn);
    if (!conn) return std::nullopt;
    auto v = conn->query_text("SELECT refresh_token FROM account WHERE id = 0");
    EXPECT_TRUE(v);
    return v ? *v : std::nullopt;
  }

  std::optional<std::string> access() {
    auto guard = shared_->lock();
    if (!guard->access_token) return std::nullopt;
    return std::string(guard->access_token->view());
  }

  std::size_t sent_to(std::string_view target) {
    std::size_t n = 0;
    for (const auto& e : journal())
      if (e["target"] == target) ++n;
    return n;
  }

  Result<void> do_refresh() { return refresh(*shared_, *store_); }

  Result<void> do_logout() {
    auto guard = shared_->lock();
    return logout(*guard);
  }

  // Runs a relay operator's command against the running relay's store.
  void relay_cli(const std::string& args) {
    const std::string cmd = std::string(NOLVI_BINARY_DIR "/relay/nolvi-relay ") + args + " --db '" +
                            (relay().folder() / "db" / "relay.db").string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
};

bool mentions(const std::vector<log::CapturedEvent>& events, const std::string& secret) {
  for (const auto& e : events) {
    if (e.message.find(secret) != std::string::npos) return true;
    for (const auto& [k, v] : e.fields)
      if (v.find(secret) != std::string::npos) return true;
  }
  return false;
}

TEST_F(SessionTest, RefreshRotatesTheRowTokenAndTheNewAccessTokenWorks) {
  Tokens old = sign_in_and_install();
  store_->set_session_expired(true);
  store_->record_suspension("earlier");
  const std::size_t signed_in = journal().size();
  log::CaptureLog capture;

  auto r = do_refresh();
  ASSERT_TRUE(r) << r.error().message();
  auto rotated = row_token();
  ASSERT_TRUE(rotated);
  EXPECT_NE(*rotated, old.refresh);
  auto fresh = access();
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, old.access);
  EXPECT_FALSE(store_->session_expired());
  EXPECT_FALSE(store_->suspension_notice().raised);
  EXPECT_FALSE(store_->suspension_notice().sentence);

  auto out = do_logout();
  ASSERT_TRUE(out) << out.error().message();
  auto all = journal();
  ASSERT_EQ(all.size(), signed_in + 2);
  const nlohmann::json j = {all[signed_in], all[signed_in + 1]};
  EXPECT_EQ(j[0]["target"], "/auth/refresh");
  EXPECT_EQ(header_of(j[0]["headers"], "authorization"), "");
  EXPECT_EQ(header_of(j[0]["headers"], "content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(j[1]["target"], "/auth/logout");
  EXPECT_EQ(j[1]["status"], 200);
  EXPECT_EQ(header_of(j[1]["headers"], "authorization"), "Bearer " + *fresh);

  for (const auto& secret : {old.refresh, old.access, *rotated, *fresh})
    EXPECT_FALSE(mentions(capture.events(), secret));
}

TEST_F(SessionTest, AKeyringTokenRotatesInTheKeyringAndTheRowStaysNull) {
  const std::string email = "kay@example.com";
  Tokens old = sign_in(email);
  install(email, old, /*in_row=*/false);
  auto keyring = std::make_shared<MemoryKeyring>();
  const std::string entry = key_name(relay().url(), email);
  keyring->entries[entry] = std::vector<std::uint8_t>(old.refresh.begin(), old.refresh.end());
  store_->set_keyring(keyring);
  store_->bind_session_hooks({nullptr, key_name});
  log::CaptureLog capture;

  auto r = do_refresh();
  ASSERT_TRUE(r) << r.error().message();
  const std::string rotated = keyring->text(entry);
  EXPECT_FALSE(rotated.empty());
  EXPECT_NE(rotated, old.refresh);
  EXPECT_EQ(row_token(), std::nullopt);
  const auto fresh = access();

  // The keyring is gone by the time the rotated token is to be stored: the
  // new access token is not installed.
  store_->bind_session_hooks({nullptr, [&](std::string_view o, std::string_view e) {
                                store_->set_keyring(nullptr);
                                return Result<std::string>(key_name(o, e));
                              }});
  auto gone = do_refresh();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "sync error: the session's keyring is not available");
  EXPECT_EQ(keyring->text(entry), rotated);
  EXPECT_EQ(access(), fresh);

  EXPECT_TRUE(do_logout());
  for (const auto& secret : {old.refresh, old.access, rotated, *fresh})
    EXPECT_FALSE(mentions(capture.events(), secret));
}

// Every way of finding no usable refresh token ends before anything is sent.
TEST_F(SessionTest, NoUsableTokenSendsNothing) {
  struct Case {
    std::string name;
    bool session = true;
    bool in_row = false;
    std::optional<std::vector<std::uint8_t>> keyring;  // none: no keyring at all
    std::optional<std::vector<std::uint8_t>> entry;    // the keyring's entry
    bool other_relay = false;
    std::string error;
  };
  const std::string expired = "sync error: the relay session has expired. Sign in again";
  const std::vector<Case> cases = {
      {"no installed session", false, true, {}, {}, false, expired},
      {"no token in the row, no keyring", true, false, {}, {}, false, expired},
      {"keyring without the entry", true, false, std::vector<std::uint8_t>{}, {}, false, expired},
      {"entry not UTF-8", true, false, std::vector<std::uint8_t>{},
       std::vector<std::uint8_t>{'t', 0xff, 0xfe}, false,
       "sync error: the keyring's refresh token is not text"},
      {"session of another relay", true, true, {}, {}, true, expired},
  };
  const std::string email = "nil@example.com";
  Tokens t = sign_in(email);
  const std::size_t before = journal().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install(email, t, c.in_row);
    if (!c.session) exec("UPDATE account SET email = NULL, session_origin = NULL WHERE id = 0", {});
    std::shared_ptr<MemoryKeyring> keyring;
    if (c.keyring) {
      keyring = std::make_shared<MemoryKeyring>();
      if (c.entry) keyring->entries[key_name(relay().url(), email)] = *c.entry;
    }
    store_->set_keyring(keyring);
    bool signed_out = false;
    store_->bind_session_hooks({[&](AccountStore& s, std::string_view) -> Result<bool> {
                                  if (!c.other_relay) return false;
                                  signed_out = true;
                                  auto conn = s.lock();
                                  EXPECT_TRUE(conn);
                                  EXPECT_TRUE((*conn)->exec(
                                      "UPDATE account SET email = NULL, session_origin = NULL, "
                                      "refresh_token = NULL WHERE id = 0"));
                                  return true;
                                },
                                key_name});
    auto r = do_refresh();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(signed_out, c.other_relay);
    // Signing out for another relay drops the access token; otherwise it stays.
    EXPECT_EQ(access().has_value(), !c.other_relay);
  }
  EXPECT_EQ(journal().size(), before);
}

TEST_F(SessionTest, TheSpentTokenAgainExpiresTheSession) {
  Tokens old = sign_in_and_install();
  ASSERT_TRUE(do_refresh());
  // The spent token is put back, as a store restored from an old copy would.
  exec("UPDATE account SET refresh_token = ?1 WHERE id = 0", {old.refresh});
  store_->record_suspension("earlier");

  auto r = do_refresh();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind_name(), "SessionExpired");
  EXPECT_EQ(r.error().message(), "sync error: the relay session has expired. Sign in again");
  EXPECT_EQ(access(), std::nullopt);
  EXPECT_TRUE(store_->session_expired());
  EXPECT_FALSE(store_->suspension_notice().raised);
  EXPECT_EQ(journal().back()["status"], 401);

  const std::size_t before = journal().size();
  auto out = do_logout();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "sync error: you're not signed in. Sign in first");
  EXPECT_EQ(journal().size(), before);
}

// Token answers the relay is scripted to give in place of its own.
TEST_F(SessionTest, TokenAnswersByFaultScript) {
  const std::string instance = "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]";
  const std::string core = R"("access_token":"acc-X","refresh_token":"ref-X",)"
                           R"("access_expires_at":1900000000,"refresh_expires_at":1900000100,)";
  struct Case {
    std::string name;
    std::string body;
    std::size_t pad_to = 0;
    bool reads = false;
  };
  const std::vector<Case> cases = {
      {"without key_epoch and kit_required", "{" + core + R"("account_instance":)" + instance + "}",
       0, true},
      {"array form", R"(["acc-X","ref-X",1900000000,1900000100,)" + instance + R"(,null,true])", 0,
       true},
      {"unknown members, key_epoch null",
       "{" + core + R"("account_instance":)" + instance + R"(,"key_epoch":null,"x":[1]})", 0, true},
      {"exactly 1 MiB", "{" + core + R"("account_instance":)" + instance + "}", 1048576, true},
      {"without account_instance", "{" + core + R"("key_epoch":1})", 0, false},
      {"15 numbers in account_instance",
       "{" + core + R"("account_instance":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]})", 0, false},
      {"a repeated member",
       "{" + core + R"("access_token":"acc-Y","account_instance":)" + instance + "}", 0, false},
      {"over 1 MiB", "{" + core + R"("account_instance":)" + instance + "}", 1048577, false},
      {"kit_required not a boolean",
       "{" + core + R"("account_instance":)" + instance + R"(,"kit_required":1})", 0, false},
      {"array of four", R"(["acc-X","ref-X",1900000000,1900000100])", 0, false},
  };
  Tokens t = sign_in_and_install();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install("ada@example.com", t);
    nlohmann::json rule{{"path", "/auth/refresh"}, {"status", 200}, {"body", c.body}};
    if (c.pad_to != 0) rule["pad_to"] = c.pad_to;
    faults({{"rules", {rule}}});
    auto r = do_refresh();
    if (c.reads) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(access(), "acc-X");
      EXPECT_EQ(row_token(), "ref-X");
      EXPECT_EQ(shared_->lock()->access_expiry, 1900000000);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(),
                "sync error: the relay answered, but its response couldn't be read. Check that "
                "the relay and the app are compatible versions");
      EXPECT_EQ(access(), t.access);
      EXPECT_EQ(row_token(), t.refresh);
    }
  }
}

TEST_F(SessionTest, SuspensionIsRecordedAndTheNextSuccessClearsIt) {
  const std::string sentence = "Payment is overdue";
  Tokens t = sign_in_and_install("sus@example.com");
  relay_cli("accounts suspend sus@example.com --sentence '" + sentence + "'");

  auto r = do_refresh();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind_name(), "AccountSuspended");
  EXPECT_TRUE(r.error().message().ends_with(": " + sentence)) << r.error().message();
  auto notice = store_->suspension_notice();
  EXPECT_TRUE(notice.raised);
  EXPECT_EQ(notice.sentence, sentence);
  EXPECT_EQ(access(), t.access);
  EXPECT_FALSE(store_->session_expired());

  relay_cli("accounts unsuspend sus@example.com");
  auto ok = do_refresh();
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_FALSE(store_->suspension_notice().raised);
  EXPECT_FALSE(store_->suspension_notice().sentence);
}

TEST_F(SessionTest, AReadOnlyStoreKeepsTheOldTokenAndInstallsNoNewAccessToken) {
  Tokens t = sign_in_and_install();
  auto ro = sqlstore::Connection::open(db_path(), sqlstore::OpenMode::ReadOnly);
  ASSERT_TRUE(ro);
  account::Store read_only(std::move(*ro), kernel::exhaustion::ExhaustionState());

  auto r = refresh(*shared_, read_only);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Io);
  EXPECT_NE(r.error().message().find("readonly"), std::string::npos) << r.error().message();
  EXPECT_EQ(row_token(), t.refresh);
  EXPECT_EQ(access(), t.access);
}

TEST_F(SessionTest, LogoutToARelayThatClosesWithoutAnsweringSendsOnce) {
  Tokens t = sign_in_and_install();
  shared_ = std::make_unique<SharedRelayClient>(client(relay().front_url()));
  shared_->lock()->access_token.emplace(t.access);
  faults({{"front", {{{"action", "drop_answer"}, {"count", 4}}}}});
  auto r = do_logout();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind_name(), "RelayUnreachable");
  EXPECT_EQ(sent_to("/auth/logout"), 1u);
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(SessionTest, ARefreshIsSentOnceWhateverTheFailure) {
  struct Case {
    std::string name;
    nlohmann::json script;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {"closed without an answer",
       {{"front", {{{"action", "drop_answer"}, {"count", 4}}}}},
       "RelayUnreachable"},
      {"busy", {{"rules", {{{"path", "/auth/refresh"}, {"status", 503}, {"count", 4}}}}}, ""},
      {"too many requests",
       {{"rules",
         {{{"path", "/auth/refresh"},
           {"status", 429},
           {"count", 4},
           {"set_headers", {{"retry-after", "1"}}}}}}},
       ""},
      {"gone", {{"rules", {{{"path", "/auth/refresh"}, {"status", 410}, {"count", 4}}}}}, ""},
  };
  Tokens t = sign_in_and_install();
  shared_ = std::make_unique<SharedRelayClient>(client(relay().front_url()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install("ada@example.com", t);
    // The session belongs to the relay the client reaches, through its front.
    exec("UPDATE account SET session_origin = ?1 WHERE id = 0", {relay().front_url()});
    const std::size_t before = sent_to("/auth/refresh");
    faults(c.script);
    auto r = do_refresh();
    ASSERT_FALSE(r);
    if (!c.kind.empty()) {
      EXPECT_EQ(r.error().kind_name(), c.kind) << r.error().message();
    }
    EXPECT_EQ(sent_to("/auth/refresh"), before + 1);
    EXPECT_EQ(access(), t.access);
    EXPECT_FALSE(store_->session_expired());
  }
  EXPECT_TRUE(pauses_.empty());
}

TEST(RelaySessionErrors, IsUnauthorized) {
  struct Case {
    CommandError error;
    bool unauthorized;
  };
  const std::vector<Case> cases = {
      {CommandError::sync("relay session unauthorized (401)"), true},
      {CommandError::sync("relay session unauthorized (401): the relay didn't accept the session"),
       true},
      {CommandError::sync("relay session unauthorized"), false},
      {CommandError::sync("relay session unauthorized (40"), false},
      {CommandError::sign_in_refused(), true},
      {CommandError::traced("0123456789abcdef0123456789abcdef",
                            CommandError::sync("relay session unauthorized (401)")),
       true},
      {CommandError::traced("0123456789abcdef0123456789abcdef", CommandError::sign_in_refused()),
       true},
      {CommandError::session_expired(), false},
      {CommandError::account_suspended(std::nullopt), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_unauthorized(c.error), c.unauthorized) << c.error.debug();
}

TEST(RelaySessionErrors, SuspensionAndTraceContext) {
  const std::string trace = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(suspension_of(CommandError::traced(trace, CommandError::account_suspended("S")))
                .value()
                .sentence,
            "S");
  EXPECT_EQ(suspension_of(CommandError::account_suspended(std::nullopt)).value().sentence,
            std::nullopt);
  EXPECT_FALSE(suspension_of(CommandError::sync("suspended")));

  auto kept = strip_error_context(CommandError::session_expired(),
                                  CommandError::traced(trace, CommandError::sign_in_refused()));
  ASSERT_EQ(kept.kind(), Kind::Traced);
  EXPECT_EQ(*kept.text("trace_id"), trace);
  EXPECT_EQ(kept.source()->kind(), Kind::SessionExpired);
  EXPECT_EQ(
      strip_error_context(CommandError::session_expired(), CommandError::sign_in_refused()).kind(),
      Kind::SessionExpired);
}

}  // namespace
}  // namespace nolvi::features::sync::relay_client::testing
