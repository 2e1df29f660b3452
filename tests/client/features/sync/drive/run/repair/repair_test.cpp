// The repair and onboarding leg against a real relay on loopback: a fresh
// device onboarding what another device pushed with snapshots, repair pages
// that catch up or won't load, the relay's scripted violations of the first
// exchange and of the blob reads, the sets' counting and the stops between
// pages; turns of many pages sharing their exchanges and a turn failing
// between others; the seating of a relay snapshot as a page's baseline;
// and the projections kept of pages settled past the residency budget.

#include <gtest/gtest.h>

#include <sodium.h>

#include "client/base/log_capture.hpp"
#include "client/features/sync/drive/batch/batch.hpp"
#include "client/features/sync/drive/exchange/drain/drain.hpp"
#include "client/features/sync/drive/page_write/page_write.hpp"
#include "client/features/sync/drive/run/repair/repair.hpp"
#include "client/features/sync/onboarding/onboarding.hpp"
#include "sync-mappings/project.hpp"
#include "sync-protocol/compact.hpp"
#include "tests/client/features/sync/db/support.hpp"
#include "tests/client/features/sync/drive/run/legs_in_fixture.hpp"
#include "tests/client/features/sync/replica/support.hpp"

namespace nolvi::features::sync::drive::run::repair {
namespace {

using drive::testing::kLocal;
using drive::testing::kOwn;
using drive::testing::kPeer;
using drive::testing::page_no;
using leg::LegEnd;
using relay_client::testing::ids;
using sync_protocol::Envelope;

std::string sentence(const CommandError& e) { return relay_client::untraced(e).message(); }

std::string bytes_json(std::span<const std::uint8_t> b) {
  std::string out = "[";
  for (std::size_t i = 0; i < b.size(); ++i) out += (i ? "," : "") + std::to_string(b[i]);
  return out + "]";
}

std::string envelope_json(const Envelope& e) {
  return R"({"vault":)" + bytes_json(e.vault) + R"(,"page":)" + bytes_json(e.page) +
         R"(,"actor":)" + std::to_string(e.actor) + R"(,"seq":)" + std::to_string(e.seq) +
         R"(,"kind":"Op","nonce":)" + bytes_json(e.nonce) + R"(,"ciphertext":)" +
         bytes_json(e.ciphertext) + "}";
}

// The relay's summary of a page holding exactly `frames`.
std::string summary_json(const std::vector<Envelope>& frames) {
  sync_protocol::Forest forest;
  for (const Envelope& e : frames) {
    EXPECT_TRUE(forest.append_leaf(e.actor, e.seq, sync_protocol::encode_envelope(e)));
  }
  std::string out = R"({"actors":{)";
  bool first = true;
  for (const auto& r : forest.roots()) {
    out += (first ? "" : ",") + ("\"" + std::to_string(r.actor) + "\":[") + std::to_string(r.base) +
           "," + std::to_string(r.end) + "," + bytes_json(r.root) + "]";
    first = false;
  }
  return out + "}}";
}

// A page result as a scripted relay answers it, serving `frames` whole.
std::string page_json(const db::PageId& page, const std::vector<Envelope>& frames = {},
                      const std::string& extra = "") {
  std::string vv = "{";
  std::map<db::ActorId, std::uint64_t> top;
  for (const Envelope& e : frames) top[e.actor] = std::max(top[e.actor], e.seq);
  for (const auto& [actor, seq] : top)
    vv += (vv.size() > 1 ? "," : "") + ("\"" + std::to_string(actor) + "\":" + std::to_string(seq));
  vv += "}";
  std::string out = R"({"page":)" + bytes_json(page) + R"(,"server_vv":)" + vv + R"(,"summary":)" +
                    summary_json(frames) + R"(,"has_snapshot":false,"download":[)";
  for (std::size_t i = 0; i < frames.size(); ++i) out += (i ? "," : "") + envelope_json(frames[i]);
  return out + "]" + extra + "}";
}

std::string answer_json(const std::vector<std::string>& pages) {
  std::string out = R"({"verdict":"ok","pages":[)";
  for (std::size_t i = 0; i < pages.size(); ++i) out += (i ? "," : "") + pages[i];
  return out + R"(],"truncated":[]})";
}

std::string base64(const std::vector<std::uint8_t>& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// One blob-read answer (snapshot kind) for `page`: `variant` 0 an inline
// blob, 1 a moved slot; `outcome` writes the rest.
template <class F>
std::vector<std::uint8_t> read_answer(const db::PageId& page, std::uint32_t variant, F&& outcome) {
  sync_protocol::compact::Writer w(1);
  w.count(1);
  w.fixed(page);
  w.variant(0);
  w.variant(variant);
  outcome(w);
  return w.take();
}

class RepairLegRelay : public drive::testing::LegsInFixture {
 protected:
  void SetUp() override {
    LegsInFixture::SetUp();
    inputs_->callbacks.progress = [this](std::uint32_t synced, std::uint32_t total) {
      progress_.emplace_back(synced, total);
    };
    budget_.started = std::chrono::steady_clock::now();
    inputs_->clock = [] { return std::chrono::steady_clock::now(); };
  }

  std::string vault_path() const { return "/vaults/" + sync_protocol::session::id_hex(kVault); }

  // `n` op frames of the peer on the page, seq 1.., sealed under the
  // vault's key.
  std::vector<Envelope> frames(const db::PageId& page, std::size_t n, db::ActorId actor = kPeer) {
    const auto ops = replica::test::writer_ops(actor, n);
    std::vector<Envelope> out;
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(replica::seal_op_frame(generation_, kVault, page, actor, i + 1, ops[i]));
    }
    return out;
  }

  static std::string text_of(const db::PageId& page) {
    return "- page " + sync_protocol::hex_lower(page) + "\n";
  }

  relay_client::SealedPayload sealed_snapshot(const db::PageId& page, std::string_view text,
                                              const sync_protocol::Key& key) {
    relay_client::SealedPayload out;
    randombytes_buf(out.nonce.data(), out.nonce.size());
    const std::vector<std::uint8_t> plain(text.begin(), text.end());
    out.ciphertext = sync_protocol::seal::seal_frame(
        key, out.nonce, sync_protocol::FrameKind::Snapshot, kVault, page, 0, 0, plain);
    return out;
  }

  // The peer pushes each page's frames with its snapshot, 50 pages a push.
  void peer_publishes(const std::vector<db::PageId>& pages, std::size_t per_page,
                      bool with_snapshot = true) {
    relay_client::RelayClient peer = signed_in();
    for (std::size_t at = 0; at < pages.size(); at += 50) {
      relay_client::BatchRequest push{kVault, relay_client::batch_mode::Push{0}, {}, {}, {}};
      for (std::size_t i = at; i < std::min(pages.size(), at + 50); ++i) {
        relay_client::PageRequest& p = push.pages.emplace_back();
        p.page = pages[i];
        p.upload = frames(pages[i], per_page);
        published_[pages[i]] = p.upload;
        if (with_snapshot) {
          p.want_snapshot = true;
          p.snapshot = sealed_snapshot(pages[i], text_of(pages[i]), generation_);
        }
      }
      auto sent = relay_client::post_sync_batch(scope(peer), push);
      ASSERT_TRUE(sent) << sentence(sent.error());
      ASSERT_EQ(sent->verdict, relay_client::BatchVerdict::Ok);
    }
  }

  void run_sql(const std::string& sql) {
    ASSERT_TRUE(db_->with_conn_write(kLocal, [&](sqlstore::Connection& c) -> Result<void> {
      if (auto r = c.exec(sql); !r) return std::unexpected(db::connection::store_error(r.error()));
      return {};
    }));
  }

  void register_path(const db::PageId& page, const std::string& path) {
    run_sql("INSERT INTO page_registry (path, page_id) VALUES ('" + path + "', x'" +
            sync_protocol::hex_lower(page) + "')");
  }

  // The device's store holds these frames of the page.
  void device_holds(const db::PageId& page, const std::vector<Envelope>& all) {
    ASSERT_TRUE(db_->with_conn_write(kLocal, [&](sqlstore::Connection& c) -> Result<void> {
      for (const Envelope& e : all) {
        if (auto ok =
                db::frame_log::insert(c, page, e.actor, e.seq, sync_protocol::encode_envelope(e));
            !ok) {
          return ok;
        }
      }
      return {};
    }));
  }

  Result<LegEnd> leg() { return run_repair_leg(*ctx_, st_); }

  std::string count(const std::string& sql) { return db::test::query(*db_, kLocal, sql); }
  std::string failures() { return count("SELECT hex(page) FROM sync_failures ORDER BY page"); }
  static std::string hex_row(const db::PageId& page) {
    std::string hex = sync_protocol::hex_lower(page);
    for (char& ch : hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return hex + "\n";
  }

  // Whether any /sync request from the `from`th on names the page.
  bool asked_about(const db::PageId& page, std::size_t from) {
    const std::string needle = R"("page":)" + bytes_json(page);
    auto all = sent("POST", "/sync");
    for (std::size_t i = from; i < all.size(); ++i) {
      if (body_of(all[i]).find(needle) != std::string::npos) return true;
    }
    return false;
  }

  bool stream_marked() { return state_.heartbeat.lock()->history_marks.contains(kLocal); }

  std::vector<std::pair<std::uint32_t, std::uint32_t>> progress_;
  // The frames the peer pushed, by page.
  std::map<db::PageId, std::vector<Envelope>> published_;
};

// ---- Onboarding end to end ----

TEST_F(RepairLegRelay, AFreshDeviceOnboardsTwoHundredPagesFromTheirSnapshots) {
  std::vector<db::PageId> pages;
  for (std::uint32_t i = 0; i < 200; ++i) pages.push_back(page_no(i));
  peer_publishes(pages, 3);
  for (std::uint32_t i = 0; i < 200; ++i) register_path(pages[i], fmt::format("p/{}.md", i));
  st_.onboard_set.insert(pages.begin(), pages.end());
  st_.cursor_committed = true;

  auto ended = leg();
  ASSERT_TRUE(ended) << sentence(ended.error());
  EXPECT_EQ(*ended, LegEnd::Continue);

  ASSERT_EQ(progress_.size(), 201u);
  for (std::uint32_t i = 0; i <= 200; ++i) {
    EXPECT_EQ(progress_[i], std::make_pair(i, 200u)) << i;
  }
  EXPECT_EQ(failures(), "");
  for (const db::PageId& page : pages) {
    SCOPED_TRACE(sync_protocol::hex_lower(page));
    auto baseline = db_->load_decoded_baseline(kLocal, page);
    ASSERT_TRUE(baseline && *baseline);
    EXPECT_EQ(sync_mappings::project::render_blocks_text((*baseline)->blocks), text_of(page));
    const auto& sent = published_.at(page);
    EXPECT_EQ(count("SELECT count(*) FROM sync_frames WHERE page = x'" +
                    sync_protocol::hex_lower(page) + "'"),
              "3\n");
    // The page's own forest is the relay's summary of the frames.
    auto restored = replica::restore_page(*db_, kLocal, kVault, page, kOwn, generation_);
    ASSERT_TRUE(restored) << sentence(restored.error());
    sync_protocol::Forest forest;
    for (const Envelope& e : sent) {
      ASSERT_TRUE(forest.append_leaf(e.actor, e.seq, sync_protocol::encode_envelope(e)));
    }
    EXPECT_EQ(restored->forest.roots(), forest.roots());
  }
  EXPECT_TRUE(stream_marked());
  EXPECT_EQ(relay_client::in_flight_bytes.load(), 0);
}

// ---- Repair ----

TEST_F(RepairLegRelay, ARepairPageCatchesUpAndLeavesTheSetWhileOneThatWontLoadEntersIt) {
  const db::PageId caught = page_no(1);
  const db::PageId broken = page_no(2);
  peer_publishes({caught}, 4, false);
  ASSERT_TRUE(db_->mark_page_failed(kLocal, caught));
  auto own = frames(broken, 2, kOwn);
  own[1].ciphertext[0] ^= 0xff;
  device_holds(broken, own);
  st_.ingest_set = {caught, broken};
  const std::size_t before = sent("POST", "/sync").size();

  log::CaptureLog capture;
  auto ended = leg();
  ASSERT_TRUE(ended) << sentence(ended.error());
  EXPECT_EQ(failures(), hex_row(broken));
  EXPECT_EQ(count("SELECT count(*) FROM sync_frames WHERE page = x'" +
                  sync_protocol::hex_lower(caught) + "'"),
            "4\n");
  EXPECT_TRUE(asked_about(caught, before));
  EXPECT_FALSE(asked_about(broken, before));
  std::vector<std::string> warned;
  for (const auto& e : capture.events()) {
    if (e.message != kRepairFailed) continue;
    EXPECT_EQ(e.level, log::Level::Warn);
    EXPECT_EQ(e.target, kLogTarget);
    EXPECT_TRUE(e.field("error"));
    warned.push_back(e.field("page").value_or(""));
  }
  EXPECT_EQ(warned, std::vector<std::string>{db::page_id_debug(broken)});
  // The cursor was not committed this round: no stream mark.
  EXPECT_FALSE(stream_marked());
}

TEST_F(RepairLegRelay, TheFirstExchangesScriptedAnswers) {
  const db::PageId page = page_no(1);
  const auto served = frames(page, 3);
  // A second copy that would fail the page if it were applied again.
  const std::string no_cut_ref = R"(,"compaction_ref":{"kind":"compaction","seal":)" + ids(5) +
                                 R"(,"total_len":1,"nonce":)" + ids(6, 24) + "}";
  struct Case {
    const char* name;
    std::string answer;
    std::string want;  // the leg's error, or the failures set
  };
  const Case cases[] = {
      {"a settled page listed twice is applied once",
       answer_json({page_json(page, served), page_json(page, served, no_cut_ref)}), "ok; "},
      {"a page the lane never asked about", answer_json({page_json(page_no(3))}),
       "sync error: relay answered page " + db::page_id_debug(page_no(3)) +
           ", which this lane never asked about"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run_sql("DELETE FROM sync_frames; DELETE FROM sync_frontier; DELETE FROM sync_failures");
    state_.residency.lock()->clear();
    st_ = {};
    st_.ingest_set = {page};
    faults({{"rules",
             {{{"method", "POST"}, {"path", "/sync"}, {"status", 200}, {"body", c.answer}}}}});
    auto ended = leg();
    const std::string got = ended ? "ok; " + failures() : sentence(ended.error());
    EXPECT_EQ(got, c.want);
  }
  faults({{"rules", nlohmann::json::array()}});
}

TEST_F(RepairLegRelay, AnAdoptionWhoseAnswersEarlierFramesCouldNotBeStoredTakesTheirPagesOut) {
  // The answer brings one page's frames, then a compaction for another
  // page to adopt, which reads the store: the first page's frames are
  // stored before it. When that store fails (and the answer's other writes
  // still commit), the first page's replica, which has them applied, must
  // not stay resident ahead of the store. The leg's first turn takes one
  // page (the relay has nothing of it); the second takes the next two,
  // which the scripted answer serves.
  const db::PageId alone = page_no(1);
  const db::PageId first = page_no(2);
  const db::PageId adopting = page_no(3);
  const std::string ref = R"(,"compaction_ref":{"kind":"compaction","seal":)" + ids(5) +
                          R"(,"total_len":1,"nonce":)" + ids(6, 24) + R"(,"cut":{"7":2}})";
  st_.ingest_set = {alone, first, adopting};
  faults({{"rules",
           {{{"method", "POST"},
             {"path", "/sync"},
             {"nth", 2},
             {"status", 200},
             {"body",
              answer_json({page_json(first, frames(first, 3)), page_json(adopting, {}, ref)})}}}}});
  run_sql(
      "CREATE TEMP TRIGGER refuse_frames BEFORE INSERT ON main.sync_frames"
      " BEGIN SELECT RAISE(ABORT, 'no room for frames'); END;");

  auto ended = leg();
  EXPECT_FALSE(ended);
  EXPECT_EQ(count("SELECT count(*) FROM sync_frames"), "0\n");
  {
    auto map = state_.residency.lock();
    EXPECT_FALSE(exchange::vault_page_map(*map, kLocal).contains(first));
  }
  faults({{"rules", nlohmann::json::array()}});
  run_sql("DROP TRIGGER temp.refuse_frames;");
}

// ---- Onboarding's blob stage ----

TEST_F(RepairLegRelay, OnboardingBlobsThatFailTheirPageOrGoOnToTheDrain) {
  const db::PageId page = page_no(1);
  const auto served = frames(page, 2);
  const std::string ref = R"(,"snapshot_ref":{"kind":"snapshot","seal":)" + ids(5) +
                          R"(,"total_len":10,"nonce":)" + ids(6, 24) + "}";
  // The relay serves nine bytes under a ref of ten.
  const auto contradiction = read_answer(page, 0, [](sync_protocol::compact::Writer& w) {
    w.fixed(relay_client::testing::id(5));
    w.fixed(relay_client::Nonce{6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6,
                                6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6});
    w.optional_u64_map(std::nullopt);
    w.bytes(std::vector<std::uint8_t>(9, 1));
  });
  const auto no_record =
      read_answer(page, 1, [](sync_protocol::compact::Writer& w) { w.tag(false); });
  struct Case {
    const char* name;
    std::vector<std::uint8_t> read;
    std::optional<std::string> path;
    // The page's name in the warning, or none for a page that went on.
    std::optional<std::string> warned;
  };
  const Case cases[] = {
      {"a blob that contradicts its ref", contradiction, "notes/one.md", "notes/one.md"},
      {"the same without a registered path", contradiction, std::nullopt,
       std::string(onboard::kNoRegisteredPath)},
      {"a slot no longer holding the record", no_record, "notes/one.md", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run_sql(
        "DELETE FROM page_registry; DELETE FROM sync_frames; DELETE FROM sync_frontier; DELETE "
        "FROM sync_failures");
    state_.residency.lock()->clear();
    if (c.path) register_path(page, *c.path);
    st_ = {};
    st_.onboard_set = {page};
    faults({{"rules",
             {{{"method", "POST"},
               {"path", "/sync"},
               {"status", 200},
               {"body", answer_json({page_json(page, served, ref)})}},
              {{"method", "POST"},
               {"path", vault_path() + "/blobs/read"},
               {"status", 200},
               {"body_base64", base64(c.read)}}}}});
    const std::size_t before = sent("POST", "/sync").size();
    log::CaptureLog capture;
    auto ended = leg();
    ASSERT_TRUE(ended) << sentence(ended.error());
    // One exchange: a failed page has no drain, a settled one needs none.
    EXPECT_EQ(sent("POST", "/sync").size(), before + 1);
    std::vector<std::string> names;
    for (const auto& e : capture.events()) {
      if (e.message != onboard::kOnboardFailed) continue;
      EXPECT_EQ(e.level, log::Level::Warn);
      EXPECT_EQ(e.target, onboard::kLogTarget);
      EXPECT_EQ(e.field("page"), db::page_id_debug(page));
      EXPECT_NE(e.field("error").value_or("").find("a blob that contradicts the ref"),
                std::string::npos);
      names.push_back(e.field("name").value_or(""));
    }
    if (c.warned) {
      EXPECT_EQ(names, std::vector<std::string>{*c.warned});
      EXPECT_EQ(failures(), hex_row(page));
      EXPECT_EQ(count("SELECT count(*) FROM sync_frames"), "0\n");
    } else {
      EXPECT_TRUE(names.empty());
      EXPECT_EQ(failures(), "");
      EXPECT_EQ(count("SELECT count(*) FROM sync_frames"), "2\n");
      EXPECT_EQ(count("SELECT count(*) FROM sync_baselines"), "0\n");
    }
    EXPECT_EQ(relay_client::in_flight_bytes.load(), 0);
  }
  faults({{"rules", nlohmann::json::array()}});
}

TEST_F(RepairLegRelay, ABlobReadAnsweredForAnotherPageEndsTheLegAndEarlierPagesStaySeated) {
  const db::PageId first = page_no(1);
  const db::PageId second = page_no(2);
  peer_publishes({first, second}, 2);
  st_.onboard_set = {first, second};
  faults(
      {{"rules",
        {{{"method", "POST"},
          {"path", vault_path() + "/blobs/read"},
          {"nth", 2},
          {"status", 200},
          {"body_base64", base64(read_answer(page_no(3), 1, [](sync_protocol::compact::Writer& w) {
             w.tag(false);
           }))}}}}});
  auto ended = leg();
  faults({{"rules", nlohmann::json::array()}});
  ASSERT_FALSE(ended);
  EXPECT_EQ(sentence(ended.error()), "sync error: relay answered " + db::page_id_debug(page_no(3)) +
                                         "/snapshot where " + db::page_id_debug(second) +
                                         "/snapshot was asked");
  auto kept = db_->load_decoded_baseline(kLocal, first);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(*kept);
  auto none = db_->load_decoded_baseline(kLocal, second);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(failures(), "");
  EXPECT_EQ(relay_client::in_flight_bytes.load(), 0);
}

// ---- The sets and the stops ----

TEST_F(RepairLegRelay, EmptySetsReportWhatIsOwedAndSendNothing) {
  for (std::uint32_t i = 0; i < 5; ++i) register_path(page_no(i), fmt::format("p/{}.md", i));
  for (const bool committed : {false, true}) {
    SCOPED_TRACE(committed);
    progress_.clear();
    st_ = {};
    // A page owed a snapshot that is also in the onboarding set counts once.
    st_.unsettled_set = {page_no(0), page_no(1)};
    st_.cursor_committed = committed;
    const std::size_t before = sent("POST", "/sync").size();
    auto ended = leg();
    ASSERT_TRUE(ended) << sentence(ended.error());
    EXPECT_EQ(*ended, LegEnd::Continue);
    EXPECT_EQ(progress_, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{3, 5}}));
    EXPECT_EQ(sent("POST", "/sync").size(), before);
    EXPECT_EQ(stream_marked(), committed);
  }

  // The registry's own page: one step, no request.
  progress_.clear();
  st_ = {};
  st_.onboard_set = {db::PageId{}, page_no(0)};
  st_.unsettled_set = {page_no(0)};
  faults({{"rules",
           {{{"method", "POST"},
             {"path", "/sync"},
             {"status", 200},
             {"body", answer_json({page_json(page_no(0))})}}}}});
  auto ended = leg();
  faults({{"rules", nlohmann::json::array()}});
  ASSERT_TRUE(ended) << sentence(ended.error());
  EXPECT_EQ(progress_,
            (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{3, 5}, {4, 5}, {5, 5}}));
  EXPECT_FALSE(asked_about(db::PageId{}, 0));
  EXPECT_EQ(sent("POST", "/sync").size(), 1u);
}

TEST_F(RepairLegRelay, ASpentBudgetAfterAPageEndsTheLegAndItsRowsStay) {
  const db::PageId a = page_no(1);
  const db::PageId b = page_no(2);
  peer_publishes({a, b}, 2, false);
  ASSERT_TRUE(db_->mark_page_failed(kLocal, a));
  ASSERT_TRUE(db_->mark_page_failed(kLocal, b));
  register_path(a, "a.md");
  register_path(b, "b.md");
  st_.ingest_set = {a, b};
  // The round's clock reads its budget spent at the first boundary.
  inputs_->clock = [this] { return budget_.started + std::chrono::seconds(121); };
  const std::size_t before = sent("POST", "/sync").size();

  auto ended = leg();
  ASSERT_FALSE(ended);
  EXPECT_EQ(sentence(ended.error()),
            "sync error: this sync round ran out of time and will resume on the next one");
  EXPECT_EQ(failures(), hex_row(b));
  EXPECT_FALSE(asked_about(b, before));
  EXPECT_EQ(progress_, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 2}, {1, 2}}));
}

