#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client/features/history/commands/commands.hpp"
#include "client/features/history/commands/read.hpp"
#include "client/features/history/db/sql.hpp"
#include "tests/client/features/history/history_fixture.hpp"

namespace nolvi::features::history {
namespace {

using commands::format_revision_id;
using commands::Versus;
using diff::DiffKind;
using test::HistoryFixture;
using test::id;

const kernel::cache_db::ConfiguredVaultLookup kNoConfig = [](std::string_view) -> Result<bool> {
  return false;
};

std::string rid(std::uint64_t seq, std::uint8_t page = 1) {
  return format_revision_id(id(page), 0, seq);
}

// Page 1 live at "a.md" (its vault folder under the test's "vault"), page
// 3 at "b.md". Page 1's revisions by seq: 1 "one\ntwo\n" at 1000, 2
// "one\n2\n" at 2000, 3 holds no bytes at 3000, 4 "four" at 4000, 5 not
// text at 5000, 6 "six" at 6000 and, at 7000, 7 a projection of a peer's
// save made at 500 (8), hidden; 9 "nine" at 9000.
struct Compare : HistoryFixture {
  std::filesystem::path vault = dir.path() / "vault";

  Compare() {
    std::filesystem::create_directories(vault);
    page(id(1), "a.md");
    page(id(3), "b.md");
    insert(revision_of(id(1), 1, 1000, "one\ntwo\n"));
    insert(revision_of(id(1), 2, 2000, "one\n2\n"));
    insert(revision(id(1), 3, 3000));
    insert(revision_of(id(1), 4, 4000, "four"));
    capture::NewRecord binary = revision(id(1), 5, 5000);
    binary.content = content("\xff", false);
    binary.content_state = "present";
    insert(binary);
    insert(revision_of(id(1), 6, 6000, "six"));
    capture::NewRecord projection = revision_of(id(1), 7, 7000, "peer");
    projection.revision_kind = "projection";
    projection.actors = capture::encode_actors(std::vector<std::uint64_t>{5});
    insert(projection);
    capture::NewRecord peer = revision_of(id(1), 8, 500, "peer");
    peer.actor = 5;
    peer.own = false;
    insert(peer);
    insert(revision_of(id(1), 9, 9000, "nine"));
  }

