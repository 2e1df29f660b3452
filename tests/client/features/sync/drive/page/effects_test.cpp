// The page effects over a real vault folder, sync store and relay on
// loopback: pending moves as a table of file states, the drain caps, and
// the replay of relay purges a supersede left half done.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include "client/base/log_capture.hpp"
#include "client/features/history/capture/capture.hpp"
#include "client/features/recovery/recovery.hpp"
#include "client/features/sync/drive/page/page.hpp"
#include "sync-mappings-wire/registers.hpp"
#include "sync-mappings/project.hpp"
#include "sync-protocol/hex.hpp"
#include "sync-protocol/sha256.hpp"
#include "tests/client/features/sync/db/support.hpp"
#include "tests/client/features/sync/drive/run/legs_in_fixture.hpp"
#include "tests/client/support/scoped_env.hpp"

namespace nolvi::features::sync::drive::page {
namespace {

using testing::kLocal;
using testing::kOwn;
using testing::page_no;

// The source and destination that most move cases share. The registry row for a page names where
// its file should be, while the owed move names where it still is, so a typical case registers the
// page at kTo and owes a move from kFrom.
const std::string kFrom = "notes/a.md";
const std::string kTo = "notes/b.md";

std::string hex(std::span<const std::uint8_t> bytes) { return sync_protocol::hex_lower(bytes); }

// Copies the digest into the plain array that owe and mark_differs take as a mark. A case marked
// sha("a") whose source holds "a" counts as unedited; any other content counts as changed since
// the move was recorded.
std::array<std::uint8_t, 32> sha(std::string_view text) {
  const auto d = sync_protocol::sha256(
      sync_protocol::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  std::array<std::uint8_t, 32> out{};
  std::copy(d.begin(), d.end(), out.begin());
  return out;
}

// Public: the table of move cases arranges each case through it.
class PageEffectsFixture : public testing::LegsInFixture {
 public:
  // XDG_DATA_HOME points below the test's own data folder, so a file the effects trash lands in
  // xdg/Trash there. The tests look for trashed files at that place, and the trash of the user
  // running them stays out of play.
  void SetUp() override {
    LegsInFixture::SetUp();
    xdg_ = (data_.path() / "xdg").string();
    env_.emplace(std::initializer_list<std::pair<const char*, const char*>>{
        {"XDG_DATA_HOME", xdg_.c_str()}});
  }

  // ASSERT_TRUE leaves only this helper when a statement fails; the calling test is marked failed
  // but runs on. The statement is printed with the failure, because many callers build theirs from
  // pieces. Paths are pasted in unescaped by the helpers below, so a path must not contain a
  // single quote.
  void sql(const std::string& text) {
    ASSERT_TRUE(db_->with_conn_write(kLocal, [&](sqlstore::Connection& c) -> Result<void> {
      if (auto r = c.exec(text); !r)
        return std::unexpected(CommandError::sync(r.error().message()));
      return {};
    })) << text;
  }
  // The result comes back as text with a newline after the row, which is why counts are compared
  // with "0\n" or "1\n" and not with a number.
  std::string query(const std::string& text) { return db::test::query(*db_, kLocal, text); }

  // Writes the path-to-page row alone. The matching register is a separate row in another table,
  // so a test that needs both must also call stored_register.
  void registered(const std::string& path, const db::PageId& page) {
    sql("INSERT INTO page_registry (path, page_id) VALUES ('" + path + "', x'" + hex(page) + "')");
  }
  // The stored clock is fixed at 1'000, and other tests pick theirs around it: a displacing
  // register at 5'000 is newer, a refused one at 500 is older. The actor decides whether a
  // tombstone counts as this device's own delete or as a peer's.
  void stored_register(const std::string& path, const db::PageId& page, bool removed,
                       db::ActorId actor = kOwn) {
    const db::PageRegister reg{{1'000, 0}, actor, removed, page, path};
    sql("INSERT INTO sync_page_registers (path, blob) VALUES ('" + path + "', x'" +
        hex(sync_mappings_wire::codec::encode_register(reg)) + "')");
  }
  // An absent mark becomes SQL NULL, not an empty blob. The difference matters to the effects:
  // without a mark there is nothing to compare the source with, so it is moved whatever it holds.
  void owe(const db::PageId& page, const std::string& from,
           std::optional<std::array<std::uint8_t, 32>> mark) {
    sql("INSERT INTO sync_pending_moves (page, from_path, mark) VALUES (x'" + hex(page) + "', '" +
        from + "', " + (mark ? "x'" + hex(*mark) + "'" : std::string("NULL")) + ")");
  }

  // Replaces the whole file and creates missing parent folders. The stream is a temporary, closed
  // at the end of the statement, so the bytes can be read by the time this returns; binary mode
  // keeps line ends as given.
  void put(const std::string& rel, const std::string& bytes) {
    const auto at = folder_ / rel;
    std::filesystem::create_directories(at.parent_path());
    std::ofstream(at, std::ios::binary) << bytes;
  }
  // A missing file gives nullopt and an empty one gives an empty string, so an expectation can
  // tell "not there" from "there but blank".
  std::optional<std::string> read(const std::string& rel) {
    std::ifstream in(folder_ / rel, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Flattens the recorded failures to "path: detail" in the order they were recorded, so one
  // comparison checks their number, order and wording.
  std::vector<std::string> details() {
    std::vector<std::string> out;
    for (const auto& f : st_.page_failures) out.push_back(f.path + ": " + f.detail);
    return out;
  }

  // Builds a new context for each call from the fixture's fields, so a test must set its hooks
  // before calling. The failures, journaled frames and report belong to the fixture and carry over
  // from call to call; a test that calls twice sees both calls' records unless it clears them.
  Result<void> effects() {
    return with_relay([&](relay_client::RoundRelay& relay) {
      EffectsContext fx{*ctx_, relay, replica_, st_.page_failures, journaled_, report_};
      fx.dissolved = dissolved_;
      // Assigned only when a test supplies one: copying an empty function over the context's own
      // rename would leave the move with nothing to call.
      if (rename_) fx.rename = rename_;
      fx.after_source_read = after_source_read_;
      return apply_page_effects(fx);
    });
  }

  std::string xdg_;
  std::optional<nolvi::test::ScopedEnv> env_;
  std::vector<std::uint64_t> journaled_;
  registry::IntakeReport report_;
  std::map<std::string, std::uint64_t, std::less<>> dissolved_;
  kernel::fs::RenameAt rename_;
  // Runs in the middle of a move, after the source has been read, which lets a test change the
  // database between the first checks and the rename.
  std::function<void()> after_source_read_;
};

// ---- Pending moves ----

using PageEffectsMoves = PageEffectsFixture;

// The modification time is compared as well as the content, because writing the same bytes back
// would pass a content check alone.
TEST_F(PageEffectsMoves, NothingOwedTouchesNoFile) {
  put("keep.md", "k");
  const auto before = std::filesystem::last_write_time(folder_ / "keep.md");
  ASSERT_TRUE(effects());
  EXPECT_TRUE(st_.page_failures.empty());
  EXPECT_EQ(read("keep.md"), "k");
  EXPECT_EQ(std::filesystem::last_write_time(folder_ / "keep.md"), before);
}

TEST_F(PageEffectsMoves, EachStateOfTheFilesHasItsVerdict) {
  const db::PageId p = page_no(1);
  const db::PageId other = page_no(2);
  using Files = std::map<std::string, std::optional<std::string>>;
  // One row of the table. owed_after tells whether the pending row must survive the call, notices
  // lists the exact failure records, and files maps each path to its expected bytes, with nullopt
  // for a file that must not exist.
  struct Case {
    const char* name;
    std::function<void(PageEffectsMoves&)> arrange;
    bool owed_after;
    std::vector<std::string> notices;
    Files files;
    // A null event skips the log check for that case; it doesn't claim that nothing was logged.
    const char* event = nullptr;
  };
  const std::string occupied =
      "notes/a.md: rename to notes/b.md abandoned: a file already sits there, so notes/a.md stays "
      "where it is and syncs as itself";
  const std::vector<Case> cases = {
      {"already at the source",
       [&](auto& f) {
         // The registered path equals the recorded source, so there is nowhere to move the file:
         // the row is dropped without a notice.
         f.registered(kFrom, p);
         f.owe(p, kFrom, sha("a"));
         f.put(kFrom, "a");
       },
       false,
       {},
       {{kFrom, "a"}}},
      {"source gone, destination unchecked",
       [&](auto& f) {
         // With the source gone the move counts as settled. The destination holds "t", which does
         // not match the mark of "a", and still no notice is raised, which shows that its content
         // isn't compared.
         f.registered(kTo, p);
         f.owe(p, kFrom, sha("a"));
         f.put(kTo, "t");
       },
       false,
       {},
       {{kFrom, std::nullopt}, {kTo, "t"}}},
      {"destination occupied",
       [&](auto& f) {
         // Both files exist, and moving one would cost the other. The move is abandoned for good,
         // so the row goes, both files keep their bytes and the user gets a notice.
         f.registered(kTo, p);
         f.owe(p, kFrom, sha("a"));
         f.put(kFrom, "a");
         f.put(kTo, "t");
       },
       false,
       {occupied},
       {{kFrom, "a"}, {kTo, "t"}},
       kMoveOccupied.data()},
      {"source edited since its mark",
       [&](auto& f) {
         // The mark is the hash of "a" but the file now holds "edited", so the recorded move no
         // longer describes this file. It is left in place and the row is removed.
         f.registered(kTo, p);
         f.owe(p, kFrom, sha("a"));
         f.put(kFrom, "edited");
       },
       false,
       {"notes/a.md: rename to notes/b.md abandoned: notes/a.md has changed since the move was "
        "recorded, so it stays where it is and syncs as itself"},
       {{kFrom, "edited"}, {kTo, std::nullopt}},
       kMoveChanged.data()},
      {"no mark: the edited source moves",
       [&](auto& f) {
         // The same edited source as in the case above, but with a NULL mark: there is nothing to
         // hold the content against, so the file moves with its edit.
         f.registered(kTo, p);
         f.owe(p, kFrom, std::nullopt);
         f.put(kFrom, "edited");
       },
       false,
       {},
       {{kFrom, std::nullopt}, {kTo, "edited"}}},
      {"a missing folder is created",
       [&](auto& f) {
         // Neither deep nor deep/new exists, so the move has to create both before it can rename
         // into them.
         f.registered("deep/new/b.md", p);
         f.owe(p, kFrom, sha("a"));
         f.put(kFrom, "a");
       },
       false,
       {},
       {{kFrom, std::nullopt}, {"deep/new/b.md", "a"}}},
      {"an identity question at the source waits",
       [&](auto& f) {
         // Unlike an abandoned move, this one keeps its row and gives no notice: while the source
         // has a row in sync_pending_identity, the move is put off. The row blocks it even with
         // ruled already set to 'same'.
         f.registered(kTo, p);
         f.owe(p, kFrom, sha("a"));
         f.put(kFrom, "a");
         f.sql("INSERT INTO sync_pending_identity (path, page, ruled) VALUES ('" + kFrom + "', x'" +
               hex(p) + "', 'same')");
       },
       true,
       {},
       {{kFrom, "a"}, {kTo, std::nullopt}},
       kMoveWaiting.data()},
      {"the source re-registered as another page",
       [&](auto& f) {
         // The source path has a registry row of its own for a different page. Moving the file
         // would take it away from that page, so the older obligation gives way although the bytes
         // still match the mark.
         f.registered(kTo, p);
         f.registered(kFrom, other);
         f.owe(p, kFrom, sha("a"));
         f.put(kFrom, "a");
       },
       false,
       {"notes/a.md: rename to notes/b.md abandoned: notes/a.md now belongs to another page, so "
        "it stays where it is and syncs as itself"},
       {{kFrom, "a"}, {kTo, std::nullopt}},
       kMoveReRegistered.data()},
      {"the page lost its path",
       [&](auto& f) {
         // There is no registry row for the page, hence no destination. The row is dropped with a
         // log event but without a notice, and the file stays.
         f.owe(p, kFrom, sha("a"));
         f.put(kFrom, "a");
       },
       false,
       {},
       {{kFrom, "a"}},
       kMovePathLost.data()},
      {"a destination no longer registered",
       [&](auto& f) {
         f.registered(kTo, p);
         f.owe(p, kFrom, sha("a"));
         f.put(kFrom, "a");
         // Empties the registry after the source was read, so the destination that was found
         // earlier is no longer registered when the rename is due. This counts as a failure to
         // retry, not as an abandoned move, so the row stays. The captured f refers to the fixture
         // itself, so the stored hook is still valid after arrange returns.
         f.after_source_read_ = [&f] { f.sql("DELETE FROM page_registry"); };
       },
       true,
       {"notes/a.md: rename to notes/b.md failed; the move stays pending and will be retried: "
        "sync error: the rename target notes/b.md isn't a synced note, so notes/a.md was left "
        "where it is"},
       {{kFrom, "a"}, {kTo, std::nullopt}},
       kRenameFailed.data()},
      {"a file put at the destination between the check and the rename",
       [&](auto& f) {
         f.registered(kTo, p);
         f.owe(p, kFrom, sha("a"));
         f.put(kFrom, "a");
         // The destination was free when it was checked; the file appears just before the real
         // rename runs. That rename refuses to replace an existing file, so "theirs" survives and
         // the case ends with the same notice as a destination that was occupied from the start.
         f.rename_ = [&f](int from_dir, const char* from, int to_dir, const char* to) {
           f.put(kTo, "theirs");
           return kernel::fs::rename_no_replace_at(from_dir, from, to_dir, to);
         };
       },
       false,
       {occupied},
       {{kFrom, "a"}, {kTo, "theirs"}},
       kMoveOccupied.data()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so rows, files, failures and hooks are reset before each. A row
    // left from a case that keeps its move would otherwise be drained, and counted, in the next
    // one.
    sql("DELETE FROM page_registry; DELETE FROM sync_pending_moves; DELETE FROM "
        "sync_pending_identity;");
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    st_.page_failures.clear();
    // Hooks are cleared too: the registry-emptying hook of one case would otherwise run again in
    // the case after it.
    rename_ = nullptr;
    after_source_read_ = nullptr;
    c.arrange(*this);
    // Opened after the arranging, so it holds just what the effects log.
    log::CaptureLog capture;
    auto done = effects();
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(query("SELECT count(*) FROM sync_pending_moves"), c.owed_after ? "1\n" : "0\n");
    EXPECT_EQ(details(), c.notices);
    for (const auto& [rel, bytes] : c.files) EXPECT_EQ(read(rel), bytes) << rel;
    if (c.event != nullptr) {
      const auto events = capture.with_message(c.event);
      // Exactly one event is required, so a verdict reported twice for the same move fails the
      // case as surely as a missing one.
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].field("from"), kFrom);
    }
  }
}

// A completed move is noted in two ways: both the old and the new path count as written, and the
// pair is kept as a rename in source-to-destination order.
TEST_F(PageEffectsMoves, AMoveNotesItsPathsAndTheRename) {
  const db::PageId p = page_no(1);
  registered(kTo, p);
  owe(p, kFrom, sha("a"));
  put(kFrom, "a");
  ASSERT_TRUE(effects());
  auto written = state_.take_written_paths(kLocal);
  ASSERT_TRUE(written);
  EXPECT_EQ(std::vector<std::string>(written->begin(), written->end()),
            (std::vector<std::string>{kFrom, kTo}));
  auto renamed = state_.take_renamed_paths(kLocal);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(*renamed, (std::vector<std::pair<std::string, std::string>>{{kFrom, kTo}}));
}

// The two moves are drained in a single call. Each file's content is its own source path, so
// sha(c.from) matches and both pages move; what differs is whether an unsaved slot already waits
// at the destination.
TEST_F(PageEffectsMoves, AMoveCarriesTheUnsavedSlotButNeverOverAnotherOne) {
  nolvi::features::recovery::SlotStore slots(data_.path());
  inputs_->recovery = &slots;
  struct Case {
    const char* name;
    std::string from, to;
    bool slot_at_destination;
  } const cases[] = {
      {"the page's slot follows it", "notes/a.md", "notes/b.md", false},
      {"a slot at the destination stays", "notes/c.md", "notes/d.md", true},
  };
  std::uint8_t n = 0;
  for (const Case& c : cases) {
    const db::PageId p = page_no(++n);
    registered(c.to, p);
    owe(p, c.from, sha(c.from));
    put(c.from, c.from);
    ASSERT_TRUE(nolvi::features::recovery::slots::write_slot(slots, kLocal, c.from, "h",
                                                             "unsaved " + c.from, std::nullopt));
    if (c.slot_at_destination) {
      ASSERT_TRUE(nolvi::features::recovery::slots::write_slot(slots, kLocal, c.to, "h",
                                                               "unsaved " + c.to, std::nullopt));
    }
  }
  ASSERT_TRUE(effects());
  // read_slot can fail, or succeed without finding a slot. Both come back as nullopt, but the
  // first also fails the test, so a broken store can't pass for an empty slot.
  auto contents = [&](const std::string& path) -> std::optional<std::string> {
    auto slot = nolvi::features::recovery::slots::read_slot(slots, kLocal, path);
    EXPECT_TRUE(slot) << path;
    if (!slot || !*slot) return std::nullopt;
    return (*slot)->record.contents;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read(c.to), c.from);  // the page moved either way
    if (c.slot_at_destination) {
      // An occupied destination slot blocks only the slot's move. The page's own unsaved text
      // stays under the old path, so neither text is lost.
      EXPECT_EQ(contents(c.to), "unsaved " + c.to);
      EXPECT_EQ(contents(c.from), "unsaved " + c.from);
    } else {
      EXPECT_EQ(contents(c.to), "unsaved " + c.from);
      EXPECT_EQ(contents(c.from), std::nullopt);
    }
  }
}

// The stored register is a tombstone for the page and dissolved_ holds the hash the source was
// ingested with. In the first pass that is the hash of "a", equal to the file, so the file is
// trashed; in the second it is the hash of "older", so the file stays and the change is logged.
// The obligation is retired both times.
TEST_F(PageEffectsMoves, ADissolvedPageIsTrashedOnlyWithTheBytesItWasIngestedWith) {
  const db::PageId p = page_no(1);
  for (const bool edited : {false, true}) {
    SCOPED_TRACE(edited ? "edited after its ingest" : "as ingested");
    sql("DELETE FROM page_registry; DELETE FROM sync_page_registers;");
    registered(kTo, p);
    stored_register(kTo, p, true);
    owe(p, kFrom, sha("a"));
    put(kFrom, "a");
    // bytes_hash returns an optional because missing text has no hash; the text here is given, so
    // dereferencing the result is fine.
    dissolved_[kFrom] = *bytes_hash(std::string_view(edited ? "older" : "a"));
    const auto trash = data_.path() / "xdg" / "Trash";
    // The first pass puts a.md into the trash. Unless it is removed, the second pass, which
    // expects no trashed copy, would find the old one.
    std::filesystem::remove_all(trash);
    log::CaptureLog capture;
    ASSERT_TRUE(effects());
    EXPECT_EQ(query("SELECT count(*) FROM sync_pending_moves"), "0\n");
    EXPECT_EQ(capture.with_message(kDissolvedRetired).size(), 1u);
    EXPECT_EQ(capture.with_message(kDissolvedChanged).size(), edited ? 1u : 0u);
    EXPECT_EQ(read(kFrom), edited ? std::optional<std::string>("a") : std::nullopt);
    EXPECT_EQ(std::filesystem::exists(trash / "files" / "a.md"), !edited);
    EXPECT_EQ(std::filesystem::exists(trash / "info" / "a.md.trashinfo"), !edited);
    EXPECT_TRUE(st_.page_failures.empty());
  }
}

// Tests both sides of the limit. With 256 owed, everything drains and no cap is reported; with
// 257, one is left, and that is what raises the error. Reaching the cap exactly is therefore not
// an overflow.
TEST_F(PageEffectsMoves, TheDrainTakesAtMost256MovesACall) {
  for (const std::uint32_t owed : {256u, 257u}) {
    SCOPED_TRACE(owed);
    sql("DELETE FROM sync_pending_moves");
    st_.page_failures.clear();
    // Every source is gone: each obligation is retired without a file.
    for (std::uint32_t i = 0; i < owed; ++i)
      owe(page_no(i), "gone/" + std::to_string(i) + ".md", std::nullopt);
    log::CaptureLog capture;
    ASSERT_TRUE(effects());
    const auto cap = capture.with_message(kMoveCapTaken);
    if (owed == 256) {
      EXPECT_TRUE(cap.empty());
      EXPECT_TRUE(st_.page_failures.empty());
      EXPECT_EQ(query("SELECT count(*) FROM sync_pending_moves"), "0\n");
      continue;
    }
    ASSERT_EQ(cap.size(), 1u);
    EXPECT_EQ(cap[0].level, log::Level::Error);
    EXPECT_EQ(cap[0].field("local_id"), std::string(kLocal));
    EXPECT_EQ(details(), (std::vector<std::string>{"(registry): " + std::string(kMoveCapTaken)}));
    // Rows were inserted from gone/0.md up to gone/256.md, so the survivor is the last one owed:
    // the first 256 were taken in order.
    EXPECT_EQ(query("SELECT from_path FROM sync_pending_moves"), "gone/256.md\n");
    ASSERT_TRUE(effects());
    EXPECT_EQ(query("SELECT count(*) FROM sync_pending_moves"), "0\n");
    // The capture spans both calls, so a count still at one proves that the second call, with a
    // single row left, reported no cap.
    EXPECT_EQ(capture.with_message(kMoveCapTaken).size(), 1u);
  }
}

// ---- Relay purge replay ----

class PageEffectsPurges : public PageEffectsFixture {
 protected:
  // A page as a supersede leaves it: rows in the tables a forget clears,
  // and its marker.
  void interrupted(const db::PageId& page) {
    // The page id as an SQLite blob literal, pasted into each statement below.
    const std::string id = "x'" + hex(page) + "'";
    // Three table rows and the marker make four, the value leftovers returns for a page that
    // nothing has cleaned up yet.
    sql("INSERT INTO sync_baselines (page, blob) VALUES (" + id + ", x'00');" +
        "INSERT INTO sync_reports (page, last_acked) VALUES (" + id + ", x'00');" +
        "INSERT INTO sync_failures (page) VALUES (" + id + ")");
    ASSERT_TRUE(db_->add_pending_purge(kLocal, page));
  }
  // Adds up the page's rows over the four tables: 4 means untouched after interrupted, 0 means
  // fully forgotten. The marker is counted with the rest, so 0 also means that no replay is
  // pending.
  std::string leftovers(const db::PageId& page) {
    const std::string id = "x'" + hex(page) + "'";
    return query("SELECT (SELECT count(*) FROM sync_baselines WHERE page = " + id +
                 ") + (SELECT count(*) FROM sync_reports WHERE page = " + id +
                 ") + (SELECT count(*) FROM sync_failures WHERE page = " + id +
                 ") + (SELECT count(*) FROM sync_pending_purges WHERE page = " + id + ")");
  }
  // The journal's requests from the `from`th on, as "METHOD target".
  std::vector<std::string> requests(std::size_t from) {
    // Callers pass the journal's size from before the effects, which leaves out the requests their
    // own setup made.
    std::vector<std::string> out;
    const auto all = journal();
    for (std::size_t i = from; i < all.size(); ++i)
      out.push_back(all[i]["method"].get<std::string>() + " " +
                    all[i]["target"].get<std::string>());
    return out;
  }
  // Written in the same "METHOD target" form that requests returns, so the two can be compared
  // directly.
  std::string purge_target(const db::PageId& page) {
    return "DELETE /vaults/" + sync_protocol::session::id_hex(kVault) + "/pages/" +
           sync_protocol::session::id_hex(page);
  }
};

// The path still names the page that is to be purged, so it must first get a new page id. Then
// come the registry frames, the check that the relay has them, and last the DELETE. Purging
// earlier could leave the relay without the old page and without word of the new one.
TEST_F(PageEffectsPurges, AMarkerWhosePageKeptItsPathIsReMintedShippedProbedThenPurged) {
  const db::PageId x = page_no(9);
  peer_pages({x});
  registered("notes/x.md", x);
  stored_register("notes/x.md", x, false);
  interrupted(x);
  const std::size_t before = journal().size();
  log::CaptureLog capture;

  auto done = effects();
  ASSERT_TRUE(done) << done.error().message();
  auto now = db_->page_id_for_path(kLocal, "notes/x.md");
  // Two layers are checked: that the lookup succeeded and that the path has a page at all.
  ASSERT_TRUE(now && *now);
  EXPECT_NE(**now, x);
  const auto minted = capture.with_message(kPurgeReminted);
  ASSERT_EQ(minted.size(), 1u);
  EXPECT_EQ(minted[0].field("old"), db::page_id_debug(x));
  EXPECT_EQ(minted[0].field("new"), db::page_id_debug(**now));

  // The re-mint's frames go up and the relay is asked for them before the
  // purge, which comes last.
  const auto sent = requests(before);
  // Three is the least the sequence can take: ship, ask, purge. The purge must be last and happen
  // once, and the request just before it must be a POST to /sync.
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent.back(), purge_target(x));
  EXPECT_EQ(std::count(sent.begin(), sent.end(), purge_target(x)), 1);
  EXPECT_EQ(sent[sent.size() - 2], "POST /sync");
  auto served = with_relay(
      [](relay_client::RoundRelay& relay) { return registry::probe_served_vv(relay, kVault); });
  ASSERT_TRUE(served);
  // Asks the relay itself instead of trusting local state: a counter of at least 1 for this device
  // means the relay holds a registry frame from it.
  EXPECT_GE(served->counter(kOwn), 1u);

  EXPECT_EQ(leftovers(x), "0\n");
  EXPECT_TRUE(budget_.purged);
  EXPECT_TRUE(st_.page_failures.empty());
}

// Only the first page still has a path, so its purge hangs on the relay acknowledging the new
// mapping. When that fails, its marker and rows stay and a failure is recorded, while the second
// page is purged in the same call: one stuck marker doesn't hold up the others.
TEST_F(PageEffectsPurges, AnUnacknowledgedRegistryKeepsTheMarkerAndTheNextOneIsReplayed) {
  const db::PageId first = page_no(9);
  const db::PageId second = page_no(10);
  registered("notes/x.md", first);
  stored_register("notes/x.md", first, false);
  interrupted(first);
  interrupted(second);
  // The relay answers the first two registry pushes without keeping them.
  faults({{"rules",
           {{{"method", "POST"},
             {"path", "/sync"},
             {"nth", 1},
             {"status", 200},
             {"body", R"({"verdict":"ok"})"}},
            {{"method", "POST"},
             {"path", "/sync"},
             {"nth", 2},
             {"status", 200},
             {"body", R"({"verdict":"ok"})"}}}}});
  const std::size_t before = journal().size();
  log::CaptureLog capture;

  ASSERT_TRUE(effects());
  const auto sent = requests(before);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), purge_target(first)), 0);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), purge_target(second)), 1);
  EXPECT_EQ(leftovers(first), "4\n");
  EXPECT_EQ(leftovers(second), "0\n");
  ASSERT_EQ(st_.page_failures.size(), 1u);
  const auto& record = st_.page_failures[0];
  // The record goes under a made-up path naming the purge and the page, since the failure belongs
  // to a marker and not to a file.
  EXPECT_EQ(record.path, "(purge " + db::page_id_debug(first) + ")");
  EXPECT_TRUE(record.detail.starts_with(
      "interrupted relay purge did not complete: sync error: the relay has not acknowledged this "
      "device's registry frames"))
      << record.detail;
  EXPECT_EQ(capture.with_message(kPurgeRetried).size(), 1u);
  EXPECT_EQ(capture.with_message(kPurgeRoundScoped).size(), 0u);

  // The path was re-minted already: the next call goes straight to the
  // shipping and the purge.
  ASSERT_TRUE(effects());
  EXPECT_EQ(leftovers(first), "0\n");
  // One capture covers both calls. A second event would mean that the retry minted yet another id
  // for the path.
  EXPECT_EQ(capture.with_message(kPurgeReminted).size(), 1u);
}