TEST_F(RepairLegRelay, AVaultGoneBetweenPagesStopsTheLegWithItsProgressCleared) {
  const db::PageId a = page_no(1);
  const db::PageId b = page_no(2);
  peer_publishes({a, b}, 2, false);
  st_.ingest_set = {a, b};
  st_.cursor_committed = true;
  // The supersede mark: the vault stops being the round's.
  state_.set_round_mark(kLocal, 3);
  const std::size_t before = sent("POST", "/sync").size();

  auto ended = leg();
  ASSERT_TRUE(ended) << sentence(ended.error());
  EXPECT_EQ(*ended, LegEnd::Stop);
  EXPECT_TRUE(asked_about(a, before));
  EXPECT_FALSE(asked_about(b, before));
  auto entry = state_.clone_vault_entry(kLocal);
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->progress);
  EXPECT_FALSE(stream_marked());
}

// ---- Turns of several pages ----

// The pages of a turn share its exchanges: sixty repair pages go in turns
// of 1, 2, 4, 8, 16 and 29 pages, one request each, not one a page.
TEST_F(RepairLegRelay, ThePagesOfATurnShareItsExchanges) {
  std::vector<db::PageId> pages;
  for (std::uint32_t i = 0; i < 60; ++i) pages.push_back(page_no(i));
  peer_publishes(pages, 3, false);
  for (std::uint32_t i = 0; i < 60; ++i) register_path(pages[i], fmt::format("p/{}.md", i));
  ASSERT_TRUE(db_->mark_page_failed(kLocal, pages[0]));
  ASSERT_TRUE(db_->mark_page_failed(kLocal, pages[59]));
  st_.ingest_set.insert(pages.begin(), pages.end());
  const std::size_t before = sent("POST", "/sync").size();

  auto ended = leg();
  ASSERT_TRUE(ended) << sentence(ended.error());
  EXPECT_EQ(*ended, LegEnd::Continue);
  EXPECT_EQ(sent("POST", "/sync").size() - before, 6u);
  EXPECT_EQ(failures(), "");
  EXPECT_EQ(count("SELECT count(*) FROM sync_frames"), "180\n");
  ASSERT_EQ(progress_.size(), 61u);
  for (std::uint32_t i = 0; i <= 60; ++i) EXPECT_EQ(progress_[i], std::make_pair(i, 60u)) << i;
}