  Result<diff::DiffReply> compare(std::string_view revision, std::string_view anchor,
                                  Versus versus = Versus::Predecessor,
                                  std::string_view path = "a.md") {
    return commands::history_diff(
        db, "v1", path, revision, anchor, versus, kNoConfig,
        [&](std::string_view) -> Result<std::filesystem::path> { return vault; });
  }
  // The reply's kind and its hunks as "kind:lines" words.
  std::string shape(std::string_view revision, std::string_view anchor,
                    Versus versus = Versus::Predecessor) {
    auto r = compare(revision, anchor, versus);
    if (!r) return r.error().message();
    std::string out(diff::diff_kind_name(r->kind));
    for (const auto& h : r->hunks) {
      out += fmt::format(" {}:{}", diff::hunk_kind_name(h.kind), h.lines.size());
    }
    return out;
  }
};

TEST(HistoryCompare, AgainstThePreviousVersion) {
  Compare f;
  struct Case {
    std::string revision;
    std::string anchor;
    std::string shape;
  };
  const std::vector<Case> cases = {
      {rid(2), rid(2), "changed context:1 removed:1 added:1"},
      {rid(1), rid(1), "changed removed:1 added:2"},
      {rid(2), rid(1), "changed removed:1 added:2"},  // the anchor widens the comparison
      {format_revision_id(id(1), 5, 8), format_revision_id(id(1), 5, 8), "origin added:1"},
      {rid(3), rid(3), "missing"},  // no bytes held for the revision
      {rid(4), rid(4), "missing"},  // nor for its predecessor
      {rid(5), rid(5), "unreadable"},
      {rid(6), rid(6), "unreadable"},                 // its predecessor is not text
      {rid(9), rid(9), "changed removed:1 added:1"},  // the hidden projection is skipped
      {rid(1), rid(2),
       "io error: anchor " + rid(2) + " is newer than the revision it anchors: " + rid(1)},
      {rid(1, 3), rid(1), "io error: revision " + rid(1, 3) + " does not belong to a.md"},
      {rid(1), rid(1, 3), "io error: revision " + rid(1, 3) + " does not belong to a.md"},
      {rid(1, 3), rid(1, 3), "io error: revision " + rid(1, 3) + " does not belong to a.md"},
      {rid(1), rid(99), "io error: no such revision: " + rid(1)},
      {rid(1), "bad", "io error: no such revision: bad"},
  };
  for (const Case& c : cases) EXPECT_EQ(f.shape(c.revision, c.anchor), c.shape) << c.revision;

  // The predecessor the comparison took for 9 is 6, not the hidden 7.
  auto r = f.compare(rid(9), rid(9));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->hunks[0].lines[0].runs[0].text, "six");
  auto none = f.compare(rid(1), rid(1), Versus::Predecessor, "c.md");
  EXPECT_EQ(none.error().message(), "io error: no such revision: " + rid(1));
}

TEST(HistoryCompare, AgainstTheCurrentFile) {
  Compare f;
  // The file deleted on disk while its page is still bound: all removed.
  EXPECT_EQ(f.shape(rid(1), rid(1), Versus::Current), "changed removed:2");
  std::ofstream(f.vault / "a.md") << "one\ntwo\nthree\n";
  EXPECT_EQ(f.shape(rid(1), rid(1), Versus::Current), "changed context:2 added:1");
  std::ofstream(f.vault / "a.md") << "one\ntwo";
  EXPECT_EQ(f.shape(rid(1), rid(1), Versus::Current), "identical context:2");
  std::ofstream(f.vault / "a.md") << "\xff";
  EXPECT_EQ(f.shape(rid(1), rid(1), Versus::Current), "unreadable");
  EXPECT_EQ(f.shape(rid(3), rid(3), Versus::Current), "missing");
  auto escape = f.compare(rid(1), rid(1), Versus::Current, "../a.md");
  EXPECT_FALSE(escape);
}

TEST(HistoryCompare, PreviousRevisionWalksPastHiddenOnes) {
  Compare f;
  auto held = db::sql::hold_existing(f.db, "v1", false);
  ASSERT_TRUE(held && *held);
  auto prev = [&](std::int64_t at, std::uint64_t actor, std::int64_t seq) -> std::int64_t {
    auto r = read::previous_revision((*held)->conn(), id(1), {at, actor, seq}, {});
    EXPECT_TRUE(r);
    return r && *r ? (*r)->head.seq : -1;
  };
  EXPECT_EQ(prev(9000, 0, 9), 6);
  EXPECT_EQ(prev(2000, 0, 2), 1);
  EXPECT_EQ(prev(1000, 0, 1), 8);  // the peer's save at 500
  EXPECT_EQ(prev(500, 5, 8), -1);
  EXPECT_EQ(prev(1000, 0, 2), 1);  // strictly before, by actor and seq too
}

TEST(HistoryCompare, PreviousRevisionSkipsARowWithADamagedActor) {
  Compare f;
  // A visible version at 8000 whose actor a damaged store holds as 7 bytes:
  // the walk back from 9 steps over it to 6 instead of ending there. The
  // damage comes after the read connection opened, past its quick check.
  f.insert(f.revision_of(id(1), 10, 8000, "eight"));
  auto held = db::sql::hold_existing(f.db, "v1", false);
  ASSERT_TRUE(held && *held);
  f.exec("PRAGMA ignore_check_constraints = ON");
  f.exec("UPDATE history_records SET actor = x'00000000000000' WHERE seq = 10");
  f.exec("PRAGMA ignore_check_constraints = OFF");
  auto prev = read::previous_revision((*held)->conn(), id(1), {9000, 0, 9}, {});
  ASSERT_TRUE(prev);
  ASSERT_TRUE(*prev);
  EXPECT_EQ((*prev)->head.seq, 6);
  held->reset();
  auto r = f.compare(rid(9), rid(9));
  ASSERT_TRUE(r);
  EXPECT_EQ(f.shape(rid(9), rid(9)), "changed removed:1 added:1");
  EXPECT_EQ(r->hunks[0].lines[0].runs[0].text, "six");
}

}  // namespace
}  // namespace nolvi::features::history