// A 500 on the DELETE is treated as trouble with the whole round, not with one page. The call
// returns the error, the second marker is not tried, and no page failure is recorded. This
// contrasts with a missing acknowledgement, which is recorded for its page while the drain goes
// on.
TEST_F(PageEffectsPurges, ARelayServerErrorEndsTheCallWithEveryMarkerKept) {
  const db::PageId first = page_no(9);
  const db::PageId second = page_no(10);
  interrupted(first);
  interrupted(second);
  faults(
      {{"rules", {{{"method", "DELETE"}, {"path", "/vaults/"}, {"count", 50}, {"status", 500}}}}});
  log::CaptureLog capture;

  auto done = effects();
  ASSERT_FALSE(done);
  EXPECT_TRUE(leg::is_round_scoped(done.error()));
  const auto warned = capture.with_message(kPurgeRoundScoped);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("page"), db::page_id_debug(first));
  EXPECT_EQ(leftovers(first), "4\n");
  EXPECT_EQ(leftovers(second), "4\n");
  EXPECT_TRUE(st_.page_failures.empty());
  EXPECT_FALSE(budget_.purged);
}

// The same limit as for moves, over markers without any other rows. Pages 100 to 356 are queued;
// the first 256 are taken and 356, the last one added, waits for the next call.
TEST_F(PageEffectsPurges, TheDrainTakesAtMost256PurgesACall) {
  for (std::uint32_t i = 0; i < 257; ++i)
    ASSERT_TRUE(db_->add_pending_purge(kLocal, page_no(100 + i)));
  log::CaptureLog capture;
  ASSERT_TRUE(effects());
  const auto cap = capture.with_message(kPurgeCapTaken);
  ASSERT_EQ(cap.size(), 1u);
  EXPECT_EQ(cap[0].level, log::Level::Error);
  EXPECT_EQ(cap[0].field("local_id"), std::string(kLocal));
  EXPECT_EQ(details(), (std::vector<std::string>{"(registry): " + std::string(kPurgeCapTaken)}));
  // SQLite's hex() writes capital letters and the test's hex helper small ones, hence the lower().
  EXPECT_EQ(query("SELECT lower(hex(page)) FROM sync_pending_purges"), hex(page_no(356)) + "\n");
  ASSERT_TRUE(effects());
  EXPECT_EQ(query("SELECT count(*) FROM sync_pending_purges"), "0\n");
  EXPECT_EQ(capture.with_message(kPurgeCapTaken).size(), 1u);
}

