// Root records, the key epoch and the kit seed against a real relay on
// loopback: its compare-and-set of successions and its fences where the
// relay can be brought to answer so, its fault script for the rest.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "client/base/log_capture.hpp"
#include "tests/client/features/sync/relay_client/account_fixture.hpp"
#include "tests/client/features/sync/relay_client/head_recorder.hpp"
#include "tests/client/features/sync/relay_client/record_members.hpp"

namespace nolvi::features::sync::relay_client::testing {
namespace {

using Kind = CommandError::Kind;
using Bytes = std::vector<std::uint8_t>;
constexpr std::string_view kUnreadable =
    "sync error: the relay answered, but its response couldn't be read. Check that the relay and "
    "the app are compatible versions";

// An id made of one repeated byte, so id(0x0a) reads as 0a0a… in a path and stands out in a
// failure message.
RootBytes id(std::uint8_t n) {
  RootBytes r;
  r.fill(n);
  return r;
}

// Writes the bytes as a JSON array of numbers, the form ids have in the relay's bodies: id(9)
// gives [9,9,…]. std::to_string takes the byte as an int, so it prints a number and not a
// character.
std::string ids_json(const RootBytes& r) {
  std::string out = "[";
  for (std::size_t i = 0; i < r.size(); ++i) out += (i ? "," : "") + std::to_string(r[i]);
  return out + "]";
}

// Counts up from n and wraps past 255, so key_of(0x60) starts 60 61 62. Neighbouring bytes differ,
// which makes a shifted or reordered key visible where a repeated byte would hide it.
sync_protocol::Key key_of(std::uint8_t n) {
  sync_protocol::Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k.data()[i] = static_cast<std::uint8_t>(n + i);
  return k;
}

// Flattens error, fence outcome and payload into one string, so that a table row can state its
// whole expectation as text. std::visit needs an overload for every alternative, so a new outcome
// won't compile until it is described here.
std::string describe(const Result<FencedOutcome<RootWrite>>& r) {
  if (!r) return "error: " + r.error().message();
  struct {
    std::string operator()(const Done<RootWrite>& d) {
      if (std::holds_alternative<RootStored>(d.payload)) return "Done(Stored)";
      if (const auto* p = std::get_if<PredecessorConflict>(&d.payload))
        return "Done(PredecessorConflict " +
               (p->successor ? sync_protocol::session::id_hex(*p->successor) : "none") + ")";
      return "Done(BoundRootConflict " +
             sync_protocol::session::id_hex(std::get<BoundRootConflict>(d.payload).bound_root) +
             ")";
    }
    std::string operator()(const KeyEpochConflict& k) {
      return "KeyEpochConflict " + std::to_string(k.current_key_epoch);
    }
    std::string operator()(const KeyEpochChanging& k) {
      return "KeyEpochChanging " + std::to_string(k.key_epoch) + " " + std::to_string(k.began_at);
    }
    std::string operator()(const NoChangeDeclared& k) {
      return "NoChangeDeclared " + std::to_string(k.key_epoch);
    }
  } v;
  return std::visit(v, *r);
}

// The form for writes that return nothing when done. It goes by position in the variant, so the
// cases must stay in step with the order Done, KeyEpochConflict, KeyEpochChanging,
// NoChangeDeclared.
std::string describe(const Result<FencedOutcome<std::monostate>>& r) {
  if (!r) return "error: " + r.error().message();
  switch (r->index()) {
    case 0: return "Done";
    case 1: return "KeyEpochConflict " + std::to_string(std::get<1>(*r).current_key_epoch);
    case 2:
      return "KeyEpochChanging " + std::to_string(std::get<2>(*r).key_epoch) + " " +
             std::to_string(std::get<2>(*r).began_at);
    default: return "NoChangeDeclared " + std::to_string(std::get<3>(*r).key_epoch);
  }
}

class RootsTest : public AccountFixture {
 protected:
  // A root held by the relay with a vault bound to it under `vault_write`.
  void publish_bound(const RootBytes& root, const RootBytes& vault,
                     const sync_protocol::Key& vault_write) {
    // Uses a client of its own, so the state of the client a test goes on to use isn't touched. A
    // failed ASSERT leaves only this helper, and the test itself runs on.
    RelayClient c = signed_in();
    auto put = put_root(c, root, Bytes{4}, {}, std::nullopt, capability_);
    ASSERT_EQ(describe(put), "Done(Stored)");
    bind(vault, root, vault_write);
  }

