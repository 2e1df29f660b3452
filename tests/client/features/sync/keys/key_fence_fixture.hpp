#pragma once

// Two devices of one account against a real relay: each its own data root
// with an account store signed in as the account, and its own relay client
// in its own session. Both know the same master password, so they derive
// the same wrapping key and account-write capability.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/features/sync/keys/keys.hpp"
#include "sync-protocol/derive.hpp"
#include "sync-protocol/hex.hpp"
#include "sync-protocol/seal.hpp"
#include "sync-protocol/sha256.hpp"
#include "tests/client/features/sync/relay_client/relay_fixture.hpp"
#include "tests/client/support/sql_rows.hpp"

namespace nolvi::features::sync::keys::testing {

using sync_protocol::Bytes;
using sync_protocol::Id16;
using sync_protocol::Key;
using Kind = CommandError::Kind;

inline Key key_of(std::uint8_t n) {
  Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k.data()[i] = static_cast<std::uint8_t>(n + i);
  return k;
}

inline Id16 id_of(std::uint8_t n) {
  Id16 id;
  id.fill(n);
  return id;
}

// `root_key` sealed under `wrapping` for `root`, as the account store keeps it.
inline Bytes wrapped_root(const Key& wrapping, const Id16& root, const Key& root_key) {
  sync_protocol::Nonce nonce;
  nonce.fill(0x21);
  return encode_sealed_key(sync_protocol::seal::seal_root_key(wrapping, nonce, root, root_key));
}

// The innermost error, through trace wrappers.
inline const CommandError& untraced(const CommandError& e) {
  const CommandError* p = &e;
  while (p->kind() == Kind::Traced) p = p->source();
  return *p;
}

struct Device {
  relay::testing::TempFolder data;
  std::shared_ptr<account::Store> store;
  std::unique_ptr<relay_client::SharedRelayClient> relay;

  std::string rows(std::string_view sql) {
    auto conn = store->lock();
    EXPECT_TRUE(conn);
    return test::sql_rows(**conn, sql);
  }
  void run(std::string_view sql) {
    auto conn = store->lock();
    ASSERT_TRUE(conn);
    auto r = (*conn)->exec(sql);
    ASSERT_TRUE(r) << r.error().text();
  }
  std::optional<account::StoredRecoveryKit> kit() {
    auto k = account::load_recovery_kit(*store);
    EXPECT_TRUE(k) << k.error().message();
    return k ? *k : std::nullopt;
  }
};

class KeyFenceFixture : public relay_client::testing::RelayFixture {
 protected:
  static constexpr const char* kEmail = "ada@example.com";

  void SetUp() override {
    RelayFixture::SetUp();
    wrapping_ = key_of(1);
    auto cap = relay_client::account_write_capability(relay().url(), wrapping_);
    ASSERT_TRUE(cap) << cap.error().message();
    capability_ = *cap;
  }

  // Signs the account of `email` in on two fresh devices, A and B.
  void two_devices(const std::string& email = kEmail) {
    email_ = email;
    auto first = sign_in(email, kAuthHash, sync_protocol::sha256(capability_.span()));
    ASSERT_FALSE(first.access.empty());
    a_ = device(first.access, email);
    b_ = device(login(email), email);
  }

  std::unique_ptr<Device> device(const std::string& access, const std::string& email) {
    auto d = std::make_unique<Device>();
    d->store = account::open_or_degrade(d->data.path(), kernel::exhaustion::ExhaustionState());
    EXPECT_FALSE(d->store->degraded());
    EXPECT_TRUE(d->store->device_actor_id());
    if (!email.empty()) d->run("UPDATE account SET email = '" + email + "'");
    d->relay = std::make_unique<relay_client::SharedRelayClient>(client(relay().url()));
    d->relay->lock()->access_token = sync_protocol::SecretText(access);
    return d;
  }

