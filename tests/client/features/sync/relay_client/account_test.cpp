// The account-level relay operations against a real relay on loopback: the
// account-write capability, retiring a device, the device list and the
// vault index.

#include <gtest/gtest.h>

#include <cstdio>

#include "client/base/log_capture.hpp"
#include "tests/client/features/sync/relay_client/account_fixture.hpp"

namespace nolvi::features::sync::relay_client::testing {
namespace {

using Kind = CommandError::Kind;
// The top of the unsigned 64-bit range, 2^64 - 1. Neither a signed 64-bit integer nor a double
// holds it exactly, so a narrowing step on the way to the relay would show up as a different path.
constexpr std::uint64_t kLargestActor = 18'446'744'073'709'551'615ULL;
constexpr std::string_view kUnreadable =
    "sync error: the relay answered, but its response couldn't be read. Check that the relay and "
    "the app are compatible versions";

// HKDF-SHA256 expand of `key` over the account-write label and `origin`, to
// 32 bytes, as Python's standard library computes it.
std::string python_capability(const sync_protocol::Key& key, const std::string& origin) {
  // The expand step needs only its first block, because 32 bytes are exactly one SHA-256 output:
  // HMAC over label, origin and the counter byte 1, with the key used as it is and no extract step
  // before it. The script sits in double quotes for the shell, so it uses single quotes inside,
  // and an origin passed here must contain no single quote.
  const std::string cmd =
      "python3 -c \"import hmac,hashlib,sys;"
      "print(hmac.new(bytes.fromhex(sys.argv[1]),b'nolvi/kdf/v1/account-write'+"
      "sys.argv[2].encode()+bytes([1]),hashlib.sha256).hexdigest())\" " +
      sync_protocol::hex_lower(key.span()) + " '" + origin + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  if (p == nullptr) return "";
  char buf[256] = {};
  // The script prints one line of 64 hex digits, so a single read into 256 bytes takes it whole.
  // No output leaves an empty string, which can't equal a capability.
  std::string out = std::fgets(buf, sizeof buf, p) != nullptr ? buf : "";
  // The exit status of the command comes back here, so a missing interpreter or a failing script
  // is reported as such and not just as a wrong capability.
  EXPECT_EQ(::pclose(p), 0);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::vector<std::uint64_t> actors(const DevicesResponse& r) {
  std::vector<std::uint64_t> out;
  for (const auto& d : r.devices) out.push_back(d.actor);
  return out;
}

using AccountTest = AccountFixture;

// ---- The capability ----

TEST_F(AccountTest, TheCapabilityIsTheExpandOfTheOriginAndOneRelayGivesOne) {
  // The bare address and the one with :443 must give the same capability, and the comparison with
  // Python below uses the :443 spelling. So the derived origin carries the port even where the
  // address leaves it out, while 8443 is another origin with another capability.
  auto bare = account_write_capability("https://relay.example", wrapping_);
  auto port = account_write_capability("https://relay.example:443", wrapping_);
  auto other_port = account_write_capability("https://relay.example:8443", wrapping_);
  ASSERT_TRUE(bare && port && other_port);
  EXPECT_EQ(*bare, *port);
  EXPECT_FALSE(*bare == *other_port);
  EXPECT_EQ(sync_protocol::hex_lower(bare->span()),
            python_capability(wrapping_, "https://relay.example:443"));

  // An address that yields no origin is an error, not a capability over the raw text.
  auto bad = account_write_capability("ftp://relay.example", wrapping_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Kind::RelayAddressInvalid);
}

// ---- Retiring a device ----

TEST_F(AccountTest, RetiringSendsTheActorInDecimalWithTheCapabilityAndTheDeviceIsGone) {
  // Actors 0 and kLargestActor are the ends of the range and get retired in turn. Actor 7 stays
  // throughout, so a deletion that took more than its target would be noticed.
  register_device(0, "first");
  register_device(kLargestActor, "largest");
  register_device(7, "kept");
  SharedRelayClient shared(signed_in());
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "/devices/0"}, {kLargestActor, "/devices/18446744073709551615"}};
  for (const auto& [actor, target] : cases) {
    SCOPED_TRACE(target);
    auto r = delete_device(shared, wrapping_, actor);
    ASSERT_TRUE(r) << r.error().message();
    auto requests = sent("DELETE", target);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["status"], 200);
    EXPECT_EQ(header_of(requests[0]["headers"], "nolvi-account-write"), capability_hex());
    EXPECT_EQ(header_of(requests[0]["headers"], "authorization"), "Bearer " + tokens_.access);
    // A deletion carries the capability but no nolvi-relay header. The device list is the reverse,
    // as the loop at the end of this test checks.
    EXPECT_EQ(header_of(requests[0]["headers"], "nolvi-relay"), "");