  // Talks to the relay over plain HTTP and not through the client, so the setup doesn't depend on
  // the code being tested. It sends key epoch 0, and the tests call it before they move the
  // relay's epoch on.
  void bind(const RootBytes& vault, const RootBytes& root, const sync_protocol::Key& vault_write,
            int status = 200) {
    httplib::Client http(relay().url());
    httplib::Headers headers = writer_headers();
    headers.emplace("nolvi-vault-write", sync_protocol::hex_lower(vault_write.span()));
    headers.emplace("nolvi-vault-root", sync_protocol::session::id_hex(root));
    headers.emplace("nolvi-key-epoch", "0");
    const std::string body = R"({"root":)" + ids_json(root) + R"(,"key_source":"derived"})";
    auto res = http.Put("/vaults/" + sync_protocol::session::id_hex(vault) + "/root", headers, body,
                        "application/json");
    ASSERT_TRUE(res && res->status == status) << (res ? res->body : "no answer");
  }

  // The generation is fixed at id(0x47). Tests look for that value again in the body that was sent
  // and in the record read back.
  PredecessorLink link(const RootBytes& predecessor, Bytes certificate,
                       const sync_protocol::Key& vault_write) {
    return PredecessorLink{predecessor, std::move(certificate), id(0x47), vault_write};
  }

  std::string root_target(const RootBytes& r) {
    return "/roots/" + sync_protocol::session::id_hex(r);
  }
};

// ---- Writing and reading a root ----

TEST_F(RootsTest, RootWritesSendTheirBodiesAndHeadersInOrder) {
  const auto vault_write = key_of(0x60);
  // The recorder wants the relay's port as a number. The last colon of the URL is the one before
  // the port, whereas the first belongs to the scheme. The client is pointed at the recorder, so
  // the raw request heads can be read afterwards.
  HeadRecorder recorder(std::stoi(relay().url().substr(relay().url().rfind(':') + 1)));
  RelayClient c = signed_in(recorder.url());

  auto plain = put_root(c, id(0xa1), {}, {}, std::nullopt, capability_);
  EXPECT_EQ(describe(plain), "Done(Stored)");
  auto e = sent("PUT", root_target(id(0xa1)));
  ASSERT_EQ(e.size(), 1u);
  // Without a predecessor, certificate and founding are null. The empty blob and kit wrap are
  // still sent, as empty arrays.
  EXPECT_EQ(body_of(e[0]), R"({"blob":[],"kit_wrap":[],"certificate":null,"founding":null})");
  EXPECT_EQ(header_of(e[0]["headers"], "nolvi-account-write"), capability_hex());
  EXPECT_EQ(header_of(e[0]["headers"], "nolvi-key-epoch"), "0");
  EXPECT_EQ(header_of(e[0]["headers"], "nolvi-kit-generation"), "0");
  EXPECT_EQ(header_of(e[0]["headers"], "nolvi-relay"), "2");

  // The vault has to be bound to the first root before a successor to that root can be offered
  // under the same vault key.
  bind(id(0x0f), id(0xa1), vault_write);
  c.key_epoch = 0;
  auto linked =
      put_root(c, id(0xb2), Bytes{9, 255}, {}, link(id(0xa1), {}, vault_write), capability_);
  EXPECT_EQ(describe(linked),
            "error: sync error: the relay turned down this change to the vault's synced copy, so "
            "nothing was changed (code: certificate_required)");
  // The relay refused this write, but its journal has the request all the same, so the body can
  // still be compared.
  e = sent("PUT", root_target(id(0xb2)));
  ASSERT_EQ(e.size(), 1u);
  // With a link an empty certificate goes out as [] and not as null. The relay therefore sees a
  // succession whose certificate is missing, and answers certificate_required.
  EXPECT_EQ(body_of(e[0]), R"({"blob":[9,255],"kit_wrap":[],"certificate":[],"founding":)"
                           R"({"generation":)" +
                               ids_json(id(0x47)) + R"(,"key_source":"derived"}})");
  EXPECT_EQ(header_of(e[0]["headers"], "nolvi-root-predecessor"),
            sync_protocol::session::id_hex(id(0xa1)));
  EXPECT_EQ(header_of(e[0]["headers"], "nolvi-vault-write"),
            sync_protocol::hex_lower(vault_write.span()));

  const std::vector<std::string> plain_order = {"authorization",        "nolvi-relay",
                                                "nolvi-account-write",  "nolvi-key-epoch",
                                                "nolvi-kit-generation", "content-type"};
  std::vector<std::string> linked_order = plain_order;
  // The two headers of a succession belong just before content-type, which stays last.
  linked_order.insert(linked_order.end() - 1, {"nolvi-root-predecessor", "nolvi-vault-write"});
  auto heads = recorder.heads();
  // Only the two root writes passed through the recorder. The binding between them went straight
  // to the relay.
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_TRUE(heads[0].starts_with("PUT " + root_target(id(0xa1)) + " HTTP/1.1\r\n"));
  EXPECT_EQ(names_in(heads[0]), plain_order);
  EXPECT_EQ(names_in(heads[1]), linked_order);
}

TEST_F(RootsTest, ARootReadsBackAsWrittenAndAnUnknownOneIsNone) {
  RelayClient c = signed_in();
  ASSERT_EQ(describe(put_root(c, id(3), Bytes{1, 2, 3}, {}, std::nullopt, capability_)),
            "Done(Stored)");
  auto r = get_root(c, id(3));
  ASSERT_TRUE(r) << r.error().message();
  // There are two layers to unwrap: the result says whether the read worked, and the optional
  // inside it says whether the relay holds the root.
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->root, id(3));
  EXPECT_EQ((*r)->blob, (Bytes{1, 2, 3}));
  EXPECT_TRUE((*r)->kit_wrap.empty());
  EXPECT_FALSE((*r)->retired);
  EXPECT_FALSE((*r)->key_source);
  EXPECT_FALSE((*r)->predecessor);