// ---- Publication ----

using PageEffectsPublication = PageEffectsFixture;

TEST_F(PageEffectsPublication, AFilesTextBecomesFramesTheRelayHoldsBeforeTheFileIsTouched) {
  const db::PageId p = page_no(5);
  // One map serves all three publications, so the second and third work on what the one before
  // left in it, as calls within a single round would.
  state::PageMap pages;
  auto publish = [&](std::string_view text) {
    return with_relay([&](relay_client::RoundRelay& relay) {
      EffectsContext fx{*ctx_, relay, replica_, st_.page_failures, journaled_, report_};
      return publish_page_text(fx, pages, {std::uint64_t{1} << 40, 0}, p, text);
    });
  };
  auto seeded = publish("one\n");
  ASSERT_TRUE(seeded) << seeded.error().message();

  // Taken after the seeding, so that the batches examined below belong to the edit alone.
  std::size_t before = batch_count();
  auto edited = publish("one\ntwo\n");
  ASSERT_TRUE(edited) << edited.error().message();
  auto asked = batches(before);
  ASSERT_GE(asked.size(), 2u);
  // The first batch carries the edit's frames and the second, in targeted mode, carries on from
  // there. Only then is the page's outbound list empty, which is the state a caller needs before
  // it may touch the file.
  EXPECT_FALSE(asked[0]["pages"][0]["upload"].empty());
  EXPECT_EQ(asked[1]["mode"], "targeted");
  EXPECT_TRUE(pages.at(p).outbound.empty());
  EXPECT_NE(query("SELECT count(*) FROM sync_confirmed"), "0\n");

  // The same text again: the refreshed baseline is the page, so nothing
  // is framed and only the drain runs.
  before = batch_count();
  ASSERT_TRUE(publish("one\ntwo\n"));
  asked = batches(before);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0]["mode"], "targeted");
  EXPECT_TRUE(asked[0]["pages"][0]["upload"].empty());
}

