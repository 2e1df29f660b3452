#pragma once
// Test helpers for the exchange's records: ids and nonces of one repeated
// byte, and the text of a byte array of one repeated value.

#include <cstdint>
#include <string>

#include "sync-protocol/bytes.hpp"

namespace nolvi::sync_protocol::exchange::testing {

inline Id16 id(std::uint8_t fill) {
  Id16 v{};
  v.fill(fill);
  return v;
}

inline Nonce nonce(std::uint8_t fill) {
  Nonce n{};
  n.fill(fill);
  return n;
}

// "[v,v,...]", `count` times.
inline std::string nums(int value, int count) {
  std::string s = "[";
  for (int i = 0; i < count; ++i) {
    if (i) s += ',';
    s += std::to_string(value);
  }
  return s + "]";
}

}  // namespace nolvi::sync_protocol::exchange::testing