  // An unknown root is a successful read with nothing in it, so callers must look at the optional
  // and not wait for an error.
  auto none = get_root(c, id(4));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);

  // The fixture's plain client() sets no session, so this read must end in the sign-in message
  // even though the root exists.
  RelayClient signed_out = client(relay().url());
  auto refused = get_root(signed_out, id(3));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "sync error: you're not signed in. Sign in first");
}

TEST_F(RootsTest, RootRecordsAreReadStrictly) {
  const RootBytes asked = id(0x21);
  const std::string root = R"("root":)" + ids_json(asked);
  struct Case {
    std::string name;
    std::string body;
    bool readable;
  };
  // Leaving out kit_wrap or retired is fine and gives empty and false, but writing them as null is
  // not. A well-formed record of another root is refused as well, so an answer can't be taken for
  // a root that wasn't asked for. Text after the record makes the whole answer unreadable.
  const std::vector<Case> cases = {
      {"the least record", "{" + root + R"(,"blob":[7],"epoch":2})", true},
      {"kit_wrap null", "{" + root + R"(,"blob":[7],"epoch":2,"kit_wrap":null})", false},
      {"retired null", "{" + root + R"(,"blob":[7],"epoch":2,"retired":null})", false},
      {"another root", R"({"root":)" + ids_json(id(0x22)) + R"(,"blob":[7],"epoch":2})", false},
      {"no epoch", "{" + root + R"(,"blob":[7]})", false},
      {"another key source", "{" + root + R"(,"blob":[7],"epoch":2,"key_source":"typed"})", false},
      {"a text after the record", "{" + root + R"(,"blob":[7],"epoch":2} {})", false},
  };
  RelayClient c = signed_in();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    faults(
        {{"rules",
          {{{"method", "GET"}, {"path", root_target(asked)}, {"status", 200}, {"body", k.body}}}}});
    auto r = get_root(c, asked);
    if (!k.readable) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), kUnreadable);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(*r);
    // Only the least record is readable, so these are its values, with the defaults for the
    // members it leaves out.
    EXPECT_EQ((*r)->blob, Bytes{7});
    EXPECT_EQ((*r)->epoch, 2u);
    EXPECT_TRUE((*r)->kit_wrap.empty());
    EXPECT_FALSE((*r)->retired);
  }
  // A 507 to the read is the rejected fault, not the root limit.
  faults({{"rules", {{{"method", "GET"}, {"path", root_target(asked)}, {"status", 507}}}}});
  auto full = get_root(c, asked);
  ASSERT_FALSE(full);
  // A root write that gets 507 gives the root limit error instead, so the two paths must not share
  // one reading of that status.
  EXPECT_EQ(untraced(full.error()).kind(), Kind::VaultLimitReached);
}

