// Round preparation over real page files, a real sync.db and history.db:
// the page pass, standing transition intents and identity questions.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <map>

#include "client/base/log_capture.hpp"
#include "client/features/history/capture/capture.hpp"
#include "client/features/history/db/conns.hpp"
#include "client/features/sync/drive/run/legs_in/legs_in.hpp"
#include "client/features/sync/drive/run/prep/prep.hpp"
#include "client/kernel/fs/vault_path.hpp"
#include "sync-mappings-wire/registers.hpp"
#include "tests/client/features/sync/drive/run/round_fixture.hpp"
#include "tests/client/support/scoped_env.hpp"

namespace nolvi::features::sync::drive::run::prep {
namespace {

using drive::testing::bytes_of;
using drive::testing::kLocal;
using drive::testing::write_file;
using history::capture::Provenance;
using history::capture::RevisionKind;

// Filling the whole id with one byte makes ids that are easy to tell apart: page_of(1), page_of(2)
// and page_of(3) all differ. They stand in questions about pages that no test registers under that
// id.
db::PageId page_of(std::uint8_t b) {
  db::PageId p{};
  p.fill(b);
  return p;
}

// Runs `sql` on the store file through a connection of its own, as an
// outside tool would.
void sqlite(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &conn), SQLITE_OK);
  char* err = nullptr;
  const int rc = sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &err);
  // SQLite allocates the error text and leaves it null on success, so it is copied into a string
  // before being freed; building a std::string from a null pointer would be undefined.
  const std::string message = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(conn);
  // Checked last so the connection is already closed when the assertion fails. A fatal assertion
  // returns from this helper alone, not from the test that called it.
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

// Recovery slots that only remember what they were asked to follow.
class FollowedSlots : public kernel::recovery::RecoveryStore {
 public:
  bool has_slot(std::string_view, std::string_view) override { return false; }
  Result<void> discard_slot(std::string_view, std::string_view path) override {
    discarded.emplace_back(path);
    return {};
  }
  // Answers Done to every request, so preparation never meets a failed follow in these tests. The
  // pairs are kept in call order, and a repeated follow would show up as a second entry.
  kernel::recovery::SlotFollow follow_rename(std::string_view, std::string_view from,
                                             std::string_view to) override {
    followed.emplace_back(from, to);
    return kernel::recovery::SlotFollow::Done;
  }
  std::vector<std::pair<std::string, std::string>> followed;
  std::vector<std::string> discarded;
};

class RoundPrepTest : public drive::testing::RoundFixture {
 protected:
  // The order matters. The data home is redirected before any store opens, and the device actor id
  // is asserted present before start_round dereferences it. The recovery store, clocks and budget
  // are filled in after start_round, so the tests' own values are the ones that stand.
  void SetUp() override {
    RoundFixture::SetUp();
    // Sends files that preparation trashes into the test's own data directory: "q/trash.md" ends
    // up in xdg/Trash/files there, not in the trash of whoever runs the tests.
    env_ = std::make_unique<test::ScopedEnv>(
        std::initializer_list<std::pair<const char*, const char*>>{
            {"XDG_DATA_HOME", (data_.path() / "xdg").c_str()}});
    ASSERT_NO_FATAL_FAILURE(open_stores());
    ASSERT_TRUE(account_->device_actor_id());
    ASSERT_NO_FATAL_FAILURE(open_history());
    start_round(std::nullopt, *account_->device_actor_id());
    inputs_->recovery = &slots_;
    // The clock reads now_ through `this` at each call, so a test can let time pass by changing
    // now_ after setup.
    inputs_->clock = [this] { return now_; };
    inputs_->wall_ms = [] { return std::uint64_t{1'800'000'000'000}; };
    // Taken from the same now_ the clock returns, so elapsed time starts at zero and grows just
    // when a test advances now_.
    budget_.started = now_;
    budget_.budget = leg::kRoundLimit;
  }

  std::filesystem::path sync_file() {
    return db::connection::sync_db_path(db_->data_root(), kLocal).value();
  }
  std::filesystem::path history_file() {
    return history::db::history_db_path(history_->data_root(), kLocal).value();
  }

