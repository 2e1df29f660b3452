// A device signs in and registers the way the client does, with keys from
// the sync protocol's derivations, at a real nolvi-relay.

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cctype>

#include "build_dirs.hpp"
#include "relay/json/json.hpp"
#include "relay/testing/testing.hpp"
#include "sync-protocol/derive.hpp"
#include "sync-protocol/hex.hpp"
#include "sync-protocol/seal.hpp"
#include "sync-protocol/sha256.hpp"

namespace nolvi::relay::testing {
namespace {

namespace derive = sync_protocol::derive;
using json::Json;

// Hands over the address of the caller's characters, so the string must outlive the use of the
// view.
sync_protocol::ByteView view_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The relay's JSON carries binary values as arrays of numbers from 0 to 255, not as hex or base64
// text.
Json byte_array(std::span<const std::uint8_t> bytes) {
  Json a = Json::array();
  for (auto b : bytes) a.push_back(b);
  return a;
}

// An account's keys at one relay, as a device derives them from the
// e-mail, the password and the relay's origin.
struct DerivedKeys {
  derive::PasswordKeys keys;
  sync_protocol::Key capability;  // account-write
  std::string auth;               // the auth hash in hex
  std::string cap_hex;
  Json verifier;  // SHA-256 of the capability, as a byte array
};

// The password is fixed, so the e-mail and the origin alone decide the result. It is empty when
// password_keys yields no keys.
std::optional<DerivedKeys> derived(const std::string& email, const std::string& origin) {
  auto keys = derive::password_keys(email, view_of("correct horse"), 1, origin);
  if (!keys) return std::nullopt;
  // The keys are moved in first and the other fields start empty, because each of them is computed
  // from d.keys. After this line the local keys has been moved from and must not be read.
  DerivedKeys d{std::move(*keys), {}, {}, {}, {}};
  // The origin goes into this derivation as well, so one wrapping key gives a different capability
  // for each relay.
  d.capability = derive::account_write_key(d.keys.wrapping_key, view_of(origin));
  d.auth = sync_protocol::hex_lower(d.keys.auth_hash.span());
  d.cap_hex = sync_protocol::hex_lower(d.capability.span());
  // The relay is given only this hash when the account is made. The capability itself travels
  // later, as hex in the nolvi-account-write header, and can be checked against it.
  d.verifier = byte_array(
      sync_protocol::sha256(sync_protocol::ByteView(d.capability.data(), d.capability.size())));
  return d;
}

// The bearer of a session of an account made with the derived keys by
// the test hook; empty when that failed.
std::string signed_in(httplib::Client& c, const std::string& email, const DerivedKeys& d) {
  // The hook takes the auth hash and the verifier together and answers with an access token, so
  // callers need no login. The failure is reported with EXPECT because ASSERT cannot be used in a
  // function that returns a value; callers check for the empty string.
  auto made =
      c.Post("/_test/accounts",
             Json{{"email", email}, {"auth_hash", d.auth}, {"account_verifier", d.verifier}}.dump(),
             "application/json");
  EXPECT_TRUE(made && made->status == 200) << (made ? made->body : "no answer");
  if (!made || made->status != 200) return "";
  return "Bearer " + Json::parse(made->body)["access_token"].get<std::string>();
}

// Walks one account through login and then a series of device registrations whose order matters:
// each expected status depends on which actors the earlier calls have registered.
TEST(DeviceSignIn, RegistersUnderTheDerivedCapability) {
  Process relay(NOLVI_BINARY_DIR "/relay/nolvi-relay");
  ASSERT_TRUE(relay.started());
  const std::string origin = relay.url();
  const std::string email = "ann@example.com";
  auto d = derived(email, origin);
  ASSERT_TRUE(d);
  const auto& keys = d->keys;
  const std::string& auth = d->auth;
  const std::string& cap_hex = d->cap_hex;

  httplib::Client c("127.0.0.1", relay.port());
  // This account is made without a verifier, unlike in signed_in. The login below brings it, and
  // the registrations that follow show that the relay took it from there.
  auto made = c.Post("/_test/accounts", Json{{"email", email}, {"auth_hash", auth}}.dump(),
                     "application/json");
  ASSERT_TRUE(made);
  ASSERT_EQ(made->status, 200) << made->body;
  auto login =
      c.Post("/auth/login",
             Json{{"email", email}, {"auth_hash", auth}, {"account_verifier", d->verifier}}.dump(),
             "application/json");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200) << login->body;
  const std::string bearer =
      "Bearer " + Json::parse(login->body)["access_token"].get<std::string>();

