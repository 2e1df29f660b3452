/*
 * Runs lifecycle_update_locked with a recording callback and checks what reaches it: the seeding
 * flag, the identity and the lock's sequence number at that moment. A second test covers three
 * refusals, in which the callback must stay unrun.
 */
#include "client/kernel/fs/lifecycle.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

namespace nolvi::kernel::fs {
namespace {

using witness::RecordedIdentity;

struct Seen {
  bool called = false;
  bool seeding = false;
  std::optional<RecordedIdentity> identity;
  std::uint64_t sequence_during = 0;
};

// Both captures are references to the caller's objects, so seen and lock must outlive the returned
// callable. Each run overwrites the whole record, and the 7 lets a test see that the callback's
// own result comes back.
LifecycleUpdate<int> recording(Seen& seen, const FileWriteLock& lock) {
  return [&](bool seeding, const std::optional<RecordedIdentity>& identity) -> Result<int> {
    seen = {true, seeding, identity, lock.last_sequence()};
    return 7;
  };
}

TEST(LifecycleUpdateLocked, RunsTheUpdateUnderTheLockWithSeedingAndIdentity) {
  FileWriteLock lock;
  LifecycleContext context;
  context.write_lock = &lock;
  context.is_seeding = [](std::string_view id) { return id == "seeding-vault"; };
  context.data_root = "/data";
  context.read_identity = [](const std::filesystem::path& root,
                             std::string_view id) -> RecordedIdentity {
    EXPECT_EQ(root, "/data");
    EXPECT_EQ(id, "seeding-vault");
    return witness::Recorded{{1, 2}};
  };
  Seen seen;
  auto r = lifecycle_update_locked<int>({}, "seeding-vault", context, recording(seen, lock));
  EXPECT_EQ(r, 7);
  EXPECT_TRUE(seen.called);
  EXPECT_TRUE(seen.seeding);
  EXPECT_EQ(seen.identity, RecordedIdentity(witness::Recorded{{1, 2}}));
  EXPECT_EQ(seen.sequence_during, 1u);  // the lock was taken before the update ran

  // Unknown data root: no identity; no seeding registry: not seeding.
  LifecycleContext bare;
  bare.write_lock = &lock;
  lifecycle_update_locked<int>({}, "v", bare, recording(seen, lock));
  EXPECT_FALSE(seen.seeding);
  EXPECT_EQ(seen.identity, std::nullopt);
}

TEST(LifecycleUpdateLocked, RefusalsLeaveTheUpdateUnrun) {
  FileWriteLock lock;
  Seen seen;
  LifecycleContext context;
  context.write_lock = &lock;

  // The context has a usable lock here, so the earlier error is the one reason to refuse.
  Result<void> prior = std::unexpected(CommandError::vault("earlier failure"));
  auto passed_on = lifecycle_update_locked<int>(prior, "v", context, recording(seen, lock));
  EXPECT_EQ(passed_on.error(), prior.error());

  LifecycleContext unlocked;
  auto refused = lifecycle_update_locked<int>({}, "v", unlocked, recording(seen, lock));
  EXPECT_EQ(
      refused.error().message(),
      "editor error: no file write lock is managed; refusing an unlocked lifecycle transition");

  try {
    // The exception unwinds while held is alive, so the lock is let go by a failing holder; the
    // next update then finds it poisoned.
    auto held = lock.lock();
    throw std::runtime_error("holder crashed");
  } catch (const std::runtime_error&) {
  }
  auto broken = lifecycle_update_locked<int>({}, "v", context, recording(seen, lock));
  EXPECT_EQ(broken.error().message(), "editor error: file write lock poisoned");
  // One record serves all three calls and nothing resets it, so this single check covers them all.
  EXPECT_FALSE(seen.called);
}

}  // namespace
}  // namespace nolvi::kernel::fs
