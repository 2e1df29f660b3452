// Page history shared between two devices of one account through a real
// relay, whole rounds at a time: versions saved on one device list in the
// other's history of the same note.

#include <gtest/gtest.h>

#include <cstdio>

#include "client/features/history/capture/capture.hpp"
#include "client/features/history/db/conns.hpp"
#include "client/features/history/db/sql.hpp"
#include "client/features/sync/keys/keys.hpp"
#include "tests/client/features/sync/drive/run/two_devices_fixture.hpp"
#include "tests/client/support/sql_rows.hpp"

namespace nolvi::features::sync::drive::testing {
namespace {

class HistoryRoundTrip : public TwoDevicesFixture {
 protected:
  void SetUp() override {
    TwoDevicesFixture::SetUp();
    if (HasFatalFailure()) return;
    for (Side* side : {&A(), &B()}) ASSERT_NO_FATAL_FAILURE(keep_history(*side));
  }

  // The side keeps the vault's history and holds its history key, the
  // vault root's own key, as an unlocked device does.
  void keep_history(Side& side) {
    auto& history = &side == &A() ? history_a_ : history_b_;
    history = std::make_unique<history::db::HistoryDb>(side.device.data.path() / "data",
                                                       kernel::exhaustion::ExhaustionState());
    side.inputs->history = history.get();
    auto row = side.device.store->load_vault_root(kVaultId);
    ASSERT_TRUE(row && *row);
    auto root_key = keys::open_wrapped_with_key(wrapping_, (*row)->root, (*row)->wrapped_root);
    ASSERT_TRUE(root_key) << root_key.error().message();
    ASSERT_TRUE(side.keys.insert_history_key((*row)->root, std::move(*root_key)));
  }

  history::db::HistoryDb& history_of(Side& side) {
    return &side == &A() ? *history_a_ : *history_b_;
  }

  // Saves the note on `side` as the editor does: the file, then its
  // revision.
  void save(Side& side, std::string_view rel, std::string_view text) {
    write(side, rel, text);
    db::SyncDb& sync_db = *side.db;
    const history::capture::SyncPageRegistry registry{
        [&sync_db](std::string_view vault, std::string_view at) {
          return sync_db.page_id_for_path(vault, at);
        }};
    const std::vector<std::uint64_t> actors{*side.device.store->device_actor_id()};
    history::capture::capture_with_stores(
        history_of(side), side.device.store.get(), &registry, kVaultId, rel,
        history::capture::RevisionKind::Save, history::capture::Provenance::observed(), actors,
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                      text.size()));
  }

  std::string rows(Side& side, std::string_view sql) {
    auto held = history::db::sql::hold_existing(history_of(side), kVaultId, false);
    EXPECT_TRUE(held && *held);
    if (!held || !*held) return "";
    return nolvi::test::sql_rows((*held)->conn(), sql);
  }

  // The texts of the revisions `actor` made of the note that lives at
  // `rel` on `side`, its aliases included, oldest first.
  std::string versions_by(Side& side, std::string_view rel, std::uint64_t actor) {
    auto group = history_of(side).alias_group_at_path(kVaultId, rel);
    EXPECT_TRUE(group) << group.error().message();
    if (!group || group->empty()) return "(no page at the path)";
    std::string in;
    for (const auto& page : *group)
      in += (in.empty() ? "x'" : ", x'") + sync_protocol::hex_lower(page) + "'";
    char hex_actor[17];
    std::snprintf(hex_actor, sizeof hex_actor, "%016llx", static_cast<unsigned long long>(actor));
    return rows(side,
                "SELECT CAST(c.bytes AS TEXT) FROM history_records r JOIN history_content c ON "
                "c.hash = r.content WHERE r.kind = 'revision' AND lower(hex(r.actor)) = '" +
                    std::string(hex_actor) + "' AND r.page IN (" + in +
                    ") ORDER BY r.minted_at_ms, r.seq");
  }

  std::unique_ptr<history::db::HistoryDb> history_a_, history_b_;
};

TEST_F(HistoryRoundTrip, VersionsSavedOnAListInBsHistoryOfTheNote) {
  const std::uint64_t actor_a = *A().device.store->device_actor_id();
  save(A(), "notes/a.md", "# A\n");
  ASSERT_NO_FATAL_FAILURE(round(A()));
  ASSERT_NO_FATAL_FAILURE(round(B()));
  ASSERT_EQ(read(B(), "notes/a.md"), "# A\n");

  save(A(), "notes/a.md", "# A\n\nmore\n");
  ASSERT_NO_FATAL_FAILURE(round(A()));
  ASSERT_NO_FATAL_FAILURE(round(B()));
  ASSERT_EQ(read(B(), "notes/a.md"), "# A\n\nmore\n");

  EXPECT_EQ(rows(A(), "SELECT count(*) FROM history_records WHERE shared = 0"), "0\n")
      << "A published everything it had";
  EXPECT_EQ(versions_by(B(), "notes/a.md", actor_a), "# A\n\n# A\n\nmore\n\n");
}

}  // namespace
}  // namespace nolvi::features::sync::drive::testing
