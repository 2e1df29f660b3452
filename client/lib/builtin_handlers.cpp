#include "client/lib/builtin_handlers.hpp"

#include "client/platform/shell/app.hpp"

namespace nolvi::lib::builtin {

void get_app_version(platform::shell::Invocation&& call) {
  call.reply.resolve(call.app != nullptr ? call.app->package().version : std::string());
}

}  // namespace nolvi::lib::builtin