TEST_F(PageEffectsPublication, ARefreshedBaselineIsThePagesMergedText) {
  const db::PageId p = page_no(6);
  const std::string seed = "one\n";
  const std::string merged = "one\ntwo\n";
  // Takes the store as a parameter so that the same steps build both this device's replica and the
  // peer's. The result is wrapped in an optional because ingest_page_edit works on an optional
  // slot.
  auto fresh = [&](db::SyncDb& store, db::ActorId actor) {
    auto restored = replica::restore_page(store, kLocal, kVault, p, actor, generation_);
    EXPECT_TRUE(restored) << restored.error().message();
    return std::optional<replica::PageReplica>(std::move(*restored));
  };
  // Nothing seeded yet: nothing to refresh, nothing stored.
  auto mine = fresh(*db_, kOwn);
  // Refreshing an unseeded page succeeds without storing anything. An empty baseline written here
  // would make the page look synced when it isn't.
  ASSERT_TRUE(refresh_baseline(*db_, kLocal, p, *mine));
  EXPECT_EQ(query("SELECT count(*) FROM sync_baselines"), "0\n");

  // This device seeded the page; a peer's line is merged into its replica.
  ASSERT_TRUE(replica::ingest_page_edit(*db_, mine, generation_, kLocal, seed));
  // A second store in its own folder plays the peer, so the two replicas share nothing except the
  // frames handed over below.
  db::SyncDb peer_db(data_.path() / "peer", kernel::exhaustion::ExhaustionState(), false);
  auto theirs = fresh(peer_db, testing::kPeer);
  // The peer ingests the same seed first and the longer text after it, so its line "two" arrives
  // as an edit on top of the common text and not as a page of its own.
  ASSERT_TRUE(replica::ingest_page_edit(peer_db, theirs, generation_, kLocal, seed));
  ASSERT_TRUE(replica::ingest_page_edit(peer_db, theirs, generation_, kLocal, merged));
  std::vector<db::FrameRow> applied;
  for (const auto& e : theirs->outbound)
    ASSERT_TRUE(replica::apply_relay_frames(*mine, generation_, e, applied));

  // The file holds the merged text and a line of its own: after the
  // refresh, ingesting it adds only that line, not the peer's a second
  // time.
  ASSERT_TRUE(refresh_baseline(*db_, kLocal, p, *mine));
  ASSERT_TRUE(replica::ingest_page_edit(*db_, mine, generation_, kLocal, merged + "three\n"));
  ASSERT_TRUE(mine);
  auto baseline = db_->load_decoded_baseline(kLocal, p);
  ASSERT_TRUE(baseline && *baseline);
  // The text is projected from the merged engine, not read from a file, so a line ingested twice
  // would show up here as a repeated "two".
  auto projected = sync_mappings::project::project_page(mine->engine, (*baseline)->blocks);
  ASSERT_TRUE(projected);
  EXPECT_EQ(projected->text, "one\ntwo\nthree\n");
}

