// nolvi-relay: the relay server of Nolvi sync.
//
//   nolvi-relay serve [--listen HOST:PORT] [--db PATH] [--spool DIR] [--create]
//                     [--cert PEM --key PEM] [--test-hooks] [--config relay.toml]
//   nolvi-relay accounts list|show EMAIL|verify EMAIL|suspend EMAIL --sentence S
//                        |unsuspend EMAIL|invite|delete EMAIL|set-device-limit EMAIL N
//                        |set-allowance EMAIL BYTES --db PATH
//   nolvi-relay gc --db PATH [--dry-run] [--now UNIX_SECONDS]
//   nolvi-relay migrate --from PATH --to postgresql://...

#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "relay/accounts/accounts.hpp"
#include "relay/app/app.hpp"
#include "relay/gc/gc.hpp"
#include "relay/migrate/migrate.hpp"

namespace {

constexpr const char* kUsage =
    "usage: nolvi-relay serve [--listen HOST:PORT] [--db PATH] [--spool DIR] [--create] [--cert "
    "PEM --key PEM] [--test-hooks] [--config relay.toml]\n"
    "       nolvi-relay accounts list|show|verify|suspend|unsuspend|invite|delete|set-device-limit|"
    "set-allowance --db PATH\n"
    "       nolvi-relay gc --db PATH [--dry-run] [--now UNIX_SECONDS]\n"
    "       nolvi-relay migrate --from PATH --to postgresql://...\n";

int serve(const std::vector<std::string>& args) {
  using namespace nolvi::relay;
  auto settings = parse_serve_args(args);
  if (!settings) {
    std::fprintf(stderr, "nolvi-relay: %s\n%s", settings.error().c_str(), kUsage);
    return 2;
  }
  // SIGTERM and SIGINT are taken by this thread alone (sigwait below); every
  // thread started from here on inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // A password hash takes a block of many MiB; mapped on its own, it goes
  // back to the system when the hash is done instead of staying resident
  // in the heap (glibc raises its threshold past such blocks otherwise).
  mallopt(M_MMAP_THRESHOLD, 1 << 20);

  auto relay = Relay::open(*settings);
  if (!relay) {
    std::fprintf(stderr, "%s\n", relay.error().message.c_str());
    return relay.error().exit_code;
  }
  auto port = (*relay)->bind();
  if (!port) {
    std::fprintf(stderr, "nolvi-relay: %s\n", port.error().c_str());
    return 1;
  }
  const std::string host =
      settings->host.find(':') != std::string::npos ? "[" + settings->host + "]" : settings->host;
  std::printf("listening on %s://%s:%d\n", (*relay)->server().tls() ? "https" : "http",
              host.c_str(), *port);
  if (auto front = (*relay)->server().front_port()) {
    std::printf("fault front on http://127.0.0.1:%d\n", *front);
  }
  std::fflush(stdout);

  std::thread server([&] { (*relay)->run(); });
  int sig = 0;
  sigwait(&stop_signals, &sig);
  (*relay)->stop();
  server.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string command = args.front();
  args.erase(args.begin());
  if (command == "serve") return serve(args);
  if (command == "accounts") return nolvi::relay::run_accounts_command(args, stdout, stderr);
  if (command == "gc") return nolvi::relay::run_gc_command(args, stdout, stderr);
  if (command == "migrate") return nolvi::relay::run_migrate_command(args, stdout, stderr);
  std::fprintf(stderr, "nolvi-relay: unknown command %s\n%s", command.c_str(), kUsage);
  return 2;
}