// The relay's own root record and vault index, fetched as it wrote them:
// every member it names is one the records declare, and both read whole.
TEST_F(RootsTest, TheRelaysRootAndVaultAnswersReadWithEveryMemberDeclared) {
  const auto vault_write = key_of(0x90);
  publish_bound(id(0x61), id(0x62), vault_write);
  RelayClient c = signed_in();
  // Makes id(0x63) the successor of id(0x61) without binding the vault to it, so the index must
  // still show id(0x61) as the vault's root further down.
  ASSERT_EQ(describe(put_root(c, id(0x63), Bytes{5, 6}, {}, link(id(0x61), {1, 2}, vault_write),
                              capability_)),
            "Done(Stored)");
  // Fetched by plain HTTP to get the JSON text itself. Through the client, a member that the
  // reader skips would go unnoticed.
  httplib::Client http(relay().url());
  const httplib::Headers headers = {{"authorization", "Bearer " + tokens_.access},
                                    {"nolvi-relay", "2"}};
  // One root has a predecessor and the other has none, so both shapes of record are checked.
  for (const RootBytes& r : {id(0x61), id(0x63)}) {
    auto res = http.Get(root_target(r), headers);
    ASSERT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    expect_declared_members<RootRecord>(nlohmann::json::parse(res->body), "a root record");
    auto read = relay_wire::read_root_record(res->body);
    ASSERT_TRUE(read) << read.error() << "\n" << res->body;
    EXPECT_EQ(read->root, r);
  }
  // The loop has just had a 200 for this same request, so the answer is used here without a
  // further check.
  auto successor = relay_wire::read_root_record(http.Get(root_target(id(0x63)), headers)->body);
  ASSERT_TRUE(successor);
  EXPECT_EQ(successor->blob, (Bytes{5, 6}));
  EXPECT_TRUE(successor->kit_wrap.empty());
  EXPECT_EQ(successor->predecessor, id(0x61));

  auto res = http.Get("/vaults", headers);
  ASSERT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
  auto json = nlohmann::json::parse(res->body);
  expect_declared_members<VaultsResponse>(json, "the vault index");
  // An empty list would let the loop below pass without checking a single vault.
  ASSERT_FALSE(json["vaults"].empty());
  for (const auto& v : json["vaults"]) expect_declared_members<VaultIndexEntry>(v, "a vault");
  auto vaults = relay_wire::read_vaults_response(res->body);
  ASSERT_TRUE(vaults) << vaults.error() << "\n" << res->body;
  // Equal sizes show that the reader dropped no entry.
  ASSERT_EQ(vaults->vaults.size(), json["vaults"].size());
  EXPECT_GT(vaults->allowance_bytes, 0u);
  // Looked up by id, so the test doesn't depend on the order in which the relay lists vaults.
  const auto bound = std::ranges::find_if(
      vaults->vaults, [](const VaultIndexEntry& v) { return v.vault == id(0x62); });
  ASSERT_NE(bound, vaults->vaults.end());
  EXPECT_EQ(bound->root, id(0x61));
  EXPECT_EQ(bound->key_source, KeySource::Derived);
}

// ---- The 409 answers of a root write ----