  // A registered page, with a register (live or a tombstone) unless `reg`
  // is none, and a file unless `text` is none.
  db::PageId add(std::string_view path, std::optional<bool> removed,
                 std::optional<std::string_view> text) {
    // EXPECT is used because a fatal gtest assertion can't appear in a function that returns a
    // value. The registry row comes first since the register below has to carry the same page id.
    auto page = db_->ensure_page_id(kLocal, path);
    EXPECT_TRUE(page) << page.error().message();
    if (removed) {
      EXPECT_TRUE(db_->put_page_registers(kLocal, {std::string(path), {}, 10, 5, *page, *removed}));
    }
    if (text) write_file(folder_, path, *text);
    return *page;
  }

  // Reads the stored blob directly and decodes it here. A path with no row gives none without
  // failing the test, while a failed read or an undecodable blob records a failure and also gives
  // none.
  std::optional<db::PageRegister> reg(std::string_view path) {
    auto blob = db_->load_page_register_blob(
        kLocal, "SELECT blob FROM sync_page_registers WHERE path = ?1", path);
    EXPECT_TRUE(blob);
    if (!blob || !*blob) return std::nullopt;
    auto decoded = sync_mappings_wire::codec::decode_register(**blob);
    EXPECT_TRUE(decoded);
    return decoded ? std::optional(*decoded) : std::nullopt;
  }
  std::optional<db::PageId> page_at(std::string_view path) {
    return db_->page_id_for_path(kLocal, path).value();
  }
  // Two levels of optional carry different answers: an empty outer one means no question stands
  // for the path, while an empty inner one means a question stands that nobody has ruled on.
  std::optional<std::pair<db::PageId, std::optional<db::IdentityRuling>>> question(
      std::string_view path) {
    return db_->pending_identity(kLocal, path).value();
  }
  // Renders the standing intents as one line each, sorted by path, with "-" for a missing
  // destination; a move reads "d/kept.md move d/elsewhere.md". An empty string means none stand,
  // and since a failed read also gives an empty string, the expectation on `rows` tells the two
  // apart.
  std::string intents() {
    std::string out;
    auto rows = db_->with_conn(kLocal, [](sqlstore::Connection& conn) {
      return db::rows::collect<std::string>(
          conn,
          "SELECT path || ' ' || kind || ' ' || ifnull(dest, '-') FROM "
          "sync_transition_intents ORDER BY path",
          {}, [](sqlstore::Statement& st) { return db::rows::read_required_text(st, 0); });
    });
    EXPECT_TRUE(rows);
    for (const auto& r : rows.value_or(std::vector<std::string>{})) out += r + "\n";
    return out;
  }
  // Records a history revision of `path` holding `text`.
  void capture(std::string_view path, std::string_view text, Provenance provenance) {
    history::capture::capture_with_stores(*history_, account_.get(), nullptr, kLocal, path,
                                          RevisionKind::Save, provenance, {}, bytes_of(text));
  }
  // Asks the history store, which keeps its own path binding apart from the sync registry. The two
  // can differ: a path may still have its registry row after history has retired it.
  std::optional<history::capture::PageId> history_page(std::string_view path) {
    return history_->page_id_at_path(kLocal, path).value();
  }

  Result<bool> prepare(const PrepHooks& hooks = {}) { return prepare_round(*ctx_, st_, hooks); }

  std::unique_ptr<test::ScopedEnv> env_;
  FollowedSlots slots_;
  leg::Instant now_ = leg::Instant(std::chrono::hours(1000));
};

// ---- The page pass ----

