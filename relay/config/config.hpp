#pragma once

// The settings of `nolvi-relay serve`, from its options or from a TOML file
// given with --config (options given beside it win):
//
//   listen = "127.0.0.1:8470"   # port 0: a free one
//   db = "relay.db"            # or "postgresql://relay@db.example/relay"
//   spool = "spool"             # outgoing mail, one file a message
//   cert = "cert.pem"           # with key: TLS only
//   key = "key.pem"
//   test_hooks = false          # the /_test/ routes, on loopback only
//   require_kit = true          # token answers ask for a recovery kit
//   require_invitation = false  # registration needs an invitation code
//   argon2_memory_kib = 19456   # the cost of a stored password
//   argon2_time = 2
//   argon2_parallelism = 1
//   header_timeout_s = 10       # a request's whole head, from its first byte
//   idle_timeout_s = 30         # keep-alive between requests
//   body_grace_s = 10           # a body's first seconds, free of the floor
//   body_min_rate = 4096        # bytes/s a body keeps after them
//   max_connections_per_address = 64
//   max_connections = 10000
//   drain_timeout_s = 30        # requests in flight at SIGTERM finish within
//   handler_threads = 128       # the pool that runs routes

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "relay/accounts/accounts.hpp"
#include "relay/server/server.hpp"

namespace nolvi::relay {

struct ServeSettings {
  std::string host = "127.0.0.1";
  int port = 8470;
  std::filesystem::path db = "relay.db";
  std::filesystem::path spool = "spool";
  std::filesystem::path cert;
  std::filesystem::path key;
  bool test_hooks = false;
  // An empty store file is taken as a new store (--create).
  bool create = false;
  AccountSettings accounts;
  FrontLimits front;
};

// "HOST:PORT", "[V6]:PORT"; nothing when it does not read.
std::optional<std::pair<std::string, int>> parse_listen(std::string_view text);

// The settings of the arguments after "serve"; a sentence when they do not
// read.
std::expected<ServeSettings, std::string> parse_serve_args(std::span<const std::string> args);

}  // namespace nolvi::relay
