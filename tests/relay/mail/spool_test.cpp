// The mail spool as the nodes of one deployment share it: many messages
// written at once by two nodes' spools into one folder each land whole,
// under a name of their own, with no temporary file left behind.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "relay/mail/mail.hpp"
#include "relay/testing/testing.hpp"

namespace nolvi::relay {
namespace {

TEST(Spool, TwoNodesWritingOneFolderNeverClobberEachOther) {
  testing::TempFolder dir;
  const auto spool = dir.path() / "spool";
  SpoolMailOut nodes[] = {SpoolMailOut(spool), SpoolMailOut(spool)};
  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const auto to = fmt::format("t{}-{}@example.com", t, i);
        auto r = nodes[t % 2].send({.to = to, .subject = "s", .body = std::string(4096, 'x')});
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
      }
    });
  }
  for (auto& t : ts) t.join();
  std::set<std::string> to;
  for (const auto& e : std::filesystem::directory_iterator(spool)) {
    const auto name = e.path().filename().string();
    ASSERT_FALSE(name.starts_with(".")) << "a temporary file stayed: " << name;
    EXPECT_TRUE(name.ends_with(".eml")) << name;
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream text;
    text << f.rdbuf();
    const std::string s = text.str();
    const auto at = s.find("To: <");
    ASSERT_NE(at, std::string::npos) << name;
    to.insert(s.substr(at + 5, s.find('>', at) - at - 5));
    EXPECT_TRUE(s.ends_with(std::string(4096, 'x') + "\r\n")) << "cut short: " << name;
  }
  EXPECT_EQ(to.size(), std::size_t{kThreads * kEach}) << "every message, each once";
}

}  // namespace
}  // namespace nolvi::relay