  // Returns status and body together so that one comparison covers both. Without an answer it
  // returns -1, which fails the comparison instead of dereferencing an empty result.
  auto register_as = [&](std::uint64_t actor, const std::string& cap) {
    httplib::Headers h{{"authorization", bearer}, {"nolvi-account-write", cap}};
    auto res = c.Post("/devices", h, Json{{"actor_id", actor}, {"label", "laptop"}}.dump(),
                      "application/json; charset=utf-8");
    EXPECT_TRUE(res);
    return res ? std::pair{res->status, res->body} : std::pair{-1, std::string()};
  };
  EXPECT_EQ(register_as(42, cap_hex), (std::pair{200, std::string("{}")}));
  // An actor id can be registered once; the right capability does not make a second attempt
  // succeed.
  EXPECT_EQ(register_as(42, cap_hex).first, 409);
  std::string upper = cap_hex;
  // The header has to be lower-case hex. The same capability in upper case is answered with 400 as
  // malformed, while a well-formed but wrong one gets 403 below.
  std::ranges::transform(upper, upper.begin(), [](char ch) { return std::toupper(ch); });
  // Guards the check that follows: a capability with no letters in its hex would be unchanged by
  // the upper-casing, and the 400 would then never come.
  ASSERT_NE(upper, cap_hex);
  EXPECT_EQ(register_as(43, upper).first, 400);
  // The same password at another relay derives another capability.
  const sync_protocol::Key elsewhere =
      derive::account_write_key(keys.wrapping_key, view_of("https://relay.example:443"));
  // Actor 43 has now been refused twice, yet the loop below registers it, so a refused attempt
  // neither claims the id nor counts as a device.
  EXPECT_EQ(register_as(43, sync_protocol::hex_lower(elsewhere.span())),
            (std::pair{403, std::string(R"({"kind":"account_write_refused"})")}));
  // Actor 42 and the nine from 43 to 51 make ten devices. Actor 52 would be the eleventh and is
  // turned away.
  for (std::uint64_t actor = 43; actor < 52; ++actor) {
    EXPECT_EQ(register_as(actor, cap_hex).first, 200) << actor;
  }
  auto [status, body] = register_as(52, cap_hex);
  EXPECT_EQ(status, 403);
  // Both refusals are 403, so the body tells them apart: only the capability refusal names a kind.
  // A client that went by the status alone would mix up a full account and a wrong key.
  EXPECT_FALSE(Json::parse(body).contains("kind")) << body;
  EXPECT_EQ(relay.terminate(), 0);
}

// A new vault's root published and bound the way a device turns sync on:
// the root key sealed under the password's wrapping key, the binding under
// the vault-write capability of the generation key derived for the vault.
TEST(VaultRoot, PublishedAndBoundUnderDerivedKeys) {
  Process relay(NOLVI_BINARY_DIR "/relay/nolvi-relay");
  ASSERT_TRUE(relay.started());
  const std::string origin = relay.url();
  const std::string email = "ann@example.com";
  auto d = derived(email, origin);
  ASSERT_TRUE(d);
  const derive::PasswordKeys* keys = &d->keys;
  httplib::Client c("127.0.0.1", relay.port());
  const std::string bearer = signed_in(c, email, *d);
  ASSERT_FALSE(bearer.empty());

  sync_protocol::Id16 root{};
  sync_protocol::Id16 vault{};
  sync_protocol::Key root_key;
  sync_protocol::Nonce nonce{};
  // The ids get different, counting bytes, a0 to af and 10 to 1f, so a swapped id or a reordered
  // byte shows up in the comparisons below.
  for (std::size_t i = 0; i < 16; ++i) {
    root[i] = static_cast<std::uint8_t>(0xa0 + i);
    vault[i] = static_cast<std::uint8_t>(0x10 + i);
  }
  // The largest value is 31 * 7 = 217, so nothing wraps and all 32 bytes differ.
  for (std::size_t i = 0; i < 32; ++i) root_key.data()[i] = static_cast<std::uint8_t>(i * 7);
  const auto sealed = sync_protocol::seal::seal_root_key(keys->wrapping_key, nonce, root, root_key);
  // The blob is one kind byte, the 24-byte nonce and then the ciphertext. The relay stores it as
  // it is; the code further down that takes it apart relies on this order and on the offsets 1 and
  // 25.
  std::vector<std::uint8_t> blob{sealed.kind};
  blob.insert(blob.end(), sealed.nonce.begin(), sealed.nonce.end());
  blob.insert(blob.end(), sealed.ciphertext.begin(), sealed.ciphertext.end());
  const std::string root_hex = sync_protocol::hex_lower(root);
  const std::string vault_hex = sync_protocol::hex_lower(vault);
  const std::string& cap_hex = d->cap_hex;

  httplib::Headers put{{"authorization", bearer},
                       {"nolvi-relay", "2"},
                       {"nolvi-account-write", cap_hex},
                       {"nolvi-key-epoch", "0"},
                       {"nolvi-kit-generation", "0"}};
  auto published = c.Put("/roots/" + root_hex, put,
                         R"({"blob":)" + byte_array(blob).dump() +
                             R"(,"kit_wrap":[],"certificate":null,"founding":null})",
                         "application/json; charset=utf-8");
  ASSERT_TRUE(published);
  ASSERT_EQ(published->status, 200) << published->body;
  httplib::Headers get{{"authorization", bearer}, {"nolvi-relay", "2"}};
  auto record = Json::parse(c.Get("/roots/" + root_hex, get)->body);
  // A published root starts at epoch 0 and has no generation until a vault is bound to it.
  EXPECT_EQ(record["epoch"], 0);
  EXPECT_TRUE(record["generation"].is_null());

  // The chain runs from the root key and the vault id to the generation key, and from that to the
  // write capability. A device that can open the root key can therefore rebuild the rest.
  const sync_protocol::Key generation = derive::generation_key(root_key, vault);
  const sync_protocol::Key vault_write = derive::write_capability(generation);
  httplib::Headers binding{{"authorization", bearer},
                           {"nolvi-relay", "2"},
                           {"nolvi-vault-root", root_hex},
                           {"nolvi-vault-write", sync_protocol::hex_lower(vault_write.span())},
                           {"nolvi-account-write", cap_hex},
                           {"nolvi-key-epoch", "0"}};
  // Binding takes both capabilities in its headers, the account's and the vault's, and the root in
  // the body is the one named in the nolvi-vault-root header.
  auto bound = c.Put("/vaults/" + vault_hex + "/root", binding,
                     R"({"root":)" + byte_array(root).dump() + R"(,"key_source":"derived"})",
                     "application/json; charset=utf-8");
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->status, 200) << bound->body;