TEST_F(RootsTest, ConflictsOfARootWrite) {
  const auto vault_write = key_of(0x80);
  const RootBytes a = id(0x0a), b = id(0x0b), vault = id(0x01);
  // Every row builds on this state: root a is stored and the vault is bound to it.
  publish_bound(a, vault, vault_write);

  struct Case {
    std::string name;
    std::function<void()> arrange;  // real relay states or its fault script
    RootBytes root;
    std::optional<PredecessorLink> link;
    std::uint64_t key_epoch;
    std::string expected;
  };
  // Answers a root write with 409 and the given body in place of the relay. The body is captured
  // by value because the rows run long after this call has returned.
  auto script = [this](std::string body) {
    return [this, body] {
      faults(
          {{"rules", {{{"method", "PUT"}, {"path", "/roots/"}, {"status", 409}, {"body", body}}}}});
    };
  };
  // An empty script removes what an earlier row set, so the relay answers from its real state.
  auto nothing = [this] { faults(nlohmann::json::object()); };
  const std::string hex_b = sync_protocol::session::id_hex(b);
  // The rows depend on their order, since the relay keeps what they do. The first makes b the
  // successor of a, so repeating it is stored again, a different root conflicts and names b, and a
  // different certificate is refused. Later the vault is bound to b, which turns a link from a
  // into a bound root conflict. In the scripted bodies, {} is a conflict without a successor while
  // an empty body is unreadable, and a change under way wins over a stale epoch.
  const std::vector<Case> cases = {
      {"a succession", nothing, b, link(a, {1, 2}, vault_write), 0, "Done(Stored)"},
      {"the same succession again", nothing, b, link(a, {1, 2}, vault_write), 0, "Done(Stored)"},
      {"a stale predecessor", nothing, id(0x0c), link(a, {3}, vault_write), 0,
       "Done(PredecessorConflict " + hex_b + ")"},
      {"another certificate", nothing, b, link(a, {8}, vault_write), 0,
       "error: sync error: the relay turned down this change to the vault's synced copy, so "
       "nothing was changed (code: certificate_differs)"},
      {"the vault moved on", [&] { bind(vault, b, vault_write); }, id(0x0d),
       link(a, {5}, vault_write), 0, "Done(BoundRootConflict " + hex_b + ")"},
      {"a stale key epoch",
       [&] {
         // The relay stays at epoch 3 from here on, so the rows below send 3 unless they test the
         // fence. Sending 0 is behind and conflicts; sending 9 is ahead and gives
         // NoChangeDeclared.
         set_key_epoch({{"key_epoch", 3}});
       },
       id(0x0e), std::nullopt, 0, "KeyEpochConflict 3"},
      {"a key epoch the relay has not reached", nothing, id(0x0e), std::nullopt, 9,
       "NoChangeDeclared 3"},
      {"the current key epoch", nothing, id(0x0e), std::nullopt, 3, "Done(Stored)"},
      {"an empty object", script("{}"), id(0x30), std::nullopt, 3,
       "Done(PredecessorConflict none)"},
      {"an empty body", script(""), id(0x30), std::nullopt, 3,
       "error: " + std::string(kUnreadable)},
      {"a kit kind without its generation", script(R"({"kind":"wrap_required"})"), id(0x30),
       std::nullopt, 3, "error: " + std::string(kUnreadable)},
      {"an unknown kind with an epoch", script(R"({"kind":"later","epoch":3})"), id(0x30),
       std::nullopt, 3, "error: " + std::string(kUnreadable)},
      {"a successor that is no id", script(R"({"successor":[1,2]})"), id(0x30), std::nullopt, 3,
       "error: " + std::string(kUnreadable)},
      {"a change under way with a stale epoch too",
       script(R"({"key_epoch":4,"began_at":1700,"current_key_epoch":5})"), id(0x30), std::nullopt,
       3, "KeyEpochChanging 4 1700"},
      {"the kit generation", script(R"({"kind":"generation","current_kit_generation":7})"),
       id(0x30), std::nullopt, 3, "error: " + CommandError::kit_generation_stale(7).message()},
      {"a root mismatch", script(R"({"epoch":2,"current":null,"successor":null})"), id(0x30),
       std::nullopt, 3,
       "error: " + CommandError::root_mismatch(std::nullopt, 2, std::nullopt).message()},
      {"a bound root", script(R"({"bound_root":)" + ids_json(id(0x99)) + "}"), id(0x30),
       std::nullopt, 3, "Done(BoundRootConflict " + sync_protocol::session::id_hex(id(0x99)) + ")"},
      {"a change under way",
       [&] {
         nothing();
         // Declares a change on top of epoch 3, so it belongs last: a write sent with 3 is now
         // refused. The refusal names epoch 4, the one being changed to.
         set_key_epoch({{"changing", true}});
       },
       id(0x0e), std::nullopt, 3, "KeyEpochChanging"},
  };
  // One client serves all the rows, which is why its key epoch is set again before each write.
  RelayClient c = signed_in();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    k.arrange();
    c.key_epoch = k.key_epoch;
    log::CaptureLog capture;
    const std::string got = describe(put_root(c, k.root, Bytes{6}, {}, k.link, capability_));
    // The real relay reports when the change began by its own clock, so only the part up to the
    // epoch can be compared. The scripted row has a fixed time and is matched in full.
    if (k.expected == "KeyEpochChanging") {
      EXPECT_TRUE(got.starts_with("KeyEpochChanging 4 ")) << got;
    } else {
      EXPECT_EQ(got, k.expected);
    }
    // Outcomes are results: no failure event.
    EXPECT_EQ(capture.with_message("relay request failed").empty(), !got.starts_with("error"));
  }
  // None of these 409 answers was sent again: a conflict is the relay's final word on a write.
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(RootsTest, ALostAnswerToARootWriteIsSentAgainAndAnsweredAlike) {
  const auto vault_write = key_of(0x90);
  publish_bound(id(1), id(2), vault_write);
  RelayClient c = signed_in(relay().front_url());
  // With no count given, the front drops one answer. The relay has stored the root by then, and
  // the client can't know it.
  faults({{"front", {{{"action", "drop_answer"}, {"method", "PUT"}, {"path", "/roots/"}}}}});
  auto r = put_root(c, id(5), Bytes{8}, {}, link(id(1), {4}, vault_write), capability_);
  EXPECT_EQ(describe(r), "Done(Stored)");
  auto e = sent("PUT", root_target(id(5)));
  // Both sends got 200. The relay takes the identical succession again as stored, and that is what
  // makes it possible to re-issue this write.
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0]["status"], 200);
  EXPECT_EQ(e[1]["status"], 200);
  EXPECT_EQ(pauses_.size(), 1u);
  // Reads the root back to show that the repeated write left one coherent succession, with the
  // link's certificate, generation and key source all in place.
  auto record = get_root(c, id(5));
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->predecessor, id(1));
  EXPECT_EQ((*record)->predecessor_certificate, Bytes{4});
  EXPECT_EQ((*record)->stored_generation, id(0x47));
  EXPECT_EQ((*record)->key_source, KeySource::Derived);
}

