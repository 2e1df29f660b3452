// The facts a page write checks under the file write lock, read in one
// statement: the same answers, errors included, as the register read and
// the in-transition read they stand for.

#include <gtest/gtest.h>

#include "sync-mappings-wire/registers.hpp"
#include "tests/client/features/sync/db/support.hpp"

namespace nolvi::features::sync::db {
namespace {

using namespace test;
namespace wire = sync_mappings_wire;

// The expected answers are not written out. For each path the two separate reads are the
// reference, and the combined read has to match them in register bytes, in the moving flag and in
// the error text.
TEST(SyncPathWriteFacts, AnswerAsTheRegisterAndTheTransitionReads) {
  Fixture f;
  register_row(*f.db, "live.md", page(1));
  register_blob(*f.db, "live.md",
                wire::codec::encode_register({{1, 0}, 4, false, page(1), "live.md"}));
  register_row(*f.db, "dead.md", page(2));
  register_blob(*f.db, "dead.md",
                wire::codec::encode_register({{1, 0}, 4, true, page(2), "dead.md"}));
  register_row(*f.db, "junk.md", page(3));
  // The facts carry the stored bytes as they are, so a blob of one byte is compared like the
  // others and does not have to decode.
  register_blob(*f.db, "junk.md", Bytes{0x01});
  register_row(*f.db, "from.md", page(4));
  register_blob(*f.db, "from.md",
                wire::codec::encode_register({{1, 0}, 4, false, page(4), "from.md"}));
  // A move puts both of its ends in transition: from.md, which has a register, and to.md, which
  // has none.
  ASSERT_TRUE(f.db->fold_transition_intents(
      "v1", {TransitionIntent::move("from.md", "to.md"), TransitionIntent::deletion("gone.md"),
             TransitionIntent::move("dead.md", "x/dead.md")}));
  ASSERT_TRUE(f.db->with_conn_write("v1", [](Connection& c) -> Result<void> {
    // Text in the blob column makes the register read fail. It takes raw SQL, as the helper above
    // stores bytes.
    if (auto r = c.exec("INSERT INTO sync_page_registers (path, blob) VALUES ('text.md', 'abc')");
        !r)
      return std::unexpected(connection::store_error(r.error()));
    return {};
  }));

  // The last two differ from a registered path by case or by a trailing space, which would expose
  // a statement that compares paths more loosely than the separate reads do.
  for (const char* path : {"live.md", "dead.md", "junk.md", "from.md", "to.md", "gone.md",
                           "x/dead.md", "text.md", "absent.md", "LIVE.md", "live.md "}) {
    SCOPED_TRACE(path);
    auto facts = f.db->path_write_facts("v1", path);
    auto reg = f.db->load_page_register_blob("v1", kPageRegisterSql, path);
    auto moving = f.db->path_in_transition("v1", path);
    ASSERT_TRUE(moving);
    ASSERT_EQ(facts.has_value(), reg.has_value());
    if (!reg) {
      EXPECT_EQ(facts.error().message(), reg.error().message());
      continue;
    }
    EXPECT_EQ(facts->reg, *reg);
    EXPECT_EQ(facts->moving, *moving);
  }
  // The table reaches each kind of answer.
  auto from = f.db->path_write_facts("v1", "from.md");
  auto to = f.db->path_write_facts("v1", "to.md");
  auto text = f.db->path_write_facts("v1", "text.md");
  // The comparisons above would also hold if the set-up had stored nothing, so three paths are
  // pinned to their own answers.
  ASSERT_TRUE(from && to);
  EXPECT_TRUE(from->reg && from->moving);
  EXPECT_TRUE(!to->reg && to->moving);
  EXPECT_FALSE(text);
}

}  // namespace
}  // namespace nolvi::features::sync::db
