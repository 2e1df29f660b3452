#pragma once

// A real relay on loopback with one account, two device sessions and a
// vault bound to a root, for the relay client's benchmarks.

#include <httplib.h>
#include <sodium.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <sstream>
#include <string>

#include "build_dirs.hpp"
#include "client/features/sync/relay_client/batch.hpp"
#include "client/features/sync/relay_client/client.hpp"
#include "relay/testing/testing.hpp"
#include "sync-protocol/bytes.hpp"
#include "sync-protocol/hex.hpp"
#include "sync-protocol/sha256.hpp"

namespace nolvi::bench {

using features::sync::relay_client::RelayClient;
using sync_protocol::Id16;
namespace rt = relay::testing;
namespace sp = sync_protocol;

inline constexpr const char* kRelay = NOLVI_BINARY_DIR "/relay/nolvi-relay";

// The relay this build made, or the one NOLVI_RELAY_BIN names (another
// build's, for a side-by-side run).
inline std::string relay_executable() {
  const char* other = std::getenv("NOLVI_RELAY_BIN");
  return other != nullptr && *other != '\0' ? other : kRelay;
}

// The processor time (user and system) the process `pid` has used, in ms.
inline double processor_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  // utime and stime are the 14th and 15th fields, the 12th and 13th after
  // the command's name.
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i >= 12) ticks += std::stod(field);
  }
  return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline Id16 filled(std::uint8_t n) {
  Id16 id;
  id.fill(n);
  return id;
}

inline std::string json_bytes(std::span<const std::uint8_t> b) {
  std::string out = "[";
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i != 0) out.push_back(',');
    out.append(std::to_string(b[i]));
  }
  out.push_back(']');
  return out;
}

// A relay with one account, two device sessions and a bound vault.
struct BoundVault {
  rt::Process relay{relay_executable()};
  Id16 vault = filled(1);
  Id16 root = filled(0xab);
  sp::Key write;
  std::string token_a;
  std::string token_b;
  bool ready = false;

  BoundVault() : BoundVault(std::nullopt) {}

  // With `capability`, the vault is bound under it (the one a round
  // derives from its generation key) instead of a fixed one.
  explicit BoundVault(const std::optional<sp::Key>& capability) {
    if (!relay.started()) return;
    if (capability) {
      write = *capability;
    } else {
      for (std::size_t i = 0; i < write.size(); ++i) write.data()[i] = static_cast<std::uint8_t>(i);
    }
    sp::Key cap;
    cap.data()[0] = 7;
    httplib::Client http(relay.url());
    const nlohmann::json account = {
        {"email", "bench@example.com"},
        {"auth_hash", std::string(64, 'a')},
        {"account_verifier", sp::sha256(cap.span())},
        {"devices", {{{"actor_id", 7}, {"label", "a"}}, {{"actor_id", 8}, {"label", "b"}}}}};
    auto made = http.Post("/_test/accounts", account.dump(), "application/json");
    if (!made || made->status != 200) return;
    auto j = nlohmann::json::parse(made->body);
    token_a = j["devices"][0]["access_token"];
    token_b = j["devices"][1]["access_token"];
    httplib::Headers h = {{"authorization", "Bearer " + token_a},
                          {"nolvi-account-write", sp::hex_lower(cap.span())},
                          {"nolvi-key-epoch", "0"},
                          {"nolvi-kit-generation", "0"}};
    auto put = http.Put("/roots/" + sp::session::id_hex(root), h,
                        R"({"blob":[9],"kit_wrap":[],"certificate":null,"founding":null})",
                        "application/json");
    if (!put || put->status != 200) return;
    h.emplace("nolvi-vault-write", sp::hex_lower(write.span()));
    h.emplace("nolvi-vault-root", sp::session::id_hex(root));
    auto bind = http.Put("/vaults/" + sp::session::id_hex(vault) + "/root", h,
                         R"({"root":)" + json_bytes(root) + R"(,"key_source":"derived"})",
                         "application/json");
    ready = bind && bind->status == 200;
  }

  RelayClient device(const std::string& token) {
    RelayClient c(relay.url(),
                  features::sync::relay_client::new_relay_transport("nolvi-client-vbench"));
    c.access_token = sp::SecretText(token);
    return c;
  }
};

// The page numbered `n` (from 0): its number in the first four bytes,
// most significant first, and a 1 last, so no page is the registry's.
inline sp::PageId page_no(std::uint32_t n) {
  sp::PageId page{};
  page[0] = static_cast<std::uint8_t>(n >> 24);
  page[1] = static_cast<std::uint8_t>(n >> 16);
  page[2] = static_cast<std::uint8_t>(n >> 8);
  page[3] = static_cast<std::uint8_t>(n);
  page[15] = 1;
  return page;
}

// The second device pushes one op frame (seq 1, by `actor`) of each page
// numbered below `pages`, 64 pages a request; `seal(n, envelope)` fills
// each frame's ciphertext. False when a push is not taken.
template <class Seal>
bool push_peer_pages(BoundVault& bound, std::uint32_t pages, std::uint64_t actor, Seal&& seal) {
  namespace relay_client = features::sync::relay_client;
  RelayClient peer = bound.device(bound.token_b);
  relay_client::RoundBudget budget;
  relay_client::RelayScope scope{peer, budget, bound.write, bound.root};
  for (std::uint32_t at = 0; at < pages; at += 64) {
    relay_client::BatchRequest push{bound.vault, relay_client::batch_mode::Push{0}, {}, {}, {}};
    for (std::uint32_t n = at; n < std::min(pages, at + 64); ++n) {
      relay_client::PageRequest& p = push.pages.emplace_back();
      p.page = page_no(n);
      sp::Envelope e{bound.vault, p.page, actor, 1, sp::FrameKind::Op, {}, {}};
      randombytes_buf(e.nonce.data(), e.nonce.size());
      seal(n, e);
      p.upload.push_back(std::move(e));
    }
    auto sent = relay_client::post_sync_batch(scope, push);
    if (!sent || sent->verdict != relay_client::BatchVerdict::Ok) return false;
  }
  return true;
}

}  // namespace nolvi::bench
