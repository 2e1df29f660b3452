/*
 * Pins down the slot store itself: the file's name, bytes and permissions, and what counts as a
 * slot when read back. A write returns a generation, which is the hash of the file's bytes; a
 * later clear passes it back and removes the slot only if it still matches. A file that can be
 * read but is no record of the page counts as no slot, while one that can't be read is moved aside
 * and reported as an error.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "client/features/recovery/recovery.hpp"
#include "client/features/recovery/recovery_fixture.hpp"

namespace nolvi::features::recovery {
namespace {

using test::RecoveryFixture;
namespace stdfs = std::filesystem;

// FNV-1a 64, written out here so the file names are checked against the
// function itself rather than against the code under test.
std::uint64_t fnv(std::string_view bytes) {
  // This is also the result for an empty input, since the loop then never runs.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  // Read as unsigned, because a byte such as 0xc3 in a signed char would be sign-extended and
  // change the upper bits of the hash.
  for (unsigned char c : bytes) {
    // The xor has to come before the multiplication; the other order is plain FNV-1 and gives
    // other names. The product wraps at 64 bits, as the function requires.
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

mode_t mode_of(const stdfs::path& p) {
  // Zeroed first, so that a failed `stat` gives mode 0 and not leftover memory. The mask below
  // drops the file type and keeps the permission bits.
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

using Slots = RecoveryFixture;

TEST_F(Slots, ASlotIsOneCompactRecordNamedByItsPathHashInAPrivateFolder) {
  // The text mixes a two-byte UTF-8 letter, quotes and a newline, to show which of them the record
  // escapes.
  const std::uint64_t gen = put_slot("Notes/a.md", "caf\xc3\xa9 \"q\"\n", std::nullopt, "abc");
  const stdfs::path file =
      data() / "v1" / "recovery" / (fmt::format("{:016x}", fnv("Notes/a.md")) + ".snapshot");
  ASSERT_TRUE(stdfs::exists(file));
  const std::string bytes = test_support::read_file(file);
  // Compared byte for byte: keys in this order, no spaces, the accented letter left as raw UTF-8,
  // and a missing identity written as null and not left out.
  EXPECT_EQ(bytes,
            "{\"rel_path\":\"Notes/a.md\",\"baseline_hash\":\"abc\",\"contents\":\"caf\xc3\xa9 "
            "\\\"q\\\"\\n\",\"page_identity\":null}");
  // Because the generation comes from the bytes, writing an identical record again gives the same
  // one.
  EXPECT_EQ(gen, fnv(bytes));
  // The folder and the file are open to their owner alone, as they hold unsaved text.
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);

  // A hash with leading zero bits still gives 16 digits.
  std::string small;
  // Looks for a path whose hash is below 2^60, meaning its top four bits are zero and its first
  // hex digit is '0'. About one path in sixteen qualifies, so the search ends quickly.
  for (int i = 0; small.empty(); ++i) {
    const std::string p = fmt::format("p{}.md", i);
    if (fnv(p) < (1ULL << 60)) small = p;
  }
  EXPECT_EQ(slots::path_hash(small), fmt::format("{:016x}", fnv(small)));
  EXPECT_EQ(slots::path_hash(small).size(), 16u);
  EXPECT_EQ(slots::path_hash(small)[0], '0');

  auto read = slots::read_slot(store(), "v1", "Notes/a.md");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->record,
            (SlotRecord{"Notes/a.md", "abc", "caf\xc3\xa9 \"q\"\n", std::nullopt}));
  EXPECT_EQ((*read)->generation, gen);
}

TEST_F(Slots, WhatIsNotThisPagesRecordReadsAsNoSlotAndIsReplacedByTheNextWrite) {
  // In order: no keys, a record cut off midway, another page's record, contents that are a number,
  // a missing identity key, and an array. The third shows that the path inside must match, not
  // just the file name. The fifth shows that the identity may be null but not absent.
  const char* const files[] = {
      "{}",
      "{\"rel_path\":\"Notes/a.md\",\"baseline_hash\":\"abc\",\"conte",
      "{\"rel_path\":\"Notes/b.md\",\"baseline_hash\":\"0\",\"contents\":\"x\",\"page_identity\":"
      "null}",
      "{\"rel_path\":\"Notes/a.md\",\"baseline_hash\":\"0\",\"contents\":7,\"page_identity\":null}",
      "{\"rel_path\":\"Notes/a.md\",\"baseline_hash\":\"0\",\"contents\":\"x\"}",
      "[]",
  };
  for (const char* text : files) {
    SCOPED_TRACE(text);
    // Nothing has written a slot before the first round, so the folder has to be made here.
    stdfs::create_directories(slot_file("Notes/a.md").parent_path());
    test_support::write_file(slot_file("Notes/a.md"), text);
    auto read = slots::read_slot(store(), "v1", "Notes/a.md");
    ASSERT_TRUE(read) << read.error().message();
    // The read succeeds with an empty value: a broken record is treated as absence, not as an
    // error.
    EXPECT_FALSE(read->has_value());
    EXPECT_FALSE(slots::has_slot(store(), "v1", "Notes/a.md"));
    EXPECT_EQ(slot_bytes("Notes/a.md"), text);  // left untouched
    put_slot("Notes/a.md", "new");
    EXPECT_EQ(slot_text("Notes/a.md"), "new");
  }
  // Keys beside the four are ignored.
  test_support::write_file(slot_file("Notes/a.md"),
                           "{\"x\":1,\"rel_path\":\"Notes/a.md\",\"baseline_hash\":\"0\","
                           "\"contents\":\"y\",\"page_identity\":\"id\"}");
  auto read = slots::read_slot(store(), "v1", "Notes/a.md");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->record.page_identity, "id");
}

TEST_F(Slots, AClearWithAnOlderGenerationKeepsTheNewerText) {
  // The generation of "one", already out of date once "two" is written.
  const std::uint64_t first = put_slot("a.md", "one");
  put_slot("a.md", "two");
  {
    log::CaptureLog log;
    // Keeping the newer text counts as success; the log entry is the sign that nothing was
    // removed.
    ASSERT_TRUE(slots::clear_if_unchanged(store(), "v1", "a.md", first));
    auto kept = log.with_message(slots::kRewritten);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].level, log::Level::Debug);
    EXPECT_EQ(kept[0].target, slots::kLogTarget);
    EXPECT_EQ(kept[0].field("vault_id"), "v1");
    EXPECT_EQ(kept[0].field("rel_path"), "a.md");
  }
  EXPECT_EQ(slot_text("a.md"), "two");
  const std::uint64_t now = put_slot("a.md", "three");
  ASSERT_TRUE(slots::clear_if_unchanged(store(), "v1", "a.md", now));
  EXPECT_FALSE(slot_bytes("a.md"));
  // Nothing to clear or remove is success.
  EXPECT_TRUE(slots::clear_if_unchanged(store(), "v1", "a.md", now));
  EXPECT_TRUE(slots::remove_slot(store(), "v1", "a.md"));
}

TEST_F(Slots, AnUnsafeOrUnknownVaultIsRefused) {
  // Ids that would not name a folder of their own directly below the data folder: its parent, a
  // nested path, and the data folder itself.
  for (const char* id : {"..", "a/b", ""}) {
    auto w = slots::write_slot(store(), id, "a.md", "0", "x", std::nullopt);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), std::string("vault error: unknown vault: ") + id);
  }
  auto known = slots::require_store_vault(state(), store(), "v1");
  EXPECT_TRUE(known);
  auto unknown = slots::require_store_vault(state(), store(), "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "vault error: unknown vault: nope");
  // A store folder alone makes a vault known to the slot commands.
  stdfs::create_directories(data() / "gone");
  EXPECT_TRUE(slots::require_store_vault(state(), store(), "gone"));
}

TEST_F(Slots, ASlotThatCannotBeReadIsSetAsideUnderTheMillisecond) {
  // Fixes the clock, so that files set aside below compete for the same name.
  store().now_ms = [] { return std::int64_t{1700000000123}; };
  // `read_or_set_aside` takes the write lock as an argument, so the caller has to hold one before
  // a slot may be moved.
  kernel::fs::FileWriteLock lock;
  const stdfs::path aside = data() / "v1" / "recovery-set-aside";
  const std::string name = slots::path_hash("a.md") + ".snapshot.1700000000123";
  // A folder where the file should be: unreadable even as root.
  for (const std::string& want : {name, name + "-1"}) {
    SCOPED_TRACE(want);
    // The round before moved the folder away, so it is made again. With the plain name now taken,
    // the second round must fall back to "-1".
    stdfs::create_directories(slot_file("a.md"));
    log::CaptureLog log;
    auto read = slots::read_or_set_aside(lock, store(), "v1", "a.md");
    // The caller gets an error even though the move worked, because the unsaved text could not be
    // handed over.
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), CommandError::Kind::RecoverySlotSetAside);
    // The system's own words for the read's failure.
    const std::string said = read.error().message();
    EXPECT_TRUE(said.starts_with("the recovery slot could not be read; it was set aside: "))
        << said;
    EXPECT_EQ(said.find("io error"), std::string::npos) << said;
    EXPECT_FALSE(stdfs::exists(slot_file("a.md")));
    EXPECT_TRUE(stdfs::is_directory(aside / want));
    auto warned = log.with_message(slots::kSetAside);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::Warn);
    EXPECT_EQ(warned[0].field("rel_path"), "a.md");
  }
  // With all 64 names of the millisecond taken nothing moves.
  for (int k = 2; k < slots::kSetAsideNames; ++k) {
    // The loop above used the plain name and "-1"; numbers 2 to 63 take the remaining 62.
    stdfs::create_directories(aside / fmt::format("{}-{}", name, k));
  }
  stdfs::create_directories(slot_file("a.md"));
  log::CaptureLog log;
  auto read = slots::read_or_set_aside(lock, store(), "v1", "a.md");
  ASSERT_FALSE(read);
  // The read's own error comes back, not `RecoverySlotSetAside`, because the slot is still in its
  // place.
  EXPECT_EQ(read.error().kind(), CommandError::Kind::Io);
  EXPECT_TRUE(stdfs::is_directory(slot_file("a.md")));
  EXPECT_EQ(log.with_message(slots::kNoFreeName).size(), 1u);
  EXPECT_TRUE(log.with_message(slots::kSetAside).empty());
}

}  // namespace
}  // namespace nolvi::features::recovery