TEST_F(RootsTest, StatusesOfARootWrite) {
  struct Case {
    std::string name;
    nlohmann::json rule;
    std::string expected;
    std::size_t sent;
    std::vector<long> pauses;
  };
  // A 503 is sent again only when the wait is short enough: 2 s gives a pause of 2000 + 35 ms and
  // a second send that the relay stores, while 30 s ends the write at once. The other statuses are
  // final after one send.
  const std::vector<Case> cases = {
      {"the root limit",
       {{"status", 507}},
       "error: " + CommandError::root_limit_reached().message(),
       1,
       {}},
      {"busy for two seconds",
       {{"status", 503}, {"set_headers", {{"retry-after", "2"}}}},
       "Done(Stored)",
       2,
       {2035}},
      {"busy for thirty seconds",
       {{"status", 503}, {"set_headers", {{"retry-after", "30"}}}},
       "error: sync error: the relay hit a server error, try again shortly",
       1,
       {}},
      {"gone",
       {{"status", 410}},
       "error: sync error: the relay's copy of this vault was replaced (410 gone)",
       1,
       {}},
      {"no such route",
       {{"status", 404}},
       "error: sync error: the relay refused the request (404 rejected)",
       1,
       {}},
  };
  RelayClient c = signed_in();
  // Each row writes a root of its own, id(0x40), id(0x41) and so on, so what one row stored can't
  // affect the next, and sent() counts only this row's requests.
  std::uint8_t n = 0x40;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    nlohmann::json rule = k.rule;
    rule["method"] = "PUT";
    rule["path"] = "/roots/";
    faults({{"rules", {rule}}});
    pauses_.clear();
    const RootBytes root = id(n++);
    log::CaptureLog capture;
    EXPECT_EQ(describe(put_root(c, root, Bytes{1}, {}, std::nullopt, capability_)), k.expected);
    // The root limit has its own log message. The one for vaults over the limit must stay out,
    // although both come from a 507.
    EXPECT_EQ(
        capture.with_message("the relay refused a synced copy over the account's limit").size(),
        k.name == "the root limit" ? 1u : 0u);
    EXPECT_TRUE(capture.with_message("the relay refused a vault over the account's limit").empty());
    EXPECT_EQ(sent("PUT", root_target(root)).size(), k.sent);
    EXPECT_EQ(pauses_, k.pauses);
  }
}

