// A relay snapshot seated as a page's baseline, then the page projected
// through it as the onboarding lane's eviction keeps it: whatever reached
// the engine before or after the seat, the projection kept is the one
// walking the engine gives.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "client/features/sync/drive/page_write/page_write.hpp"
#include "client/features/sync/onboarding/onboarding.hpp"
#include "sync-mappings-wire/baseline.hpp"
#include "sync-mappings/project.hpp"
#include "sync-protocol/seal.hpp"
#include "tests/client/features/sync/replica/support.hpp"

namespace nolvi::features::sync::onboarding {
namespace {

using replica::test::kPage;
using replica::test::kVault;

constexpr std::string_view kSeed = "# Title\n\n- one\n  - under one\n- two\n";
constexpr std::string_view kEdited = "# Title\n\n- one\n  - under one\n- two\n- three\n";

struct SeatThenKeep : ::testing::Test {
  const sync_protocol::Key key = replica::test::key_of(3);

  // Another device's frames that turn the seeded text into `text`.
  std::vector<sync_protocol::Envelope> peer_frames(std::string_view text) {
    db::test::Fixture peer;
    auto restored =
        replica::restore_page(*peer.db, "v1", kVault, kPage, replica::test::kOther, key);
    EXPECT_TRUE(restored);
    if (!restored) return {};
    std::optional<replica::PageReplica> slot(std::move(*restored));
    EXPECT_TRUE(replica::ingest_page_edit(*peer.db, slot, key, "v1", kSeed));
    EXPECT_TRUE(replica::ingest_page_edit(*peer.db, slot, key, "v1", text));
    return slot ? slot->outbound : std::vector<sync_protocol::Envelope>{};
  }

  void apply(replica::PageReplica& replica, const std::vector<sync_protocol::Envelope>& frames) {
    ASSERT_FALSE(frames.empty());
    std::vector<db::FrameRow> applied;
    for (const auto& e : frames) ASSERT_TRUE(replica::apply_relay_frames(replica, key, e, applied));
  }

