// The history leg of a round against a real relay on loopback, over a real
// history.db and sync.db: when it sends nothing, the one retry of records
// a newer build wrote, the sweep's gate, the identity pass over the page
// registry, and which failures end the round.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include <nlohmann/json.hpp>

#include "client/base/log_capture.hpp"
#include "client/features/history/db/sql.hpp"
#include "client/features/sync/drive/history_lane/history_lane.hpp"
#include "client/features/sync/drive/run/legs_out/legs_out.hpp"
#include "client/features/sync/drive/run/round/round.hpp"
#include "sync-protocol/history_frame.hpp"
#include "sync-protocol/seal.hpp"
#include "tests/client/features/sync/drive/run/round_fixture.hpp"
#include "tests/client/support/sql_rows.hpp"

namespace nolvi::features::sync::drive::testing {
namespace {

namespace frame = sync_protocol::history_frame;
namespace hl = history_lane;
using history::capture::PageId;

constexpr std::uint64_t kPeer = 3;

PageId hid(std::uint8_t n) {
  PageId id;
  id.fill(n);
  return id;
}

class HistoryLegTest : public RoundFixture {
 protected:
  void SetUp() override {
    RoundFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(open_stores());
    ASSERT_NO_FATAL_FAILURE(open_history());
    kernel::account::StoredVaultRoot root;
    root.root = kRoot;
    root.generation = kVault;
    ASSERT_TRUE(account_->set_vault_root(kLocal, root));
    start_round(kRoot, *account_->device_actor_id());
    ctx_->root_key = root_key_;
  }

  Result<void> leg() { return run::legs_out::history_leg(*ctx_, st_); }

  std::string rows(std::string_view sql) {
    auto held = history::db::sql::hold_existing(*history_, kLocal, true);
    EXPECT_TRUE(held && *held);
    if (!held || !*held) return "";
    return nolvi::test::sql_rows((*held)->conn(), sql);
  }
  void exec(std::string_view sql) {
    auto held = history::db::sql::hold_existing(*history_, kLocal, true);
    ASSERT_TRUE(held && *held);
    ASSERT_TRUE((*held)->conn().exec(sql));
  }
  // Runs `sql` with the ids bound as ?1, ?2 ...
  void exec_with(std::string_view sql, std::vector<std::vector<std::uint8_t>> blobs) {
    auto held = history::db::sql::hold_existing(*history_, kLocal, true);
    ASSERT_TRUE(held && *held);
    auto st = (*held)->conn().prepare(sql);
    ASSERT_TRUE(st);
    for (std::size_t i = 0; i < blobs.size(); ++i)
      ASSERT_TRUE(st->bind_blob(static_cast<int>(i + 1), blobs[i]));
    ASSERT_TRUE(st->run());
  }

  // The history requests of the batches sent so far ("after" of each, or
  // "keys" for a sweep step), in order.
  std::vector<nlohmann::json> history_parts() {
    std::vector<nlohmann::json> out;
    for (const auto& e : sent("POST", "/sync")) {
      auto body = nlohmann::json::parse(body_of(e), nullptr, false);
      if (body.is_object() && body.contains("history") && !body["history"].is_null())
        out.push_back(body["history"]);
    }
    return out;
  }
  std::string dump() {
    auto held = history::db::sql::hold_existing(*history_, kLocal, true);
    EXPECT_TRUE(held && *held);
    if (!held || !*held) return "";
    return nolvi::test::sql_dump((*held)->conn());
  }
  std::size_t batches() { return sent("POST", "/sync").size(); }

  bool marked() { return state_.heartbeat.lock()->history_marks.contains(std::string(kLocal)); }
  void mark() { state_.heartbeat.lock()->history_marks.insert(std::string(kLocal)); }

  // A relay answer that lists no records; `next` when more wait.
  static relay_client::HistoryResponse answer(bool next, std::uint64_t through = 0) {
    relay_client::HistoryResponse a;
    a.through = through;
    if (next) a.next = relay_client::HistoryCoordinate{kPeer, 99};
    return a;
  }