    // The guard lives only to the end of this pass. delete_device takes the same lock, so the
    // guard must be gone before the next case calls it.
    auto guard = shared.lock();
    auto list = list_devices(*guard);
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_EQ(std::ranges::count(actors(*list), actor), 0);
    EXPECT_EQ(std::ranges::count(actors(*list), 7u), 1);
  }
  for (const auto& e : sent("GET", "/devices")) {
    EXPECT_EQ(header_of(e["headers"], "nolvi-relay"), "2");
    EXPECT_EQ(header_of(e["headers"], "nolvi-account-write"), "");
  }
}

TEST_F(AccountTest, RetiringFailsBeforeSendingAndReportsRefusals) {
  register_device(5, "five");
  // Without a session, with an address that has no origin, with a poisoned
  // lock: nothing reaches the relay.
  {
    // This client has an address but no session, so the sign-in check is the one that answers.
    SharedRelayClient shared(client(relay().url()));
    auto r = delete_device(shared, wrapping_, 5);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "sync error: you're not signed in. Sign in first");
  }
  {
    RelayClient c = signed_in();
    // The address is swapped after signing in, which leaves the session in place and makes the
    // address the only thing that can fail.
    c.relay = "ftp://relay.example";
    SharedRelayClient shared(std::move(c));
    auto r = delete_device(shared, wrapping_, 5);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::RelayAddressInvalid);
  }
  {
    SharedRelayClient shared(signed_in());
    // The exception leaves the block while the guard is alive, so the guard is destroyed during
    // unwinding. That marks the lock as poisoned, and the next caller gets an error instead of a
    // client that may be half changed.
    try {
      auto guard = shared.lock();
      throw std::runtime_error("a holder fails");
    } catch (const std::runtime_error&) {
    }
    auto r = delete_device(shared, wrapping_, 5);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "sync error: relay client lock poisoned");
  }
  // Device 5 exists, so a request that slipped out would have been logged under this path. The
  // empty log is also the starting point for the count of 2 at the end.
  EXPECT_TRUE(sent("DELETE", "/devices/5").empty());

  // Another wrapping key: the relay refuses the capability, and the client
  // remembers it.
  SharedRelayClient shared(signed_in());
  sync_protocol::Key other = wrapping_;
  // One flipped bit is enough to derive another capability, while session, address and actor all
  // stay valid.
  other.data()[0] ^= 1;
  auto refused = delete_device(shared, other, 5);
  ASSERT_FALSE(refused);
  EXPECT_EQ(untraced(refused.error()).kind(), Kind::AccountWriteRefused)
      << refused.error().message();
  // The mark stays on the shared client but doesn't hold back later deletions: the calls below use
  // the same client and still reach the relay.
  EXPECT_TRUE(shared.lock()->account_write_refused);

  // An unknown device is the relay's 404; a 204 is success.
  auto unknown = delete_device(shared, wrapping_, 6);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "sync error: the relay refused the request (404 rejected)");
  faults({{"rules", {{{"path", "/devices/5"}, {"status", 204}, {"body", ""}}}}});
  EXPECT_TRUE(delete_device(shared, wrapping_, 5));
  // The refused try and the 204 make two. The request for the unknown device went to /devices/6,
  // and the three early failures sent nothing.
  EXPECT_EQ(sent("DELETE", "/devices/5").size(), 2u);
}

// ---- The lists ----

TEST_F(AccountTest, TheListsReadWhatTheRelayHolds) {
  register_device(3, "laptop");
  RelayClient c = signed_in();
  auto devices = list_devices(c);
  ASSERT_TRUE(devices) << devices.error().message();
  ASSERT_EQ(devices->devices.size(), 1u);
  EXPECT_EQ(devices->devices[0].actor, 3u);
  EXPECT_EQ(devices->devices[0].label, "laptop");
  EXPECT_FALSE(devices->devices[0].attest);

  auto vaults = list_vaults(c);
  ASSERT_TRUE(vaults) << vaults.error().message();
  EXPECT_TRUE(vaults->vaults.empty());
  // The allowance is reported even for an account that has no vaults yet.
  EXPECT_GT(vaults->allowance_bytes, 0u);
}