// ---- Delete effects ----

class PageEffectsDeletes : public PageEffectsFixture {
 protected:
  // The page's last published text, so the relay confirms its own frames.
  void published(const db::PageId& page, std::string_view text) {
    // The map lives only for this call. The effects that run later receive no page map from the
    // test, so they start from what the store and the relay keep.
    state::PageMap pages;
    auto done = with_relay([&](relay_client::RoundRelay& relay) {
      EffectsContext fx{*ctx_, relay, replica_, st_.page_failures, journaled_, report_};
      return publish_page_text(fx, pages, {std::uint64_t{1} << 40, 0}, page, text);
    });
    ASSERT_TRUE(done) << done.error().message();
  }
  // A baseline and an own frame the relay never saw.
  void edited_offline(const db::PageId& page, std::string_view text) {
    // Goes through ingest alone and never opens the relay: the first ingest seeds the page and the
    // second adds the edit as a frame. The last assertion guards the premise, since with an empty
    // outbound list the tests would no longer be about unsent edits.
    auto restored = replica::restore_page(*db_, kLocal, kVault, page, kOwn, generation_);
    ASSERT_TRUE(restored) << restored.error().message();
    std::optional<replica::PageReplica> slot(std::move(*restored));
    ASSERT_TRUE(replica::ingest_page_edit(*db_, slot, generation_, kLocal, "seed\n"));
    ASSERT_TRUE(replica::ingest_page_edit(*db_, slot, generation_, kLocal, text));
    ASSERT_TRUE(slot);
    ASSERT_FALSE(slot->outbound.empty());
  }
  // A path without a register and a failed load both give nullopt, but the failed load also fails
  // the test.
  std::optional<db::PageRegister> stored(const std::string& path) {
    auto reg = registry::load_page_register(*db_, kLocal, path);
    EXPECT_TRUE(reg);
    return reg ? *reg : std::nullopt;
  }
  // A trashed file consists of two parts, the file itself and its .trashinfo record. Both must be
  // there for true, so false also covers a half-finished trash move.
  bool trashed(const std::string& name) {
    const auto bin = std::filesystem::path(xdg_) / "Trash";
    return std::filesystem::exists(bin / "files" / name) &&
           std::filesystem::exists(bin / "info" / (name + ".trashinfo"));
  }
  // Returns a copy made while the lock is held. Indexing creates an empty set for a vault without
  // one, so callers can ask contains without checking for the vault first.
  state::PathSet noted(bool removed) {
    auto paths = removed ? state_.removed_paths.lock() : state_.written_paths.lock();
    return (*paths)[std::string(kLocal)];
  }
  // The round keeps page history, where `path` has a live page.
  void history_at(const std::string& path) {
    // The history is opened before the round starts, because the round has to run with it. One
    // saved revision is then captured, which gives the path a history page that can be retired;
    // its text has nothing to do with the file's.
    ASSERT_NO_FATAL_FAILURE(open_history());
    start_round(kRoot, kOwn);
    const std::string text = "an earlier revision\n";
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    history::capture::capture_with_stores(*history_, nullptr, nullptr, kLocal, path,
                                          history::capture::RevisionKind::Save,
                                          history::capture::Provenance::observed(), {}, bytes);
  }
  // How many times the history page at `path` was retired.
  static std::size_t retired(const log::CaptureLog& capture, const std::string& path) {
    std::size_t n = 0;
    // Events for other paths add 0, so retiring some unrelated page doesn't change the count.
    for (const auto& e : capture.with_message(history::capture::kRetired))
      n += e.field("path") == path;
    return n;
  }
};

// The peer deleted the page and there is no file, so nothing is left to publish or trash. The
// second call must come out like the first, and the unchanged batch count shows that neither sent
// the relay a page batch.
TEST_F(PageEffectsDeletes, AGoneFileOnlyRetiresItsPathAgainAndAgain) {
  const db::PageId p = page_no(1);
  stored_register(kFrom, p, true, testing::kPeer);
  const std::size_t before = batch_count();
  for (int call = 0; call < 2; ++call) {
    ASSERT_TRUE(effects());
    EXPECT_TRUE(st_.page_failures.empty());
    auto reg = stored(kFrom);
    ASSERT_TRUE(reg);
    EXPECT_TRUE(reg->removed);
    EXPECT_EQ(read(kFrom), std::nullopt);
  }
  EXPECT_EQ(batch_count(), before);
}

