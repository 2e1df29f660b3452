#pragma once

#include <chrono>
#include <cstdint>

// The process-wide activity generation: a word that grows by one whenever
// something the front end shows as background activity (or its language)
// changes, so that a waiter can sleep until there is news.
//
//   auto seen = activity::generation();
//   ...
//   activity::wait_generation(seen, std::chrono::seconds(30));  // woken by a bump
//
// Writers call `bump_generation` after their change is in place.
namespace nolvi::features::activity {

// Counts the change under the activity lock, then raises the generation and
// wakes every thread waiting on it. Never fails.
void bump_generation();

// The current generation.
std::uint64_t generation();

// How many changes have been counted under the activity lock.
std::uint64_t change_count();

// Waits until the generation differs from `seen` or `timeout` passes;
// returns the generation at that moment.
std::uint64_t wait_generation(std::uint64_t seen, std::chrono::milliseconds timeout);

}  // namespace nolvi::features::activity
