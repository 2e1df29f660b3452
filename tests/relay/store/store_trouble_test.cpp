// What a failed store call answers: the disk full, colliding writers the
// store gave up on, and any other trouble.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "relay/accounts/accounts.hpp"

namespace nolvi::relay {
namespace {

// Gives the value of the first header named exactly `retry-after`, in lower case. An absent header
// gives nullopt, so a case can demand that none was sent.
std::optional<std::string> retry_after(const Answer& a) {
  for (const auto& [name, value] : a.headers) {
    if (name == "retry-after") return value;
  }
  return std::nullopt;
}

TEST(StoreTrouble, EachFailureItsAnswer) {
  struct Case {
    const char* name;
    StoreFailure failure;
    int status;
    std::optional<std::string> retry;
    std::string body;
  };
  // The two 503 cases share one body, so only the header tells them apart. No case sets both flags
  // at once, so the table does not settle which of them would win.
  const Case cases[] = {
      {"a full disk", StoreFailure{"full", true, false}, 507, std::nullopt,
       R"({"error":"the relay's disk is full"})"},
      {"writers that kept colliding", StoreFailure{"deadlock", false, true}, 503, "1",
       R"({"error":"the relay's store is busy; try again shortly"})"},
      {"any other trouble", StoreFailure{"gone", false, false}, 503, std::nullopt,
       R"({"error":"the relay's store is busy; try again shortly"})"},
  };
  for (const Case& c : cases) {
    const Answer a = store_trouble(c.failure);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(retry_after(a), c.retry) << c.name;
    EXPECT_EQ(a.body, c.body) << c.name;
  }
}

}  // namespace
}  // namespace nolvi::relay
