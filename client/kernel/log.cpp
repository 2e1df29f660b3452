#include "client/kernel/log.hpp"

#include <cstdio>

// Until the pipeline is installed, events at info and above go to standard
// error in a plain form, so nothing is lost in tests and early start-up.
namespace nolvi::log {

bool enabled(Level level, std::string_view) { return level <= Level::Info; }

void emit(Level level, std::string_view target, std::string_view message, Fields fields) {
  if (!enabled(level, target)) return;
  static constexpr const char* kNames[] = {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
  std::string line = fmt::format("{:>5} {}: {}", kNames[static_cast<int>(level)], target, message);
  for (const Field& f : fields) line += fmt::format(" {}={}", f.name, f.value);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace nolvi::log
