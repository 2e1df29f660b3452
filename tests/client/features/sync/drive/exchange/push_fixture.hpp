#pragma once

// A vault bound on a real relay on loopback with this device's own page
// frames in its sync store, for the push leg and compaction: frames of
// real ops sealed under the vault's key, the leg run as the round runs it,
// and the relay asked what it holds of a page.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/features/sync/drive/run/push/push.hpp"
#include "sync-protocol/hex.hpp"
#include "tests/client/features/sync/db/support.hpp"
#include "tests/client/features/sync/drive/run/legs_in_fixture.hpp"
#include "tests/client/features/sync/replica/support.hpp"

namespace nolvi::features::sync::drive::exchange::testing {

using drive::testing::kLocal;
using drive::testing::kOwn;
using drive::testing::kPeer;
using drive::testing::page_no;

inline std::string bytes_json(std::span<const std::uint8_t> b) {
  std::string out = "[";
  for (std::size_t i = 0; i < b.size(); ++i) out += (i ? "," : "") + std::to_string(b[i]);
  return out + "]";
}

// One page result of a scripted push answer.
inline std::string result_json(const db::PageId& page, const std::string& upload,
                               const std::string& server_vv, const std::string& extra = "") {
  return R"({"page":)" + bytes_json(page) + R"(,"server_vv":)" + server_vv +
         R"(,"summary":{"actors":{}},"has_snapshot":true,"upload":)" + upload + extra + "}";
}

inline std::string answer_json(const std::vector<std::string>& pages,
                               const std::vector<db::PageId>& truncated = {}) {
  std::string out = R"({"verdict":"ok","pages":[)";
  for (std::size_t i = 0; i < pages.size(); ++i) out += (i ? "," : "") + pages[i];
  out += R"(],"truncated":[)";
  for (std::size_t i = 0; i < truncated.size(); ++i)
    out += (i ? "," : "") + bytes_json(truncated[i]);
  return out + "]}";
}

class PushFixture : public drive::testing::LegsInFixture {
 protected:
  // The relay's answers to the next batches, in order, as given: each
  // rule fires once, on the first batch the rules before it left alone.
  void script(const std::vector<std::string>& answers) {
    nlohmann::json rules = nlohmann::json::array();
    for (const std::string& answer : answers) {
      rules.push_back({{"method", "POST"}, {"path", "/sync"}, {"status", 200}, {"body", answer}});
    }
    faults({{"rules", rules}});
  }

  // Own frames `from`..`to` of `page`, of one writer's first ops, stored as
  // the frame log holds them.
  void own_frames(const db::PageId& page, std::uint64_t to, std::uint64_t from = 1,
                  db::ActorId actor = kOwn) {
    const auto ops = replica::test::writer_ops(actor, to);
    ASSERT_TRUE(db_->with_conn_write(kLocal, [&](sqlstore::Connection& c) -> Result<void> {
      for (std::uint64_t seq = from; seq <= to; ++seq) {
        const auto e = replica::seal_op_frame(generation_, kVault, page, actor, seq, ops[seq - 1]);
        if (auto ok = db::frame_log::insert(c, page, actor, seq, sync_protocol::encode_envelope(e));
            !ok)
          return ok;
      }
      return {};
    }));
  }

  std::string query(const std::string& sql) { return db::test::query(*db_, kLocal, sql); }
  void exec(const std::string& sql) {
    ASSERT_TRUE(db_->with_conn_write(kLocal, [&](sqlstore::Connection& c) -> Result<void> {
      if (auto r = c.exec(sql); !r) return std::unexpected(CommandError::sync(r.error().message()));
      return {};
    })) << sql;
  }

  Result<leg::LegEnd> leg() { return run::push::push_leg(*ctx_, st_); }

  // The relay's coordinates of `page` from a bare targeted ask.
  relay_client::PageResult relay_page(const db::PageId& page) {
    relay_client::RelayClient c = signed_in();
    relay_client::BatchRequest ask{kVault, relay_client::batch_mode::Targeted{}, {}, {}, {}};
    ask.pages.emplace_back().page = page;
    auto got = relay_client::post_sync_batch(scope(c), ask);
    EXPECT_TRUE(got) << got.error().message();
    if (!got || got->pages.empty()) return {};
    return got->pages.front();
  }

  std::string hex(const db::PageId& page) { return sync_protocol::hex_lower(page); }

  std::vector<db::PageId> failed() {
    auto list = db_->failed_pages(kLocal);
    EXPECT_TRUE(list);
    return list ? *list : std::vector<db::PageId>{};
  }
};

inline relay_client::VersionVector vv(std::map<std::uint64_t, std::uint64_t> counts) {
  return relay_client::VersionVector{std::move(counts)};
}

}  // namespace nolvi::features::sync::drive::exchange::testing