  std::string login(const std::string& email) {
    httplib::Client http(relay().url());
    auto res =
        http.Post("/auth/login", nlohmann::json{{"email", email}, {"auth_hash", kAuthHash}}.dump(),
                  "application/json");
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    if (!res || res->status != 200) return "";
    return nlohmann::json::parse(res->body)["access_token"];
  }

  // `seed` sealed for generation `n` under `password_key`, as devices keep
  // and publish it.
  Bytes seed_wrap(std::int64_t n, const Key& seed, const Key& password_key) {
    auto b = seal_with_random_nonce(password_key, n, seed);
    EXPECT_TRUE(b) << b.error().message();
    return b ? *b : Bytes{};
  }
  Bytes seed_wrap(std::int64_t n, const Key& seed) { return seed_wrap(n, seed, wrapping_); }

  // Device `d` puts the account's kit seed record on the relay directly.
  void relay_holds(Device& d, const Bytes& blob, std::uint64_t generation) {
    auto guard = d.relay->lock();
    guard->key_epoch = 0;
    auto r = relay_client::put_kit_seed(*guard, blob, generation, capability_);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->index(), 0u) << "the relay did not store the kit seed";
  }

  account::StoredRecoveryKit kit_row(const Bytes& wrapped_seed, std::int64_t generation,
                                     bool published, std::int64_t rotation = 0,
                                     bool pending = false) {
    account::StoredRecoveryKit k;
    k.email = email_;
    k.wrapped_seed = wrapped_seed;
    k.kit_generation = generation;
    k.kit_rotation = rotation;
    k.kit_pending = pending;
    k.seed_published = published;
    return k;
  }
  void store_kit(Device& d, const account::StoredRecoveryKit& k) {
    auto r = account::store_recovery_kit(*d.store, k);
    ASSERT_TRUE(r) << r.error().message();
  }

  // Moves the account's key epoch at the relay, or opens a change of it
  // that no session holds: what another device's password change does.
  void relay_key_epoch(const nlohmann::json& change) {
    httplib::Client hooks(relay().url());
    nlohmann::json body = change;
    body["email"] = email_;
    auto res = hooks.Post("/_test/key-epoch", body.dump(), "application/json");
    ASSERT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
  }

  // The account's requests the relay answered after the first `from`
  // entries of its journal, as "METHOD target" lines (test hooks left out).
  std::size_t mark() { return journal().size(); }
  std::vector<std::string> requests_since(std::size_t from) {
    std::vector<std::string> out;
    const auto all = journal();
    for (std::size_t i = from; i < all.size(); ++i) {
      const std::string target = all[i]["target"];
      if (target.starts_with("/_test/")) continue;
      out.push_back(std::string(all[i]["method"]) + " " + target);
    }
    return out;
  }
  // The same with every id in the path cut off: "PUT /roots/", "PUT /vaults/".
  std::vector<std::string> kinds_since(std::size_t from) {
    std::vector<std::string> out;
    for (std::string line : requests_since(from)) {
      for (const char* prefix : {"/roots/", "/vaults/"}) {
        auto at = line.find(prefix);
        if (at != std::string::npos) line = line.substr(0, at + std::string_view(prefix).size());
      }
      out.push_back(line);
    }
    return out;
  }
  std::vector<nlohmann::json> entries_since(std::size_t from, std::string_view method,
                                            std::string_view prefix) {
    std::vector<nlohmann::json> out;
    const auto all = journal();
    for (std::size_t i = from; i < all.size(); ++i) {
      const std::string target = all[i]["target"];
      if (all[i]["method"] == method && target.starts_with(prefix)) out.push_back(all[i]);
    }
    return out;
  }

  static constexpr const char* kAuthHash =
      "abababababababababababababababababababababababababababababababab";
  std::string email_ = kEmail;
  Key wrapping_;
  Key capability_;
  std::unique_ptr<Device> a_;
  std::unique_ptr<Device> b_;
};

}  // namespace nolvi::features::sync::keys::testing
