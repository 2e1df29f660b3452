#pragma once

// The store backends the conformance suite runs against: each makes a
// fresh, empty store on a test clock.

#include <algorithm>
#include <memory>

#include <gtest/gtest.h>

#include "relay/store/store.hpp"
#include "relay/testing/testing.hpp"
#include "sync-protocol/sha256.hpp"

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

// SHA-256 of the bytes.
inline Digest32 digest_of(const Bytes& b) {
  const auto h = sync_protocol::sha256(sync_protocol::ByteView(b.data(), b.size()));
  Digest32 out{};
  std::copy(h.begin(), h.end(), out.begin());
  return out;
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
