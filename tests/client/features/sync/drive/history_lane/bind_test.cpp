// History page identities and bindings on real history.db files: claiming
// a registry path for bound pages (merging a disposable page away),
// adopting a page under its derived identity, recording a binding with its
// "bind" record, and the data root's disk-full latch around those writes.

#include <gtest/gtest.h>

#include <cctype>

#include "client/support/sql_rows.hpp"
#include "sync-protocol/hex.hpp"
#include "sync-protocol/history_frame.hpp"
#include "tests/client/features/sync/drive/history_lane/lane_fixture.hpp"

namespace nolvi::features::sync::drive::history_lane::testing {
namespace {

using history::test::id;

// An id of one repeated byte, which is easy to tell apart in a dump of rows.
Id16 sync_page(std::uint8_t n) {
  Id16 out{};
  out.fill(n);
  return out;
}

// As SQLite's hex() writes them.
std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out = sync_protocol::hex_lower(bytes);
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, and char may be signed.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Offers the lane a text picture of the three tables and short ways to lay out rows. Tests take
// the picture before and after a call and compare the two to show that nothing was written.
struct BindLane : OfflineLane {
  std::string rows(std::string_view sql) { return nolvi::test::sql_rows(conn(), sql); }
  // Everything the identity steps may write.
  std::string everything() {
    // The rows are sorted, so two stores with the same content give the same text however they
    // were filled. Nonces are included, so a record sealed afresh also counts as a change.
    return rows(
               "SELECT hex(id), path, retired_path, retired_at_ms, hex(mark_content), "
               "mark_provenance, hex(mark_source_page) FROM history_pages ORDER BY id") +
           "--\n" +
           rows(
               "SELECT hex(generation), hex(page_id), hex(page) FROM history_bindings ORDER BY "
               "page") +
           "--\n" +
           rows(
               "SELECT kind, hex(page), hex(actor), seq, shared, hex(nonce), hex(source_page) "
               "FROM history_records ORDER BY actor, seq");
  }
  // A local-only projection revision of this device: all a disposable page
  // may hold.
  void projection(const PageId& page, std::int64_t seq) {
    auto r = revision(page, seq);
    // The kind alone does not make a page disposable. The record must also stay local, as the
    // cases of a pending and of a peer's projection show.
    r.revision_kind = "projection";
    insert(r);
  }
  // A pending record of `page` sealed under `nonce`.
  void pending(const PageId& page, std::int64_t seq, std::uint8_t nonce,
               std::optional<PageId> source = std::nullopt) {
    auto r = revision(page, seq);
    r.plane = kPlane;
    r.actor = kActor;
    // Shared is 0 while the record waits to be sent. Together with the plane, the actor and a
    // nonce, this makes it a record whose sealed bytes matter to others.
    r.shared = 0;
    r.nonce = history::capture::SealNonce{};
    r.nonce->fill(nonce);
    // The source names a page, an actor and a seq. When that page is merged into another, this is
    // the reference that has to follow.
    if (source) r.provenance = history::capture::Provenance::restore({*source, kActor, 1});
    insert(r);
  }
  // Adds the binding alone. A test that also needs the page's own row has to make it with page().
  void bind_row(const Id16& page_id, const PageId& page) {
    exec("INSERT INTO history_bindings (generation, page_id, page) VALUES (x'" + hex(kGeneration) +
         "', x'" + hex(page_id) + "', x'" + hex(page) + "')");
  }
  std::string page_row(const PageId& page) {
    // hex() turns a missing value into empty text, so the CASE writes NULL to keep an absent mark
    // apart from an empty one. A page without a row gives an empty string.
    return rows(
        "SELECT path, retired_path, CASE WHEN mark_content IS NULL THEN 'NULL' ELSE "
        "hex(mark_content) END, mark_provenance FROM history_pages WHERE id = x'" +
        hex(page) + "'");
  }
};

// ---- Disposable pages ----

TEST(HistoryLaneBind, APageIsDisposableOnlyWhenNothingDependsOnIt) {
  struct Case {
    const char* name;
    std::function<void(BindLane&)> setup;
    bool disposable;
  };
  // Each case adds one thing to page 9, which lives at a.md. A mark that was only observed and
  // projections that never leave this device can be lost; the other cases hold something that
  // another row or device relies on.
  const Case cases[] = {
      {"a bare page", [](BindLane&) {}, true},
      {"an observed mark and local projections",
       [](BindLane& f) {
         // No WHERE is needed, since page 9 is the only row at this point.
         f.exec("UPDATE history_pages SET mark_content = x'00', mark_provenance = 'observed'");
         f.projection(id(9), 1);
         f.projection(id(9), 2);
       },
       true},
      {"a restored mark",
       [](BindLane& f) {
         f.exec("UPDATE history_pages SET mark_content = x'00', mark_provenance = 'restore'");
       },
       false},
      {"a saved revision", [](BindLane& f) { f.insert(f.revision(id(9), 1)); }, false},
      {"a pending projection",
       [](BindLane& f) {
         // The same kind as the disposable projections above. What makes the difference is that it
         // waits to be shared: it has an actor, a nonce and shared set to 0.
         auto r = f.revision(id(9), 1);
         r.revision_kind = "projection";
         r.actor = kActor;
         r.shared = 0;
         r.nonce = history::capture::SealNonce{};
         f.insert(r);
       },
       false},
      {"a peer's projection",
       [](BindLane& f) {
         auto r = f.revision(id(9), 1);
         r.revision_kind = "projection";
         // A projection that came from another device is history this device did not make, so it
         // keeps the page.
         r.own = false;
         f.insert(r);
       },
       false},
      {"a binding", [](BindLane& f) { f.bind_row(sync_page(3), id(9)); }, false},
      {"an alias of another page",
       [](BindLane& f) {
         // An alias row ties the page down from either side: here page 9 is the alias, in the next
         // case the canonical page.
         f.exec("INSERT INTO history_aliases (alias, canonical) VALUES (x'" + hex(id(9)) + "', x'" +
                hex(id(1)) + "')");
       },
       false},
      {"a canonical with an alias",
       [](BindLane& f) {
         f.exec("INSERT INTO history_aliases (alias, canonical) VALUES (x'" + hex(id(1)) + "', x'" +
                hex(id(9)) + "')");
       },
       false},
  };
  for (const Case& c : cases) {
    BindLane f;
    f.page(id(9), "a.md");
    c.setup(f);
    auto got = bind::page_is_disposable(f.db, kVaultId, id(9));
    ASSERT_TRUE(got) << c.name << ": " << message_of(got);
    EXPECT_EQ(*got, c.disposable) << c.name;
  }
  BindLane f;
  // A page without a row is answered with false, not with an error, so callers cannot take it for
  // one that may be merged away.
  EXPECT_EQ(bind::page_is_disposable(f.db, kVaultId, id(9)), false) << "no row";
}

// ---- Bound pages ----

TEST(HistoryLaneBind, BoundPagesAreThePagesOfOneSyncPageInOneGeneration) {
  BindLane f;
  // Bound as 7 and then 2, yet expected back as 2 and then 7: the order is by page and not by
  // insertion.
  f.bind_row(sync_page(3), id(7));
  f.bind_row(sync_page(3), id(2));
  f.bind_row(sync_page(4), id(5));
  f.exec("INSERT INTO history_bindings (generation, page_id, page) VALUES (x'" + hex(sync_page(9)) +
         "', x'" + hex(sync_page(3)) + "', x'" + hex(id(1)) + "')");
  EXPECT_EQ(bind::bound_pages(f.db, kVaultId, kGeneration, sync_page(3)),
            (std::vector<PageId>{id(2), id(7)}));
  // A sync page without bindings gives an empty list, not an error.
  EXPECT_EQ(bind::bound_pages(f.db, kVaultId, kGeneration, sync_page(6)), std::vector<PageId>{});

  // One page of another width spoils the whole read.
  f.exec("INSERT INTO history_bindings (generation, page_id, page) VALUES (x'" + hex(kGeneration) +
         "', x'" + hex(sync_page(3)) + "', x'0102')");
  // The value x'0102' has two bytes. The two good pages are not returned without it, because a
  // shortened list would look like a complete one.
  auto spoiled = bind::bound_pages(f.conn(), kGeneration, sync_page(3));
  EXPECT_EQ(message_of(spoiled), "io error: history binding page: expected 16 bytes, found 2");
}

// ---- Claiming a path ----

TEST(HistoryLaneBind, ClaimOutcomesForOneCandidate) {
  struct Case {
    const char* name;
    std::function<void(BindLane&)> setup;
    bind::ClaimOutcome outcome;
  };
  // The outcome depends on who stands at a.md and where the candidate is. Retirement counts only
  // for the path itself: a candidate retired from b.md may still take a.md.
  const Case cases[] = {
      {"nothing there", [](BindLane&) {}, bind::ClaimOutcome::Claimed},
      {"the candidate is there", [](BindLane& f) { f.page(id(1), "a.md"); },
       bind::ClaimOutcome::AlreadyThere},
      {"another page with history is there",
       [](BindLane& f) {
         // The saved revision is what makes this Held. A page with no history at the path would be
         // disposable and would be merged into the candidate instead.
         f.page(id(9), "a.md");
         f.insert(f.revision(id(9), 1));
       },
       bind::ClaimOutcome::Held},
      {"the candidate lives elsewhere", [](BindLane& f) { f.page(id(1), "b.md"); },
       bind::ClaimOutcome::Elsewhere},
      {"another page was retired here", [](BindLane& f) { f.page(id(9), std::nullopt, "a.md", 5); },
       bind::ClaimOutcome::RetiredHere},
      {"the candidate was retired here",
       [](BindLane& f) { f.page(id(1), std::nullopt, "a.md", 5); },
       bind::ClaimOutcome::RetiredHere},
      {"the candidate was retired elsewhere",
       [](BindLane& f) { f.page(id(1), std::nullopt, "b.md", 5); }, bind::ClaimOutcome::Claimed},
  };
  for (const Case& c : cases) {
    BindLane f;
    c.setup(f);
    // Taken after the setup and before the call, so it shows whatever the claim itself wrote.
    const std::string before = f.everything();
    auto got = bind::claim_path_for(f.db, kVaultId, "a.md", id(1));
    ASSERT_TRUE(got) << c.name << ": " << message_of(got);
    EXPECT_EQ(*got, c.outcome) << c.name;
    if (c.outcome == bind::ClaimOutcome::Claimed) {
      // The candidate is live at the path and no longer retired. For the one that was retired from
      // b.md this means that the claim also cleared its retired_path.
      EXPECT_EQ(f.page_row(id(1)), "a.md|NULL|NULL|NULL\n") << c.name;
    } else {
      EXPECT_EQ(f.everything(), before) << c.name << ": nothing may change";
    }
  }
}

// No candidate takes a path held by a page with history of its own, nor a
// path some page was retired from, the candidate itself included.
TEST(HistoryLaneBind, ClaimsThatWriteNothing) {
  struct Case {
    const char* name;
    std::function<void(BindLane&)> setup;
  };
  const Case cases[] = {
      {"another page retired here", [](BindLane& f) { f.page(id(5), std::nullopt, "a.md", 5); }},
      {"the first candidate retired here",
       [](BindLane& f) { f.page(id(1), std::nullopt, "a.md", 5); }},
      {"a page with a saved revision here",
       [](BindLane& f) {
         // The page has a mark as well as a saved revision, so the comparison below would also
         // notice a claim that touched the mark alone.
         f.page(id(9), "a.md", std::nullopt, 0, "held text");
         f.insert(f.revision(id(9), 1));
       }},
  };
  for (const Case& c : cases) {
    BindLane f;
    c.setup(f);
    const std::string before = f.everything();
    // The second candidate has no row and could take a free path. It gets no turn, because a held
    // or retired path ends the claim for the whole list.
    const std::vector<PageId> candidates = {id(1), id(2)};
    auto claimed = bind::claim_path(f.context(), "a.md", candidates);
    ASSERT_TRUE(claimed) << c.name << ": " << message_of(claimed);
    EXPECT_FALSE(*claimed) << c.name;
    EXPECT_EQ(f.everything(), before) << c.name;
  }
}

TEST(HistoryLaneBind, ACandidateLiveElsewhereGivesWayToTheNext) {
  BindLane f;
  f.page(id(1), "b.md");
  // Page 1 lives at b.md and is passed over, page 2 takes the path, and page 3 is never reached,
  // so it must not even get a row.
  const std::vector<PageId> candidates = {id(1), id(2), id(3)};
  auto claimed = bind::claim_path(f.context(), "a.md", candidates);
  ASSERT_TRUE(claimed) << message_of(claimed);
  EXPECT_TRUE(*claimed);
  EXPECT_EQ(f.page_row(id(1)), "b.md|NULL|NULL|NULL\n");
  EXPECT_EQ(f.page_row(id(2)), "a.md|NULL|NULL|NULL\n");
  EXPECT_EQ(f.page_row(id(3)), "");

  // A candidate already there ends the claim at once.
  claimed = bind::claim_path(f.context(), "a.md", candidates);
  ASSERT_TRUE(claimed) << message_of(claimed);
  // False says that this call claimed nothing, not that the path is empty: page 2 still lives
  // there from the first claim.
  EXPECT_FALSE(*claimed);
}

TEST(HistoryLaneBind, AClaimMergesTheDisposablePageAtThePathIntoTheClaimer) {
  for (const bool marked : {true, false}) {
    SCOPED_TRACE(marked ? "a marked page" : "an unmarked page");
    BindLane f;
    // The claimer has a mark of its own, which the merged page's replaces.
    f.page(id(1), std::nullopt, std::nullopt, 0, "claimer's text");
    if (marked) {
      f.page(id(9), "a.md", std::nullopt, 0, "disposable text");
    } else {
      f.page(id(9), "a.md");
    }
    // Gives the disposable page a record of its own, which must move to the claimer instead of
    // vanishing with the page.
    f.projection(id(9), 1);
    // Another page restored from the disposable one: a pending record and a
    // mark that name it as their source.
    f.page(id(4), "d.md");
    f.pending(id(4), 2, 0x44, id(9));
    f.exec(
        "UPDATE history_pages SET mark_content = x'00', mark_provenance = 'restore', "
        "mark_source_page = x'" +
        hex(id(9)) +
        "', mark_source_actor = x'0000000000000007', mark_source_seq = 1 WHERE "
        "id = x'" +
        hex(id(4)) + "'");
    // A pending record that names no source. Its bytes do not change in the merge, so it serves as
    // the counterpart to the one above.
    f.pending(id(4), 3, 0x45);

    const std::vector<PageId> candidates = {id(1)};
    auto claimed = bind::claim_path(f.context(), "a.md", candidates);
    ASSERT_TRUE(claimed) << message_of(claimed);
    EXPECT_TRUE(*claimed);

    EXPECT_EQ(f.rows("SELECT count(*) FROM history_pages WHERE id = x'" + hex(id(9)) + "'"), "0\n");
    // The claimer takes over the mark of the merged page even when there is none. An unmarked page
    // therefore leaves NULL, and the claimer's own text is forgotten in both rounds.
    const std::string mark =
        marked
            ? hex(history::capture::content_address(history::test::bytes_of("disposable text"))) +
                  "|observed"
            : "NULL|NULL";
    EXPECT_EQ(f.page_row(id(1)), "a.md|NULL|" + mark + "\n");
    // Seq 1 is the projection of the disposable page, now listed under the claimer.
    EXPECT_EQ(f.rows("SELECT hex(page) FROM history_records WHERE seq = 1"), hex(id(1)) + "\n");
    EXPECT_EQ(f.rows("SELECT hex(source_page) FROM history_records WHERE seq = 2"),
              hex(id(1)) + "\n");
    EXPECT_EQ(
        f.rows("SELECT hex(mark_source_page) FROM history_pages WHERE id = x'" + hex(id(4)) + "'"),
        hex(id(1)) + "\n");
    // The record whose bytes change is sealed afresh; the other keeps its
    // nonce.
    const std::string renewed = f.rows("SELECT hex(nonce) FROM history_records WHERE seq = 2");
    // 24 bytes make 48 hex digits, and the newline makes 49.
    EXPECT_EQ(renewed.size(), 49u) << renewed;
    // The old nonce was 0x44 throughout, which prints as 48 fours. Keeping it would seal two
    // different contents under one nonce, which a cipher with nonces does not allow.
    EXPECT_NE(renewed, std::string(48, '4') + "\n");
    EXPECT_EQ(f.rows("SELECT hex(nonce) FROM history_records WHERE seq = 3"),
              "454545454545454545454545454545454545454545454545\n");
  }
}

// ---- Derived identities ----

TEST(HistoryLaneBind, ADerivedPageIsAdoptedAndBoundOnlyWhereNothingStands) {
  const Id16 page_id = sync_page(0x33);
  // The identity follows from the plane and the sync page alone, so the test can work out
  // beforehand which page the adoption has to use.
  const PageId derived = sync_protocol::history::history_page_id(kPlane, page_id);
  struct Case {
    const char* name;
    std::function<void(BindLane&)> setup;
    bool adopted;
  };
  // A row of the derived page is no obstacle as long as it is neither live, retired nor bound.
  // Another page at the path, live or retired, stops the adoption even when the derived page is
  // new.
  const Case cases[] = {
      {"a page never seen", [](BindLane&) {}, true},
      {"its row, unbound", [&](BindLane& f) { f.page(derived, std::nullopt); }, true},
      {"its row live elsewhere", [&](BindLane& f) { f.page(derived, "b.md"); }, false},
      {"its row retired", [&](BindLane& f) { f.page(derived, std::nullopt, "b.md", 5); }, false},
      {"another page at the path", [](BindLane& f) { f.page(id(9), "a.md"); }, false},
      {"a page retired from the path", [](BindLane& f) { f.page(id(9), std::nullopt, "a.md", 5); },
       false},
      {"its binding already there",
       [&](BindLane& f) {
         // The row alone would be adopted, as the second case shows; the binding is what turns
         // this one down.
         f.page(derived, std::nullopt);
         f.bind_row(page_id, derived);
       },
       false},
  };
  for (const Case& c : cases) {
    BindLane f;
    c.setup(f);
    const std::string before = f.everything();
    // Resolved after the setup and handed in, so the adoption works on the plane given here.
    const auto capture = history::capture::capture_plane(f.db, &f.account, kVaultId, false);
    auto adopted = bind::adopt_derived_page(f.context(), capture, "a.md", page_id);
    ASSERT_TRUE(adopted) << c.name << ": " << message_of(adopted);
    EXPECT_EQ(*adopted, c.adopted) << c.name;
    if (!c.adopted) {
      EXPECT_EQ(f.everything(), before) << c.name << ": nothing may change";
      continue;
    }
    EXPECT_EQ(f.page_row(derived), "a.md|NULL|NULL|NULL\n") << c.name;
    // The SELECT has no WHERE, so this also shows that the adoption made exactly one binding.
    EXPECT_EQ(f.rows("SELECT hex(generation), hex(page_id), hex(page) FROM history_bindings"),
              hex(kGeneration) + "|" + hex(page_id) + "|" + hex(derived) + "\n")
        << c.name;
    // The record is this device's own, holds seq 1, the first drawn, and is still pending with
    // shared at 0. It carries the generation and the sync page, which with its page make up the
    // whole binding.
    EXPECT_EQ(f.rows("SELECT kind, hex(plane), hex(actor), seq, own, shared, length(nonce), "
                     "minted_at_ms, hex(generation), hex(page_id) FROM history_records WHERE "
                     "page = x'" +
                     hex(derived) + "'"),
              "bind|" + hex(kPlane) + "|0000000000000007|1|1|0|24|" + std::to_string(kNowMs) + "|" +
                  hex(kGeneration) + "|" + hex(page_id) + "\n")
        << c.name;
  }
}

// ---- Recording a binding ----

TEST(HistoryLaneBind, ABindingIsRecordedOnceWithItsSharedRecord) {
  BindLane f;
  f.page(id(1), "a.md");
  // Page 1 is bound to sync page 3 and then to sync page 4. Both calls return true, because a
  // binding is the pair and one page may stand in several.
  auto first =
      bind::record_binding(f.db, &f.account, kVaultId, kGeneration, sync_page(3), id(1), 1234);
  ASSERT_TRUE(first) << message_of(first);
  EXPECT_TRUE(*first);
  auto second =
      bind::record_binding(f.db, &f.account, kVaultId, kGeneration, sync_page(4), id(1), 1235);
  ASSERT_TRUE(second) << message_of(second);
  EXPECT_TRUE(*second);
  const std::string recorded = f.everything();
  EXPECT_EQ(f.rows("SELECT hex(page_id), seq, minted_at_ms, length(nonce) FROM history_records "
                   "WHERE kind = 'bind' ORDER BY seq"),
            hex(sync_page(3)) + "|1|1234|24\n" + hex(sync_page(4)) + "|2|1235|24\n");
  // Two pending records never share a nonce.
  EXPECT_EQ(f.rows("SELECT count(DISTINCT nonce) FROM history_records"), "2\n");

  // The same binding again: nothing, not even a coordinate drawn.
  auto again =
      bind::record_binding(f.db, &f.account, kVaultId, kGeneration, sync_page(3), id(1), 9999);
  ASSERT_TRUE(again) << message_of(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(f.everything(), recorded);
  // Two bindings drew seqs 1 and 2. A repeat that drew one before noticing the existing row would
  // have moved the floor to 3 and left a gap.
  EXPECT_EQ(f.account.floor(kActor), 2);
}

TEST(HistoryLaneBind, NoBindingWithoutASharedCoordinate) {
  struct Case {
    const char* name;
    std::function<void(BindLane&)> setup;
  };
  // The three cases fail at different places, but each answers false without an error and writes
  // no row: a binding that cannot be shared is not recorded at all.
  const Case cases[] = {
      {"the vault has no root", [](BindLane& f) { f.account.exec("DELETE FROM vault_roots"); }},
      {"the vault's root is zero",
       [](BindLane& f) {
         f.account.exec("DELETE FROM vault_roots");
         // A root that is present but zero is treated like a missing one.
         f.account.set_root(kVaultId, Id16{});
       }},
      {"this device's actor cannot be read", [](BindLane& f) { f.account.available = false; }},
  };
  for (const Case& c : cases) {
    BindLane f;
    f.page(id(1), "a.md");
    c.setup(f);
    const std::string before = f.everything();
    auto recorded =
        bind::record_binding(f.db, &f.account, kVaultId, kGeneration, sync_page(3), id(1), 1);
    ASSERT_TRUE(recorded) << c.name << ": " << message_of(recorded);
    EXPECT_FALSE(*recorded) << c.name;
    EXPECT_EQ(f.everything(), before) << c.name;
  }

  // The seq floor fails after the plane was resolved: the binding is not
  // kept without the record that shares it.
  BindLane f;
  f.page(id(1), "a.md");
  const std::string before = f.everything();
  // The plane is resolved while the account still answers. Calling commit_binding directly lets
  // the account fail between that step and the drawing of the seq, which record_binding gives no
  // chance to do.
  bind::BindingRequest request{
      kGeneration,
      sync_page(3),
      id(1),
      {history::capture::capture_plane(f.db, &f.account, kVaultId, false), 1},
      ""};
  f.account.available = false;
  auto recorded = bind::commit_binding(f.db, kVaultId, request);
  ASSERT_TRUE(recorded) << message_of(recorded);
  // The page row existed before; what must be absent is a binding without its record, which other
  // devices would never learn of.
  EXPECT_FALSE(*recorded);
  EXPECT_EQ(f.everything(), before);
}

// Bindings recorded together write what recording them one by one
// writes: each new binding with its "bind" record at the next seqs of the
// floor, nothing for one that exists, every pending record under a nonce
// of its own; and nothing at all where no shared coordinate can be had.
TEST(HistoryLaneBind, BindingsRecordedTogetherWriteWhatOneByOneWrites) {
  // The second pair is already recorded by set_up, and the third binds page 2 to another sync
  // page. The batch therefore mixes new pairs with an old one between them.
  const std::vector<std::pair<Id16, PageId>> bindings = {
      {sync_page(3), id(1)}, {sync_page(4), id(2)}, {sync_page(5), id(2)}};
  const auto set_up = [](BindLane& f) {
    f.page(id(1), "a.md");
    f.page(id(2), "b.md");
    // An ASSERT can only stand in a function that returns void, and it leaves just this lambda, so
    // set_up returns nothing.
    ASSERT_TRUE(
        bind::record_binding(f.db, &f.account, kVaultId, kGeneration, sync_page(4), id(2), 7));
  };
  // Nonces differ between the two stores, so their length is compared and not their bytes. This is
  // why everything() would not do here.
  const auto written = [](BindLane& f) {
    return f.rows(
               "SELECT hex(generation), hex(page_id), hex(page) FROM history_bindings ORDER "
               "BY page_id") +
           f.rows(
               "SELECT kind, hex(page), hex(page_id), hex(actor), seq, shared, minted_at_ms, "
               "length(nonce) FROM history_records ORDER BY actor, seq");
  };

  BindLane one;
  set_up(one);
  std::vector<bool> each;
  for (const auto& [page_id, page] : bindings) {
    auto r = bind::record_binding(one.db, &one.account, kVaultId, kGeneration, page_id, page, 50);
    ASSERT_TRUE(r) << message_of(r);
    each.push_back(*r);
  }
  BindLane together;
  set_up(together);
  auto recorded =
      bind::record_bindings(together.db, &together.account, kVaultId, kGeneration, bindings, 50);
  ASSERT_TRUE(recorded) << message_of(recorded);
  // The answers keep the order of the request, and false marks the pair that was already there.
  EXPECT_EQ(*recorded, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(*recorded, each);
  EXPECT_EQ(written(together), written(one));
  // One seq from set_up and two for the new pairs. The existing pair draws none, so the records
  // hold 1, 2 and 3 without a gap.
  EXPECT_EQ(together.account.floor(kActor), 3);
  // Fresh nonces have to differ within a batch too, not only from those stored before it.
  EXPECT_EQ(together.rows("SELECT count(DISTINCT nonce) FROM history_records"), "3\n");

  BindLane rootless;
  rootless.page(id(1), "a.md");
  rootless.account.exec("DELETE FROM vault_roots");
  const std::string before = rootless.everything();
  auto none =
      bind::record_bindings(rootless.db, &rootless.account, kVaultId, kGeneration, bindings, 50);
  ASSERT_TRUE(none) << message_of(none);
  // There is still one answer for each pair, so a caller can match them by position.
  EXPECT_EQ(*none, (std::vector<bool>{false, false, false}));
  EXPECT_EQ(rootless.everything(), before);
}

TEST(HistoryLaneBind, ClaimsMadeTogetherWriteWhatOneByOneWrites) {
  // The claims depend on each other: page 1 takes a.md first, so its claim on d.md must find it
  // living elsewhere. A batch that judged them all against the starting state would let it take
  // both paths.
  const std::vector<std::pair<std::string, PageId>> claims = {
      {"a.md", id(1)}, {"b.md", id(2)}, {"c.md", id(3)}, {"d.md", id(1)}, {"e.md", id(4)}};
  const auto set_up = [](BindLane& f) {
    // Disposable pages at a.md and b.md, one with a projection of its own;
    // a page with history holds c.md; e.md is free.
    f.page(id(9), "a.md");
    f.projection(id(9), 1);
    f.page(id(8), "b.md");
    f.page(id(7), "c.md");
    f.insert(f.revision(id(7), 2));
  };
  BindLane one;
  set_up(one);
  std::vector<bind::ClaimOutcome> each;
  for (const auto& [path, candidate] : claims) {
    auto r = bind::claim_path_for(one.db, kVaultId, path, candidate);
    ASSERT_TRUE(r) << message_of(r);
    each.push_back(*r);
  }
  BindLane together;
  set_up(together);
  auto outcomes = bind::claim_paths_for(together.db, kVaultId, claims);
  ASSERT_TRUE(outcomes) << message_of(outcomes);
  using enum bind::ClaimOutcome;
  // Held and Elsewhere do not stop the batch: e.md after them is still claimed.
  EXPECT_EQ(*outcomes,
            (std::vector<bind::ClaimOutcome>{Claimed, Claimed, Held, Elsewhere, Claimed}));
  EXPECT_EQ(*outcomes, each);
  // Whole stores can be compared, nonces included, because no pending record here has to be sealed
  // again.
  EXPECT_EQ(together.everything(), one.everything());
}

TEST(HistoryLaneBind, ClaimsMadeTogetherRepointWhatWasRestoredFromAMergedPage) {
  // What names the disposable page at a.md as its source: a pending
  // record's restore, a page's mark, both or neither; b.md's merge comes
  // first in the batch and names nothing.
  struct Case {
    std::string name;
    bool record;
    bool mark;
  };
  for (const Case& c : {Case{"a record", true, false}, Case{"a mark", false, true},
                        Case{"both", true, true}, Case{"neither", false, false}}) {
    SCOPED_TRACE(c.name);
    BindLane f;
    f.page(id(8), "b.md");
    f.page(id(9), "a.md");
    // Its seq of 1 is how the projection is found again once the merge has moved it to page 1.
    f.projection(id(9), 1);
    f.page(id(4), "d.md");
    if (c.record) {
      f.pending(id(4), 2, 0x44, id(9));
    } else {
      // The same record without a source. It is present in each case, so the nonce check at the
      // end has something to read either way.
      f.pending(id(4), 2, 0x44);
    }
    if (c.mark) {
      f.exec(
          "UPDATE history_pages SET mark_content = x'00', mark_provenance = 'restore', "
          "mark_source_page = x'" +
          hex(id(9)) +
          "', mark_source_actor = x'0000000000000007', mark_source_seq = 1 WHERE id = x'" +
          hex(id(4)) + "'");
    }
    // Two merges in one batch, each into a different page. What named page 9 must end at page 1
    // and not at page 2, which took in page 8.
    const std::vector<std::pair<std::string, PageId>> claims = {{"b.md", id(2)}, {"a.md", id(1)}};
    auto outcomes = bind::claim_paths_for(f.db, kVaultId, claims);
    ASSERT_TRUE(outcomes) << message_of(outcomes);
    using enum bind::ClaimOutcome;
    EXPECT_EQ(*outcomes, (std::vector<bind::ClaimOutcome>{Claimed, Claimed}));
    EXPECT_EQ(f.rows("SELECT count(*) FROM history_pages WHERE id IN (x'" + hex(id(8)) + "', x'" +
                     hex(id(9)) + "')"),
              "0\n");
    EXPECT_EQ(f.rows("SELECT hex(page) FROM history_records WHERE seq = 1"), hex(id(1)) + "\n");
    // (SQLite's hex() of no value is the empty text.)
    EXPECT_EQ(f.rows("SELECT hex(source_page) FROM history_records WHERE seq = 2"),
              (c.record ? hex(id(1)) : std::string()) + "\n");
    EXPECT_EQ(
        f.rows("SELECT hex(mark_source_page) FROM history_pages WHERE id = x'" + hex(id(4)) + "'"),
        (c.mark ? hex(id(1)) : std::string()) + "\n");
    // A record restored from the merged page changes its bytes: it is
    // sealed afresh; one that names nothing keeps its nonce.
    const std::string nonce = f.rows("SELECT hex(nonce) FROM history_records WHERE seq = 2");
    // Both sides are truth values: the nonce is unchanged exactly when the record named no source.
    // In the case of a mark alone, page 4's row changes but its record must not be sealed again.
    EXPECT_EQ(nonce == std::string(48, '4') + "\n", !c.record) << nonce;
  }
}

// ---- The disk-full latch ----

TEST(HistoryLaneBind, AFullDiskSetsTheLatchAndTheNextWriteClearsIt) {
  struct Case {
    const char* name;
    // The path decides the size of the write: a very long one needs room that the store lacks, a
    // short one still fits.
    std::function<Result<bool>(BindLane&, const std::string& path)> write;
  };
  const Case cases[] = {
      {"a claim",
       [](BindLane& f, const std::string& path) {
         // The length also picks the page: the long path goes to page 1 and c.md, with 4
         // characters, to page 2. The second write thus does not lean on the page that the refused
         // one was about.
         const std::vector<PageId> candidates = {id(path.size() > 8 ? 1 : 2)};
         return bind::claim_path(f.context(), path, candidates);
       }},
      {"an adoption",
       [](BindLane& f, const std::string& path) {
         const auto capture = history::capture::capture_plane(f.db, &f.account, kVaultId, false);
         return bind::adopt_derived_page(f.context(), capture, path,
                                         sync_page(path.size() > 8 ? 1 : 2));
       }},
  };
  for (const Case& c : cases) {
    BindLane f;
    f.page(id(1), std::nullopt);
    ASSERT_NO_FATAL_FAILURE(f.fill_the_disk());
    // 64 * 1024 is 65'536 characters for a single path, far more than one small row needs.
    auto full = c.write(f, std::string(64 * 1024, 'n'));
    EXPECT_FALSE(full) << c.name;
    EXPECT_TRUE(f.exhaustion.is_data_root_full()) << c.name;

    // Nothing is freed or released in between. The write succeeds because it is small, and a
    // successful write is what clears the latch.
    auto fine = c.write(f, "c.md");
    ASSERT_TRUE(fine) << c.name << ": " << message_of(fine);
    EXPECT_TRUE(*fine) << c.name;
    EXPECT_FALSE(f.exhaustion.is_data_root_full()) << c.name;
  }
}

}  // namespace
}  // namespace nolvi::features::sync::drive::history_lane::testing
