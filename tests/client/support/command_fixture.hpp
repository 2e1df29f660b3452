#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <string_view>

#include "client/kernel/config/app_state.hpp"
#include "client/platform/shell/app.hpp"
#include "client/platform/shell/fake_sink.hpp"
#include "client/support/temp_dir.hpp"

namespace nolvi::test {

// A feature's commands called as the shell calls them: an application with
// the configuration file `config.toml` of a temporary folder loaded as its
// `AppState`, and a sink that records the replies.
class CommandFixture : public ::testing::Test {
 public:
  struct Reply {
    bool ok = false;
    platform::shell::Json value;
    // The display text of an error reply (a refusal is a bare string).
    std::string message() const {
      if (value.is_string()) return value.get<std::string>();
      return value.value("message", std::string());
    }
  };

  CommandFixture() {
    write_config("");
    auto loaded = kernel::config::AppState::load_from(config_path());
    state_ = std::make_shared<kernel::config::AppState>(std::move(*loaded));
    app_.states().manage(state_);
  }

  std::filesystem::path config_path() const { return tmp_ / "config.toml"; }
  const TempDir& tmp() const { return tmp_; }
  kernel::config::AppState& state() { return *state_; }
  platform::shell::App& app() { return app_; }

  void write_config(std::string_view text) {
    std::ofstream(config_path(), std::ios::binary | std::ios::trunc) << text;
  }
  std::string read_config() const {
    std::ifstream in(config_path(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Writes the file and loads it as the document in memory, as the
  // watcher's reload does.
  void use_config(std::string_view text) {
    write_config(text);
    auto ok = kernel::config::reload(*state_);
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
  }

  // Runs the command `name` of `commands` with `args` and returns its one
  // reply (an asynchronous handler waits for its job before returning).
  Reply call(std::span<const platform::shell::CommandBinding> commands, std::string_view name,
             platform::shell::Json args = platform::shell::Json::object()) {
    platform::shell::CommandHandler handler = nullptr;
    for (const auto& b : commands) {
      if (b.name == name) handler = b.handler;
    }
    EXPECT_NE(handler, nullptr) << name;
    if (handler == nullptr) return {};
    platform::shell::Invocation inv;
    inv.command = std::string(name);
    inv.body = std::move(args);
    inv.app = &app_;
    inv.reply = platform::shell::ReplyHandle(sink_, 1, inv.command);
    handler(std::move(inv));
    auto replies = sink_->take_replies();
    EXPECT_EQ(replies.size(), 1u) << name;
    if (replies.size() != 1) return {};
    return {replies[0].ok, replies[0].value};
  }

 private:
  TempDir tmp_;
  platform::shell::App app_{{"nolvi", "0.65.0"}};
  std::shared_ptr<platform::shell::testing::FakeSink> sink_ =
      std::make_shared<platform::shell::testing::FakeSink>();
  std::shared_ptr<kernel::config::AppState> state_;
};

}  // namespace nolvi::test
