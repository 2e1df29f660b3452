#pragma once

// `nolvi-relay gc`: the operator's sweep of what the relay no longer needs
// (expired codes and tokens, spent tokens once reuse no longer needs
// noticing, sessions that no token can use, resets past their seven days).
// It works beside a running relay, in one transaction, and prints what it
// removed:
//
//   nolvi-relay gc --db relay.db [--dry-run] [--now UNIX_SECONDS]
//   gc: tokens 12, codes 1, sessions 3, resets 0
//
// --dry-run counts without removing; --now judges expiry as at that time
// instead of the clock's.

#include <cstdio>
#include <span>
#include <string>

namespace nolvi::relay {

// The exit status; output and errors go to the given streams.
int run_gc_command(std::span<const std::string> args, std::FILE* out, std::FILE* err);

}  // namespace nolvi::relay