  // A peer's record of one revision of `page`, sealed under the history key.
  std::vector<std::uint8_t> sealed_revision(std::uint64_t seq, const PageId& page,
                                            const sync_protocol::Nonce& nonce) {
    frame::Revision r;
    r.page = page;
    r.path = "notes/a.md";
    r.actors = {kPeer};
    const std::string text = "revision " + std::to_string(seq);
    r.content.value =
        frame::HistoryContent::Inline{sync_protocol::Bytes(text.begin(), text.end()), true};
    return sync_protocol::seal::seal_history_record(
        root_key_, nonce, kRoot, kPeer, seq, std::nullopt, frame::encode_records({1000 + seq, r}));
  }

  // Registers `path` in the sync store; deleted everywhere when `removed`.
  db::PageId registered(std::string_view path, bool removed = false) {
    auto page = db_->ensure_page_id(kLocal, path);
    EXPECT_TRUE(page) << page.error().message();
    if (removed) {
      EXPECT_TRUE(db_->put_page_registers(kLocal, {std::string(path), {}, 10, 5, *page, true}));
    }
    return *page;
  }

  std::vector<std::uint8_t> blob(const std::array<std::uint8_t, 16>& id) {
    return {id.begin(), id.end()};
  }
  // The history id `hid(n)` as an SQL literal.
  static std::string id(std::uint8_t n) { return "x'" + sync_protocol::hex_lower(hid(n)) + "'"; }
  // The history pages bound to the sync page, in hex, one a line.
  std::string bound_to(const db::PageId& page) {
    return rows("SELECT lower(hex(page)) FROM history_bindings WHERE page_id = x'" +
                sync_protocol::hex_lower(page) + "' ORDER BY page");
  }
};

// ---- When the leg sends nothing ----

TEST_F(HistoryLegTest, WithoutTheStoreTheKeyOrThePlaneNothingIsSent) {
  struct Case {
    const char* name;
    std::function<void(leg::RoundContext&)> arrange;
  };
  const Case cases[] = {
      {"no history store", [](auto& ctx) { ctx.inputs.history = nullptr; }},
      {"no history key", [](auto& ctx) { ctx.root_key.reset(); }},
      {"no plane", [](auto& ctx) { ctx.root_id.reset(); }},
  };
  for (const Case& c : cases) {
    start_round(kRoot, *account_->device_actor_id());
    ctx_->root_key = root_key_;
    c.arrange(*ctx_);
    st_.history_answer = answer(false);
    auto done = leg();
    ASSERT_TRUE(done) << c.name << ": " << done.error().message();
    EXPECT_EQ(batches(), 0u) << c.name;
    // The slot is the leg's to take only when it runs.
    EXPECT_TRUE(st_.history_answer) << c.name;
  }
}

TEST_F(HistoryLegTest, ARelayWithoutAHistoryPlaneLeavesEverythingForLater) {
  exec("INSERT INTO history_paused (plane, reason, since_ms) VALUES (x'" +
       sync_protocol::hex_lower(kRoot) + "', 'update', 5)");
  const std::string before = dump();
  // The relay says so to the leg's own poll, or said so to the round's
  // poll, which asked for the plane and got no history back.
  for (bool round_asked : {false, true}) {
    const std::size_t sent_before = batches();
    mark();
    st_ = {};
    st_.shared_history_keys_filled = st_.relay_history_keys_filled = true;
    st_.history_asked = round_asked;
    faults({{"rules",
             {{{"method", "POST"},
               {"path", "/sync"},
               {"status", 200},
               {"body", R"({"verdict":"ok"})"}}}}});
    log::CaptureLog log;
    ASSERT_TRUE(leg());
    EXPECT_EQ(log.with_message(hl::publish::kNoPlaneWaits).size(), 1u) << round_asked;
    EXPECT_EQ(batches() - sent_before, round_asked ? 0u : 1u) << round_asked;
    EXPECT_TRUE(marked()) << round_asked;
    EXPECT_TRUE(st_.page_failures.empty()) << round_asked;
    EXPECT_EQ(dump(), before) << round_asked;
  }
  EXPECT_TRUE(*state_.mark_history_retry(kLocal)) << "the retry waits for a plane";
}

// ---- The retry of undecodable records ----

TEST_F(HistoryLegTest, UndecodableRecordsAreFoldedAgainOncePerProcessRun) {
  // Three records an older build could not decode; the third's nonce is
  // one byte short, so it is not a record at all.
  sync_protocol::Nonce nonce{};
  nonce.fill(0x11);
  const std::string insert =
      "INSERT INTO history_skipped (plane, actor, seq, reason, nonce, blob, ciphertext) VALUES "
      "(?1, ?2, ?3, 'undecodable', ?4, NULL, ?5)";
  const std::vector<std::uint8_t> peer = {0, 0, 0, 0, 0, 0, 0, kPeer};
  for (std::uint64_t seq : {1, 2, 3}) {
    std::vector<std::uint8_t> n(nonce.begin(), nonce.end());
    if (seq == 3) n.pop_back();
    auto held = history::db::sql::hold_existing(*history_, kLocal, true);
    ASSERT_TRUE(held && *held);
    auto st = (*held)->conn().prepare(insert);
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind_blob(1, kRoot));
    ASSERT_TRUE(st->bind_blob(2, peer));
    ASSERT_TRUE(st->bind(3, static_cast<std::int64_t>(seq)));
    ASSERT_TRUE(st->bind_blob(4, n));
    ASSERT_TRUE(st->bind_blob(5, sealed_revision(seq, hid(1), nonce)));
    ASSERT_TRUE(st->run());
  }
  const std::string pause =
      "INSERT OR REPLACE INTO history_paused (plane, reason, since_ms) VALUES (x'" +
      sync_protocol::hex_lower(kRoot) + "', 'update', 5)";
  exec(pause);
  st_.history_answer = answer(false);

