#pragma once

// The store backends the conformance suite runs against: each makes a
// fresh, empty store on a test clock.

#include <memory>

#include <gtest/gtest.h>

#include "relay/store/store.hpp"
#include "relay/testing/testing.hpp"

namespace nolvi::relay::conformance {

struct SqliteBackend {
  testing::TempFolder folder;
  Clock clock;
  std::unique_ptr<Store> open() {
    auto s = open_sqlite_store(folder.path() / "db" / "relay.db", clock);
    if (!s) ADD_FAILURE() << s.error().text;
    return s ? std::move(*s) : nullptr;
  }
};

using Backends = ::testing::Types<SqliteBackend>;

// A digest (token, code) of 32 equal bytes.
inline Digest32 d(std::uint8_t b) {
  Digest32 x{};
  x.fill(b);
  return x;
}

// A 16-byte id (root, vault, blob) of equal bytes.
inline Id16 id(std::uint8_t b) {
  Id16 x{};
  x.fill(b);
  return x;
}

template <class B>
class StoreConformance : public ::testing::Test {
 protected:
  B backend;
  std::unique_ptr<Store> store = backend.open();
};

}  // namespace nolvi::relay::conformance
