#include "client/lib/entry.hpp"

#include <unistd.h>

#include <span>

#include "client/base/log_pipeline.hpp"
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
      // The doctor logs nothing: what it meets belongs in its report, and
      // its standard error carries only its own failure text.
      log::install(log::Pipeline::set_up({.filter = log::Filter(), .colour = false}));
      return doctor_cli::run(std::span<const std::string>(args).subspan(2), STDIN_FILENO,
                             STDOUT_FILENO, STDERR_FILENO);
    case Mode::Desktop: break;
  }
  run();
}

}  // namespace nolvi::lib