TEST_F(RoundPrepTest, ThePagePassRegistersLivePagesAndSkipsOnlyTheFailingOnes) {
  const db::PageId bare = add("notes/bare.md", std::nullopt, "- bare\n");
  const db::PageId live = add("notes/live.md", false, "- live\n");
  const auto live_before = reg("notes/live.md");
  add("notes/bad.md", std::nullopt, "- bad\n");
  // Both rows go in behind the store's back: a path with a ".." step, and a two-byte blob that the
  // register codec refuses. "notes/bad.md" was added without a register so that this blob is the
  // one it has.
  sqlite(sync_file(),
         "INSERT INTO page_registry (path, page_id) VALUES ('notes/../x.md', zeroblob(16));"
         "INSERT INTO sync_page_registers (path, blob) VALUES ('notes/bad.md', x'ff00');");
  log::CaptureLog log;
  auto stop = prepare();
  ASSERT_TRUE(stop) << stop.error().message();
  // False means the round goes on: two failing pages cost the round those pages, not the legs that
  // follow.
  EXPECT_FALSE(*stop);

  const auto fresh = reg("notes/bare.md");
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->removed);
  // The fresh register adopts the id the registry already held for the path, so registering a page
  // doesn't change its identity.
  EXPECT_EQ(fresh->page, bare);
  EXPECT_EQ(fresh->actor, ctx_->device_actor);
  EXPECT_EQ(st_.registered_pages, std::set<db::PageId>{bare});
  // Compares the whole register, not just its removed flag, so a pass that rewrote a live register
  // with a new stamp would fail here.
  EXPECT_EQ(reg("notes/live.md"), live_before);
  EXPECT_EQ(page_at("notes/live.md"), live);

  EXPECT_EQ(st_.skipped_paths,
            (std::set<std::string, std::less<>>{"notes/../x.md", "notes/bad.md"}));
  ASSERT_EQ(st_.page_failures.size(), 2u);
  EXPECT_EQ(st_.page_failures[0].path, "notes/../x.md");
  EXPECT_EQ(st_.page_failures[1].path, "notes/bad.md");
  // Only the prefix is pinned; what follows the colon is the decoder's own wording.
  EXPECT_NE(st_.page_failures[1].detail.find("corrupt local register for notes/bad.md: "),
            std::string::npos)
      << st_.page_failures[1].detail;
  auto warned = log.with_message(kPagePrepFailed);
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[0].target, legs_in::kLegsInTarget);
  EXPECT_EQ(warned[0].field("path"), "notes/../x.md");
  EXPECT_EQ(warned[1].field("path"), "notes/bad.md");
}

// A page file that is a link, or lies in a folder that is one, is refused
// with the refusal of a look at the path itself, in a folder that holds
// many pages as in one that holds few, one crowded with other files and
// the vault's top; a file made a link after one pass is refused by the
// next.
TEST_F(RoundPrepTest, ThePagePassRefusesLinkedPageFilesInEveryFolder) {
  namespace fs = std::filesystem;
  // The alias pages get registry rows and registers but no files, which leaves the name "alias"
  // free for the directory link made below. Through that link each alias/pN.md does lead to a real
  // file, many/pN.md, and must be refused all the same.
  for (int i = 0; i < 9; ++i) {
    add("many/p" + std::to_string(i) + ".md", false, "- p\n");
    add("top" + std::to_string(i) + ".md", false, "- t\n");
    add("alias/p" + std::to_string(i) + ".md", false, std::nullopt);
  }
  for (int i = 0; i < 2; ++i) add("few/p" + std::to_string(i) + ".md", false, "- p\n");
  // A folder of many other files besides its pages.
  for (int i = 0; i < 8; ++i) add("crowded/p" + std::to_string(i) + ".md", false, "- p\n");
  for (int i = 0; i < 300; ++i) write_file(folder_, "crowded/f" + std::to_string(i) + ".png", "x");
  fs::create_directory_symlink("many", folder_ / "alias");
  // The target is relative to the link's own folder. In many, few and crowded it leads to a real
  // page, while at the top there is no p0.md, so toplink.md dangles. Both sorts have to be
  // refused.
  for (const char* link : {"many/link.md", "few/link.md", "toplink.md", "crowded/link.md"}) {
    add(link, false, std::nullopt);
    fs::create_symlink("p0.md", folder_ / link);
  }
  std::set<std::string, std::less<>> linked = {"crowded/link.md", "few/link.md", "many/link.md",
                                               "toplink.md"};
  for (int i = 0; i < 9; ++i) linked.insert("alias/p" + std::to_string(i) + ".md");
  // A name this device can't store, a plain file among a listed folder's
  // pages, is refused as well.
  add("many/bad.", false, "- b\n");
  linked.insert("many/bad.");
  // Runs the pass and compares it with `linked`, captured by reference so that later additions
  // count. The first run expects 14 refusals (4 links, 9 alias pages, 1 bad name), the second 18.
  // Comparing sizes as well as the set catches a path reported twice, which the set alone would
  // hide.
  auto pass = [&]() {
    st_.skipped_paths.clear();
    st_.page_failures.clear();
    auto stop = prepare();
    ASSERT_TRUE(stop) << stop.error().message();
    EXPECT_EQ(st_.skipped_paths, linked);
    ASSERT_EQ(st_.page_failures.size(), linked.size());
    // Built anew in each pass, after the files were changed, so its answers describe the current
    // tree. Each refused path is checked singly and must give the very detail the pass recorded,
    // whatever way the pass looked at the folder.
    kernel::fs::VaultPathChecks one_by_one(folder_);
    for (const auto& failure : st_.page_failures) {
      auto refused = one_by_one.check(failure.path);
      ASSERT_FALSE(refused) << failure.path;
      EXPECT_EQ(failure.detail,
                state::PageFailure::from_error(failure.path, refused.error()).detail);
    }
  };
  ASSERT_NO_FATAL_FAILURE(pass());
  // One page from each kind of folder turns into a link. The file is removed first because
  // create_symlink throws when the name is taken. These pages were accepted by the first pass, so
  // an answer remembered from then would show up here.
  for (const char* now_linked : {"many/p3.md", "few/p1.md", "top3.md", "crowded/p3.md"}) {
    fs::remove(folder_ / now_linked);
    fs::create_symlink("p0.md", folder_ / now_linked);
    linked.insert(now_linked);
  }
  ASSERT_NO_FATAL_FAILURE(pass());
}

