#include "client/lib/entry.hpp"

#include <unistd.h>

#include <span>

#include "client/lib/clipper_host.hpp"
#include "client/lib/doctor_cli.hpp"
#include "client/lib/run.hpp"

namespace nolvi::lib {

Mode select_mode(const std::vector<std::string>& args) {
  if (args.size() >= 3 && args[1].size() >= 5 && args[1].ends_with(".json") &&
      args[2] == clipper_host::kExtensionId) {
    return Mode::ClipperHost;
  }
  if (args.size() >= 2 && args[1] == "doctor") return Mode::Doctor;
  return Mode::Desktop;
}

int main_entry(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  switch (select_mode(args)) {
    case Mode::ClipperHost:
      return clipper_host::run(args[1], STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO);
    case Mode::Doctor:
      return doctor_cli::run(std::span<const std::string>(args).subspan(2), STDIN_FILENO,
                             STDOUT_FILENO, STDERR_FILENO);
    case Mode::Desktop: break;
  }
  run();
}

}  // namespace nolvi::lib
