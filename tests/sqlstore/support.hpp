/*
 * Gives the store tests a folder of their own, plain file reading and writing, and an Env that
 * keeps its log lines. A test puts its files under a TempDir, passes RecordingEnv's env to the
 * code it runs and afterwards searches the kept lines by message.
 */
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "sqlstore/env.hpp"

namespace nolvi::sqlstore::test {

// A fresh folder for one test, removed with everything in it afterwards.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the six X characters in place, so it needs a mutable
    // string, and path_ is set only afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "nolvi-sqlstore-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the same folder a second time, possibly while the other object is still in
  // use.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Logged {
  LogLevel level;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string field(std::string_view name) const {
    for (const auto& [n, v] : fields) {
      if (n == name) return v;
    }
    // A marker and not an empty string, so that a missing field differs from an empty one.
    return "<none>";
  }
};

// An Env whose log lines are kept for the test to read.
struct RecordingEnv {
  std::vector<Logged> lines;
  Env env;
  RecordingEnv() {
    // The callback holds this object's address. Copies of env still log into these lines, so the
    // RecordingEnv must stay in place and outlive them.
    env.log = [this](LogLevel level, std::string_view message, std::span<const LogField> fields) {
      Logged l{level, std::string(message), {}};
      for (const auto& f : fields) l.fields.emplace_back(std::string(f.name), f.value);
      lines.push_back(std::move(l));
    };
  }
  std::vector<Logged> with(std::string_view message) const {
    std::vector<Logged> out;
    for (const auto& l : lines) {
      if (l.message == message) out.push_back(l);
    }
    return out;
  }
};

}  // namespace nolvi::sqlstore::test