  // `engine` Owed leaves the engine to a restore where the seat can.
  Result<void> seat(db::SyncDb& db, std::optional<replica::PageReplica>& slot,
                    std::string_view text, SeatEngine engine = SeatEngine::Built) {
    sync_protocol::Nonce nonce{};
    nonce.fill(9);
    const auto sealed = sync_protocol::seal::seal_frame(
        key, nonce, sync_protocol::FrameKind::Snapshot, kVault, kPage, 0, 0,
        sync_protocol::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return seat_relay_baseline(slot, key, db, "v1", sealed, nonce, engine);
  }
};

TEST_F(SeatThenKeep, TheKeptProjectionIsTheEnginesWhateverReachedIt) {
  struct Case {
    const char* name;
    std::function<void(replica::PageReplica&)> before;
    std::function<void(db::SyncDb&, std::optional<replica::PageReplica>&)> after;
    std::string_view text;
  };
  const auto nothing = [](auto&...) {};
  const std::vector<Case> cases = {
      {"nothing since", nothing, nothing, kSeed},
      {"a peer's frames applied after", nothing,
       [&](db::SyncDb&, std::optional<replica::PageReplica>& slot) {
         apply(*slot, peer_frames(kEdited));
       },
       kEdited},
      {"an own edit ingested after", nothing,
       [&](db::SyncDb& db, std::optional<replica::PageReplica>& slot) {
         ASSERT_TRUE(replica::ingest_page_edit(db, slot, key, "v1", kEdited));
       },
       kEdited},
      {"a peer's frames held before",
       [&](replica::PageReplica& r) { apply(r, peer_frames(kEdited)); }, nothing, kEdited},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db::test::Fixture fx;
    auto slot = replica::test::restored(*fx.db, key);
    ASSERT_TRUE(slot);
    ASSERT_NO_FATAL_FAILURE(c.before(*slot));
    ASSERT_TRUE(seat(*fx.db, slot, kSeed));
    ASSERT_TRUE(slot);
    ASSERT_NO_FATAL_FAILURE(c.after(*fx.db, slot));
    ASSERT_TRUE(slot);

    auto stored = fx.db->load_baseline("v1", kPage);
    ASSERT_TRUE(stored && *stored);
    auto blocks = sync_mappings_wire::codec::decode_baseline_blocks(**stored);
    ASSERT_TRUE(blocks);
    auto walked = sync_mappings::project::project_page(slot->engine, *blocks);
    ASSERT_TRUE(walked);
    EXPECT_EQ(walked->text, c.text);

    auto held = drive::page_write::work_out_kept(*slot, *fx.db, "v1");
    ASSERT_TRUE(held);
    auto written = sync_mappings_wire::codec::encode_baseline_over(**stored, held->projection.spans,
                                                                   held->projection.observed);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->text, walked->text);
    EXPECT_EQ(written->baseline, sync_mappings_wire::codec::encode_baseline(walked->next));
  }
}

// Pages whose seed comes back as them, and pages whose does not (line
// endings, blank runs, stray bytes the parse reads otherwise), with random
// markdown-ish pages, the same on every run.
std::vector<std::string> probe_pages() {
  std::vector<std::string> pages = {
      "",
      "one line without newline",
      "# Title\n\nA paragraph\nover two lines.\n",
      "- top\n\t- tab child\n\t\t- tab grandchild\n",
      "- [ ] todo\n- [x] done\n  - [ ] nested task\n",
      "---\ntitle: x\n---\n# Heading\n",
      "1. first\n2. second\n\n> quoted\n> text\n\n---\n",
      "3. three\n7. seven\n1) paren\n",
      "| a | b |\n|---|---|\n| 1 | 2 |\n",
      "- item\n  ```js\n  let x;\n  ```\n",
      "```\nunclosed fence\n",
      "\n\n\n",
      "text\n\n\n\n",
      "a\r\nb\r\n",
      "- one\r\n- two\r\n  - three\r\n",
      "lone\rcarriage\r",
      "\xEF\xBB\xBFplain after a byte order mark\n",
      "trailing spaces   \nand a tab\t\n",
      "emoji \xF0\x9F\x98\x80 and \xC3\xA9\n",
  };
  const std::vector<std::string> atoms = {"- ",        "* ",    "1. ", "  ",   "\t",   "\n",
                                          "\n\n",      "# ",    "> ",  "```",  "[ ] ", "word",
                                          "two words", "**b**", "`c`", "\r\n", "---"};
  std::mt19937 rng(5821);
  for (int i = 0; i < 300; ++i) {
    std::string page;
    const std::size_t n = 1 + rng() % 40;
    for (std::size_t k = 0; k < n; ++k) page += atoms[rng() % atoms.size()];
    pages.push_back(std::move(page));
  }
  return pages;
}

// The projection an eviction keeps of a page seated with nothing since is
// the same whether the seat's spans stand for it or the stored baseline is
// read back and the engine projected through it, and both are the walk's.
TEST_F(SeatThenKeep, TheSeatsSpansKeepWhatReadingTheBaselineBackKeeps) {
  std::size_t by_the_seat = 0;
  for (const std::string& text : probe_pages()) {
    SCOPED_TRACE(::testing::PrintToString(text));
    db::test::Fixture fx;
    auto slot = replica::test::restored(*fx.db, key);
    ASSERT_TRUE(slot);
    ASSERT_TRUE(seat(*fx.db, slot, text));
    ASSERT_TRUE(slot);
    const bool seat_kept = slot->seed_spans.has_value();
    if (seat_kept) ++by_the_seat;

    auto held = drive::page_write::work_out_kept(*slot, *fx.db, "v1");
    slot->seed_spans.reset();
    auto read_back = drive::page_write::work_out_kept(*slot, *fx.db, "v1");
    ASSERT_EQ(held.has_value(), read_back.has_value());
    if (!held) continue;
    EXPECT_EQ(held->page, read_back->page);
    EXPECT_EQ(held->projection.spans, read_back->projection.spans);
    EXPECT_EQ(held->projection.observed, read_back->projection.observed);

    auto stored = fx.db->load_baseline("v1", kPage);
    ASSERT_TRUE(stored && *stored);
    auto blocks = sync_mappings_wire::codec::decode_baseline_blocks(**stored);
    ASSERT_TRUE(blocks);
    auto walked = sync_mappings::project::project_page(slot->engine, *blocks, slot->layout);
    ASSERT_TRUE(walked);
    auto written = sync_mappings_wire::codec::encode_baseline_over(**stored, held->projection.spans,
                                                                   held->projection.observed);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->text, walked->text);
    EXPECT_EQ(written->baseline, sync_mappings_wire::codec::encode_baseline(walked->next));
    // The seat keeps spans only of a seed that comes back as the text.
    if (seat_kept) {
      EXPECT_EQ(written->text, text);
    }
  }
  // Most of the pages are seeded so; the probe covers the path it serves.
  EXPECT_GT(by_the_seat, probe_pages().size() / 2);
}

// A seat that leaves the engine to a restore stores what the built seat
// stores and keeps what it keeps, and a replica restored from that store
// walks to what the built seat's engine walks to; where the seed would not
// come back as the text, the engine is built as before.
TEST_F(SeatThenKeep, ASeatWithoutTheEngineStoresAndKeepsWhatTheBuiltSeatDoes) {
  std::size_t owed = 0;
  for (const std::string& text : probe_pages()) {
    SCOPED_TRACE(::testing::PrintToString(text));
    db::test::Fixture built_fx;
    db::test::Fixture owed_fx;
    auto built = replica::test::restored(*built_fx.db, key);
    auto left = replica::test::restored(*owed_fx.db, key);
    ASSERT_TRUE(built && left);
    ASSERT_TRUE(seat(*built_fx.db, built, text));
    ASSERT_TRUE(seat(*owed_fx.db, left, text, SeatEngine::Owed));
    ASSERT_TRUE(built && left);

    auto built_bytes = built_fx.db->load_baseline("v1", kPage);
    auto owed_bytes = owed_fx.db->load_baseline("v1", kPage);
    ASSERT_TRUE(built_bytes && *built_bytes && owed_bytes && *owed_bytes);
    EXPECT_EQ(**owed_bytes, **built_bytes);
    // The rest of what the page's digest covers (the baseline's mark is
    // the store's own) holds the same rows.
    for (const char* table : {"sync_frontier", "sync_gc", "sync_frames", "sync_confirmed"}) {
      const std::string rows = std::string("SELECT * FROM ") + table + " ORDER BY 1, 2";
      EXPECT_EQ(db::test::query(*owed_fx.db, "v1", rows), db::test::query(*built_fx.db, "v1", rows))
          << table;
    }

    // The engine is left exactly where the built seat keeps the seed's
    // spans, and the spans are the same.
    EXPECT_EQ(left->seed_owed, built->seed_spans.has_value());
    EXPECT_EQ(left->seed_spans, built->seed_spans);
    if (left->seed_owed) {
      ++owed;
      EXPECT_TRUE(left->engine.applied().empty());
    }

    auto built_kept = drive::page_write::work_out_kept(*built, *built_fx.db, "v1");
    auto owed_kept = drive::page_write::work_out_kept(*left, *owed_fx.db, "v1");
    ASSERT_EQ(owed_kept.has_value(), built_kept.has_value());
    if (owed_kept) {
      EXPECT_EQ(owed_kept->projection.spans, built_kept->projection.spans);
      EXPECT_EQ(owed_kept->projection.observed, built_kept->projection.observed);
    }

    // Given up and restored, the page walks as the built seat's engine.
    auto blocks = sync_mappings_wire::codec::decode_baseline_blocks(**built_bytes);
    ASSERT_TRUE(blocks);
    auto walked = sync_mappings::project::project_page(built->engine, *blocks, built->layout);
    ASSERT_TRUE(walked);
    left.reset();
    auto back = replica::test::restored(*owed_fx.db, key);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->seed_owed);
    auto rewalked = sync_mappings::project::project_page(back->engine, *blocks, back->layout);
    ASSERT_TRUE(rewalked);
    EXPECT_EQ(rewalked->text, walked->text);
    EXPECT_EQ(sync_mappings_wire::codec::encode_baseline(rewalked->next),
              sync_mappings_wire::codec::encode_baseline(walked->next));
  }
  EXPECT_GT(owed, probe_pages().size() / 2);
}

