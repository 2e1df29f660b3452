#pragma once

// A real `nolvi-relay serve --test-hooks` on loopback for relay client
// tests, with its journal, fault script, fault front and clock at hand,
// and a relay client whose clock is fixed on a whole second and whose
// pauses are recorded instead of slept.

#include <gtest/gtest.h>

#include <httplib.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "build_dirs.hpp"
#include "client/features/sync/account/account.hpp"
#include "client/features/sync/relay_client/client.hpp"
#include "client/lib/build_info.hpp"
#include "relay/testing/testing.hpp"

namespace nolvi::features::sync::relay_client::testing {

struct Tokens {
  std::string access;
  std::string refresh;
};

class RelayFixture : public ::testing::Test {
 protected:
  // A whole second: the jitter of every pause is then 35 ms.
  static constexpr std::chrono::seconds kNow{1'800'000'000};

  void SetUp() override {
    relay_ = std::make_unique<relay::testing::Process>(NOLVI_BINARY_DIR "/relay/nolvi-relay");
    ASSERT_TRUE(relay_->started());
  }

  relay::testing::Process& relay() { return *relay_; }

  RelayClient client(const std::string& url, std::optional<std::string> ca_pem = std::nullopt) {
    RelayClient c(url, new_relay_transport(lib::kBuildIdentity, std::move(ca_pem)));
    c.clock = [] { return std::chrono::system_clock::time_point(kNow); };
    c.sleep = [this](std::chrono::milliseconds ms) { pauses_.push_back(ms.count()); };
    return c;
  }

  // The requests the relay answered, oldest first.
  nlohmann::json journal() { return journal_of(*relay_); }
  static nlohmann::json journal_of(relay::testing::Process& relay) {
    httplib::Client hooks(relay.url());
    auto res = hooks.Get("/_test/journal?after=0&limit=2000");
    EXPECT_TRUE(res && res->status == 200);
    if (!res) return nlohmann::json::array();
    return nlohmann::json::parse(res->body)["entries"];
  }

  // Scripts the relay: {"rules":[...],"front":[...]}.
  void faults(const nlohmann::json& script) { faults_on(*relay_, script); }
  static void faults_on(relay::testing::Process& relay, const nlohmann::json& script) {
    httplib::Client hooks(relay.url());
    auto res = hooks.Post("/_test/faults", script.dump(), "application/json");
    ASSERT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
  }

  // From now on the relay's journal keeps whole request bodies, not only
  // their first 64 KiB: for tests that read large bodies back.
  void journal_whole_bodies() {
    httplib::Client hooks(relay_->url());
    auto res = hooks.Post("/_test/journal", R"({"whole_bodies":true})", "application/json");
    ASSERT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
  }

  // Lowers the relay's answer budgets: {"asset_records": 2, ...}.
  void limits(const nlohmann::json& sync) {
    httplib::Client hooks(relay_->url());
    auto res =
        hooks.Post("/_test/limits", nlohmann::json{{"sync", sync}}.dump(), "application/json");
    ASSERT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
  }

  // Moves the relay's test clock forward.
  void advance_clock(std::uint64_t seconds) {
    httplib::Client hooks(relay_->url());
    auto res = hooks.Post("/_test/clock", nlohmann::json{{"advance_s", seconds}}.dump(),
                          "application/json");
    ASSERT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
  }

  // Registers an address with `auth_hash`, verifies it with the code the
  // relay mailed, and signs in, all over plain HTTP: the relay's tokens.
  // With a verifier (the digest of the account-write capability) the
  // sign-in sets it for the account.
  Tokens sign_in(const std::string& email, const std::string& auth_hash = std::string(64, 'a'),
                 const std::optional<std::array<std::uint8_t, 32>>& verifier = std::nullopt) {
    httplib::Client http(relay_->url());
    const nlohmann::json who{{"email", email}, {"auth_hash", auth_hash}};
    auto reg = http.Post("/auth/register", who.dump(), "application/json");
    EXPECT_TRUE(reg && reg->status == 200) << (reg ? reg->body : "no answer");
    nlohmann::json verify = who;
    verify["token"] = spool_code(email);
    auto ok = http.Post("/auth/verify", verify.dump(), "application/json");
    EXPECT_TRUE(ok && ok->status == 200) << (ok ? ok->body : "no answer");
    nlohmann::json login_body = who;
    if (verifier) login_body["account_verifier"] = *verifier;
    auto login = http.Post("/auth/login", login_body.dump(), "application/json");
    EXPECT_TRUE(login && login->status == 200) << (login ? login->body : "no answer");
    if (!login || login->status != 200) return {};
    auto j = nlohmann::json::parse(login->body);
    return {j["access_token"], j["refresh_token"]};
  }

  // A header of the latest mail the relay spooled for `email`: its code
  // ("X-Nolvi-Code") or a reset's cancel code ("X-Nolvi-Cancel-Code").
  std::string spool_code(const std::string& email, std::string_view header = "X-Nolvi-Code") {
    std::vector<std::filesystem::path> mails;
    for (const auto& f : std::filesystem::directory_iterator(relay_->folder() / "spool")) {
      if (f.path().extension() == ".eml") mails.push_back(f.path());
    }
    // Named by the nanosecond they were written: the latest sorts last.
    std::sort(mails.rbegin(), mails.rend());
    const std::string prefix = std::string(header) + ": ";
    for (const auto& path : mails) {
      std::ifstream in(path);
      std::string line, code;
      bool to = false;
      while (std::getline(in, line) && !line.empty() && line != "\r") {
        if (line.back() == '\r') line.pop_back();
        if (line.starts_with("To:") && line.find("<" + email + ">") != std::string::npos) to = true;
        if (line.starts_with(prefix)) code = line.substr(prefix.size());
      }
      if (to) {
        EXPECT_FALSE(code.empty()) << "the latest mail to " << email << " has no " << header;
        return code;
      }
    }
    ADD_FAILURE() << "no mail to " << email;
    return "";
  }

  // The request body a journal entry keeps (its first 64 KiB, or all of it
  // after `journal_whole_bodies`).
  static std::string body_of(const nlohmann::json& entry) {
    const std::string b64 = entry["body_head"];
    std::string bytes(b64.size(), '\0');
    std::size_t len = 0;
    EXPECT_EQ(
        sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), b64.data(),
                          b64.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
        0);
    bytes.resize(len);
    return bytes;
  }

  static std::string header_of(const nlohmann::json& headers, std::string_view name) {
    for (const auto& h : headers)
      if (h[0].get<std::string>() == name) return h[1].get<std::string>();
    return "";
  }

  std::vector<long> pauses_;
  std::unique_ptr<relay::testing::Process> relay_;
};

// The same with an account store in a temporary data root (its account
// row made) and the shared relay client of the process, on the relay.
class StoreRelayFixture : public RelayFixture {
 protected:
  void SetUp() override {
    RelayFixture::SetUp();
    store_ = account::open_or_degrade(data_.path(), kernel::exhaustion::ExhaustionState());
    ASSERT_FALSE(store_->degraded());
    ASSERT_TRUE(store_->device_actor_id());
    shared_ = std::make_unique<SharedRelayClient>(client(relay().url()));
  }

  std::filesystem::path db_path() const { return data_.path() / "account.db"; }

  relay::testing::TempFolder data_;
  std::shared_ptr<account::Store> store_;
  std::unique_ptr<SharedRelayClient> shared_;
};

}  // namespace nolvi::features::sync::relay_client::testing