// A turn that fails ends the leg with the turns before it stored and
// their failure rows cleared; the pages after it are not asked about and
// keep theirs. The next leg catches up from there.
TEST_F(RepairLegRelay, ATurnThatFailsLeavesTheTurnsBeforeItAndTheNextLegFinishes) {
  std::vector<db::PageId> pages;
  for (std::uint32_t i = 0; i < 10; ++i) pages.push_back(page_no(i));
  peer_publishes(pages, 3, false);
  std::string all_failed;
  for (std::uint32_t i = 0; i < 10; ++i) {
    register_path(pages[i], fmt::format("p/{}.md", i));
    ASSERT_TRUE(db_->mark_page_failed(kLocal, pages[i]));
    if (i >= 3) all_failed += hex_row(pages[i]);
  }
  st_.ingest_set.insert(pages.begin(), pages.end());
  // The third turn's exchange (pages 3 to 6) is answered for a page
  // nobody asked about.
  faults({{"rules",
           {{{"method", "POST"},
             {"path", "/sync"},
             {"nth", 3},
             {"status", 200},
             {"body", answer_json({page_json(page_no(99))})}}}}});
  const std::size_t before = sent("POST", "/sync").size();
  auto ended = leg();
  faults({{"rules", nlohmann::json::array()}});
  ASSERT_FALSE(ended);

  EXPECT_EQ(sentence(ended.error()), "sync error: relay answered page " +
                                         db::page_id_debug(page_no(99)) +
                                         ", which this lane never asked about");
  EXPECT_EQ(progress_, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                           {0, 10}, {1, 10}, {2, 10}, {3, 10}}));
  EXPECT_EQ(failures(), all_failed);
  for (std::uint32_t i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(count("SELECT count(*) FROM sync_frames WHERE page = x'" +
                    sync_protocol::hex_lower(pages[i]) + "'"),
              i < 3 ? "3\n" : "0\n");
    // The relay's journal keeps the requests it answered itself: the
    // first two turns. The scripted answer took the third; none came after.
    EXPECT_EQ(asked_about(pages[i], before), i < 3);
  }

  // The next round's leg, the same sets: every page caught up.
  progress_.clear();
  state_.residency.lock()->clear();
  auto again = leg();
  ASSERT_TRUE(again) << sentence(again.error());
  EXPECT_EQ(failures(), "");
  EXPECT_EQ(count("SELECT count(*) FROM sync_frames"), "30\n");
}

