#include "client/lib/entry.hpp"

#include <gtest/gtest.h>

#include "client/lib/socket_location.hpp"

namespace nolvi::lib {
namespace {

TEST(SelectMode, FollowsTheCommandLineExactly) {
  struct Case {
    std::vector<std::string> args;
    Mode mode;
  };
  const std::vector<Case> cases = {
      {{"nolvi"}, Mode::Desktop},
      {{"nolvi", "/x/app.nolvi.clipper.json", "clipper@nolvi.app"}, Mode::ClipperHost},
      {{"nolvi", ".json", "clipper@nolvi.app", "more", "args"}, Mode::ClipperHost},
      {{"nolvi", "/x/m.json", "clipper@nolvi.apq"}, Mode::Desktop},  // one byte off
      {{"nolvi", "/x/m.JSON", "clipper@nolvi.app"}, Mode::Desktop},
      {{"nolvi", "json", "clipper@nolvi.app"}, Mode::Desktop},
      {{"nolvi", "/x/m.json"}, Mode::Desktop},
      {{"nolvi", "doctor"}, Mode::Doctor},
      {{"nolvi", "doctor", "--vault", "x"}, Mode::Doctor},
      {{"nolvi", "Doctor"}, Mode::Desktop},
      {{"nolvi", "doctor1"}, Mode::Desktop},
      {{"nolvi", "--flag", "doctor"}, Mode::Desktop},
  };
  for (const Case& c : cases) EXPECT_EQ(select_mode(c.args), c.mode) << c.args.size() << " " << c.args.back();
}

TEST(SocketLocation, IsNamedByTheDataRootInTheRuntimeOrStateFolder) {
  auto a = command_socket_path("/data/one", "/state", std::filesystem::path("/run/user/1"));
  auto b = command_socket_path("/data/two", "/state", std::filesystem::path("/run/user/1"));
  EXPECT_EQ(a.parent_path(), "/run/user/1/nolvi");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.filename().string().size(), std::string("nolvi-0123456789abcdef.sock").size());
  EXPECT_EQ(command_socket_path("/data/one", "/state", std::nullopt), "/state" / a.filename());
}

}  // namespace
}  // namespace nolvi::lib