// The tombstone stays stored and is met again by the second call. A total of one over both calls
// means that the history page isn't retired anew each time.
TEST_F(PageEffectsDeletes, AGoneFileRetiresItsHistoryPageOnce) {
  const db::PageId p = page_no(1);
  stored_register(kFrom, p, true, testing::kPeer);
  ASSERT_NO_FATAL_FAILURE(history_at(kFrom));
  log::CaptureLog capture;
  ASSERT_TRUE(effects());
  ASSERT_TRUE(effects());
  EXPECT_EQ(retired(capture, kFrom), 1u);
  EXPECT_TRUE(st_.page_failures.empty());
}

// This device's own tombstone says the page is gone, yet its file is there. The file wins: the
// register is written back as live with the same page id, so the page continues rather than
// starting over as a new one.
TEST_F(PageEffectsDeletes, ASelfTombstoneContradictedByItsFileIsTakenBack) {
  const db::PageId p = page_no(2);
  stored_register(kFrom, p, true, kOwn);
  put(kFrom, "still here\n");
  log::CaptureLog capture;
  ASSERT_TRUE(effects());
  auto reg = stored(kFrom);
  ASSERT_TRUE(reg);
  EXPECT_FALSE(reg->removed);
  EXPECT_EQ(reg->page, p);
  EXPECT_EQ(reg->actor, kOwn);
  EXPECT_EQ(read(kFrom), "still here\n");
  EXPECT_EQ(capture.with_message(kSelfTombstoneContradicted).size(), 1u);
}

// Without a baseline there is no knowing which of the file's lines were ever synced. The file is
// therefore not trashed, and the peer's delete is not reversed either.
TEST_F(PageEffectsDeletes, APeerTombstoneWithoutABaselineDoesNothing) {
  const db::PageId p = page_no(3);
  stored_register(kFrom, p, true, testing::kPeer);
  put(kFrom, "mine\n");
  ASSERT_TRUE(effects());
  EXPECT_EQ(read(kFrom), "mine\n");
  auto reg = stored(kFrom);
  ASSERT_TRUE(reg);
  EXPECT_TRUE(reg->removed);
  EXPECT_TRUE(st_.page_failures.empty());
}

// The page has a frame the relay never saw, so applying the peer's delete would lose it. The
// register turns live again, the file stays and the vault gets a notice for the path.
TEST_F(PageEffectsDeletes, UnsyncedLocalEditsKeepThePageAndNoteIt) {
  const db::PageId p = page_no(4);
  edited_offline(p, "offline edit\n");
  stored_register(kFrom, p, true, testing::kPeer);
  put(kFrom, "offline edit\n");
  log::CaptureLog capture;
  ASSERT_TRUE(effects());
  EXPECT_EQ(read(kFrom), "offline edit\n");
  auto reg = stored(kFrom);
  ASSERT_TRUE(reg);
  EXPECT_FALSE(reg->removed);
  EXPECT_EQ(capture.with_message(kPeerDeleteLost).size(), 1u);
  auto notices = state_.notices.lock();
  ASSERT_TRUE(notices->contains(kLocal));
  // The notice's value is 0 here, while a superseded local delete is noted with 1; the two kinds
  // are told apart by that number.
  EXPECT_EQ(notices->at(std::string(kLocal)).at(kFrom), 0);
}

// The file holds a line that the last publication did not. It goes up first, so that the relay has
// the text before the local copy leaves the folder, and the path is then noted as both written and
// removed.
TEST_F(PageEffectsDeletes, APeerDeletePublishesTheLastBytesThenTrashesTheFile) {
  const db::PageId p = page_no(5);
  published(p, "one\n");
  stored_register(kFrom, p, true, testing::kPeer);
  put(kFrom, "one\nlast words\n");
  const std::size_t before = batch_count();
  log::CaptureLog capture;
  ASSERT_TRUE(effects());
  EXPECT_TRUE(st_.page_failures.empty());
  EXPECT_EQ(read(kFrom), std::nullopt);
  EXPECT_TRUE(trashed("a.md"));
  EXPECT_TRUE(noted(false).contains(kFrom));
  EXPECT_TRUE(noted(true).contains(kFrom));
  EXPECT_EQ(capture.with_message(kPeerDeleteApplied).size(), 1u);
  // The last bytes went up as a single-page push before the trash move.
  const auto asked = batches(before);
  ASSERT_FALSE(asked.empty());
  EXPECT_FALSE(asked[0]["pages"][0]["upload"].empty());
}

// The publication sends "one" and "two", then the hook adds "three". The bytes on disk are no
// longer the ones published, so trashing them would drop a line that exists nowhere else. This is
// logged but isn't a failure.
TEST_F(PageEffectsDeletes, AFileEditedDuringThePublicationIsNotTrashed) {
  const db::PageId p = page_no(6);
  published(p, "one\n");
  stored_register(kFrom, p, true, testing::kPeer);
  put(kFrom, "one\ntwo\n");
  log::CaptureLog capture;
  ASSERT_TRUE(with_relay([&](relay_client::RoundRelay& relay) {
    EffectsContext fx{*ctx_, relay, replica_, st_.page_failures, journaled_, report_};
    fx.after_publication = [&] { put(kFrom, "one\ntwo\nthree\n"); };
    return apply_page_effects(fx);
  }));
  EXPECT_EQ(read(kFrom), "one\ntwo\nthree\n");
  EXPECT_FALSE(trashed("a.md"));
  EXPECT_EQ(capture.with_message(kDeleteFileChanged).size(), 1u);
  EXPECT_TRUE(st_.page_failures.empty());
}

// Without the question, own.md would be taken back as live, since it is an own tombstone with a
// file, and peer.md would be trashed, since its text is fully published. The open question stops
// both, so each path keeps its file and its tombstone.
TEST_F(PageEffectsDeletes, APathWithAnIdentityQuestionIsNeitherTrashedNorResurrected) {
  for (const db::ActorId actor : {kOwn, testing::kPeer}) {
    const db::PageId p = page_no(actor == kOwn ? 8 : 9);
    const std::string path = actor == kOwn ? "own.md" : "peer.md";
    published(p, "asked\n");
    stored_register(path, p, true, actor);
    put(path, "asked\n");
    sql("INSERT INTO sync_pending_identity (path, page) VALUES ('" + path + "', x'" + hex(p) +
        "')");
  }
  ASSERT_TRUE(effects());
  for (const std::string path : {"own.md", "peer.md"}) {
    EXPECT_EQ(read(path), "asked\n") << path;
    auto reg = stored(path);
    ASSERT_TRUE(reg);
    EXPECT_TRUE(reg->removed) << path;
  }
}

// a0.md sorts before b.md, and its one-byte blob doesn't decode. b.md is set up as an own
// tombstone with a file, which would normally be taken back; that it is still removed shows that
// the call ended before reaching it.
TEST_F(PageEffectsDeletes, AnUndecodableRegisterEndsTheCallBeforeLaterOnes) {
  sql("INSERT INTO sync_page_registers (path, blob) VALUES ('a0.md', x'00')");
  stored_register("b.md", page_no(7), true, kOwn);
  put("b.md", "b\n");
  auto done = effects();
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().message().find("corrupt local register for a0.md: ") !=
              std::string::npos)
      << done.error().message();
  auto reg = stored("b.md");
  ASSERT_TRUE(reg);
  EXPECT_TRUE(reg->removed);
}

// ---- Displacements ----

const std::string kP = "notes/p.md";
// The winner's old path. Most cases displace the occupant at kP, so the winner has to come from
// here and its file here becomes surplus.
const std::string kQ = "notes/q.md";

class PageEffectsDisplacements : public PageEffectsDeletes {
 protected:
  // The occupant is the page that holds the contested path before the displacement; the winner is
  // the page the incoming register gives that path to.
  const db::PageId occupant_ = page_no(30);
  const db::PageId winner_ = page_no(31);

