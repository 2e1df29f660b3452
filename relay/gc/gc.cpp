/*
 * Runs one garbage collection over a store and prints the counts. The arguments are checked in
 * full before the store is opened, so a usage error, status 2, touches no data; a store that does
 * not open ends with its own exit code, and a failed collection with 1.
 */
#include "relay/gc/gc.hpp"

#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "relay/store/store.hpp"

namespace nolvi::relay {
namespace {

constexpr const char* kUsage = "usage: nolvi-relay gc --db PATH [--dry-run] [--now UNIX_SECONDS]\n";

int usage(std::FILE* err, std::string_view why) {
  fmt::print(err, "nolvi-relay: {}\n{}", why, kUsage);
  return 2;
}

}  // namespace

int run_gc_command(std::span<const std::string> args, std::FILE* out, std::FILE* err) {
  std::string db;
  bool dry_run = false;
  std::optional<std::int64_t> now;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--dry-run") {
      dry_run = true;
    } else if (args[i] == "--db" && i + 1 < args.size()) {
      db = args[++i];
    } else if (args[i] == "--now" && i + 1 < args.size()) {
      const std::string& v = args[++i];
      std::int64_t n = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      // The number must fill the whole value: "12x" stops early and is refused, as are an empty
      // value and a negative one.
      if (ec != std::errc() || end != v.data() + v.size() || n < 0) {
        return usage(err, "--now takes whole seconds since 1970");
      }
      now = n;
    } else {
      return usage(err, "unknown or incomplete option " + args[i]);
    }
  }
  // Catches both a missing --db and an empty path.
  if (db.empty()) return usage(err, "--db names the relay store");

  Clock clock;
  auto store = open_store(db, clock);
  if (!store) {
    fmt::print(err, "{}\n", store.error().sentence());
    return store.error().exit_code();
  }
  // The optional tells --now 0 apart from no --now; without the option the system time is used, as
  // this clock is never advanced.
  auto n = (*store)->collect_garbage(now.value_or(clock.now_s()), dry_run);
  if (!n) {
    fmt::print(err, "nolvi-relay: {}\n", n.error().text);
    return 1;
  }
  fmt::print(out, "gc: tokens {}, codes {}, sessions {}, resets {}, uploads {}, accounts {}{}\n",
             n->tokens, n->codes, n->sessions, n->resets, n->uploads, n->accounts,
             dry_run ? " (dry run: nothing removed)" : "");
  return 0;
}

}  // namespace nolvi::relay
