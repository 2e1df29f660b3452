#pragma once

// What the store opener borrows from the program around it: where its log
// events go, the clock, how a file is moved aside without replacing
// another, and how a path is written into a log. The defaults serve a
// program without logging; the application passes its own.

#include <chrono>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "sqlstore/migration.hpp"

namespace nolvi::sqlstore {

enum class LogLevel { Error, Warn, Info };

struct LogField {
  std::string_view name;
  std::string value;
};

using LogSink =
    std::function<void(LogLevel level, std::string_view message, std::span<const LogField> fields)>;

// Moves `from` to `to` unless `to` exists; 0 or the errno of the failure
// (EEXIST when the target is taken).
using MoveNoReplace =
    std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)>;

// One renameat2(RENAME_NOREPLACE), no retry.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// The file name alone: a log line shows which store without its folder.
std::string file_name_only(const std::filesystem::path& path);

struct Env {
  LogSink log;  // empty: nothing is logged
  Clock now = [] { return std::chrono::system_clock::now(); };
  MoveNoReplace move_no_replace = rename_no_replace;
  std::function<std::string(const std::filesystem::path&)> log_path = file_name_only;

  void emit(LogLevel level, std::string_view message,
            std::initializer_list<LogField> fields) const {
    if (log) log(level, message, std::span<const LogField>(fields.begin(), fields.size()));
  }
};

}  // namespace nolvi::sqlstore