TEST_F(RoundPrepTest, AReplacedVaultIdentityStopsTheRoundAfterThePass) {
  const db::PageId bare = add("notes/bare.md", std::nullopt, "- bare\n");
  db::VaultId other{};
  other.fill(9);
  // Changes the stored vault id once the round has already been started in SetUp, so preparation
  // finds a different identity from the one it began with.
  ASSERT_TRUE(db_->store_vault_id(kLocal, other));
  log::CaptureLog log;
  auto stop = prepare();
  ASSERT_TRUE(stop) << stop.error().message();
  EXPECT_TRUE(*stop);
  // The page pass has done its work although the round stops: the identity check comes after it,
  // and the bare page is registered by then.
  EXPECT_EQ(st_.registered_pages, std::set<db::PageId>{bare});
  auto said = log.with_message(kLineageReplaced);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].field("local_id"), kLocal);
  // Prepares a second time through the leg entry point, which turns the stop answer into
  // LegEnd::Stop. The log entries were counted before this call, so a second message can't upset
  // the count of one.
  EXPECT_EQ(prepare_leg(*ctx_, st_), leg::LegEnd::Stop);
}

TEST_F(RoundPrepTest, ASpentBudgetFailsTheRoundOnlyAfterThePass) {
  const db::PageId bare = add("notes/bare.md", std::nullopt, "- bare\n");
  // Moves the clock 121 seconds past budget_.started, which the test relies on being more than
  // kRoundLimit.
  now_ += std::chrono::seconds(121);
  auto stop = prepare();
  // A spent budget is an error, unlike a replaced vault identity, which is a successful result
  // holding true.
  ASSERT_FALSE(stop);
  EXPECT_EQ(*stop.error().text(), leg::kOutOfTime);
  EXPECT_EQ(st_.registered_pages, std::set<db::PageId>{bare});
  EXPECT_TRUE(reg("notes/bare.md"));
}

TEST_F(RoundPrepTest, TheDriverRunsPreparationFirst) {
  EXPECT_TRUE(leg::default_legs()[static_cast<std::size_t>(leg::LegSlot::Prepare)]);
}

// ---- Transition intents ----