// ---- The key epoch and the kit seed ----

TEST_F(RootsTest, TheKeyEpochReadsWhatTheRelayHolds) {
  RelayClient c = signed_in();
  auto first = get_key_epoch(c);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->key_epoch, 0u);
  EXPECT_FALSE(first->changing);
  set_key_epoch({{"key_epoch", 3}});
  set_key_epoch({{"changing", true}});
  auto moved = get_key_epoch(c);
  ASSERT_TRUE(moved) << moved.error().message();
  // The epoch still reads 3 while the change is under way. Whether a change is open has to be
  // taken from `changing`, not from the number.
  EXPECT_EQ(moved->key_epoch, 3u);
  EXPECT_TRUE(moved->changing);

  struct Case {
    std::string body;
    bool readable;
  };
  // Both members are required, and a negative epoch is refused rather than wrapped into a large
  // unsigned number.
  for (const Case& k : std::vector<Case>{{R"({"key_epoch":3,"changing":false})", true},
                                         {R"({"key_epoch":3})", false},
                                         {R"({"key_epoch":-3,"changing":false})", false}}) {
    SCOPED_TRACE(k.body);
    faults({{"rules", {{{"path", "/account/key-epoch"}, {"status", 200}, {"body", k.body}}}}});
    auto r = get_key_epoch(c);
    EXPECT_EQ(r.has_value(), k.readable);
    if (r) {
      // The relay itself is in the middle of a change here, so false can only have come from the
      // scripted body.
      EXPECT_FALSE(r->changing);
    } else {
      EXPECT_EQ(r.error().message(), kUnreadable);
    }
  }
  // A 404 is an error for this read, unlike an unknown root, which reads as none.
  faults({{"rules", {{{"path", "/account/key-epoch"}, {"status", 404}}}}});
  auto missing = get_key_epoch(c);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "sync error: the relay refused the request (404 rejected)");
}

TEST_F(RootsTest, TheKitSeedIsWrittenFencedByTheKeyEpochAlone) {
  HeadRecorder recorder(std::stoi(relay().url().substr(relay().url().rfind(':') + 1)));
  RelayClient c = signed_in(recorder.url());
  auto none = get_kit_seed(c);
  // An account without a seed gives a successful read with an empty optional.
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);

  c.kit_generation = 5;  // not the write's to send
  EXPECT_EQ(describe(put_kit_seed(c, Bytes{1, 2}, 7, capability_)), "Done");
  auto e = sent("PUT", "/account/kit-seed");
  ASSERT_EQ(e.size(), 1u);
  // The generation being written, 7, travels in the body. The 5 held by the client must appear
  // neither here nor in a header.
  EXPECT_EQ(body_of(e[0]), R"({"blob":[1,2],"kit_generation":7})");
  EXPECT_EQ(header_of(e[0]["headers"], "nolvi-key-epoch"), "0");
  EXPECT_EQ(header_of(e[0]["headers"], "nolvi-account-write"), capability_hex());
  const auto heads = recorder.heads();
  ASSERT_EQ(heads.size(), 2u);
  // heads[0] is the read made before and heads[1] is the write. nolvi-kit-generation is missing
  // from the list, whereas a root write sends it.
  EXPECT_EQ(names_in(heads[1]),
            (std::vector<std::string>{"authorization", "nolvi-relay", "nolvi-account-write",
                                      "nolvi-key-epoch", "content-type"}));

  auto seed = get_kit_seed(c);
  ASSERT_TRUE(seed && *seed);
  EXPECT_EQ((*seed)->blob, (Bytes{1, 2}));
  EXPECT_EQ((*seed)->kit_generation, 7u);

  // The root write now has to name the seed's generation.
  EXPECT_EQ(describe(put_root(c, id(0x71), Bytes{1}, Bytes{2}, std::nullopt, capability_)),
            "error: " + CommandError::kit_generation_stale(7).message());
  // The first refusal was for generation 5 and this one is for 0: whatever the client holds, it
  // must equal the seed's 7.
  c.kit_generation = 0;
  auto stale = put_root(c, id(0x71), Bytes{1}, Bytes{2}, std::nullopt, capability_);
  ASSERT_FALSE(stale);
  EXPECT_EQ(untraced(stale.error()).kind(), Kind::KitGenerationStale);
  // The relay's current generation comes with the error as a number, so a caller can take it from
  // there without parsing the message.
  const auto* current = untraced(stale.error()).field("current");
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(std::get<std::uint64_t>(*current), 7u);

  // The client still sends epoch 0, so moving the relay to 2 is enough to have the next seed write
  // refused.
  set_key_epoch({{"key_epoch", 2}});
  EXPECT_EQ(describe(put_kit_seed(c, Bytes{3}, 8, capability_)), "KeyEpochConflict 2");
}