// A turn of more pages than a slice takes (the eighth, 128 pages) sends
// them in two exchanges whose rows commit together. When a row of its
// second exchange is refused, the turn's commit fails: the turns before
// it stay stored, no replica the turn applied stays ahead of the store,
// and the next leg, in the same process, catches every page up.
TEST_F(RepairLegRelay, ATurnOfTwoExchangesWhoseCommitFailsIsCaughtUpByTheNextLeg) {
  constexpr std::uint32_t kPages = 255;
  std::vector<db::PageId> pages;
  for (std::uint32_t i = 0; i < kPages; ++i) pages.push_back(page_no(i));
  peer_publishes(pages, 3, false);
  for (std::uint32_t i = 0; i < kPages; ++i) register_path(pages[i], fmt::format("p/{}.md", i));
  st_.ingest_set.insert(pages.begin(), pages.end());
  // Room for every replica: none leaves the map unless the failure takes
  // it out.
  *state_.residency_budget.lock() = std::uint64_t{1} << 32;
  run_sql("CREATE TRIGGER refuse BEFORE INSERT ON sync_frames WHEN NEW.page = x'" +
          sync_protocol::hex_lower(pages.back()) +
          "' BEGIN SELECT RAISE(ROLLBACK, 'frame refused'); END");
  const std::size_t before = sent("POST", "/sync").size();
  auto ended = leg();
  ASSERT_FALSE(ended);
  EXPECT_EQ(sentence(ended.error()), "io error: frame refused");
  // Turns of 1, 2, 4, ... 64 pages, then the two exchanges of the last.
  EXPECT_EQ(sent("POST", "/sync").size() - before, 9u);
  for (std::uint32_t i = 0; i < 127; ++i) {
    EXPECT_EQ(count("SELECT count(*) FROM sync_frames WHERE page = x'" +
                    sync_protocol::hex_lower(pages[i]) + "'"),
              "3\n")
        << i;
  }
  // The failed turn's rows went together: its first exchange's frames
  // did not commit on their own.
  for (std::uint32_t i = 127; i < kPages; ++i) {
    EXPECT_EQ(count("SELECT count(*) FROM sync_frames WHERE page = x'" +
                    sync_protocol::hex_lower(pages[i]) + "'"),
              "0\n")
        << i;
  }

  run_sql("DROP TRIGGER refuse");
  progress_.clear();
  st_ = {};
  st_.ingest_set.insert(pages.begin(), pages.end());
  auto again = leg();
  ASSERT_TRUE(again) << sentence(again.error());
  EXPECT_EQ(failures(), "");
  for (std::uint32_t i = 0; i < kPages; ++i) {
    EXPECT_EQ(count("SELECT count(*) FROM sync_frames WHERE page = x'" +
                    sync_protocol::hex_lower(pages[i]) + "'"),
              "3\n")
        << i;
  }
  *state_.residency_budget.lock() = state::kResidencyBudget;
}

