#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "client/features/history/capture/batch.hpp"
#include "client/support/test_account_store.hpp"
#include "sync-protocol/history_frame.hpp"
#include "tests/client/features/history/history_fixture.hpp"
#include "text/hex.hpp"

namespace nolvi::features::history::capture {
namespace {

using history::test::bytes_of;
using history::test::HistoryFixture;
using history::test::id;

constexpr std::uint32_t kSeed = 5113;

// Page texts of a seeded mix: prose lines of a small vocabulary (they
// deflate as notes do), so that a text is stored whole, deflated, or as
// its difference from the page's text before.
class Texts {
 public:
  std::string prose(std::size_t size) {
    static constexpr std::array<std::string_view, 12> kWords{"the",  "page",  "note", "of",
                                                             "sync", "round", "a",    "block",
                                                             "line", "write", "disk", "history"};
    std::string text;
    while (text.size() < size) {
      text += "- ";
      for (int w = 0; w < 9; ++w) {
        text += kWords[rng_() % kWords.size()];
        text += ' ';
      }
      text += std::to_string(rng_() % 1000) + "\n";
    }
    return text;
  }
  // `text` with one line in its middle replaced.
  std::string edit(std::string text) {
    const std::size_t at = text.find('\n', text.size() / 2);
    return text.insert(at == std::string::npos ? text.size() : at + 1, prose(40));
  }
  std::string noise(std::size_t size) {
    std::string text(size, '\0');
    for (char& c : text) c = static_cast<char>(rng_() & 0xff);
    return text;
  }

 private:
  std::mt19937 rng_{kSeed};
};

// A store prepared with pages that have history (edited later, renamed,
// deleted, recovered), and the batch that follows, captured together or one
// page at a time.
struct MixStore : HistoryFixture {
  nolvi::test::TestAccountStore account{dir.path() / "account.db", exhaustion};
  // The synced pages' sync page ids, by path.
  std::map<std::string, PageId, std::less<>> synced;
  SyncPageRegistry registry{[this](std::string_view, std::string_view path) {
    auto it = synced.find(path);
    return Result<std::optional<PageId>>(it == synced.end() ? std::nullopt
                                                            : std::optional(it->second));
  }};
  std::vector<std::string> texts;  // the bytes the captures name
  std::vector<PageCapture> batch;