TEST_F(RootsTest, KitSeedAnswersAreReadAsTheirOwn) {
  RelayClient c = signed_in();
  struct Read {
    std::string body;
    std::string expected;
  };
  // An empty blob is a valid seed, but null is not, and the generation may not be left out.
  for (const Read& k :
       std::vector<Read>{{R"({"blob":[],"kit_generation":2})", "blob 0 generation 2"},
                         {R"({"blob":null,"kit_generation":2})", std::string(kUnreadable)},
                         {R"({"blob":[1]})", std::string(kUnreadable)}}) {
    SCOPED_TRACE(k.body);
    faults({{"rules",
             {{{"method", "GET"},
               {"path", "/account/kit-seed"},
               {"status", 200},
               {"body", k.body}}}}});
    auto r = get_kit_seed(c);
    // Error text and values go into one string, so a single comparison covers both the readable
    // and the unreadable rows.
    std::string got = !r ? r.error().message()
                         : "blob " + std::to_string((*r)->blob.size()) + " generation " +
                               std::to_string((*r)->kit_generation);
    EXPECT_EQ(got, k.expected);
  }

  struct Write {
    std::string name;
    nlohmann::json rule;
    std::string expected;
    std::vector<long> pauses;
  };
  const std::string unreadable = "error: " + std::string(kUnreadable);
  // A seed write has no predecessor and no bound root, so {} and bound_root are unreadable here,
  // although a root write takes both as conflicts. When a body holds both a kit refusal and a
  // change under way, the kit refusal wins. A 507 is the vault limit here, not the root limit, and
  // the 3 s wait pauses for 3000 + 35 ms before the relay stores the seed.
  const std::vector<Write> writes = {
      {"an empty object", {{"status", 409}, {"body", "{}"}}, unreadable, {}},
      {"a bound root",
       {{"status", 409}, {"body", R"({"bound_root":)" + ids_json(id(9)) + "}"}},
       unreadable,
       {}},
      {"a kit refusal that also says a change is under way",
       {{"status", 409},
        {"body",
         R"({"kind":"seed_conflict","current_kit_generation":7,"key_epoch":1,"began_at":2})"}},
       "error: " + CommandError::kit_generation_stale(7).message(),
       {}},
      {"a change under way",
       {{"status", 409}, {"body", R"({"key_epoch":1,"began_at":2})"}},
       "KeyEpochChanging 1 2",
       {}},
      {"over the limit",
       {{"status", 507}},
       "error: " + CommandError::vault_limit_reached().message(),
       {}},
      {"busy for three seconds",
       {{"status", 503}, {"set_headers", {{"retry-after", "3"}}}},
       "Done",
       {3035}},
  };
  for (const Write& k : writes) {
    SCOPED_TRACE(k.name);
    nlohmann::json rule = k.rule;
    rule["method"] = "PUT";
    rule["path"] = "/account/kit-seed";
    faults({{"rules", {rule}}});
    // Pauses add up over the whole test, so without this the last row would be compared with those
    // of earlier rows too.
    pauses_.clear();
    EXPECT_EQ(describe(put_kit_seed(c, Bytes{4}, 0, capability_)), k.expected);
    EXPECT_EQ(pauses_, k.pauses);
  }
}

}  // namespace
}  // namespace nolvi::features::sync::relay_client::testing