// Whatever reaches a page after a seat without its engine (another
// device's frames, an own edit) reaches it restored from the store: it
// leaves the store, the walk and the kept projection exactly as after a
// built seat whose replica the walk evicted before the op came, and shows
// the text a built seat's replica kept resident shows.
TEST_F(SeatThenKeep, APageReachedAfterASeatWithoutTheEngineEndsAsAfterTheBuiltSeat) {
  const std::vector<sync_protocol::Envelope> frames = peer_frames(kEdited);
  struct Case {
    const char* name;
    std::function<void(db::SyncDb&, std::optional<replica::PageReplica>&)> after;
    std::string_view text;
    // An own edit that adds a block draws its id at random: the bytes
    // that hold it differ from run to run on any path.
    bool same_bytes;
  };
  const std::vector<Case> cases = {
      {"a peer's frames applied",
       [&](db::SyncDb&, std::optional<replica::PageReplica>& slot) { apply(*slot, frames); },
       kEdited, true},
      {"an own edit ingested",
       [&](db::SyncDb& db, std::optional<replica::PageReplica>& slot) {
         ASSERT_TRUE(replica::ingest_page_edit(db, slot, key, "v1", kEdited));
       },
       kEdited, false},
      {"the seed's own text ingested",
       [&](db::SyncDb& db, std::optional<replica::PageReplica>& slot) {
         ASSERT_TRUE(replica::ingest_page_edit(db, slot, key, "v1", kSeed));
       },
       kSeed, true},
  };
  // How the seat's replica meets the op: kept resident (built seats only)
  // or given up and restored from the store.
  enum class Seat : std::uint8_t { BuiltResident, BuiltEvicted, Owed };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct End {
      std::string text;
      db::Bytes walked_next;
      std::optional<db::Bytes> stored;
      std::size_t outbound = 0;
      std::size_t applied = 0;
      std::optional<db::Bytes> kept;
    };
    std::map<Seat, End> ends;
    for (Seat way : {Seat::BuiltResident, Seat::BuiltEvicted, Seat::Owed}) {
      db::test::Fixture fx;
      auto slot = replica::test::restored(*fx.db, key);
      ASSERT_TRUE(slot);
      ASSERT_TRUE(
          seat(*fx.db, slot, kSeed, way == Seat::Owed ? SeatEngine::Owed : SeatEngine::Built));
      ASSERT_TRUE(slot);
      EXPECT_EQ(slot->seed_owed, way == Seat::Owed);
      if (way != Seat::BuiltResident) {
        slot.reset();
        slot = replica::test::restored(*fx.db, key);
        ASSERT_TRUE(slot);
      }
      ASSERT_NO_FATAL_FAILURE(c.after(*fx.db, slot));
      ASSERT_TRUE(slot);
      End& end = ends[way];
      auto stored = fx.db->load_baseline("v1", kPage);
      ASSERT_TRUE(stored && *stored);
      end.stored = *stored;
      auto blocks = sync_mappings_wire::codec::decode_baseline_blocks(**stored);
      ASSERT_TRUE(blocks);
      auto walked = sync_mappings::project::project_page(slot->engine, *blocks, slot->layout);
      ASSERT_TRUE(walked);
      end.text = walked->text;
      end.walked_next = sync_mappings_wire::codec::encode_baseline(walked->next);
      end.outbound = slot->outbound.size();
      end.applied = slot->engine.applied().size();
      if (auto held = drive::page_write::work_out_kept(*slot, *fx.db, "v1"))
        end.kept = held->projection.spans;
    }
    const End& owed = ends[Seat::Owed];
    const End& evicted = ends[Seat::BuiltEvicted];
    EXPECT_EQ(owed.text, c.text);
    EXPECT_EQ(owed.text, ends[Seat::BuiltResident].text);
    EXPECT_EQ(owed.text, evicted.text);
    EXPECT_EQ(owed.outbound, evicted.outbound);
    EXPECT_EQ(owed.applied, evicted.applied);
    EXPECT_EQ(owed.kept.has_value(), evicted.kept.has_value());
    if (c.same_bytes) {
      EXPECT_EQ(owed.walked_next, evicted.walked_next);
      EXPECT_EQ(owed.stored, evicted.stored);
      EXPECT_EQ(owed.kept, evicted.kept);
    }
  }
}