// ---- Seating a relay snapshot ----

TEST_F(RepairLegRelay, ASnapshotSeatsOnlyWhenItOpensAsText) {
  const db::PageId page = page_no(1);
  const auto other_key = replica::test::key_of(0x55);
  struct Case {
    const char* name;
    relay_client::SealedPayload sealed;
    std::string want;
  };
  const Case cases[] = {
      {"sealed under another key", sealed_snapshot(page, "- a\n", other_key),
       "sync error: relay served an unreadable page snapshot"},
      {"not utf-8", sealed_snapshot(page, "- \xff\xfe\n", generation_),
       "sync error: page snapshot is not utf-8: "},
      {"text", sealed_snapshot(page, "- seated\n", generation_), "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto restored = replica::restore_page(*db_, kLocal, kVault, page, kOwn, generation_);
    ASSERT_TRUE(restored);
    std::optional<replica::PageReplica> slot(std::move(*restored));
    auto seated = onboarding::seat_relay_baseline(slot, generation_, *db_, kLocal,
                                                  c.sealed.ciphertext, c.sealed.nonce);
    const std::string got = seated ? "ok" : sentence(seated.error());
    EXPECT_EQ(got.substr(0, c.want.size()), c.want);
    auto baseline = db_->load_decoded_baseline(kLocal, page);
    ASSERT_TRUE(baseline);
    EXPECT_EQ(baseline->has_value(), seated.has_value());
    EXPECT_TRUE(slot);
    if (seated) {
      EXPECT_EQ(sync_mappings::project::render_blocks_text((*baseline)->blocks), "- seated\n");
    }
  }
}

// ---- Projections kept past the residency budget ----

class KeptPastTheBudget : public RepairLegRelay {
 protected:
  // Room for about ten of the test's replicas (2-3 KB each) or forty of
  // what is kept of one (about 600 bytes): the leg evicts most of its
  // pages, and what it keeps of them fits.
  static constexpr std::uint64_t kBudget = 24'000;

  // Registers `n` pages from `first` on and has the peer publish them.
  std::vector<db::PageId> published(std::uint32_t first, std::uint32_t n) {
    std::vector<db::PageId> pages;
    for (std::uint32_t i = 0; i < n; ++i) pages.push_back(page_no(first + i));
    for (std::uint32_t i = 0; i < n; ++i)
      register_path(pages[i], fmt::format("p/{}.md", first + i));
    peer_publishes(pages, 3);
    return pages;
  }

  // The leg run under `budget`, the budget put back after it.
  Result<LegEnd> leg_under(std::uint64_t budget) {
    *state_.residency_budget.lock() = budget;
    auto ended = leg();
    *state_.residency_budget.lock() = state::kResidencyBudget;
    return ended;
  }

  // What the base's write of the page gives: the page's replica rebuilt
  // from the store, projected through its stored baseline.
  page_write::KeptWrite rebuilt_write(const db::PageId& page) {
    auto rebuilt = replica::restore_page(*db_, kLocal, kVault, page, kOwn, generation_);
    EXPECT_TRUE(rebuilt) << sentence(rebuilt.error());
    auto baseline = db_->load_decoded_baseline(kLocal, page);
    EXPECT_TRUE(baseline && *baseline);
    auto projected = sync_mappings::project::project_page(rebuilt->engine, (*baseline)->blocks);
    EXPECT_TRUE(projected);
    return {projected->text, sync_mappings_wire::codec::encode_baseline(projected->next)};
  }

  std::pair<std::size_t, std::uint64_t> resident() {
    auto map = state_.residency.lock();
    const state::PageMap& pages = exchange::vault_page_map(*map, kLocal);
    return {pages.size(), exchange::resident_total(pages)};
  }
};

// Under a budget that evicts most pages, every page the leg settled is
// either still resident or kept, the kept projections counted in the
// budget beside the replicas; each one kept is what the page's replica
// rebuilt from the store writes, for pages onboarded from their snapshots
// and for repair pages over their stored baselines. A page whose merge
// rows changed after the leg (another frame stored) has its kept
// projection refused rather than given stale.
TEST_F(KeptPastTheBudget, WhatTheLegKeepsOfEvictedPagesIsWhatTheirRebuiltReplicaWrites) {
  constexpr std::uint32_t kPages = 24;
  struct Case {
    const char* name;
    bool repair;
  };
  const Case cases[] = {{"onboarded from snapshots", false}, {"repaired over baselines", true}};
  std::uint32_t first = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<db::PageId> pages = published(first, kPages);
    first += kPages;
    st_ = {};
    st_.onboard_set.insert(pages.begin(), pages.end());
    if (c.repair) {
      // Onboarded with room for every replica, then the peer writes on.
      auto onboarded = leg();
      ASSERT_TRUE(onboarded) << sentence(onboarded.error());
      ASSERT_EQ(st_.kept_projections.size(), 0u);
      relay_client::RelayClient peer = signed_in();
      relay_client::BatchRequest push{kVault, relay_client::batch_mode::Push{0}, {}, {}, {}};
      for (const db::PageId& page : pages) {
        relay_client::PageRequest& p = push.pages.emplace_back();
        p.page = page;
        auto all = frames(page, 6);
        p.upload.assign(all.begin() + 3, all.end());
      }
      auto sent = relay_client::post_sync_batch(scope(peer), push);
      ASSERT_TRUE(sent) << sentence(sent.error());
      st_ = {};
      st_.ingest_set.insert(pages.begin(), pages.end());
      auto map = state_.residency.lock();
      exchange::vault_page_map(*map, kLocal).clear();
    }
    auto ended = leg_under(kBudget);
    ASSERT_TRUE(ended) << sentence(ended.error());
    EXPECT_EQ(failures(), "");
    const auto [held, bytes] = resident();
    EXPECT_LT(held, kPages / 2);
    EXPECT_EQ(held + st_.kept_projections.size(), kPages);
    EXPECT_LE(bytes + st_.kept_projections.bytes(), kBudget);

    // A frame of another writer stored for the even pages since.
    for (std::size_t i = 0; i < kPages; i += 2) device_holds(pages[i], frames(pages[i], 1, kOwn));
    std::size_t taken = 0;
    for (std::size_t i = 0; i < kPages; ++i) {
      SCOPED_TRACE(i);
      auto write = st_.kept_projections.take(*db_, kLocal, pages[i]);
      if (!write) continue;
      ++taken;
      const page_write::KeptWrite expected = rebuilt_write(pages[i]);
      EXPECT_EQ(write->text, expected.text);
      EXPECT_EQ(write->next, expected.next);
      EXPECT_NE(i % 2, 0u) << "a projection kept before a frame stored since was given";
    }
    EXPECT_GE(taken, (kPages - held) / 2 - 1);
  }
}

