// The scheduled round's vault-folder check over real folders and a real
// cache database: a folder that is gone, is not a folder, or is not the
// one recorded stops the round; no record is no evidence against it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "client/features/sync/scheduler/scheduler.hpp"
#include "client/kernel/cache_db/cache_db.hpp"
#include "client/kernel/exhaustion/exhaustion.hpp"
#include "client/kernel/witness/witness.hpp"
#include "tests/client/support/temp_dir.hpp"

namespace nolvi::features::sync::scheduler {
namespace {

namespace stdfs = std::filesystem;
namespace witness = kernel::witness;
using witness::PresenceVerdict;

class VaultWitnessProbe : public ::testing::Test {
 protected:
  void SetUp() override { stdfs::create_directories(folder()); }

  stdfs::path data() const { return dir_.path() / "data"; }
  stdfs::path folder() const { return dir_.path() / "notes"; }

  // Runs `sql` on the vault's cache database, created when missing.
  void cache_sql(const std::string& sql) {
    kernel::cache_db::CacheDb cache(data(), exhaustion_, nullptr);
    auto ran = cache.with_conn(
        "notes",
        [&](sqlstore::Connection& c) -> Result<void> {
          if (sql.empty()) return {};
          if (auto r = c.exec(sql); !r)
            return std::unexpected(kernel::cache_db::to_command_error(r.error()));
          return {};
        },
        kernel::cache_db::Access::Write);
    ASSERT_TRUE(ran) << ran.error().message();
  }

  // Records the folder's identity as it is now, as activation does.
  void record_folder() {
    auto now = witness::folder_identity(folder());
    ASSERT_TRUE(now);
    kernel::cache_db::CacheDb cache(data(), exhaustion_, nullptr);
    auto recorded = cache.with_conn(
        "notes",
        [&](sqlstore::Connection& c) {
          return witness::record_identity(*witness::connection_store(c), *now, std::nullopt, 1);
        },
        kernel::cache_db::Access::Write);
    ASSERT_TRUE(recorded) << recorded.error().message();
  }

  // "ok", or the error's message.
  std::string probe(bool with_data_root = true) {
    auto r = vault_witness_probe(with_data_root ? std::optional(data()) : std::nullopt,
                                 "notes")(folder());
    return r ? "ok" : r.error().message();
  }
  std::string refusal(PresenceVerdict verdict) {
    return witness::verdict_into_result(verdict, folder()).error().message();
  }

  test::TempDir dir_;
  kernel::exhaustion::ExhaustionState exhaustion_;
};

TEST_F(VaultWitnessProbe, NoRecordIsNoEvidenceAgainstTheFolder) {
  EXPECT_EQ(probe(false), "ok");
  EXPECT_EQ(probe(), "ok");  // no cache database
  ASSERT_NO_FATAL_FAILURE(cache_sql(""));
  EXPECT_EQ(probe(), "ok");  // one without a witness row
}

TEST_F(VaultWitnessProbe, TheRecordedFolderPassesAndAnotherAtItsPathIsRefused) {
  ASSERT_NO_FATAL_FAILURE(record_folder());
  EXPECT_EQ(probe(), "ok");

  stdfs::rename(folder(), dir_.path() / "unplugged");
  stdfs::create_directories(folder());
  EXPECT_EQ(probe(), refusal(PresenceVerdict::Mismatch));
  EXPECT_EQ(probe(false), "ok");

  ASSERT_NO_FATAL_FAILURE(cache_sql("UPDATE vault_witness SET dev = 'zz'"));
  EXPECT_EQ(probe(), refusal(PresenceVerdict::Unreadable));
}

TEST_F(VaultWitnessProbe, AFolderThatIsGoneOrNoFolderIsUnavailable) {
  ASSERT_NO_FATAL_FAILURE(record_folder());
  stdfs::remove_all(folder());
  EXPECT_EQ(probe(), refusal(PresenceVerdict::Unavailable));
  EXPECT_EQ(probe(false), refusal(PresenceVerdict::Unavailable));
  std::ofstream(folder()) << "a file where the folder was";
  EXPECT_EQ(probe(false), refusal(PresenceVerdict::Unavailable));
}

}  // namespace
}  // namespace nolvi::features::sync::scheduler