  MixStore() {
    account.set_actor(77);
    account.set_root("v1", id(5));
    Texts make;
    auto capture_now = [&](std::string path, const std::string& text, Provenance provenance) {
      capture_with_stores(db, &account, &registry, "v1", path, RevisionKind::Save, provenance, {},
                          bytes_of(text));
    };
    auto later = [&](std::string path, std::string text, RevisionKind kind = RevisionKind::Save) {
      texts.push_back(std::move(text));
      batch.push_back({std::move(path), kind, Provenance::observed(), {7}, {}});
    };
    std::vector<std::string> before;
    for (int i = 0; i < 12; ++i) {
      before.push_back(make.prose(1'500 + 400 * i));
      capture_now("old-" + std::to_string(i) + ".md", before.back(), Provenance::observed());
    }
    for (int i = 0; i < 4; ++i) {
      before.push_back(make.prose(3'000));
      capture_now("from-" + std::to_string(i) + ".md", before.back(), Provenance::observed());
      follow_rename(db, "v1", "from-" + std::to_string(i) + ".md",
                    "to-" + std::to_string(i) + ".md");
    }
    const std::string gone = make.prose(2'000);
    capture_now("gone.md", gone, Provenance::observed());
    retire_after_delete(&db, nullptr, "v1", "gone.md");
    const std::string kept = make.prose(2'500);
    capture_now("kept.md", kept, Provenance::recovery());

    for (int i = 0; i < 24; ++i)
      later("new-" + std::to_string(i) + ".md", make.prose(200 + 350 * i));
    for (int i = 0; i < 24; ++i) {
      const std::string path = "synced-" + std::to_string(i) + ".md";
      synced.emplace(path, id(static_cast<std::uint8_t>(100 + i)));
      later(path, make.prose(4'000 + 50 * i), RevisionKind::Projection);
    }
    for (int i = 0; i < 12; ++i) later("old-" + std::to_string(i) + ".md", make.edit(before[i]));
    for (int i = 0; i < 4; ++i) later("to-" + std::to_string(i) + ".md", make.edit(before[12 + i]));
    later("gone.md", gone);                  // back with its old bytes: a fresh page
    later("kept.md", kept);                  // the same bytes, observed: no record
    later("new-3.md", make.edit(texts[3]));  // twice in the batch
    later("copy.md", texts[20]);             // bytes another page holds
    later("noise.md", make.noise(3'000));    // neither text nor worth deflating
    for (std::size_t i = 0; i < batch.size(); ++i) batch[i].bytes = bytes_of(texts[i]);
  }

  // Every content row, every page's binding and mark, and every record
  // with its page named by path (minted page ids are random).
  std::string rows() {
    return text(
               "SELECT group_concat(r, char(10)) FROM ("
               "SELECT * FROM (SELECT hex(hash) || '|' || hex(bytes) || '|' || utf8 || '|' || "
               "iif(base IS NULL, '-', hex(base)) || '|' || ifnull(size, '-') || '|' || "
               "ifnull(depth, '-') || '|' || ifnull(packed, '-') AS r FROM history_content "
               "ORDER BY hash) "
               "UNION ALL SELECT * FROM (SELECT ifnull(path, '-') || '|' || "
               "ifnull(retired_path, '-') || '|' || "
               "iif(mark_content IS NULL, '-', hex(mark_content)) || '|' || "
               "ifnull(mark_provenance, '-') FROM history_pages ORDER BY path, retired_path) "
               "UNION ALL SELECT * FROM (SELECT ifnull(p.path, p.retired_path) || '|' || "
               "r.kind || '|' || r.path || '|' || r.revision_kind || '|' || r.provenance || "
               "'|' || hex(r.content) || '|' || r.content_state || '|' || hex(r.actors) || '|' "
               "|| r.shared || '|' || hex(r.plane) || '|' || (r.nonce IS NULL) FROM "
               "history_records r JOIN history_pages p ON p.id = r.page ORDER BY p.path, "
               "p.retired_path, r.seq))")
        .value_or("");
  }
  std::string content_row(std::string_view text_bytes, std::string_view columns) {
    const auto hash = content_address(bytes_of(text_bytes));
    return text("SELECT " + std::string(columns) + " FROM history_content WHERE hash = x'" +
                text::hex_lower(hash) + "'")
        .value_or("-");
  }
};

TEST(HistoryBatch, StoresTheRowsOfSingleCapturesOverASeededMix) {
  SCOPED_TRACE("seed " + std::to_string(kSeed));
  MixStore together;
  capture_pages_with_stores(together.db, &together.account, &together.registry, "v1",
                            together.batch);
  MixStore alone;
  for (const PageCapture& page : alone.batch) {
    capture_pages_with_stores(alone.db, &alone.account, &alone.registry, "v1", std::span(&page, 1));
  }
  const std::string rows = together.rows();
  EXPECT_EQ(rows, alone.rows());

  // What each kind of page comes to, read from the batch's store.
  MixStore& s = together;
  const auto& t = s.texts;
  struct Case {
    std::string name;
    std::string_view text;
    std::string want;  // base|packed|depth
  };
  const std::string new_page_whole = "-|1|0";
  for (const Case& c : {
           Case{"a new page, deflated", t[10], new_page_whole},
           Case{"a new page too short for deflating", t[0], "-|0|0"},
           Case{"a new synced page", t[30], new_page_whole},
           Case{"an edited page, against its text before", t[48], "base|0|1"},
           Case{"a renamed page, against its text before", t[60], "base|0|1"},
           Case{"a page twice in the batch, against its first text", t[66], "base|0|1"},
           Case{"bytes that do not deflate", t[68], "-|0|0"},
       }) {
    SCOPED_TRACE(c.name);
    std::string got =
        s.content_row(c.text, "iif(base IS NULL, '-', hex(base)) || '|' || packed || '|' || depth");
    if (got.size() == 64 + 4 && c.want.starts_with("base")) got = "base" + got.substr(64);
    EXPECT_EQ(got, c.want);
  }
  // A page's mark is its latest text's address; a stated recovery stands
  // over an observation of the same bytes.
  EXPECT_EQ(s.text("SELECT lower(hex(mark_content)) FROM history_pages WHERE path = 'new-3.md'"),
            text::hex_lower(content_address(bytes_of(t[66]))));
  EXPECT_EQ(s.text("SELECT mark_provenance FROM history_pages WHERE path = 'kept.md'"), "recovery");
  EXPECT_EQ(s.text("SELECT count(*) FROM history_records r JOIN history_pages p ON p.id = "
                   "r.page WHERE p.path = 'kept.md'"),
            "1");
  // The synced pages record under their derived ids.
  const auto derived = sync_protocol::history::history_page_id(id(5), id(100));
  EXPECT_EQ(s.text("SELECT lower(hex(id)) FROM history_pages WHERE path = 'synced-0.md'"),
            text::hex_lower(derived));
  EXPECT_EQ(s.text("SELECT count(*) FROM history_pages WHERE retired_path = 'gone.md'"), "1");
}

}  // namespace
}  // namespace nolvi::features::history::capture