TEST_F(RoundPrepTest, StandingIntentsAreCompletedOrDroppedByWhatTheFilesShow) {
  // Moves.
  const db::PageId stayed = add("m/stayed.md", false, "- still here\n");
  const db::PageId lost = add("m/lost.md", false, std::nullopt);
  const db::PageId moved = add("m/from.md", false, std::nullopt);
  write_file(folder_, "m/to.md", "- moved\n");
  capture("m/from.md", "- moved\n", Provenance::observed());
  // Makes sure the source is absent before preparation looks; remove returns false rather than
  // failing when there is nothing to delete.
  std::filesystem::remove(folder_ / "m/from.md");
  const db::PageId bare = add("m/bare.md", std::nullopt, std::nullopt);
  write_file(folder_, "m/bare-to.md", "- bare\n");
  // Deletes.
  add("d/kept.md", false, "- kept\n");
  const db::PageId gone = add("d/gone.md", false, std::nullopt);
  capture("d/gone.md", "- gone\n", Provenance::observed());
  std::filesystem::remove(folder_ / "d/gone.md");
  add("d/dead.md", true, std::nullopt);
  ASSERT_TRUE(db_->fold_transition_intents(
      kLocal,
      {db::TransitionIntent::move("m/stayed.md", "m/stayed-to.md"),
       db::TransitionIntent::move("m/lost.md", "m/lost-to.md"),
       db::TransitionIntent::move("m/from.md", "m/to.md"),
       db::TransitionIntent::move("m/bare.md", "m/bare-to.md"),
       db::TransitionIntent::deletion("d/kept.md"), db::TransitionIntent::deletion("d/gone.md"),
       db::TransitionIntent::deletion("d/dead.md")}));
  // Without these two checks the later expectation that history no longer knows d/gone.md could
  // pass simply because the capture had recorded nothing.
  ASSERT_TRUE(history_page("d/gone.md"));
  ASSERT_TRUE(history_page("m/from.md"));

  log::CaptureLog log;
  auto stop = prepare();
  ASSERT_TRUE(stop) << stop.error().message();
  // All seven intents are discharged in one round, whether they were carried out, dropped or found
  // already done.
  EXPECT_EQ(intents(), "");

  // `page` is none when the registry has no row for the path, and `removed` is none when there is
  // no register, so a destination that must stay untouched is written as two nones.
  struct Case {
    std::string path;
    std::optional<db::PageId> page;  // the registry row
    std::optional<bool> removed;     // the register
  };
  const std::vector<Case> cases = {
      {"m/stayed.md", stayed, false},
      {"m/stayed-to.md", std::nullopt, std::nullopt},
      {"m/lost.md", lost, true},
      {"m/from.md", std::nullopt, std::nullopt},
      {"m/to.md", moved, false},
      {"m/bare.md", bare, false},
      {"m/bare-to.md", std::nullopt, std::nullopt},
      {"d/kept.md", page_at("d/kept.md"), false},
      {"d/gone.md", gone, true},
      {"d/dead.md", page_at("d/dead.md"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(page_at(c.path), c.page);
    auto r = reg(c.path);
    // Maps a missing register to none, so that "no register" and "live register" can't be mistaken
    // for each other.
    EXPECT_EQ(r ? std::optional(r->removed) : std::nullopt, c.removed);
  }
  // The bare source had no register: the pass gave it a fresh one, and
  // the move changed nothing.
  EXPECT_TRUE(st_.registered_pages.contains(bare));

  EXPECT_EQ(slots_.followed,
            (std::vector<std::pair<std::string, std::string>>{{"m/from.md", "m/to.md"}}));
  EXPECT_EQ(history_page("m/to.md").has_value(), true);
  EXPECT_FALSE(history_page("d/gone.md"));
  // Looks for the one path instead of comparing the whole list, so other discards during the round
  // are allowed.
  EXPECT_NE(std::ranges::find(slots_.discarded, "d/gone.md"), slots_.discarded.end());
  // A completed move notes both its ends and a completed delete its one path. The dropped intents,
  // the bare move and the tombstone that was already there note nothing.
  EXPECT_EQ(state_.take_written_paths(kLocal).value(),
            (state::PathSet{"d/gone.md", "m/from.md", "m/lost.md", "m/to.md"}));
  EXPECT_EQ(state_.take_removed_paths(kLocal).value(), (state::PathSet{"d/gone.md", "m/lost.md"}));
  EXPECT_EQ(state_.take_renamed_paths(kLocal).value(),
            (std::vector<std::pair<std::string, std::string>>{{"m/from.md", "m/to.md"}}));

  auto renamed = log.with_message(kRenameCompleted);
  ASSERT_EQ(renamed.size(), 1u);
  EXPECT_EQ(renamed[0].target, kLogTarget);
  EXPECT_EQ(renamed[0].field("from"), "m/from.md");
  EXPECT_EQ(renamed[0].field("to"), "m/to.md");
  // The lost move and the interrupted delete; the tombstone already there
  // is discharged silently.
  auto deleted = log.with_message(kDeleteCompleted);
  ASSERT_EQ(deleted.size(), 2u);
  EXPECT_EQ(deleted[0].field("path"), "d/gone.md");
  EXPECT_EQ(deleted[1].field("path"), "m/lost.md");
}

TEST_F(RoundPrepTest, AnIntentReplacedAfterTheReadStands) {
  add("d/kept.md", false, "- kept\n");
  ASSERT_TRUE(db_->fold_transition_intents(kLocal, {db::TransitionIntent::deletion("d/kept.md")}));
  PrepHooks hooks;
  // Runs between the reading of the intents and their discharge. Folding a move for the same path
  // replaces the deletion that preparation has already read.
  hooks.intents_read = [this] {
    ASSERT_TRUE(db_->fold_transition_intents(
        kLocal, {db::TransitionIntent::move("d/kept.md", "d/elsewhere.md")}));
  };
  auto stop = prepare(hooks);
  ASSERT_TRUE(stop) << stop.error().message();
  // Either intent would be dropped on its own, since the source file is still there. The move
  // survives because discharging applies to the intent that was read, not to whatever now stands
  // under that path.
  EXPECT_EQ(intents(), "d/kept.md move d/elsewhere.md\n");
}

TEST_F(RoundPrepTest, AnUndecodableMoveSourceFailsTheRound) {
  add("m/from.md", std::nullopt, std::nullopt);
  write_file(folder_, "m/to.md", "- moved\n");
  // The same unreadable blob merely skips a page in the page pass, but here a move depends on it:
  // completing the move without knowing the source's register isn't possible, so the whole round
  // fails.
  sqlite(sync_file(),
         "INSERT INTO sync_page_registers (path, blob) VALUES ('m/from.md', x'ff00');");
  ASSERT_TRUE(
      db_->fold_transition_intents(kLocal, {db::TransitionIntent::move("m/from.md", "m/to.md")}));
  auto stop = prepare();
  ASSERT_FALSE(stop);
  EXPECT_TRUE(stop.error().text()->starts_with("corrupt local register for m/from.md: "))
      << stop.error().message();
  // The intent stays in place after the failure, so a later round can take it up again.
  EXPECT_EQ(intents(), "m/from.md move m/to.md\n");
}

// ---- Identity questions ----

TEST_F(RoundPrepTest, TombstonedPathsAreAdjudicatedByFileMarkAndRuling) {
  // No file: the tombstone is right; history is retired again.
  add("q/absent.md", true, std::nullopt);
  capture("q/absent.md", "- old\n", Provenance::observed());
  // The leftover question must go too: with no file at the path there is nothing left to ask.
  ASSERT_TRUE(db_->record_pending_identity(kLocal, "q/absent.md", page_of(1)));
  // The file's bytes carry history's stated continuity.
  const db::PageId marked = add("q/marked.md", true, "- restored\n");
  // The revision holds the same bytes as the file and has recovery provenance. That mark is what
  // lets the tombstone be lifted on the old page id without asking; q/same.md, captured as merely
  // observed, needs a ruling.
  capture("q/marked.md", "- restored\n", Provenance::recovery());
  // Nothing to tell it by.
  const db::PageId open = add("q/open.md", true, "- who knows\n");
  // Rulings.
  const db::PageId renewed = add("q/new.md", true, "- another\n");
  ASSERT_TRUE(db_->record_pending_identity(kLocal, "q/new.md", renewed));
  ASSERT_TRUE(db_->rule_pending_identity(kLocal, "q/new.md", db::IdentityRuling::New));
  const db::PageId trashed = add("q/trash.md", true, "- unwanted\n");
  ASSERT_TRUE(db_->record_pending_identity(kLocal, "q/trash.md", trashed));
  ASSERT_TRUE(db_->rule_pending_identity(kLocal, "q/trash.md", db::IdentityRuling::Delete));
  const db::PageId same = add("q/same.md", true, "- same\n");
  capture("q/same.md", "- same\n", Provenance::observed());
  // Unbinds the path in history first, so that the Same ruling has a binding to restore and the
  // trigger below has an update to refuse.
  history::capture::retire_after_delete(history_.get(), nullptr, kLocal, "q/same.md");
  ASSERT_TRUE(db_->record_pending_identity(kLocal, "q/same.md", same));
  ASSERT_TRUE(db_->rule_pending_identity(kLocal, "q/same.md", db::IdentityRuling::Same));
  // Makes history refuse to bind this one path again while other pages stay unaffected. The ruling
  // then can't be carried out: the tombstone, the question with its Same ruling, and the file all
  // remain, and the path is skipped for the round.
  sqlite(history_file(),
         "CREATE TRIGGER refuse_revive BEFORE UPDATE OF path ON history_pages "
         "WHEN NEW.path = 'q/same.md' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  const db::PageId odd = add("q/odd.md", true, "- odd\n");
  ASSERT_TRUE(db_->record_pending_identity(kLocal, "q/odd.md", odd));
  // Writes a ruling in a spelling the store doesn't recognise. It reads back as no ruling, so the
  // path is handled like q/open.md: question kept, file untouched, path skipped.
  sqlite(sync_file(), "UPDATE sync_pending_identity SET ruled = 'Same' WHERE path = 'q/odd.md'");

  log::CaptureLog log;
  auto stop = prepare();
  ASSERT_TRUE(stop) << stop.error().message();
  EXPECT_TRUE(st_.page_failures.empty());

  using Ruling = std::optional<db::IdentityRuling>;
  struct Case {
    std::string path;
    std::optional<bool> removed;     // the register
    bool same_page;                  // the registry keeps the tombstone's page
    // Three states are needed: std::nullopt expects no question, Ruling() expects a question
    // without a ruling, and Ruling(Same) expects one whose ruling still stands.
    std::optional<Ruling> question;  // none: no question
    bool file;                       // still in the vault
    bool skipped;
  };
  const std::vector<Case> cases = {
      {"q/absent.md", true, true, std::nullopt, false, false},
      {"q/marked.md", false, true, std::nullopt, true, false},
      {"q/open.md", true, true, Ruling(), true, true},
      {"q/new.md", false, false, std::nullopt, true, false},
      {"q/trash.md", true, true, std::nullopt, false, false},
      {"q/same.md", true, true, Ruling(db::IdentityRuling::Same), true, true},
      {"q/odd.md", true, true, Ruling(), true, true},
  };
  const std::map<std::string, db::PageId> pages = {{"q/marked.md", marked}, {"q/open.md", open},
                                                   {"q/new.md", renewed},   {"q/trash.md", trashed},
                                                   {"q/same.md", same},     {"q/odd.md", odd}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = reg(c.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->removed, *c.removed);
    auto at = page_at(c.path);
    ASSERT_TRUE(at);
    // Registry and register must name the same page in every case, including q/new.md, where both
    // have to move to the new id together.
    EXPECT_EQ(r->page, *at);
    // q/absent.md isn't in the map because its id wasn't kept above; the guard keeps `at` from
    // throwing for it.
    if (pages.contains(c.path)) {
      EXPECT_EQ(*at == pages.at(c.path), c.same_page);
    }
    auto q = question(c.path);
    EXPECT_EQ(q.has_value(), c.question.has_value());
    if (q && c.question) {
      EXPECT_EQ(q->second, *c.question);
    }
    EXPECT_EQ(std::filesystem::exists(folder_ / c.path), c.file);
    EXPECT_EQ(st_.skipped_paths.contains(c.path), c.skipped);
  }
  // The new identity is random and registered in this round.
  EXPECT_TRUE(st_.registered_pages.contains(*page_at("q/new.md")));
  // q/marked.md is live again too but isn't counted: lifting a tombstone on the old page id isn't
  // a new registration.
  EXPECT_EQ(st_.registered_pages.size(), 1u);
  // The trashed file is in the trash; its path was noted.
  EXPECT_TRUE(std::filesystem::exists(data_.path() / "xdg/Trash/files/trash.md"));
  EXPECT_EQ(state_.take_removed_paths(kLocal).value(), (state::PathSet{"q/trash.md"}));
  EXPECT_FALSE(history_page("q/absent.md"));
  // The failed re-bind left history as it was.
  EXPECT_FALSE(history_page("q/same.md"));

  // Collects the paths logged under one message, in the order they were logged. The comparisons
  // are therefore about order as well: q/odd.md comes before q/open.md.
  auto arms = [&](std::string_view message) {
    std::vector<std::string> out;
    for (const auto& e : log.with_message(message)) out.push_back(*e.field("path"));
    return out;
  };
  EXPECT_EQ(arms(kResurrected), std::vector<std::string>{"q/marked.md"});
  EXPECT_EQ(arms(kMinted), std::vector<std::string>{"q/new.md"});
  EXPECT_EQ(arms(kRuledDeleted), std::vector<std::string>{"q/trash.md"});
  EXPECT_EQ(arms(kUnadjudicated), (std::vector<std::string>{"q/odd.md", "q/open.md"}));
  EXPECT_EQ(arms(kRebindFailed), std::vector<std::string>{"q/same.md"});
  // The absent file is settled quietly: its tombstone was already right, so preparation logs
  // nothing about it under its own target.
  for (const auto& e : log.events()) {
    if (e.target == kLogTarget) {
      EXPECT_NE(e.field("path"), "q/absent.md") << e.message;
    }
  }
}

TEST_F(RoundPrepTest, WithoutHistoryAnOpenQuestionIsAskedEveryRound) {
  // With no history there is no continuity mark to consult, so nothing but a ruling could settle
  // the path.
  inputs_->history = nullptr;
  const db::PageId page = add("q/open.md", true, "- who knows\n");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Drops the previous round's state; otherwise the skip recorded in round 0 would satisfy the
    // check in round 1 even if the path weren't skipped again.
    st_ = {};
    log::CaptureLog log;
    auto stop = prepare();
    ASSERT_TRUE(stop) << stop.error().message();
    auto q = question("q/open.md");
    ASSERT_TRUE(q);
    // In round 1 the question already stands from round 0, and it must still name the tombstone's
    // page and hold no ruling.
    EXPECT_EQ(q->first, page);
    EXPECT_FALSE(q->second);
    EXPECT_TRUE(st_.skipped_paths.contains("q/open.md"));
    auto said = log.with_message(kUnadjudicated);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].field("arm"), "unruled");
    EXPECT_TRUE(reg("q/open.md")->removed);
  }
}

