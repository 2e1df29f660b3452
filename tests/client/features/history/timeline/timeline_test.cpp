/*
 * Checks how stored history becomes the rows of the history list. Most tests build revisions and
 * checkpoints in memory, pass them to timeline::build_rows or timeline::same_group with a fixed
 * current time, and compare the outcome with expected JSON or a yes or no. The last test uses a
 * real store, a test account and a fake sync state to see how list::device_context gathers the
 * known devices and how an actor is then turned into a device. Entries go in oldest first, and
 * rows come out newest first.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/features/history/commands/list.hpp"
#include "client/features/history/db/reads.hpp"
#include "client/features/history/timeline/timeline.hpp"
#include "client/kernel/temp_dir.hpp"
#include "client/support/test_account_store.hpp"
#include "tests/client/features/history/history_fixture.hpp"

namespace nolvi::features::history {
namespace {

using capture::RevisionKind;
using db::decode::ContentRef;
using db::decode::HistoryCheckpoint;
using db::decode::HistoryRevision;
using db::decode::StoredRevisionKind;
using db::decode::Utf8;
using test::id;
using timeline::DeviceContext;
using timeline::DeviceSpec;
using timeline::ListEntry;
using timeline::OriginInfo;

// The current time for all age rules here, fixed so that the expected stamps can be worked out by
// hand: ten minutes ago is 10,000,000,000 - 600,000 = 9,999,400,000.
constexpr std::int64_t kNow = 10'000'000'000;
constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kDay = 86'400'000;
const capture::PageId kPage = id(0xAB);

// A revision by actor 7 of actors `actors`, its content told apart by seq.
HistoryRevision rev(std::int64_t seq, std::int64_t stamp,
                    StoredRevisionKind kind = RevisionKind::Save,
                    std::vector<std::uint64_t> actors = {7},
                    ContentRef::Kind held = ContentRef::Kind::Present, Utf8 utf8 = Utf8::Text) {
  HistoryRevision r;
  r.head.actor = 7;
  r.head.seq = seq;
  r.head.page = kPage;
  r.head.minted_at_ms = stamp;
  r.head.own = true;
  r.path = "a.md";
  r.revision_kind = std::move(kind);
  r.actors = std::move(actors);
  r.content = {held, {}};
  // Only the first hash byte is set, so contents differ as long as the seqs do within one byte. A
  // checkpoint made by named with the same number as content_of_seq then holds the same content as
  // this revision.
  r.content.hash[0] = static_cast<std::uint8_t>(seq);
  r.utf8 = utf8;
  return r;
}

// A named version stamped by actor 0 on this device.
HistoryCheckpoint named(std::int64_t seq, std::int64_t stamp, std::string label,
                        std::uint8_t content_of_seq) {
  HistoryCheckpoint cp;
  cp.head.actor = 0;
  cp.head.seq = seq;
  cp.head.page = kPage;
  // Minted 5 ms after the moment it names, so a mix-up of the two stamps shows. The row of "Kept"
  // is expected to carry the named moment, 9,989,200,000, which is three hours before kNow.
  cp.head.minted_at_ms = stamp + 5;
  cp.head.own = true;
  // Appears in the expected rows as the group of a checkpoint, "P:cd" and thirty zeros, where a
  // revision's group is the id of a revision.
  cp.checkpoint_id = id(0xCD);
  cp.named_at_ms = stamp;
  cp.label = std::move(label);
  cp.content = {ContentRef::Kind::Present, {}};
  cp.content.hash[0] = content_of_seq;
  cp.utf8 = Utf8::Text;
  return cp;
}

// The rows as JSON text, one line each, with the page's hexadecimal id
// written as "P".
std::string rows_text(std::span<const ListEntry> entries, const OriginInfo& origin,
                      const DeviceContext& devices) {
  std::string out;
  for (const auto& row : timeline::build_rows(kPage, entries, origin, devices, kNow)) {
    out += list::write_row_json(row).dump() + "\n";
  }
  const std::string hex = db::reads::page_identity_text(kPage);
  // Shortens the page id wherever it occurs, in id, group and run alike. The search can resume at
  // the same place because the "P" put there can't match the hexadecimal text again.
  for (std::size_t at = out.find(hex); at != std::string::npos; at = out.find(hex, at)) {
    out.replace(at, hex.size(), "P");
  }
  return out;
}

// Covers grouping, runs, time bands, labels, devices and content states through the full JSON of
// each row, so a renamed, reordered or added key fails here too.
TEST(HistoryTimeline, RowsAsTheFrontEndReceivesThem) {
  // Actor 7 is this device, 9 has a name and 11 has a blank one. A projection by actors 9, 9, 11
  // and 12 therefore shows "Laptop" once and a single other_device, which stands for both the
  // blank and the unknown actor.
  const DeviceContext mine{{7}, {{9, "Laptop"}, {11, ""}}};
  struct Case {
    std::string_view what;
    std::vector<ListEntry> entries;  // oldest first
    // A flag, the actor and seq of the record that gets the role "origin", and the named
    // checkpoints that supply labels. {true, 7, 1, {}} marks the row P:7:1. A label lands on the
    // revision whose stamp and content the checkpoint names.
    OriginInfo origin;
    // In these rows a revision's "group" and "run" hold the id of the oldest record in that group
    // or run. Rows 1 and 2 with group P:7:1 thus belong together, and a row whose group is its own
    // id starts one.
    std::string rows;  // newest first
  };
  // In the first case saves 1 and 2 are two minutes apart and share a group lasting 120,000 ms;
  // save 3 comes seven minutes later and stands alone, so its sitting is null. Runs are measured
  // from their first save: t + 50 s still joins the run begun at t, but t + 70 s starts a new one
  // though it follows by only 20 s. Exactly 300,000 ms, one day or 30 days of age already falls in
  // the older band, and a future stamp counts as just now.
  const std::vector<Case> cases = {
      {"saves 10, 8 and 1 minutes ago",
       {rev(1, kNow - 10 * kMinute), rev(2, kNow - 8 * kMinute), rev(3, kNow - kMinute)},
       {true, 7, 1, {}},
       R"({"id":"P:7:3","minted_at_ms":9999940000,"class":"save","role":"authored","devices_spec":[{"kind":"this_device"}],"group":"P:7:3","run":"P:7:3","viewable":true,"restorable":true,"content":"stored","label":null,"band_spec":{"kind":"just_now"},"sitting_spec":null}
{"id":"P:7:2","minted_at_ms":9999520000,"class":"save","role":"authored","devices_spec":[{"kind":"this_device"}],"group":"P:7:1","run":"P:7:2","viewable":true,"restorable":true,"content":"stored","label":null,"band_spec":{"kind":"last_hour"},"sitting_spec":{"kind":"lasted","ms":120000}}
{"id":"P:7:1","minted_at_ms":9999400000,"class":"save","role":"origin","devices_spec":[{"kind":"this_device"}],"group":"P:7:1","run":"P:7:1","viewable":true,"restorable":true,"content":"stored","label":null,"band_spec":{"kind":"last_hour"},"sitting_spec":{"kind":"lasted","ms":120000}}
)"},
      {"two saves 3 minutes apart 10 days ago",
       {rev(1, kNow - 10 * kDay), rev(2, kNow - 10 * kDay + 3 * kMinute)},
       {},
       R"({"id":"P:7:2","minted_at_ms":9136180000,"class":"save","role":"authored","devices_spec":[{"kind":"this_device"}],"group":"P:7:1","run":"P:7:2","viewable":true,"restorable":true,"content":"stored","label":null,"band_spec":{"kind":"last_month"},"sitting_spec":{"kind":"spanned","from_ms":9136000000,"to_ms":9136180000}}
{"id":"P:7:1","minted_at_ms":9136000000,"class":"save","role":"authored","devices_spec":[{"kind":"this_device"}],"group":"P:7:1","run":"P:7:1","viewable":true,"restorable":true,"content":"stored","label":null,"band_spec":{"kind":"last_month"},"sitting_spec":{"kind":"spanned","from_ms":9136000000,"to_ms":9136180000}}
)"},
      {"8 days apart, then 2 days apart, 40 days ago",
       {rev(1, kNow - 48 * kDay), rev(2, kNow - 40 * kDay), rev(3, kNow - 38 * kDay)},
       {},
       R"({"id":"P:7:3","minted_at_ms":6716800000,"class":"save","role":"authored","devices_spec":[{"kind":"this_device"}],"group":"P:7:2","run":"P:7:3","viewable":true,"restorable":true,"content":"stored","label":null,"band_spec":{"kind":"older"},"sitting_spec":{"kind":"spanned","from_ms":6544000000,"to_ms":6716800000}}
{"id":"P:7:2","minted_at_ms":6544000000,"class":"save","role":"authored","devices_spec":[{"kind":"this_device"}],"group":"P:7:2","run":"P:7:2","viewable":true,"restorable":true,"content":"stored","label":null,"band_spec":{"kind":"older"},"sitting_spec":{"kind":"spanned","from_ms":6544000000,"to_ms":6716800000}}
{"id":"P:7:1","minted_at_ms":5852800000,"class":"save","role":"authored","devices_spec":[{"kind":"this_device"}],"group":"P:7:1","run":"P:7:1","viewable":true,"restorable":true,"content":"stored","label":null,"band_spec":{"kind":"older"},"sitting_spec":null}
)"},
      {"runs at t, t + 20 s, t + 50 s and t + 70 s",
       {rev(1, kNow - 600'000), rev(2, kNow - 580'000), rev(3, kNow - 550'000),
        rev(4, kNow - 530'000)},
       {},
       R"({"id":"P:7:4","minted_at_ms":9999470000,"class":"save","role":"authored","devices_spec":[{"kind":"this_device"}],"group":"P:7:1","run":"P:7:4","viewable":true,"restorable":true,"content":"stored","label":null,"band_spec":{"kind":"last_hour"},"sitting_spec":{"kind":"lasted","ms":70000}}
{"id":"P:7:3","minted_at_ms":9999450000,"class":"save","role":"authored","devices_spec":[{"kind":"this_device"}],"group":"P:7:1","run":"P:7:1","viewable":true,"restorable":true,"content":"stored","label":null,"band_spec":{"kind":"last_hour"},"sitting_spec":{"kind":"lasted","ms":70000}}
{"id":"P:7:2","minted_at_ms":9999420000,"class":"save","role":"authored","devices_spec":[{"kind":"this_device"}],"group":"P:7:1","run":"P:7:1","viewable":true,"restorable":true,"content":"stored","label":null,"band_spec":{"kind":"last_hour"},"sitting_spec":{"kind":"lasted","ms":70000}}
{"id":"P:7:1","minted_at_ms":9999400000,"class":"save","role":"authored","devices_spec":[{"kind":"this_device"}],"group":"P:7:1","run":"P:7:1","viewable":true,"restorable":true,"content":"stored","label":null,"band_spec":{"kind":"last_hour"},"sitting_spec":{"kind":"lasted","ms":70000}}
)"},
      {"a labelled revision is a run of its own",
       {rev(1, kNow - 30'000), rev(2, kNow - 20'000), rev(3, kNow - 10'000)},
       {false, 0, 0, {named(9, kNow - 20'000, "Draft", 2)}},
       R"({"id":"P:7:3","minted_at_ms":9999990000,"class":"save","role":"authored","devices_spec":[{"kind":"this_device"}],"group":"P:7:1","run":"P:7:3","viewable":true,"restorable":true,"content":"stored","label":null,"band_spec":{"kind":"just_now"},"sitting_spec":{"kind":"lasted","ms":20000}}
{"id":"P:7:2","minted_at_ms":9999980000,"class":"save","role":"authored","devices_spec":[{"kind":"this_device"}],"group":"P:7:1","run":"P:7:2","viewable":true,"restorable":true,"content":"stored","label":"Draft","band_spec":{"kind":"just_now"},"sitting_spec":{"kind":"lasted","ms":20000}}
{"id":"P:7:1","minted_at_ms":9999970000,"class":"save","role":"authored","devices_spec":[{"kind":"this_device"}],"group":"P:7:1","run":"P:7:1","viewable":true,"restorable":true,"content":"stored","label":null,"band_spec":{"kind":"just_now"},"sitting_spec":{"kind":"lasted","ms":20000}}
)"},
      {"bands at their bounds, and a stamp in the future",
       {rev(1, kNow - 2'592'000'000), rev(2, kNow - kDay), rev(3, kNow - 300'000),
        rev(4, kNow + 1'000)},
       {},
       R"({"id":"P:7:4","minted_at_ms":10000001000,"class":"save","role":"authored","devices_spec":[{"kind":"this_device"}],"group":"P:7:4","run":"P:7:4","viewable":true,"restorable":true,"content":"stored","label":null,"band_spec":{"kind":"just_now"},"sitting_spec":null}
{"id":"P:7:3","minted_at_ms":9999700000,"class":"save","role":"authored","devices_spec":[{"kind":"this_device"}],"group":"P:7:3","run":"P:7:3","viewable":true,"restorable":true,"content":"stored","label":null,"band_spec":{"kind":"last_hour"},"sitting_spec":null}
{"id":"P:7:2","minted_at_ms":9913600000,"class":"save","role":"authored","devices_spec":[{"kind":"this_device"}],"group":"P:7:2","run":"P:7:2","viewable":true,"restorable":true,"content":"stored","label":null,"band_spec":{"kind":"last_week"},"sitting_spec":null}
{"id":"P:7:1","minted_at_ms":7408000000,"class":"save","role":"authored","devices_spec":[{"kind":"this_device"}],"group":"P:7:1","run":"P:7:1","viewable":true,"restorable":true,"content":"stored","label":null,"band_spec":{"kind":"older"},"sitting_spec":null}
)"},
      {"devices, kinds and contents",
       {rev(1, kNow - 5 * 3'600'000, RevisionKind::Projection, {9, 9, 11, 12}),
        rev(2, kNow - 4 * 3'600'000, RevisionKind::External, {7}),
        named(3, kNow - 3 * 3'600'000, "Kept", 3),
        rev(4, kNow - 2 * 3'600'000, RevisionKind::Save, {7}, ContentRef::Kind::Present,
            Utf8::NotText),
        rev(5, kNow - 90 * kMinute, RevisionKind::Save, {7}, ContentRef::Kind::Owed),
        rev(6, kNow - 80 * kMinute, std::string("teleport"), {}, ContentRef::Kind::NoBytes),
        rev(7, kNow - 70 * kMinute, RevisionKind::Restore, {7}, ContentRef::Kind::Damaged)},
       {true, 0, 3, {named(3, kNow - 3 * 3'600'000, "Kept", 3)}},
       R"({"id":"P:7:7","minted_at_ms":9995800000,"class":"restore","role":"authored","devices_spec":[{"kind":"this_device"}],"group":"P:7:7","run":"P:7:7","viewable":false,"restorable":false,"content":"damaged","label":null,"band_spec":{"kind":"earlier_today"},"sitting_spec":null}
{"id":"P:7:6","minted_at_ms":9995200000,"class":"unknown","role":null,"devices_spec":[],"group":"P:7:6","run":"P:7:6","viewable":false,"restorable":false,"content":"tombstone","label":null,"band_spec":{"kind":"earlier_today"},"sitting_spec":null}
{"id":"P:7:5","minted_at_ms":9994600000,"class":"save","role":"authored","devices_spec":[{"kind":"this_device"}],"group":"P:7:5","run":"P:7:5","viewable":false,"restorable":false,"content":"missing","label":null,"band_spec":{"kind":"earlier_today"},"sitting_spec":null}
{"id":"P:7:4","minted_at_ms":9992800000,"class":"save","role":"authored","devices_spec":[{"kind":"this_device"}],"group":"P:7:4","run":"P:7:4","viewable":false,"restorable":true,"content":"not-text","label":null,"band_spec":{"kind":"earlier_today"},"sitting_spec":null}
{"id":"P:0:3","minted_at_ms":9989200000,"class":"checkpoint","role":"origin","devices_spec":[{"kind":"this_device"}],"group":"P:cd000000000000000000000000000000","run":"P:0:3","viewable":true,"restorable":true,"content":"stored","label":"Kept","band_spec":{"kind":"earlier_today"},"sitting_spec":null}
{"id":"P:7:2","minted_at_ms":9985600000,"class":"external","role":"foreign","devices_spec":[{"kind":"external"}],"group":"P:7:2","run":"P:7:2","viewable":true,"restorable":true,"content":"stored","label":null,"band_spec":{"kind":"earlier_today"},"sitting_spec":null}
{"id":"P:7:1","minted_at_ms":9982000000,"class":"projection","role":"foreign","devices_spec":[{"kind":"device","name":"Laptop"},{"kind":"other_device"}],"group":"P:7:1","run":"P:7:1","viewable":true,"restorable":true,"content":"stored","label":null,"band_spec":{"kind":"earlier_today"},"sitting_spec":null}
)"},
  };
  // The last case ties content to what a row allows: bytes that are not text can be restored but
  // not viewed, while owed, absent and damaged bytes allow neither. An external edit is shown as
  // external although actor 7 is this device, and an unknown kind has no role.
  for (const Case& c : cases) {
    EXPECT_EQ(rows_text(c.entries, c.origin, mine), c.rows) << c.what;
  }
}

TEST(HistoryTimeline, WhichNeighboursShareAGroup) {
  struct Case {
    std::string_view what;
    // Older and newer are positions in the list, not a promise about the stamps: the last case
    // passes them the other way round.
    ListEntry older;
    ListEntry newer;
    bool same;
  };
  // Both entries get seq 1 and so the same content, which leaves stamp, kind and actors as the
  // only differences between two revisions.
  const auto at = [](std::int64_t stamp, StoredRevisionKind kind = RevisionKind::Save,
                     std::vector<std::uint64_t> actors = {7}) {
    return ListEntry(rev(1, stamp, std::move(kind), std::move(actors)));
  };
  // The gap allowed inside a group grows with age. Recent entries must be less than 300,000 ms
  // apart: 299,999 joins and 300,000 does not. At a day old the limit is one day, so 86,399,999 ms
  // joins and 86,400,000 does not. At 40 days, two days join and eight do not. The pairs 10
  // seconds apart are well within the limit, so kind, actors or being a checkpoint must decide
  // them. Unknown kinds are compared by their text, and a negative gap counts as close.
  const std::vector<Case> cases = {
      {"recent, 4:59 apart", at(kNow - 299'999), at(kNow), true},
      {"recent, 5 minutes apart", at(kNow - 300'000), at(kNow), false},
      {"a day old, 23:59 apart", at(kNow - 2 * kDay + 1), at(kNow - kDay), true},
      {"a day old, a day apart", at(kNow - 2 * kDay), at(kNow - kDay), false},
      {"40 days old, 2 days apart", at(kNow - 42 * kDay), at(kNow - 40 * kDay), true},
      {"40 days old, 8 days apart", at(kNow - 48 * kDay), at(kNow - 40 * kDay), false},
      {"a save and a projection 10 seconds apart", at(kNow - 10'000),
       at(kNow, RevisionKind::Projection), false},
      {"actors [A] and [A, B]", at(kNow - 10'000), at(kNow, RevisionKind::Save, {7, 8}), false},
      {"the same unknown kind", at(kNow - 10'000, std::string("x")), at(kNow, std::string("x")),
       true},
      {"two unknown kinds", at(kNow - 10'000, std::string("x")), at(kNow, std::string("y")), false},
      {"a checkpoint", ListEntry(named(2, kNow - 10'000, "n", 1)), at(kNow), false},
      {"stamps out of order", at(kNow), at(kNow - 10'000), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(timeline::same_group(c.older, c.newer, kNow), c.same) << c.what;
  }
}

class FakeSyncState final : public kernel::sync_status::SyncState {
 public:
  // Empty stands for a sync state that can't answer, which differs from a list without devices.
  std::optional<std::vector<kernel::sync_status::DeviceEntry>> entries;
  std::optional<std::vector<kernel::sync_status::DeviceEntry>> device_entries() override {
    return entries;
  }
};

TEST(HistoryTimeline, DeviceContextFromTheStoresThatAnswer) {
  test::HistoryFixture f;
  f.db.add_machine_actor("v1", 5);
  f.db.add_machine_actor("v1", 7);
  // Built from the fixture's directory and exhaustion state, and declared after the fixture so
  // that it is destroyed before them.
  nolvi::test::TestAccountStore account(f.dir.path() / "account.db", f.exhaustion);
  // Actor 7 is also among the machine actors added above, which tests that it is not listed twice.
  account.set_actor(7);
  FakeSyncState sync;
  // Actor ids arrive as hexadecimal text. A leading plus sign and capitals are accepted: "+1f" is
  // 31 and "ABC" is 2748. Dropped are empty text, a lone sign, a negative number, a letter outside
  // the hexadecimal digits and 17 digits, which exceed 64 bits; sixteen f's are the largest value
  // that fits.
  sync.entries = {{"+1f", "Laptop"},  {"ABC", ""},
                  {"", "Blank"},      {"+", "Sign"},
                  {"x1", "Bad"},      {"1ffffffffffffffff", "Overflow"},
                  {"-1", "Negative"}, {"ffffffffffffffff", "Top"}};

  const auto context = list::device_context(&account, &f.db, &sync, "v1");
  // The account's actor comes first even though 5 was added to the store before 7; the store's
  // other actors follow.
  EXPECT_EQ(context.own_actors, (std::vector<std::uint64_t>{7, 5}));
  using Named = std::vector<std::pair<std::uint64_t, std::string>>;
  // The blank name is kept at this stage; it turns into other_device only when an actor is looked
  // up. The order is that of the sync entries.
  EXPECT_EQ(context.named_devices,
            (Named{{0x1f, "Laptop"}, {0xabc, ""}, {0xffffffffffffffffu, "Top"}}));

  // With the account and the sync state both unable to answer, the machine actors in the store
  // still identify this device, now in the order they were added.
  account.available = false;
  sync.entries.reset();
  const auto degraded = list::device_context(&account, &f.db, &sync, "v1");
  EXPECT_EQ(degraded.own_actors, (std::vector<std::uint64_t>{5, 7}));
  EXPECT_TRUE(degraded.named_devices.empty());
  // Null is accepted for all three sources and gives no own actors.
  EXPECT_TRUE(list::device_context(nullptr, nullptr, nullptr, "v1").own_actors.empty());

  struct Case {
    std::uint64_t actor;
    DeviceSpec spec;
  };
  // Own actors are checked before names, so 5 is this device despite its entry "Mine". Of the two
  // entries for 9 the first wins. Actor 11 has a blank name and 12 has no entry, and both come out
  // as another device without a name.
  const DeviceContext devices{{7, 5}, {{9, "Laptop"}, {11, ""}, {9, "Second"}, {5, "Mine"}}};
  const std::vector<Case> cases = {
      {7, {DeviceSpec::Kind::ThisDevice, {}}},   {5, {DeviceSpec::Kind::ThisDevice, {}}},
      {9, {DeviceSpec::Kind::Device, "Laptop"}}, {11, {DeviceSpec::Kind::OtherDevice, {}}},
      {12, {DeviceSpec::Kind::OtherDevice, {}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(list::device_spec_for_actor(devices, c.actor), c.spec) << c.actor;
  }
}

}  // namespace
}  // namespace nolvi::features::history
