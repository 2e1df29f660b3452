// The failures set read back with labels and causes, and the watch.

#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "tests/client/features/sync/db/support.hpp"

namespace nolvi::features::sync::db {
namespace {

using namespace test;

void ok(const Result<void>& r) { ASSERT_TRUE(r) << r.error().message(); }

// Warnings are picked out of the capture by this exact message, so the counts below fall to zero
// if the logged wording changes.
constexpr std::string_view kUnknown =
    "stored failure has an unknown refusal reason; reading it as the unattributed cause";

// The entries are written in the order listed, so comparing the text checks the order as well as
// each label and cause.
std::string describe(const std::vector<std::pair<std::string, FailureCause>>& causes) {
  std::string out;
  for (const auto& [label, cause] : causes) {
    out += label + "=" + std::string(failure_cause_label(cause)) + "\n";
  }
  return out;
}

// The row is inserted directly so that a test can store any text as the reason, even one the
// parser doesn't know. No reason is stored as NULL, which is not the same as empty text.
void fail(SyncDb& db, const PageId& p, std::optional<std::string_view> reason) {
  ok(db.with_conn_write("v1", [&](Connection& c) {
    return rows::run(c, "INSERT INTO sync_failures (page, reason) VALUES (?1, ?2)",
                     {p, reason ? rows::Param(*reason) : rows::Param()});
  }));
}

TEST(SyncFailures, LabelsAndCauses) {
  // The capture has to exist before the first read, because the warnings are logged while the rows
  // are being read.
  log::CaptureLog capture;
  Fixture f;
  EXPECT_TRUE(f.db->failed_pages("v1").value().empty());
  EXPECT_TRUE(f.db->failed_page_causes("v1").value().empty());
  // This is the one page with a registered path, so it is listed by path; the others fall back to
  // their ids.
  register_row(*f.db, "notes/gap.md", page(1));
  fail(*f.db, kRegistryPage, "gap");
  fail(*f.db, page(1), "gap");
  fail(*f.db, page(2), "gap");
  fail(*f.db, page(3), "quota");
  fail(*f.db, page(4), "compaction_refused");
  fail(*f.db, page(5), std::nullopt);
  fail(*f.db, page(6), "other");
  // Empty text and a wrong capital are both unknown reasons and warn. "other" and NULL end in the
  // same unattributed cause without a warning.
  fail(*f.db, page(7), "");
  fail(*f.db, page(8), "Gap");
  fail(*f.db, page(9), "mismatch");
  // A republish row changes the cause for some reasons only. Page 1, a gap with a parked row, and
  // page 4, a refused compaction, become republishing. Page 3 has a queued row too, but its quota
  // failure stays retrying.
  ok(f.db->queue_republish("v1", page(1)));
  ok(f.db->park_republish("v1", page(1), {}));
  ok(f.db->queue_republish("v1", page(3)));
  ok(f.db->queue_republish("v1", page(4)));

  auto pages = f.db->failed_pages("v1");
  ASSERT_TRUE(pages);
  // The registry page comes first here, and nine pages follow. The listing of causes leaves the
  // registry page out and so has nine lines.
  ASSERT_EQ(pages->size(), 10u);
  EXPECT_EQ(pages->front(), kRegistryPage);

  auto causes = f.db->failed_page_causes("v1");
  ASSERT_TRUE(causes) << causes.error().message();
  auto label = [](std::uint8_t b) { return "page " + page_id_debug(page(b)); };
  EXPECT_EQ(describe(*causes), "notes/gap.md=republishing\n" + label(2) + "=retrying\n" + label(3) +
                                   "=retrying\n" + label(4) + "=republishing\n" + label(5) +
                                   "=unattributed\n" + label(6) + "=unattributed\n" + label(7) +
                                   "=unattributed\n" + label(8) + "=unattributed\n" + label(9) +
                                   "=retrying\n");
  EXPECT_EQ(label(2), "page PageId([2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2])");
  auto warned = capture.with_message(kUnknown);
  // Both listings have read the rows by now, yet each unknown reason was logged just once.
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[0].field("reason"), "");
  EXPECT_EQ(warned[1].field("reason"), "Gap");
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_EQ(warned[0].target, kLogTarget);
}

TEST(SyncFailures, AMalformedPageFailsBothListings) {
  Fixture f;
  fail(*f.db, page(1), "gap");
  // The id is one byte too long. The good row stored before it is not returned on its own: either
  // listing fails as a whole.
  ok(exec(*f.db, "INSERT INTO sync_failures (page, reason) VALUES (zeroblob(17), 'quota')"));
  auto pages = f.db->failed_pages("v1");
  ASSERT_FALSE(pages);
  EXPECT_EQ(pages.error().message(), "io error: page_registry.page_id is not 16 bytes");
  auto causes = f.db->failed_page_causes("v1");
  ASSERT_FALSE(causes);
  EXPECT_EQ(causes.error().message(), "io error: page_registry.page_id is not 16 bytes");
}

TEST(SyncFailures, ParsingAStoredReason) {
  log::CaptureLog capture;
  struct Row {
    std::optional<std::string> reason;
    RefusalReason expected;
    bool warned;
  };
  for (const Row& row :
       std::vector<Row>{{"equivocation", RefusalReason::Equivocation, false},
                        {"gap", RefusalReason::Gap, false},
                        {"quota", RefusalReason::Quota, false},
                        {"mismatch", RefusalReason::Mismatch, false},
                        {"compaction_refused", RefusalReason::CompactionRefused, false},
                        {"other", RefusalReason::Unattributed, false},
                        {std::nullopt, RefusalReason::Unattributed, false},
                        {"Gap", RefusalReason::Unattributed, true}}) {
    // The capture keeps adding up over the loop, so each row is judged by the growth in the count.
    const std::size_t before = capture.with_message(kUnknown).size();
    auto r = parse_refusal_reason(page(1), row.reason);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, page(1));
    EXPECT_EQ(r->second, row.expected) << row.reason.value_or("NULL");
    EXPECT_EQ(capture.with_message(kUnknown).size() - before, row.warned ? 1u : 0u);
  }
  // An id one byte short is refused like one too long. The missing reason would parse without
  // trouble, so the error is about the id.
  auto bad = parse_refusal_reason(Bytes(15, 1), std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "io error: page_registry.page_id is not 16 bytes");
}

TEST(SyncAdvisoryWatch, NoneThenTheRowAsStored) {
  Fixture f;
  EXPECT_EQ(f.db->advisory_watch("v1").value(), std::nullopt);
  // The negative time comes back as stored, neither clamped nor refused.
  ok(exec(*f.db,
          "INSERT INTO sync_advisory_watch (id, digest, since_ms, frames_since, frames_now) "
          "VALUES (0, 1, -5, 7, 9)"));
  auto w = f.db->advisory_watch("v1");
  // Both checks are needed: the read must succeed, and it must hold a row, since an empty table is
  // a success with none.
  ASSERT_TRUE(w && *w);
  EXPECT_EQ((*w)->since_ms, -5);
  EXPECT_EQ((*w)->frames_since, 7);
  EXPECT_EQ((*w)->frames_now, 9);
}

}  // namespace
}  // namespace nolvi::features::sync::db