// A page settled in an answer in which another page then failed to apply
// may have a replica ahead of the store, so nothing is kept of it; the
// pages of answers that applied whole are kept as before.
TEST_F(KeptPastTheBudget, NothingIsKeptOfThePagesOfAnAnswerInWhichAPageFailed) {
  constexpr std::uint32_t kPages = 15;
  struct Case {
    const char* name;
    bool last_fails;
  };
  const Case cases[] = {{"every page applies", false},
                        {"the last page's frames do not open", true}};
  std::uint32_t first = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<db::PageId> pages = published(first, kPages);
    first += kPages;
    if (c.last_fails) {
      // The peer's next frame of the last page does not open.
      relay_client::RelayClient peer = signed_in();
      relay_client::BatchRequest push{kVault, relay_client::batch_mode::Push{0}, {}, {}, {}};
      relay_client::PageRequest& p = push.pages.emplace_back();
      p.page = pages.back();
      auto all = frames(pages.back(), 4);
      all.back().ciphertext[0] ^= 0xff;
      p.upload.assign(all.begin() + 3, all.end());
      auto sent = relay_client::post_sync_batch(scope(peer), push);
      ASSERT_TRUE(sent) << sentence(sent.error());
    }
    st_ = {};
    st_.onboard_set.insert(pages.begin(), pages.end());
    auto ended = leg_under(kBudget);
    ASSERT_TRUE(ended) << sentence(ended.error());
    EXPECT_EQ(failures(), c.last_fails ? hex_row(pages.back()) : "");
    // The turns take 1, 2, 4 and then 8 pages, the last eight sharing one
    // answer.
    for (std::uint32_t i = 0; i + 1 < kPages; ++i) {
      SCOPED_TRACE(i);
      const bool in_the_last_answer = i >= 7;
      auto write = st_.kept_projections.take(*db_, kLocal, pages[i]);
      bool is_resident = false;
      {
        auto map = state_.residency.lock();
        is_resident = exchange::vault_page_map(*map, kLocal).contains(pages[i]);
      }
      if (c.last_fails && in_the_last_answer)
        EXPECT_FALSE(write) << "a page of the failed answer was kept";
      else
        EXPECT_TRUE(write || is_resident);
    }
  }
}

