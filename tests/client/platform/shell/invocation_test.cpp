/*
 * Checks that a ReplyHandle sends exactly one reply per call, whether it is answered, dropped,
 * moved from or assigned over. Each test shares a sink with its handles, lets them finish, and
 * then reads the replies the sink collected.
 */
#include "client/platform/shell/invocation.hpp"

#include <gtest/gtest.h>

#include "client/platform/shell/fake_sink.hpp"

namespace nolvi::platform::shell {
namespace {

using testing::FakeSink;

TEST(ReplyHandle, AnswersExactlyOnce) {
  auto sink = std::make_shared<FakeSink>();
  {
    // The inner scope destroys the handle before the replies are read, so an extra reply from its
    // destructor would be counted too.
    ReplyHandle h(sink, 7, "read_file");
    EXPECT_TRUE(h.resolve("first"));
    EXPECT_FALSE(h.reject("second"));
    EXPECT_FALSE(h.resolve("third"));
    EXPECT_TRUE(h.answered());
  }
  auto replies = sink->take_replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].id, 7);
  EXPECT_TRUE(replies[0].ok);
  EXPECT_EQ(replies[0].value, "first");
}

TEST(ReplyHandle, DroppedUnansweredRejectsSoNoCallerHangs) {
  auto sink = std::make_shared<FakeSink>();
  { ReplyHandle h(sink, 3, "history_list"); }
  auto replies = sink->take_replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_FALSE(replies[0].ok);
  EXPECT_EQ(replies[0].value, "command history_list ended without an answer");
}

TEST(ReplyHandle, AnAnswerThatCannotBeWrittenStillAnswersTheCaller) {
  // A sink whose first line fails, as when the answer is too large to hold.
  struct FailingOnce final : ReplySink {
    std::vector<FakeSink::Reply> replies;
    void send_reply(const Json& id, bool ok, const Json& value) override {
      // Throws before anything is stored and only for a successful answer, so the rejection that
      // follows gets through and is the one reply recorded.
      if (replies.empty() && ok) throw std::bad_alloc();
      replies.push_back({id, ok, value});
    }
  };
  auto sink = std::make_shared<FailingOnce>();
  {
    ReplyHandle h(sink, 4, "read_file");
    // True although the value was lost: the caller has been answered, if only with the rejection.
    EXPECT_TRUE(h.resolve("a very large answer"));
  }
  ASSERT_EQ(sink->replies.size(), 1u);
  EXPECT_EQ(sink->replies[0].id, 4);
  EXPECT_FALSE(sink->replies[0].ok);
  EXPECT_EQ(sink->replies[0].value, "command read_file could not write its answer: std::bad_alloc");
}

TEST(ReplyHandle, MovedHandleAnswersOnceFromItsNewOwner) {
  auto sink = std::make_shared<FakeSink>();
  ReplyHandle a(sink, 1, "x");
  ReplyHandle b = std::move(a);
  // A moved-from handle counts as answered, so it sends nothing more, and id 1 is left to b.
  EXPECT_TRUE(a.answered());
  EXPECT_FALSE(a.resolve(1));
  EXPECT_TRUE(b.resolve(2));
  // Assigning over a pending handle answers the pending call first.
  ReplyHandle c(sink, 2, "y");
  // The rejection for id 2 goes out during this assignment, so it stands at index 1, ahead of the
  // reply for id 3.
  c = ReplyHandle(sink, 3, "z");
  c.resolve(nullptr);
  auto replies = sink->take_replies();
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].value, 2);
  EXPECT_EQ(replies[1].id, 2);
  EXPECT_FALSE(replies[1].ok);
  EXPECT_EQ(replies[2].id, 3);
  EXPECT_TRUE(replies[2].ok);
}

}  // namespace
}  // namespace nolvi::platform::shell
