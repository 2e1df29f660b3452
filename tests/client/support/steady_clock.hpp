#pragma once

#include <chrono>
#include <functional>
#include <memory>

// A monotonic clock that the test moves by hand, for states that take their
// clock as a function (paste holds, remembered drops).
namespace nolvi::test {

struct FakeSteadyClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>();
  std::function<std::chrono::steady_clock::time_point()> clock() const {
    return [now = now] { return *now; };
  }
  void advance(std::chrono::seconds by) const { *now += by; }
};

}  // namespace nolvi::test
