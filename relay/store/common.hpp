#pragma once

// What every family of store operations shares: the failure an operation
// answers, and the byte strings and fixed-size ids the rows are made of.
//
//   StoreResult<Bytes> read_something();   // a value, or a StoreFailure

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace nolvi::relay {

// A failure of a store operation, with a sentence for the log.
struct StoreFailure {
  std::string text;
  // The disk (or the store's file system) is full: nothing a retry soon
  // cures, unlike a busy store.
  bool disk_full = false;
  // The database gave the transaction up (a serialization failure or a
  // deadlock with another): running it again may succeed.
  bool conflict = false;
};

template <class T>
using StoreResult = std::expected<T, StoreFailure>;

using Digest32 = std::array<std::uint8_t, 32>;

using Id16 = std::array<std::uint8_t, 16>;
using Bytes = std::vector<std::uint8_t>;

}  // namespace nolvi::relay
