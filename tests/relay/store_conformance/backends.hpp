#pragma once

// The store backends the conformance suite runs against: each makes a
// fresh, empty store on a test clock.

#include <algorithm>
#include <memory>

#include <gtest/gtest.h>

#include "relay/store/store.hpp"
#include "relay/testing/postgres.hpp"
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

// A fresh database of the process's shared cluster; its pool as serve's.
struct PostgresBackend {
  Clock clock;
  std::string url;
  std::unique_ptr<Store> open() {
    if (url.empty()) {
      auto fresh = testing::PostgresCluster::shared().fresh_database();
      if (!fresh) {
        ADD_FAILURE() << fresh.error();
        return nullptr;
      }
      url = *fresh;
    }
    auto s = open_postgres_store(url, clock);
    if (!s) ADD_FAILURE() << s.error().text;
    return s ? std::move(*s) : nullptr;
  }
};

using Backends = ::testing::Types<SqliteBackend, PostgresBackend>;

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

// An account with a session and vault 50 bound to root 1 under
// vault-write d(1).
struct Bound {
  std::int64_t account = 0;
  std::int64_t session = 0;
  VaultAccess access;
};

inline Bound bound(Store& s) {
  Bound b;
  b.account = *s.create_verified("a@x", "pw", Instance{}, 0);
  b.session = s.open_session(b.account, Bytes(32, 9), TokenPair{d(1), d(2), 99, 99}, 0).value_or(0);
  RootWrite root{FencedWrite{b.account, 0, 0, 5}, d(9), 0, id(1), Bytes{1}, {}, {}, {}};
  EXPECT_EQ(s.put_root(root)->kind, RootWriteResult::Kind::Stored);
  EXPECT_EQ(s.bind_vault(Binding{FencedWrite{b.account, 0, 0, 5}, d(9), id(50), id(1), d(1)})->kind,
            BindResult::Kind::Bound);
  b.access = VaultAccess{b.account, id(50), id(1), d(1)};
  return b;
}

template <class B>
class StoreConformance : public ::testing::Test {
 protected:
  B backend;
  std::unique_ptr<Store> store = backend.open();
};

}  // namespace nolvi::relay::conformance
