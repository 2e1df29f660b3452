#pragma once
// A vault of the relay benchmarks: an account made by the test hook with
// device 7, root 01… written and the vault bound to it, and what the device
// sends (its bearer token, the vault root and the vault-write capability
// bb…) with the store access of the same writes.
//
//   auto v = bench::relay::bind_vault(server.port(), vault, "s@example.com");
//   client.Post("/sync", v.headers, body, "application/json");

#include <string>
#include <vector>

#include <httplib.h>

#include "relay/json/json.hpp"
#include "relay/store/store.hpp"
#include "sync-protocol/hex.hpp"
#include "sync-protocol/sha256.hpp"

namespace bench::relay {

// The vault most benchmarks use.
inline nolvi::relay::Id16 vault_id() {
  nolvi::relay::Id16 v{};
  v.fill(0x50);
  return v;
}

inline nolvi::relay::Id16 filled_id(std::uint8_t b) {
  nolvi::relay::Id16 id{};
  id.fill(b);
  return id;
}

struct BoundVault {
  httplib::Headers headers;
  nolvi::relay::VaultAccess access;
};

inline nolvi::relay::json::Json byte_json(std::span<const std::uint8_t> bytes) {
  auto a = nolvi::relay::json::Json::array();
  for (auto b : bytes) a.push_back(b);
  return a;
}

// `root` names the account's root (a root belongs to one account).
inline BoundVault bind_vault(int port, const nolvi::relay::Id16& vault, const std::string& email,
                             nolvi::relay::Id16 root = filled_id(1)) {
  using nolvi::relay::json::Json;
  namespace sp = nolvi::sync_protocol;
  httplib::Client c("127.0.0.1", port);
  std::vector<std::uint8_t> cap(32, 0xaa);
  auto made = c.Post("/_test/accounts",
                     Json{{"email", email},
                          {"auth_hash", std::string(64, 'e')},
                          {"account_verifier", byte_json(sp::sha256(cap))},
                          {"devices", Json::array({{{"actor_id", 7}, {"label", "d"}}})}}
                         .dump(),
                     "application/json");
  const Json tokens = Json::parse(made->body);
  httplib::Headers writes{{"authorization", "Bearer " + tokens["access_token"].get<std::string>()},
                          {"nolvi-account-write", std::string(64, 'a')},
                          {"nolvi-key-epoch", "0"},
                          {"nolvi-kit-generation", "0"}};
  c.Put("/roots/" + sp::hex_lower(root), writes,
        Json{{"blob", {7}},
             {"kit_wrap", Json::array()},
             {"certificate", nullptr},
             {"founding", nullptr}}
            .dump(),
        "application/json");
  writes.emplace("nolvi-vault-root", sp::hex_lower(root));
  writes.emplace("nolvi-vault-write", std::string(64, 'b'));
  c.Put("/vaults/" + sp::hex_lower(vault) + "/root", writes,
        Json{{"root", byte_json(root)}, {"key_source", "derived"}}.dump(), "application/json");
  BoundVault out;
  out.headers = {
      {"authorization", "Bearer " + tokens["devices"][0]["access_token"].get<std::string>()},
      {"nolvi-vault-root", sp::hex_lower(root)},
      {"nolvi-vault-write", std::string(64, 'b')}};
  std::vector<std::uint8_t> write(32, 0xbb);
  out.access = nolvi::relay::VaultAccess{1, vault, root, sp::sha256(write)};
  return out;
}

}  // namespace bench::relay