  record = Json::parse(c.Get("/roots/" + root_hex, get)->body);
  // The binding made the vault the root's current generation, where the record held null before.
  EXPECT_EQ(record["generation"], byte_array(vault));
  const auto held = record["blob"].get<std::vector<std::uint8_t>>();
  // This has to stop the test on a mismatch, since the iterator arithmetic below would run past
  // the end of a shorter blob.
  ASSERT_EQ(held.size(), blob.size());
  // Undoes the layout from above: ciphertext from offset 25, kind from byte 0, and the nonce
  // copied in separately from bytes 1 to 24.
  sync_protocol::seal::SealedKey back{
      std::vector<std::uint8_t>(held.begin() + 25, held.end()), {}, held[0]};
  std::copy_n(held.begin() + 1, 24, back.nonce.begin());
  // Opening takes the root id along with the wrapping key, the same pair the key was sealed with.
  auto opened = sync_protocol::seal::open_root_key(keys->wrapping_key, root, back);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(*opened == root_key) << "the relay hands back the sealed key as it took it";
  auto listed = Json::parse(c.Get("/vaults", get)->body);
  ASSERT_EQ(listed["vaults"].size(), 1u);
  EXPECT_EQ(listed["vaults"][0]["vault"], byte_array(vault));
  EXPECT_EQ(listed["vaults"][0]["root"], byte_array(root));
  EXPECT_EQ(listed["vaults"][0]["key_source"], "derived");
  EXPECT_EQ(relay.terminate(), 0);
}