TEST_F(RoundPrepTest, TheSweepRetiresAQuestionOnlyWhileItsFileIsStillGone) {
  ASSERT_TRUE(db_->record_pending_identity(kLocal, "q/gone.md", page_of(1)));
  ASSERT_TRUE(db_->record_pending_identity(kLocal, "q/back.md", page_of(2)));
  ASSERT_TRUE(db_->record_pending_identity(kLocal, "q/there.md", page_of(3)));
  write_file(folder_, "q/there.md", "- there\n");
  PrepHooks hooks;
  std::vector<std::string> gone;
  // Called once the sweep has found a question's file missing, before the question is retired.
  // Writing q/back.md at that moment plays a file that returns in between, so the sweep has to
  // look again before it retires anything.
  hooks.question_file_gone = [&](std::string_view path) {
    gone.emplace_back(path);
    if (path == "q/back.md") write_file(folder_, path, "- back again\n");
  };
  // Calls the sweep by itself, since none of the three paths has a register or a registry row made
  // by this test.
  ASSERT_TRUE(retire_stale_questions(*ctx_, hooks));
  // q/there.md is missing from the list because its file was present at the first look, so the
  // hook wasn't called for it. The other two come in path order.
  EXPECT_EQ(gone, (std::vector<std::string>{"q/back.md", "q/gone.md"}));
  EXPECT_FALSE(question("q/gone.md"));
  EXPECT_TRUE(question("q/back.md"));
  EXPECT_TRUE(question("q/there.md"));
}

}  // namespace
}  // namespace nolvi::features::sync::drive::run::prep