  // O at P with a baseline and a file edited since; W at Q likewise.
  void both_pages() {
    // Each file has one line more than was published. Those lines are what a displacement must
    // send to the relay before it moves or trashes either file.
    registered(kP, occupant_);
    stored_register(kP, occupant_, false);
    published(occupant_, "occupant\n");
    put(kP, "occupant\nunsent line\n");
    registered(kQ, winner_);
    stored_register(kQ, winner_, false, testing::kPeer);
    published(winner_, "winner\n");
    put(kQ, "winner\nits last line\n");
  }
  registry::Displacement incoming(const std::string& path) {
    // The clock of 5'000 is newer than the 1'000 that stored_register writes, so this register
    // outranks the one at the path. The displaced page is named as occupant_ whatever path is
    // passed.
    return registry::Displacement{
        db::PageRegister{{5'000, 0}, testing::kPeer, false, winner_, path}, occupant_};
  }
  // Like effects, but with displacements and a hook that runs after a publication. An empty hook,
  // the default, leaves the files alone.
  Result<void> displace(std::vector<registry::Displacement> list, std::function<void()> hook = {}) {
    return with_relay([&](relay_client::RoundRelay& relay) {
      EffectsContext fx{*ctx_, relay, replica_, st_.page_failures, journaled_, report_};
      fx.displacements = std::move(list);
      fx.after_publication = std::move(hook);
      return apply_page_effects(fx);
    });
  }
  std::optional<db::PageId> at(const std::string& path) {
    auto page = db_->page_id_for_path(kLocal, path);
    EXPECT_TRUE(page);
    return page ? *page : std::nullopt;
  }
  // Runs one displacement onto `path` over both pages: the event's
  // `moved_from` and `disposed` (none: no event), whether the path holds
  // the winner after it; the winner's old file is never published away.
  void expect_outcome(const std::string& path,
                      std::optional<std::pair<std::string, std::string>> event, bool rebound) {
    // Opened before the run so that its one displacement event can be counted; with event empty,
    // any such event fails the check.
    log::CaptureLog capture;
    auto done = displace({incoming(path)});
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_TRUE(st_.page_failures.empty()) << ::testing::PrintToString(details());
    const auto events = capture.with_message(kDisplaced);
    ASSERT_EQ(events.size(), event ? 1u : 0u);
    if (event) {
      EXPECT_EQ(events[0].field("moved_from"), event->first);
      EXPECT_EQ(events[0].field("disposed"), event->second);
    }
    EXPECT_EQ(at(path) == winner_, rebound);
    EXPECT_EQ(read(kQ), "winner\nits last line\n");
    EXPECT_FALSE(trashed("q.md"));
  }
};

// The full course of a displacement: the texts of both pages are published, the occupant moves to
// a conflict path, the winner takes over the contested path and its old file goes to the trash.
TEST_F(PageEffectsDisplacements, TheOccupantIsPublishedAndMovedAsideAndTheWinnersOldFileTrashed) {
  both_pages();
  const std::size_t before = batch_count();
  log::CaptureLog capture;
  auto done = displace({incoming(kP)});
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(st_.page_failures.empty()) << ::testing::PrintToString(details());

  // The registry row and the stored register are separate records and have to agree, so both are
  // checked for the winner.
  EXPECT_EQ(at(kP), winner_);
  auto reg = stored(kP);
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->page, winner_);
  const auto events = capture.with_message(kDisplaced);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("path"), kP);
  EXPECT_EQ(events[0].field("moved_from"), kQ);
  EXPECT_EQ(events[0].field("disposed"), "true");
  // The conflict path is chosen during the effect, so the test takes it from the event. A missing
  // field becomes an empty string and fails the search below.
  const std::string conflict = events[0].field("conflict").value_or("");
  EXPECT_NE(conflict.find(".conflict-"), std::string::npos) << conflict;
  EXPECT_EQ(at(conflict), occupant_);
  EXPECT_TRUE(trashed("q.md"));
  EXPECT_TRUE(noted(true).contains(kQ));
  // Both files' bytes went up, each as a single-page push.
  const auto asked = batches(before);
  // Batches without a page or with an empty upload are skipped, so this counts only those that
  // carry frames: one for the occupant and one for the winner.
  std::size_t uploads = 0;
  for (const auto& b : asked)
    if (!b["pages"].empty() && !b["pages"][0]["upload"].empty()) ++uploads;
  EXPECT_EQ(uploads, 2u);
  EXPECT_EQ(journaled_.size(), 1u);
}

// The question is respected before anything is sent: no event, no rebinding and no new batch,
// although both files hold unpublished lines.
TEST_F(PageEffectsDisplacements, AnIdentityQuestionAtThePathDoesNothing) {
  both_pages();
  sql("INSERT INTO sync_pending_identity (path, page) VALUES ('notes/p.md', x'" + hex(occupant_) +
      "')");
  const std::size_t before = batch_count();
  expect_outcome(kP, std::nullopt, false);
  EXPECT_EQ(batch_count(), before);
}

// The adoption row changes only the last step. The path still goes to the winner and the event
// still names kQ as its old place, but the file there is kept and disposed reads "false".
TEST_F(PageEffectsDisplacements, AWinnerWithAPendingAdoptionIsReboundButNotDisposed) {
  both_pages();
  sql("INSERT INTO sync_adoptions (page, adopted_hash) VALUES (x'" + hex(winner_) + "', 7)");
  expect_outcome(kP, std::make_pair(kQ, std::string("false")), true);
}

// The winner already holds kQ, so there is no old place to clear. Trashing "the winner's old file"
// here would remove its only file, hence moved_from "none" and disposed "false".
TEST_F(PageEffectsDisplacements, AWinnerAlreadyAtThePathMovesNothing) {
  both_pages();
  expect_outcome(kQ, std::make_pair(std::string("none"), std::string("false")), true);
}

// The occupant has a file but was never published, so there is no synced text to bring up to date.
// The path is handed over without a batch, and the winner, which has no path of its own here,
// leaves nothing behind to dispose of.
TEST_F(PageEffectsDisplacements, AnOccupantWithoutABaselineIsReboundUnpublished) {
  registered(kP, occupant_);
  stored_register(kP, occupant_, false);
  put(kP, "never synced\n");
  const std::size_t before = batch_count();
  auto done = displace({incoming(kP)});
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(at(kP), winner_);
  EXPECT_EQ(batch_count(), before);
  EXPECT_TRUE(st_.page_failures.empty());
}

// The winner's file changes after its text was published, so trashing it would lose the edit. The
// whole displacement is held back, not just the trashing: both pages keep their paths, and no
// failure is recorded.
TEST_F(PageEffectsDisplacements, AWinnerEditedDuringItsPublicationWithholdsEverything) {
  both_pages();
  log::CaptureLog capture;
  auto done = displace({incoming(kP)}, [&] { put(kQ, "edited meanwhile\n"); });
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(capture.with_message(kWinnerChanged).size(), 1u);
  EXPECT_TRUE(capture.with_message(kDisplaced).empty());
  EXPECT_EQ(at(kP), occupant_);
  EXPECT_EQ(at(kQ), winner_);
  EXPECT_EQ(read(kQ), "edited meanwhile\n");
  EXPECT_TRUE(st_.page_failures.empty());
}

// The occupant was already deleted by a peer and has no file, so there is nothing to set aside.
// The path still changes hands and a frame is still journaled.
TEST_F(PageEffectsDisplacements, AnOccupantsTombstoneGetsNoConflictCopy) {
  registered(kP, occupant_);
  stored_register(kP, occupant_, true, testing::kPeer);
  log::CaptureLog capture;
  auto done = displace({incoming(kP)});
  ASSERT_TRUE(done) << done.error().message();
  const auto events = capture.with_message(kDisplaced);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("conflict"), "none");
  EXPECT_EQ(at(kP), winner_);
  EXPECT_EQ(journaled_.size(), 1u);
}

// With no conflict path to move to, the deleted occupant's history has no new home. It is retired
// at the path once, so that it doesn't run on under the winner.
TEST_F(PageEffectsDisplacements, AnOccupantsTombstoneRetiresItsHistoryAtThePath) {
  registered(kP, occupant_);
  stored_register(kP, occupant_, true, testing::kPeer);
  ASSERT_NO_FATAL_FAILURE(history_at(kP));
  log::CaptureLog capture;
  auto done = displace({incoming(kP)});
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(retired(capture, kP), 1u);
  EXPECT_EQ(at(kP), winner_);
}