  auto done = leg();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(rows("SELECT seq, kind, own FROM history_records WHERE actor = x'0000000000000003' "
                 "ORDER BY seq"),
            "1|revision|0\n2|revision|0\n");
  EXPECT_EQ(rows("SELECT seq, reason FROM history_skipped"), "3|undecodable\n");
  EXPECT_EQ(rows("SELECT count(*) FROM history_paused"), "0\n");

  // The next round of the same process does not look again.
  exec(pause);
  st_ = {};
  st_.history_answer = answer(false);
  ASSERT_TRUE(leg());
  EXPECT_EQ(rows("SELECT reason FROM history_paused"), "update\n");
}

// ---- The sweep's gate ----

TEST_F(HistoryLegTest, ADueSweepRunsOnlyAgainstAHistoryCaughtUp) {
  struct Case {
    const char* name;
    bool first_next;   // the poll's answer says more records wait
    bool second_poll;  // the leg polls again before the sweep
    bool mark_after;
  };
  const Case cases[] = {
      {"behind: no sweep, the mark cleared", true, false, false},
      {"caught up: polled again, swept, the mark kept", false, true, true},
  };
  for (const Case& c : cases) {
    const std::size_t before = history_parts().size();
    mark();
    st_ = {};
    st_.history_answer = answer(c.first_next);
    st_.shared_history_keys_filled = st_.relay_history_keys_filled = true;
    st_.history_capture = 0;
    auto done = leg();
    ASSERT_TRUE(done) << c.name << ": " << done.error().message();
    const auto parts = history_parts();
    // Publish sends nothing here: every history part is a poll.
    EXPECT_EQ(parts.size() - before, c.second_poll ? 1u : 0u) << c.name;
    EXPECT_EQ(marked(), c.mark_after) << c.name;
  }
}

TEST_F(HistoryLegTest, WithoutADueSweepTheMarkIsLeftAlone) {
  mark();
  st_.history_answer = answer(true);
  ASSERT_TRUE(leg());
  EXPECT_TRUE(marked());
}

// ---- The identity pass ----

TEST_F(HistoryLegTest, ALivePageTakesItsDerivedIdentityOnlyWhenCaughtUp) {
  const db::PageId page = registered("notes/a.md");
  const PageId derived = sync_protocol::history::history_page_id(kRoot, page);
  for (bool behind : {true, false}) {
    st_ = {};
    st_.history_answer = answer(behind);
    ASSERT_TRUE(leg());
    const std::string want = behind ? "" : sync_protocol::hex_lower(derived) + "|notes/a.md\n";
    EXPECT_EQ(rows("SELECT lower(hex(id)), path FROM history_pages"), want) << behind;
    const std::string bound = behind ? "0\n" : "1\n";
    EXPECT_EQ(rows("SELECT count(*) FROM history_bindings"), bound) << behind;
  }
}

TEST_F(HistoryLegTest, ADeletedPagesHistoryIsRetiredAtItsPathOnce) {
  const db::PageId page = registered("notes/gone.md", true);
  exec_with("INSERT INTO history_pages (id) VALUES (?1)", {blob(hid(5))});
  exec_with("INSERT INTO history_bindings (generation, page_id, page) VALUES (?1, ?2, ?3)",
            {blob(kVault), blob(page), blob(hid(5))});
  st_.history_answer = answer(false);
  ASSERT_TRUE(leg());
  const std::string retired =
      rows("SELECT path, retired_path, retired_at_ms > 0 FROM history_pages");
  EXPECT_EQ(retired, "NULL|notes/gone.md|1\n");
  const std::string at = rows("SELECT retired_at_ms FROM history_pages");

  st_ = {};
  st_.history_answer = answer(false);
  ASSERT_TRUE(leg());
  EXPECT_EQ(rows("SELECT retired_at_ms FROM history_pages"), at);
}

// The pass reads the store once for the paths it would leave as they are,
// and reads again after each write; past a few writes it goes path by
// path. Each kind of path ends the same on either side of that switch: the
// "b/" paths come before the twelve adoptions, the "z/" paths after them.
TEST_F(HistoryLegTest, TheIdentityPassEndsTheSameBeforeAndAfterItsWrites) {
  struct Made {
    std::string prefix;
    std::uint8_t first;  // four ids from here
    db::PageId settled, aliased, gone;
  };
  std::vector<Made> made = {{"b/", 10, {}, {}, {}}, {"z/", 20, {}, {}, {}}};
  for (Made& m : made) {
    const auto bind = [&](const db::PageId& page, std::uint8_t n) {
      exec("INSERT INTO history_bindings (generation, page_id, page) VALUES (x'" +
           sync_protocol::hex_lower(kVault) + "', x'" + sync_protocol::hex_lower(page) + "', " +
           id(n) + ")");
    };
    // Lives at its path and is bound.
    m.settled = registered(m.prefix + "settled.md");
    exec("INSERT INTO history_pages (id, path) VALUES (" + id(m.first) + ", '" + m.prefix +
         "settled.md')");
    bind(m.settled, m.first);
    // Lives at its path and is bound, but an alias of its page is not.
    m.aliased = registered(m.prefix + "aliased.md");
    exec("INSERT INTO history_pages (id, path) VALUES (" + id(m.first + 1) + ", '" + m.prefix +
         "aliased.md')");
    exec("INSERT INTO history_pages (id) VALUES (" + id(m.first + 2) + ")");
    exec("INSERT INTO history_aliases (alias, canonical) VALUES (" + id(m.first + 2) + ", " +
         id(m.first + 1) + ")");
    bind(m.aliased, m.first + 1);
    // Deleted, its bound page neither live nor retired.
    m.gone = registered(m.prefix + "gone.md", true);
    exec("INSERT INTO history_pages (id) VALUES (" + id(m.first + 3) + ")");
    bind(m.gone, m.first + 3);
  }
  for (int i = 0; i < 12; ++i) registered("m/" + std::to_string(100 + i) + ".md");

  st_.history_answer = answer(false);
  ASSERT_TRUE(leg());
  EXPECT_EQ(rows("SELECT count(*) FROM history_pages WHERE path LIKE 'm/%'"), "12\n");
  for (const Made& m : made) {
    const auto hex = [](std::uint8_t n) { return sync_protocol::hex_lower(hid(n)) + "\n"; };
    EXPECT_EQ(bound_to(m.settled), hex(m.first)) << m.prefix;
    EXPECT_EQ(bound_to(m.aliased), hex(m.first + 1) + hex(m.first + 2)) << m.prefix;
    EXPECT_EQ(rows("SELECT retired_path FROM history_pages WHERE id = " + id(m.first + 3)),
              m.prefix + "gone.md\n");
  }
  // A second pass finds every path settled and writes nothing.
  const std::string before = dump();
  st_ = {};
  st_.history_answer = answer(false);
  ASSERT_TRUE(leg());
  EXPECT_EQ(dump(), before);
}

// A live page is settled only when every member of every bound page's
// alias group is bound: the group's canonical id as much as its aliases.
// Each case is a page living at its path with one member of its group
// left unbound (or, last, the whole group unbound while the live page
// cannot be merged away); the pass binds the whole group, and a second
// pass finds it settled.
TEST_F(HistoryLegTest, APagesBindingTakesInItsWholeAliasGroup) {
  struct Case {
    std::string path;
    std::uint8_t live;                  // lives at the path
    std::uint8_t canonical;             // the group's canonical id
    std::vector<std::uint8_t> aliases;  // of `canonical`; `live` may be one
    std::vector<std::uint8_t> bound;    // bound before the pass
    std::vector<std::uint8_t> after;    // bound after it, ascending
  };
  const std::vector<Case> cases = {
      // The live page is an alias; its canonical id is not bound.
      {"a/head.md", 30, 31, {30}, {30}, {30, 31}},
      // The live page is an alias; its canonical id is bound, a sibling
      // alias is not.
      {"a/sibling.md", 40, 41, {40, 42}, {40, 41}, {40, 41, 42}},
      // The live page is the canonical id; its alias is not bound.
      {"a/alias.md", 50, 50, {51}, {50}, {50, 51}},
      // Nothing bound; the live page is the canonical id of an alias.
      {"a/unbound.md", 60, 60, {61}, {}, {60, 61}},
  };
  std::vector<db::PageId> pages;
  for (const Case& c : cases) {
    const db::PageId page = registered(c.path);
    pages.push_back(page);
    exec("INSERT INTO history_pages (id, path) VALUES (" + id(c.live) + ", '" + c.path + "')");
    if (c.canonical != c.live)
      exec("INSERT INTO history_pages (id) VALUES (" + id(c.canonical) + ")");
    for (std::uint8_t a : c.aliases) {
      if (a != c.live) exec("INSERT INTO history_pages (id) VALUES (" + id(a) + ")");
      exec("INSERT INTO history_aliases (alias, canonical) VALUES (" + id(a) + ", " +
           id(c.canonical) + ")");
    }
    for (std::uint8_t b : c.bound) {
      exec("INSERT INTO history_bindings (generation, page_id, page) VALUES (x'" +
           sync_protocol::hex_lower(kVault) + "', x'" + sync_protocol::hex_lower(page) + "', " +
           id(b) + ")");
    }
  }

  st_.history_answer = answer(false);
  ASSERT_TRUE(leg());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string expected;
    for (std::uint8_t n : cases[i].after) expected += sync_protocol::hex_lower(hid(n)) + "\n";
    EXPECT_EQ(bound_to(pages[i]), expected) << cases[i].path;
  }
  const std::string before = dump();
  st_ = {};
  st_.history_answer = answer(false);
  ASSERT_TRUE(leg());
  EXPECT_EQ(dump(), before);
}