// Once the map is full, a turn's pages evict those earlier turns settled,
// never each other: an onboarding answer seats all its snapshots before
// it applies any page, and a page evicted in between is rebuilt from the
// store when its result is applied. So the last turn's pages, applied
// last, are all still resident when the leg ends.
TEST_F(KeptPastTheBudget, ATurnsPagesEvictThoseEarlierTurnsSettledNotEachOther) {
  // The turns take 1, 2, 4 and then 8 pages, the last eight sharing one
  // answer.
  constexpr std::uint32_t kPages = 15;
  const std::vector<db::PageId> pages = published(0, kPages);
  st_.onboard_set.insert(pages.begin(), pages.end());
  auto ended = leg_under(kBudget);
  ASSERT_TRUE(ended) << sentence(ended.error());
  EXPECT_EQ(failures(), "");
  auto map = state_.residency.lock();
  const state::PageMap& resident = exchange::vault_page_map(*map, kLocal);
  EXPECT_LT(resident.size(), kPages);
  for (std::uint32_t i = 7; i < kPages; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(resident.contains(pages[i])) << "a page of the last turn was evicted";
  }
}

// Pages seated without their merge engines never leave their turn so: a
// page whose answer brings frames is applied restored from the store, and
// the others are kept at the turn's end or evicted before it. Every page
// is resident or kept when the leg ends, none of the resident ones without
// its engine, and each writes what its replica rebuilt from the store
// writes.
TEST_F(KeptPastTheBudget, PagesSeatedWithoutTheirEnginesEndTheTurnKeptOrRestored) {
  constexpr std::uint32_t kPages = 15;
  struct Case {
    const char* name;
    std::size_t frames;
    std::uint64_t budget;
  };
  const Case cases[] = {{"snapshots alone, room for every replica", 0, state::kResidencyBudget},
                        {"snapshots alone, past the budget", 0, kBudget},
                        {"snapshots and frames, past the budget", 3, kBudget}};
  std::uint32_t first = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<db::PageId> pages;
    for (std::uint32_t i = 0; i < kPages; ++i) pages.push_back(page_no(first + i));
    for (std::uint32_t i = 0; i < kPages; ++i)
      register_path(pages[i], fmt::format("p/{}.md", first + i));
    first += kPages;
    peer_publishes(pages, c.frames);
    st_ = {};
    st_.onboard_set.insert(pages.begin(), pages.end());
    auto ended = leg_under(c.budget);
    ASSERT_TRUE(ended) << sentence(ended.error());
    EXPECT_EQ(failures(), "");
    for (std::uint32_t i = 0; i < kPages; ++i) {
      SCOPED_TRACE(i);
      const page_write::KeptWrite expected = rebuilt_write(pages[i]);
      if (c.frames == 0) EXPECT_EQ(expected.text, text_of(pages[i]));
      std::optional<page_write::KeptWrite> from_resident;
      {
        auto map = state_.residency.lock();
        const state::PageMap& resident = exchange::vault_page_map(*map, kLocal);
        if (auto it = resident.find(pages[i]); it != resident.end()) {
          EXPECT_FALSE(it->second.seed_owed);
          auto baseline = db_->load_decoded_baseline(kLocal, pages[i]);
          ASSERT_TRUE(baseline && *baseline);
          auto projected =
              sync_mappings::project::project_page(it->second.engine, (*baseline)->blocks);
          ASSERT_TRUE(projected);
          from_resident = page_write::KeptWrite{
              projected->text, sync_mappings_wire::codec::encode_baseline(projected->next)};
        }
      }
      auto kept = st_.kept_projections.take(*db_, kLocal, pages[i]);
      ASSERT_TRUE(kept || from_resident) << "a page is neither resident nor kept";
      const page_write::KeptWrite& write = kept ? *kept : *from_resident;
      EXPECT_EQ(write.text, expected.text);
      EXPECT_EQ(write.next, expected.next);
    }
  }
}

}  // namespace
}  // namespace nolvi::features::sync::drive::run::repair
