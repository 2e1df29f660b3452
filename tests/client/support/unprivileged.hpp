#pragma once

#include <grp.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <system_error>

#include "client/support/child_process.hpp"
#include "client/support/temp_dir.hpp"

// Checks that need an ordinary user's permissions. The suite runs as root in
// CI, and root reads, writes and unlinks past every permission bit, so a
// check that a refusal happens would prove nothing there. Such a check runs
// in a forked child that first drops to the unprivileged user 65534 with no
// supplementary groups. The drop is always attempted; only a process that
// may not change its identity (an ordinary user, who needs no drop) is
// refused it, and its child runs as it is. The fixture the check uses must
// be handed to that user first:
//
//   test::hand_to_unprivileged(dir.path());
//   auto child = test::run_unprivileged([&] { return ::opendir(p) == nullptr ? 0 : 1; });
//   EXPECT_EQ(child.status, 0) << child.err;
//
// The child reports through its exit status and standard error, not through
// the test framework: its assertions would not reach the parent.
namespace nolvi::test {

// The user and group the child runs as under root ("nobody").
inline constexpr uid_t kUnprivilegedId = 65534;

// The exit status of a child that could not drop its privileges.
inline constexpr int kCouldNotDrop = 125;

// Makes `root` and everything below it belong to the unprivileged user
// (links themselves, not their targets). An ordinary user may not give files
// away and needs not: it owns the fixture already and runs the check as
// itself. False when a change of owner failed for another reason.
inline bool hand_to_unprivileged(const std::filesystem::path& root) {
  auto give = [](const std::filesystem::path& p) {
    return ::lchown(p.c_str(), kUnprivilegedId, kUnprivilegedId) == 0;
  };
  if (!give(root)) return errno == EPERM;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!give(it->path())) return false;
  }
  return !ec;
}

// Runs `check` in a forked child as an ordinary user and returns the
// child's end: `check`'s return value as the status (kCouldNotDrop when
// the drop failed) and what it wrote.
inline ChildResult run_unprivileged(const std::function<int()>& check) {
  TempDir scratch;  // the child's output, opened before the drop
  return run_child(scratch.path(), [&] {
    // Clearing the groups needs the privilege the rest of the drop needs:
    // refused for lack of it, the process is an ordinary user already.
    if (::setgroups(0, nullptr) != 0) {
      if (errno == EPERM) return check();
      std::perror("dropping to the unprivileged user");
      return kCouldNotDrop;
    }
    const gid_t id = kUnprivilegedId;
    if (::setresgid(id, id, id) != 0 ||
        ::setresuid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0) {
      std::perror("dropping to the unprivileged user");
      return kCouldNotDrop;
    }
    return check();
  });
}

}  // namespace nolvi::test