// A live page bound to nothing whose history page at its path nothing
// depends on is left as it is, pass after pass; one that something holds
// (here: its mark came from a user) is bound. Each ends the same before and
// after the pass's switch to path by path (twelve adoptions between them).
TEST_F(HistoryLegTest, ALivePageBoundToNothingIsBoundOnlyWhenItsHistoryPageIsHeld) {
  struct Made {
    std::string prefix;
    std::uint8_t first;  // two ids from here
    db::PageId loose, held;
  };
  std::vector<Made> made = {{"b/", 10, {}, {}}, {"z/", 20, {}, {}}};
  for (Made& m : made) {
    m.loose = registered(m.prefix + "loose.md");
    exec("INSERT INTO history_pages (id, path) VALUES (" + id(m.first) + ", '" + m.prefix +
         "loose.md')");
    m.held = registered(m.prefix + "held.md");
    exec("INSERT INTO history_pages (id, path, mark_content, mark_provenance) VALUES (" +
         id(m.first + 1) + ", '" + m.prefix + "held.md', x'00', 'user')");
  }
  for (int i = 0; i < 12; ++i) registered("m/" + std::to_string(100 + i) + ".md");

  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    st_ = {};
    st_.history_answer = answer(false);
    ASSERT_TRUE(leg());
    for (const Made& m : made) {
      EXPECT_EQ(bound_to(m.loose), "") << m.prefix;
      EXPECT_EQ(bound_to(m.held), sync_protocol::hex_lower(hid(m.first + 1)) + "\n") << m.prefix;
      EXPECT_EQ(rows("SELECT path FROM history_pages WHERE id = " + id(m.first)),
                m.prefix + "loose.md\n");
    }
  }
}