// A seat that may leave the engine refuses what the built seat refuses,
// with the same words, and stores nothing; a replica that holds more than
// the store does (a peer's frames before the seat) is seated with its
// engine.
TEST_F(SeatThenKeep, ASeatWithoutTheEngineRefusesAndFallsBackAsTheBuiltSeat) {
  struct Case {
    const char* name;
    std::function<sync_protocol::Bytes(sync_protocol::Nonce&)> sealed;
    std::function<void(replica::PageReplica&)> before;
    std::string want;
    bool owed;
  };
  const auto nothing = [](auto&...) {};
  const auto sealed_text = [&](std::string_view text, const sync_protocol::Key& under) {
    return [text, &under](sync_protocol::Nonce& nonce) {
      nonce.fill(4);
      return sync_protocol::seal::seal_frame(
          under, nonce, sync_protocol::FrameKind::Snapshot, kVault, kPage, 0, 0,
          sync_protocol::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    };
  };
  const sync_protocol::Key other = replica::test::key_of(0x44);
  const std::vector<Case> cases = {
      {"sealed under another key", sealed_text(kSeed, other), nothing,
       "sync error: relay served an unreadable page snapshot", false},
      {"not utf-8", sealed_text("- \xff\xfe\n", key), nothing,
       "sync error: page snapshot is not utf-8: ", false},
      {"frames held before", sealed_text(kSeed, key),
       [&](replica::PageReplica& r) { apply(r, peer_frames(kEdited)); }, "ok", false},
      {"a seed that comes back", sealed_text(kSeed, key), nothing, "ok", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string words[2];
    std::optional<db::Bytes> stored[2];
    for (int owed = 0; owed < 2; ++owed) {
      db::test::Fixture fx;
      auto slot = replica::test::restored(*fx.db, key);
      ASSERT_TRUE(slot);
      ASSERT_NO_FATAL_FAILURE(c.before(*slot));
      sync_protocol::Nonce nonce{};
      const sync_protocol::Bytes sealed = c.sealed(nonce);
      auto seated = seat_relay_baseline(slot, key, *fx.db, "v1", sealed, nonce,
                                        owed ? SeatEngine::Owed : SeatEngine::Built);
      words[owed] = seated ? "ok" : seated.error().message();
      ASSERT_TRUE(slot);
      EXPECT_EQ(slot->seed_owed, owed == 1 && c.owed);
      auto bytes = fx.db->load_baseline("v1", kPage);
      ASSERT_TRUE(bytes);
      stored[owed] = *bytes;
    }
    EXPECT_EQ(words[0].substr(0, c.want.size()), c.want);
    EXPECT_EQ(words[1], words[0]);
    EXPECT_EQ(stored[1], stored[0]);
  }
}

// The projection leg's take of a projection kept of a page seated with
// nothing since gives, byte for byte, what writing its spans over the
// stored baseline gives (the text, the next baseline, the mark it is held
// under), for either seat and for a page whose stored row was rewritten
// after the seat with the seed's own blocks (the spans then no longer
// spell the row's bytes).
TEST_F(SeatThenKeep, TakingASeatsKeptProjectionGivesWhatWritingItOverTheStoreGives) {
  std::size_t from_the_seat = 0;
  for (const std::string& text : probe_pages()) {
    for (SeatEngine engine : {SeatEngine::Built, SeatEngine::Owed}) {
      SCOPED_TRACE(::testing::PrintToString(text) +
                   (engine == SeatEngine::Owed ? " owed" : " built"));
      db::test::Fixture fx;
      auto slot = replica::test::restored(*fx.db, key);
      ASSERT_TRUE(slot);
      ASSERT_TRUE(seat(*fx.db, slot, text, engine));
      ASSERT_TRUE(slot);
      auto held = drive::page_write::work_out_kept(*slot, *fx.db, "v1");
      if (!held) continue;
      if (held->projection.seed_mark) ++from_the_seat;
      // The same projection without the seat's mark takes the way that
      // writes the spans over the stored bytes.
      auto without = *held;
      without.projection.seed_mark.reset();
      // First as seated, then with the row rewritten with the seed's own
      // blocks and a clock.
      for (bool rewritten : {false, true}) {
        SCOPED_TRACE(rewritten ? "rewritten" : "as seated");
        if (rewritten) {
          auto stored = fx.db->load_decoded_baseline("v1", kPage);
          ASSERT_TRUE(stored && *stored);
          (*stored)->observed[replica::test::kOther] = sync_engine::Hlc{5, 1};
          ASSERT_TRUE(fx.db->store_baseline("v1", kPage, **stored));
        }
        drive::page_write::KeptProjections kept;
        drive::page_write::KeptProjections written_over;
        kept.keep(*fx.db, "v1", {*held});
        written_over.keep(*fx.db, "v1", {without});
        auto took = kept.take(*fx.db, "v1", kPage);
        auto want = written_over.take(*fx.db, "v1", kPage);
        ASSERT_EQ(took.has_value(), want.has_value());
        if (!want) continue;
        EXPECT_EQ(took->text, want->text);
        EXPECT_EQ(took->next, want->next);
        EXPECT_EQ(took->held_under, want->held_under);
        if (!rewritten) EXPECT_EQ(took->text, text);
        EXPECT_EQ(took->held_under.has_value(), !rewritten);
      }
    }
  }
  // Most pages are kept from the seat's spans; the probe covers that way.
  EXPECT_GT(from_the_seat, probe_pages().size());
}

}  // namespace
}  // namespace nolvi::features::sync::onboarding