// A root handed to a fresh generation the way a device does it: the new
// generation's key derived from the root key, its write capability's
// SHA-256 as the verifier, and the generation key sealed for the root's
// other devices as the record.
TEST(VaultRoot, HandedOverToAFreshGeneration) {
  Process relay(NOLVI_BINARY_DIR "/relay/nolvi-relay");
  ASSERT_TRUE(relay.started());
  const std::string email = "ann@example.com";
  auto d = derived(email, relay.url());
  ASSERT_TRUE(d);
  httplib::Client c("127.0.0.1", relay.port());
  const std::string bearer = signed_in(c, email, *d);
  ASSERT_FALSE(bearer.empty());

  // Three generations of one root: old_vault is bound first, fresh takes over, and rival tries for
  // the same epoch and loses.
  sync_protocol::Id16 root{}, old_vault{}, fresh{}, rival{};
  root.fill(0xa1);
  old_vault.fill(0x11);
  fresh.fill(0x12);
  rival.fill(0x13);
  sync_protocol::Key root_key;
  for (std::size_t i = 0; i < 32; ++i) root_key.data()[i] = static_cast<std::uint8_t>(i * 5);
  const std::string root_hex = sync_protocol::hex_lower(root);
  // The capability is rebuilt from the root key on each call, so the old and the fresh generation
  // differ only in the id passed in.
  auto write_hex = [&](const sync_protocol::Id16& vault) {
    return sync_protocol::hex_lower(
        derive::write_capability(derive::generation_key(root_key, vault)).span());
  };
  // Adds the bearer and the protocol header to each request, taking the headers by value so that
  // the caller's set stays unchanged. An empty type leaves out the content type, as for the GETs.
  auto send = [&](const std::string& method, const std::string& path, httplib::Headers h,
                  const std::string& body, const std::string& type) {
    h.emplace("authorization", bearer);
    h.emplace("nolvi-relay", "2");
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.headers = std::move(h);
    req.body = body;
    if (!type.empty()) req.set_header("content-type", type);
    auto res = c.send(req);
    EXPECT_TRUE(res) << path;
    return res ? std::pair{res->status, res->body} : std::pair{-1, std::string()};
  };
  const std::string json_type = "application/json; charset=utf-8";
  // The common part of the next two requests. Each copies it and adds its own headers, so a change
  // here reaches both the publishing and the binding.
  const httplib::Headers account{{"nolvi-account-write", d->cap_hex}, {"nolvi-key-epoch", "0"}};
  httplib::Headers publish = account;
  publish.emplace("nolvi-kit-generation", "0");
  // A single byte will do as the blob, because this test never opens the root key from the relay;
  // the handover record is what it reads back.
  ASSERT_EQ(send("PUT", "/roots/" + root_hex, publish,
                 R"({"blob":[1],"kit_wrap":[],"certificate":null,"founding":null})", json_type)
                .first,
            200);
  httplib::Headers binding = account;
  binding.emplace("nolvi-vault-root", root_hex);
  binding.emplace("nolvi-vault-write", write_hex(old_vault));
  ASSERT_EQ(send("PUT", "/vaults/" + sync_protocol::hex_lower(old_vault) + "/root", binding,
                 Json{{"root", byte_array(root)}, {"key_source", "derived"}}.dump(), json_type)
                .first,
            200);
  // Read before the handover, so its epoch of 0 gives the next one, 1, that both fresh and rival
  // will claim.
  const Json stale = Json::parse(send("GET", "/roots/" + root_hex, {}, "", "").second);

  // Seals the generation's key under a key derived from the root key, tied to the root and the
  // epoch. The nonce is the same on each call, so calling it again with the same arguments repeats
  // the request, which the next checks rely on.
  auto hand_over = [&](const sync_protocol::Id16& generation, std::uint64_t epoch) {
    const sync_protocol::Key key = derive::generation_key(root_key, generation);
    const sync_protocol::Key capability = derive::write_capability(key);
    const sync_protocol::Nonce nonce{};
    const auto record = sync_protocol::seal::seal_handover(derive::handover_key(root_key), nonce,
                                                           root, epoch, key.span());
    const Json body{{"parent", byte_array(root)},
                    {"generation", byte_array(generation)},
                    {"epoch", epoch},
                    {"key_source", "derived"},
                    {"record", byte_array(record)},
                    {"write_verifier", byte_array(sync_protocol::sha256(sync_protocol::ByteView(
                                           capability.data(), capability.size())))}};
    return send("POST", "/roots/" + root_hex + "/handover", {{"nolvi-account-write", d->cap_hex}},
                body.dump(), json_type);
  };
  const std::uint64_t next = stale["epoch"].get<std::uint64_t>() + 1;
  const std::string won = R"({"epoch":1,"current":)" + byte_array(root).dump() + "}";
  EXPECT_EQ(hand_over(fresh, next), (std::pair{200, won}));
  // A device that missed the first answer can send again: the repeat gets the same 200 and does
  // not move the epoch on to 2.
  EXPECT_EQ(hand_over(fresh, next), (std::pair{200, won})) << "the repeat, byte for byte";
  // The rival claims an epoch that is already taken. It gets 409 with the present state, enough
  // for the losing device to catch up, and fresh stays the generation.
  const auto lost = hand_over(rival, next);
  EXPECT_EQ(lost.first, 409);
  EXPECT_EQ(Json::parse(lost.second), (Json{{"epoch", 1},
                                            {"successor", nullptr},
                                            {"current", byte_array(root)},
                                            {"key_source", "derived"}}));

  const Json now = Json::parse(send("GET", "/roots/" + root_hex, {}, "", "").second);
  EXPECT_EQ(now["generation"], byte_array(fresh));
  const auto record = now["record"].get<std::vector<std::uint8_t>>();
  // The root and epoch 1 must match what the record was sealed with. The opened bytes are then
  // compared with the key derived locally, so both ways lead to the same generation key.
  auto opened = sync_protocol::seal::open_handover(derive::handover_key(root_key),
                                                   sync_protocol::Nonce{}, root, 1, record);
  ASSERT_TRUE(opened);
  const sync_protocol::Key expected = derive::generation_key(root_key, fresh);
  ASSERT_EQ(opened->size(), expected.size());
  EXPECT_TRUE(std::ranges::equal(expected.span(), opened->span()));

  // On the label route the fresh generation writes under its capability;
  // the old one is told which root to rejoin.
  httplib::Headers label{{"nolvi-vault-root", root_hex}, {"nolvi-vault-write", write_hex(fresh)}};
  EXPECT_EQ(send("PUT", "/vaults/" + sync_protocol::hex_lower(fresh) + "/meta", label, "sealed",
                 "application/octet-stream")
                .first,
            200);
  // Headers is a multimap, so emplace alone would add a second value beside the fresh capability.
  // The old entry has to be erased first.
  label.erase("nolvi-vault-write");
  label.emplace("nolvi-vault-write", write_hex(old_vault));
  const auto old = send("PUT", "/vaults/" + sync_protocol::hex_lower(old_vault) + "/meta", label,
                        "sealed", "application/octet-stream");
  EXPECT_EQ(old.first, 409);
  // The whole object is compared, so an added field fails too. Unlike the answer to the lost
  // handover, this one has no key_source.
  EXPECT_EQ(Json::parse(old.second),
            (Json{{"current", byte_array(root)}, {"epoch", 1}, {"successor", nullptr}}));
  EXPECT_EQ(relay.terminate(), 0);
}

}  // namespace
}  // namespace nolvi::relay::testing