// The pass asks which history pages are disposable only when some path's
// history page is not bound to it; a loose page sorted after several paths
// that have no history page at all must still be found, or the pass would
// bind a page it should leave alone.
TEST_F(HistoryLegTest, ALoosePageAfterPathsWithoutHistoryIsStillLeftUnbound) {
  for (int i = 0; i < 3; ++i) registered("a/" + std::to_string(i) + ".md");
  const auto loose = registered("c/loose.md");
  exec("INSERT INTO history_pages (id, path) VALUES (" + id(30) + ", 'c/loose.md')");
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    st_ = {};
    st_.history_answer = answer(true);
    ASSERT_TRUE(leg());
    EXPECT_EQ(bound_to(loose), "");
  }
}

// The pass stops between two paths once the round's time is spent, keeps
// what it did, and the next round's pass takes up the paths it did not
// reach. Each read of the round's clock here moves it a second on; the
// budget is spent before the pass (0 s) or in its middle (20 s).
class HistoryBudgetTest : public HistoryLegTest,
                          public ::testing::WithParamInterface<std::chrono::seconds> {};

TEST_P(HistoryBudgetTest, TheIdentityPassStopsAtTheRoundBudgetAndTheNextRoundGoesOn) {
  constexpr int kPages = 40;
  std::string all;
  for (int i = 0; i < kPages; ++i) {
    const std::string path = "m/" + std::to_string(100 + i) + ".md";
    registered(path);
    all += path + "\n";
  }
  const auto paths_held = [&] { return rows("SELECT path FROM history_pages ORDER BY path"); };
  const auto start = relay_client::RoundTally::Clock::now();
  auto reads = std::make_shared<int>(0);
  budget_.started = start;
  budget_.budget = GetParam();
  budget_.clock = [start, reads] { return start + std::chrono::seconds((*reads)++); };
  st_.history_answer = answer(false);
  {
    log::CaptureLog log;
    ASSERT_TRUE(leg());
    EXPECT_EQ(log.with_message(run::legs_out::kBindingBudgetSpent).size(), 1u);
  }
  // What the pass reached is a run of paths from the first, each bound.
  const std::string held = paths_held();
  EXPECT_EQ(all.substr(0, held.size()), held);
  EXPECT_LT(held.size(), all.size());
  if (GetParam().count() == 0) EXPECT_EQ(held, "");
  EXPECT_EQ(rows("SELECT count(*) FROM history_bindings"),
            rows("SELECT count(*) FROM history_pages"));

  // The next round, with time left, binds the rest.
  budget_ = relay_client::RoundTally{};
  st_ = {};
  st_.history_answer = answer(false);
  log::CaptureLog log;
  ASSERT_TRUE(leg());
  EXPECT_TRUE(log.with_message(run::legs_out::kBindingBudgetSpent).empty());
  EXPECT_EQ(paths_held(), all);
  EXPECT_EQ(rows("SELECT count(*) FROM history_bindings"), std::to_string(kPages) + "\n");
}

