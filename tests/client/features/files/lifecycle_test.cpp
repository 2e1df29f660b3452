#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/features/files/lifecycle.hpp"

namespace nolvi::features::files {
namespace {

class RecordingSink final : public ChangedPathSink {
 public:
  void note_changed_path(std::string_view rel_path) override { paths.emplace_back(rel_path); }
  std::vector<std::string> paths;
};

TEST(Lifecycle, OnlyARecordedChangeNudgesTheRegisteredSink) {
  platform::shell::StateRegistry states;
  // Nothing registered: nothing to nudge, and no failure.
  nudge_changed_path(states, {"a.md", true});

  auto sink = std::make_shared<RecordingSink>();
  ASSERT_TRUE(states.manage<ChangedPathSink>(sink));
  nudge_changed_path(states, {"unrecorded.md", false});
  nudge_changed_path(states, {"notes/moved.md", true});
  EXPECT_EQ(sink->paths, std::vector<std::string>{"notes/moved.md"});
}

TEST(Lifecycle, DeletedPathsBecomeDeleteEntriesInOrder) {
  EXPECT_EQ(delete_transition_entries({"b.md", "a/c.md"}),
            (std::vector<TransitionEntry>{{"b.md", std::nullopt}, {"a/c.md", std::nullopt}}));
  EXPECT_TRUE(delete_transition_entries({}).empty());
}

}  // namespace
}  // namespace nolvi::features::files