// The unreadable register shows up twice, in different ways: the displacement records a failure
// for the path and leaves the occupant bound, and the later delete effects return an error.
TEST_F(PageEffectsDisplacements, AnUndecodableRegisterAtThePathFailsTheEffect) {
  registered(kP, occupant_);
  sql("INSERT INTO sync_page_registers (path, blob) VALUES ('notes/p.md', x'00')");
  // The delete effects that follow meet the same register and end the call.
  auto done = displace({incoming(kP)});
  ASSERT_FALSE(done);
  ASSERT_EQ(st_.page_failures.size(), 1u);
  EXPECT_EQ(st_.page_failures[0].path, kP);
  EXPECT_NE(st_.page_failures[0].detail.find("corrupt local register: "), std::string::npos)
      << st_.page_failures[0].detail;
  EXPECT_EQ(at(kP), occupant_);
}

// ---- The late-effects pass ----

class PageEffectsLate : public PageEffectsFixture {
 protected:
  // A pending move the page effects would settle: whether it is still
  // owed shows whether they ran.
  void owed_move() {
    // Owed without a mark and with a free destination, so nothing can hold this move back once the
    // effects run. A count of 1 afterwards means they didn't run.
    registered(kTo, page_no(20));
    owe(page_no(20), kFrom, std::nullopt);
    put(kFrom, "a");
  }
  // stoul stops at the newline that ends the query's row.
  std::size_t owed() { return std::stoul(query("SELECT count(*) FROM sync_pending_moves")); }
  // Two reports are in play: the context gets the fixture's report_, while the pass works through
  // the one the test hands in. Tests therefore fill and inspect their own report.
  Result<void> late(registry::IntakeReport& report, bool note) {
    return with_relay([&](relay_client::RoundRelay& relay) {
      EffectsContext fx{*ctx_, relay, replica_, st_.page_failures, journaled_, report_};
      fx.after_source_read = after_source_read_;
      return run_late_effects(relay, *db_, kLocal, generation_, replica_, fx, report,
                              st_.page_failures, note);
    });
  }
};

// The owed move by itself is no reason to run the effects; the pass acts on what the report
// brings, and this one brings nothing.
TEST_F(PageEffectsLate, AnEmptyReportRunsNoEffects) {
  owed_move();
  registry::IntakeReport report;
  ASSERT_TRUE(late(report, true));
  EXPECT_EQ(owed(), 1u);
  EXPECT_TRUE(st_.page_failures.empty());
}

// Refusal texts alone are enough to make the pass run the effects. Each text becomes one record in
// its original order, and the report ends empty, so the same refusals can't be recorded again.
TEST_F(PageEffectsLate, RefusalTextsBecomeRegistryRecordsAndTheEffectsRunOnce) {
  owed_move();
  registry::IntakeReport report;
  report.refusals = {"first refusal", "second refusal"};
  ASSERT_TRUE(late(report, true));
  EXPECT_EQ(owed(), 0u);
  EXPECT_EQ(details(),
            (std::vector<std::string>{"(registry): first refusal", "(registry): second refusal"}));
  EXPECT_TRUE(report.is_empty());
}

// The refused register loses to the stored one on its clock, 500 against 1'000, and trying again
// can't change that. Dropping it without a record ends the pass; the path keeps its page.
TEST_F(PageEffectsLate, RegistersStillRefusedAfterOneRetryAreDropped) {
  stored_register(kFrom, page_no(21), false);
  registry::IntakeReport report;
  // Older than the register holding the path, for a page with no path.
  report.refused.push_back(db::PageRegister{{500, 0}, testing::kPeer, false, page_no(22), kFrom});
  ASSERT_TRUE(late(report, true));
  EXPECT_TRUE(report.is_empty());
  EXPECT_TRUE(st_.page_failures.empty());
  auto reg = registry::load_page_register(*db_, kLocal, kFrom);
  ASSERT_TRUE(reg && *reg);
  EXPECT_EQ((*reg)->page, page_no(21));
}

TEST_F(PageEffectsLate, ASpentBudgetRunsOneTurnAndRecordsWhatIsLeft) {
  owed_move();
  // A budget of zero is spent from the start. The pass still takes one turn, so the owed move is
  // settled, and then stops with the new displacement unapplied.
  budget_.budget = std::chrono::steady_clock::duration::zero();
  registry::IntakeReport report;
  report.refusals = {"refused"};
  // The page effects meet registry news: one displacement for later.
  after_source_read_ = [&] {
    report.displacements.push_back(registry::Displacement{
        db::PageRegister{{2'000, 0}, testing::kPeer, false, page_no(23), "c.md"}, page_no(24)});
  };
  log::CaptureLog capture;
  ASSERT_TRUE(late(report, true));
  // The message counts what is left in the report by kind. The hook added a single displacement
  // during the turn, so that count alone isn't 0.
  const std::string left =
      "the late-effects pass ended on the round's elapsed budget with 0 moves, 1 displacements, 0 "
      "refused frames and 0 journaled frames still to apply";
  EXPECT_EQ(details(), (std::vector<std::string>{"(registry): refused", "(registry): " + left}));
  EXPECT_EQ(capture.with_message(left).size(), 1u);
  EXPECT_EQ(owed(), 0u);
}

TEST_F(PageEffectsLate, SupersededDeletesAreNotedOnlyWithTheFlag) {
  // The run without the flag has to come first: notices stay in the shared state, so one left by
  // the other run would be found here.
  for (bool note : {false, true}) {
    registry::IntakeReport report;
    report.superseded_deletes = {kFrom};
    log::CaptureLog capture;
    ASSERT_TRUE(late(report, note));
    EXPECT_EQ(capture.with_message(kLocalDeleteSuperseded).size(), note ? 1u : 0u);
    // The lock is held to the end of the iteration and released there, before the next pass needs
    // to write its notice.
    auto notices = state_.notices.lock();
    const bool noted =
        notices->contains(kLocal) && notices->at(std::string(kLocal)).contains(kFrom);
    EXPECT_EQ(noted, note);
    if (noted) {
      EXPECT_EQ(notices->at(std::string(kLocal)).at(kFrom), 1);
    }
  }
}

TEST(PageEffectsHelpers, HashesTextAndMarks) {
  // Missing text has no hash but empty text has one, so a file that is gone is never taken for one
  // that is empty.
  EXPECT_EQ(bytes_hash(std::nullopt), std::nullopt);
  EXPECT_EQ(bytes_hash(std::string_view()), 0xcbf29ce484222325ULL);
  EXPECT_EQ(bytes_hash(std::string_view("a")), 0xaf63dc4c8601ec8cULL);
  EXPECT_FALSE(mark_differs("a", sha("a")));
  EXPECT_TRUE(mark_differs("b", sha("a")));
  EXPECT_TRUE(page_text("ok", "notes/a.md"));
  // The byte 0xff can't occur in UTF-8, so the text is rejected, and the error names the file it
  // came from.
  auto bad = page_text("\xff", "notes/a.md");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("sync error: page file notes/a.md is not utf-8: "))
      << bad.error().message();
  // A mark that isn't a full 32 bytes is read as no mark, so the move stays valid but unchecked. A
  // page id of the wrong length is an error instead, because without the id there is no telling
  // which page is to move.
  auto short_mark = pending_move_from_row(page_no(1), "a.md", db::Bytes{1, 2, 3});
  ASSERT_TRUE(short_mark);
  EXPECT_EQ(short_mark->mark, std::nullopt);
  auto bad_page = pending_move_from_row(db::Bytes{1, 2}, "a.md", std::nullopt);
  ASSERT_FALSE(bad_page);
  EXPECT_NE(bad_page.error().message().find("page_registry.page_id is not 16 bytes"),
            std::string::npos);
}

}  // namespace
}  // namespace nolvi::features::sync::drive::page