// Each case scripts one answer and expects it either to be read or to fail with the one unreadable
// message. A pad_to of 0 sends the body as it stands; other values bring it to that many bytes,
// which places the same valid body exactly at a limit and one byte past it.
TEST_F(AccountTest, ListAnswersAreReadStrictlyWithinTheirBounds) {
  struct Case {
    std::string name;
    std::string path;
    std::string body;
    std::size_t pad_to;
    bool readable;
  };
  // Ids travel as arrays of 16 numbers. They count from 1 to 16 here, so index 15 must read back
  // as 16, and a shifted or cut id would be caught.
  const std::string vault = "[" + std::string("1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16") + "]";
  const std::string one_vault = R"({"vaults":[{"vault":)" + vault +
                                R"(,"created_at":5,"bytes":9,"root":null,"key_source":"derived",)"
                                R"("superseded_by":null}],"allowance_bytes":100})";
  // The rules the table pins down: required members must be there, a repeated member is refused
  // even with equal values, an unknown member is skipped together with its nested content, an
  // unlisted key source is refused, and both size limits are inclusive.
  const std::vector<Case> cases = {
      {"no devices", "/devices", R"({"devices":[],"read_seq":0})", 0, true},
      {"no read_seq", "/devices", R"({"devices":[]})", 0, false},
      {"an unknown member", "/devices", R"({"devices":[],"read_seq":4,"later":{"x":[1]}})", 0,
       true},
      {"a member twice", "/devices", R"({"devices":[],"read_seq":4,"read_seq":4})", 0, false},
      {"a device without a label", "/devices",
       R"({"devices":[{"actor":1,"created_s":1,"last_seen_s":1}],"read_seq":0})", 0, false},
      {"devices at the bound", "/devices", R"({"devices":[],"read_seq":0})", kDeviceListLimit,
       true},
      {"devices past the bound", "/devices", R"({"devices":[],"read_seq":0})", kDeviceListLimit + 1,
       false},
      {"a vault", "/vaults", one_vault, 0, true},
      {"another key source", "/vaults",
       R"({"vaults":[{"vault":)" + vault +
           R"(,"created_at":5,"bytes":9,"key_source":"typed"}],"allowance_bytes":1})",
       0, false},
      {"a short vault id", "/vaults",
       R"({"vaults":[{"vault":[1,2],"created_at":5,"bytes":9}],"allowance_bytes":1})", 0, false},
      {"vaults at the bound", "/vaults", one_vault, kVaultIndexLimit, true},
      {"vaults past the bound", "/vaults", one_vault, kVaultIndexLimit + 1, false},
  };
  RelayClient c = signed_in();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    faults({{"rules",
             {{{"method", "GET"},
               {"path", k.path},
               {"status", 200},
               {"body", k.body},
               {"pad_to", k.pad_to}}}}});
    // The two lists have different result types, so only the error is carried out of the branches
    // and judged in one place.
    std::optional<CommandError> error;
    if (k.path == "/devices") {
      auto r = list_devices(c);
      if (!r) error = r.error();
      if (r && k.name == "an unknown member") {
        EXPECT_EQ(r->read_seq, 4u);
      }
    } else {
      auto r = list_vaults(c);
      if (!r) error = r.error();
      // Both readable vault cases use one_vault, so the same expectations fit them. Its null root
      // must read as no root.
      if (r) {
        ASSERT_EQ(r->vaults.size(), 1u);
        EXPECT_EQ(r->vaults[0].vault[15], 16);
        EXPECT_EQ(r->vaults[0].key_source, KeySource::Derived);
        EXPECT_FALSE(r->vaults[0].root);
        EXPECT_EQ(r->allowance_bytes, 100u);
      }
    }
    if (k.readable) {
      EXPECT_FALSE(error) << error->message();
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->message(), kUnreadable);
    }
  }
}

TEST_F(AccountTest, ListFailuresAreRefusalsAndOnlyLostAnswersAreSentAgain) {
  for (const std::string path : {"/devices", "/vaults"}) {
    SCOPED_TRACE(path);
    RelayClient c = signed_in(relay().front_url());
    // The lambda holds c by reference, so it uses the new client once c is assigned again below.
    auto list = [&]() -> Result<void> {
      if (path == "/devices") {
        auto r = list_devices(c);
        if (!r) return std::unexpected(r.error());
        return {};
      }
      auto r = list_vaults(c);
      if (!r) return std::unexpected(r.error());
      return {};
    };
    faults({{"rules", {{{"method", "GET"}, {"path", path}, {"status", 404}}}}});
    auto missing = list();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "sync error: the relay refused the request (404 rejected)");

    // A new pool: over a kept connection libcurl itself would send again.
    c = signed_in(relay().front_url());
    const std::size_t before = sent("GET", path).size();
    pauses_.clear();
    // The front drops one answer after the relay has already received the request. The relay
    // therefore logs both the lost exchange and the repeat, which gives before + 2 with one pause
    // between them. Setting this script also ends the 404 rule above.
    faults({{"front", {{{"action", "drop_answer"}, {"path", path}, {"count", 1}}}}});
    auto again = list();
    EXPECT_TRUE(again) << again.error().message();
    EXPECT_EQ(sent("GET", path).size(), before + 2);
    EXPECT_EQ(pauses_.size(), 1u);

    faults({{"rules", {{{"method", "GET"}, {"path", path}, {"status", 500}}}}});
    auto server_error = list();
    ASSERT_FALSE(server_error);
    EXPECT_EQ(server_error.error().message(),
              "sync error: the relay hit a server error, try again shortly");
    // A 500 is an answer, not a lost one: it adds a single request and no further pause.
    EXPECT_EQ(sent("GET", path).size(), before + 3);
    EXPECT_EQ(pauses_.size(), 1u);
  }

  RelayClient none = client(relay().url());
  auto r = list_devices(none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sync error: you're not signed in. Sign in first");
}

}  // namespace
}  // namespace nolvi::features::sync::relay_client::testing