INSTANTIATE_TEST_SUITE_P(SpentBeforeOrDuring, HistoryBudgetTest,
                         ::testing::Values(std::chrono::seconds(0), std::chrono::seconds(20)));

// ---- Failures ----

// History pages are read in the table's order, not by path, and the pass
// looks a path up among them: rows stored in the reverse of path order must
// still be found, or a held page would be left unbound while the relay holds
// more records.
TEST_F(HistoryLegTest, HistoryRowsStoredOutOfPathOrderAreStillFound) {
  std::vector<db::PageId> pages;
  for (int i = 0; i < 8; ++i) pages.push_back(registered("r/" + std::to_string(i) + ".md"));
  for (int i = 7; i >= 0; --i) {
    exec("INSERT INTO history_pages (id, path, mark_content, mark_provenance) VALUES (" +
         id(static_cast<std::uint8_t>(40 + i)) + ", 'r/" + std::to_string(i) +
         ".md', x'00', 'user')");
  }
  st_.history_answer = answer(true);
  ASSERT_TRUE(leg());
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(bound_to(pages[i]),
              sync_protocol::hex_lower(hid(static_cast<std::uint8_t>(40 + i))) + "\n")
        << i;
  }
}

TEST_F(HistoryLegTest, AStoreFailureCostsOnlyTheLegAndTheRoundGoesOn) {
  const db::PageId page = registered("notes/gone.md", true);
  exec_with("INSERT INTO history_pages (id) VALUES (?1)", {blob(hid(5))});
  exec_with("INSERT INTO history_bindings (generation, page_id, page) VALUES (?1, ?2, ?3)",
            {blob(kVault), blob(page), blob(hid(5))});
  exec(
      "CREATE TRIGGER refuse BEFORE UPDATE ON history_pages BEGIN SELECT RAISE(ABORT, 'no "
      "retiring here'); END");
  mark();

  // The whole round, with the legs around this one stood in for.
  ASSERT_TRUE(unlocked_.insert_key(kVault, generation_));
  ASSERT_TRUE(unlocked_.insert_history_key(kRoot, root_key_));
  bool frontier_ran = false;
  leg::Legs legs;
  legs[static_cast<std::size_t>(leg::LegSlot::Inbound)] =
      [&](leg::RoundContext& ctx, leg::RoundState& st) -> Result<leg::LegEnd> {
    // What the inbound leg hands over.
    EXPECT_TRUE(ctx.root_key) << "the round holds the vault's history key";
    st.history_answer = answer(false);
    st.shared_history_keys_filled = st.relay_history_keys_filled = true;
    return leg::LegEnd::Continue;
  };
  legs[static_cast<std::size_t>(leg::LegSlot::History)] = run::legs_out::run_history_leg;
  legs[static_cast<std::size_t>(leg::LegSlot::Frontier)] =
      [&](leg::RoundContext&, leg::RoundState& st) -> Result<leg::LegEnd> {
    frontier_ran = true;
    EXPECT_EQ(st.page_failures.size(), 1u);
    if (!st.page_failures.empty()) {
      EXPECT_EQ(st.page_failures[0].path, "history");
      EXPECT_NE(st.page_failures[0].detail.find("no retiring here"), std::string::npos)
          << st.page_failures[0].detail;
    }
    return leg::LegEnd::Continue;
  };
  inputs_->legs = legs;
  log::CaptureLog log;
  auto budget = leg::open_budget(std::chrono::steady_clock::now());
  auto done = run::round::run_round(*inputs_, budget);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(frontier_ran);
  EXPECT_EQ(log.with_message(run::legs_out::kHistoryFailed).size(), 1u);
  EXPECT_FALSE(marked()) << "a due sweep that failed clears the mark";
}

TEST_F(HistoryLegTest, ARelayServerErrorInPublishEndsTheRound) {
  // One revision of this device waits to be published.
  const std::string text = "# A\n";
  history::capture::capture_with_stores(
      *history_, account_.get(), nullptr, kLocal, "notes/a.md",
      history::capture::RevisionKind::Save, {}, {},
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                    text.size()));
  ASSERT_EQ(rows("SELECT shared FROM history_records"), "0\n");
  st_.history_answer = answer(false);
  faults({{"rules", {{{"method", "POST"}, {"path", "/sync"}, {"status", 500}, {"count", 20}}}}});
  log::CaptureLog log;
  auto done = leg();
  ASSERT_FALSE(done);
  EXPECT_TRUE(leg::is_round_scoped(done.error())) << done.error().message();
  EXPECT_EQ(log.with_message(run::legs_out::kHistoryRoundScoped).size(), 1u);
  EXPECT_TRUE(st_.page_failures.empty());
}

}  // namespace
}  // namespace nolvi::features::sync::drive::testing
