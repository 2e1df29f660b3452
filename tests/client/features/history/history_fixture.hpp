#pragma once

// A vault's history store for tests: a HistoryDb over a temporary data
// root with vault "v1", the store created, and a connection of the test's
// own beside the slot's (the operations under test open theirs).

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "client/features/history/capture/capture.hpp"
#include "client/features/history/db/conns.hpp"
#include "client/kernel/temp_dir.hpp"

namespace nolvi::features::history::test {

using capture::PageId;

inline PageId id(std::uint8_t n) {
  PageId out{};
  out[0] = n;
  return out;
}

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct HistoryFixture {
  test_support::TempDir dir;
  kernel::exhaustion::ExhaustionState exhaustion;
  db::HistoryDb db{dir.path() / "data", exhaustion};
  std::optional<sqlstore::Connection> side;

  // Creates the store unless told not to.
  explicit HistoryFixture(bool create = true) {
    if (!create) return;
    auto slot = db.slot("v1");
    auto conn = db::open_history_connection(db, **slot);
    EXPECT_TRUE(conn) << conn.error().message();
    side = std::move(*conn);
  }
  std::filesystem::path store() const { return dir.path() / "data" / "v1" / "history.db"; }
  sqlstore::Connection& conn() { return *side; }

  void exec(std::string_view sql) {
    auto r = side->exec(sql);
    ASSERT_TRUE(r) << r.error().text();
  }

  // A page row in any state, with an optional observed mark of `marked`.
  void page(const PageId& page, std::optional<std::string> path,
            std::optional<std::string> retired_path = std::nullopt, std::int64_t retired_at = 0,
            std::optional<std::string_view> marked = std::nullopt) {
    auto st = side->prepare(
        "INSERT INTO history_pages (id, path, retired_path, retired_at_ms, mark_content, "
        "mark_provenance) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind_blob(1, page));
    ASSERT_TRUE(path ? st->bind(2, std::string_view(*path)) : st->bind_null(2));
    ASSERT_TRUE(retired_path ? st->bind(3, std::string_view(*retired_path)) : st->bind_null(3));
    ASSERT_TRUE(retired_path ? st->bind(4, retired_at) : st->bind_null(4));
    if (marked) {
      const auto hash = capture::content_address(bytes_of(*marked));
      ASSERT_TRUE(st->bind_blob(5, hash));
      ASSERT_TRUE(st->bind(6, std::string_view("observed")));
    } else {
      ASSERT_TRUE(st->bind_null(5));
      ASSERT_TRUE(st->bind_null(6));
    }
    ASSERT_TRUE(st->run()) << "page row";
  }

  // A local revision of `page` without content, at `minted_at_ms`.
  capture::NewRecord revision(const PageId& page, std::int64_t seq,
                              std::int64_t minted_at_ms = 1000) {
    capture::NewRecord r;
    r.actor = 0;
    r.seq = seq;
    r.kind = "revision";
    r.page = page;
    r.minted_at_ms = minted_at_ms;
    r.path = "p.md";
    r.revision_kind = "save";
    r.actors = capture::encode_actors({});
    r.provenance = capture::Provenance::observed();
    r.content_state = "none";
    return r;
  }
  // Stores `text` as content (flagged as text when it is UTF-8 unless told
  // otherwise) and returns its hash.
  capture::ContentHash content(std::string_view text, bool utf8 = true) {
    const auto hash = capture::content_address(bytes_of(text));
    auto st = side->prepare(
        "INSERT OR IGNORE INTO history_content (hash, bytes, utf8) VALUES (?1, ?2, ?3)");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->bind_blob(1, hash));
    EXPECT_TRUE(st->bind_blob(2, bytes_of(text)));
    EXPECT_TRUE(st->bind(3, std::int64_t{utf8 ? 1 : 0}));
    EXPECT_TRUE(st->run());
    return hash;
  }
  // A local revision of `page` holding `text`.
  capture::NewRecord revision_of(const PageId& page, std::int64_t seq, std::int64_t minted_at_ms,
                                 std::string_view text) {
    capture::NewRecord r = revision(page, seq, minted_at_ms);
    r.content = content(text);
    r.content_state = "present";
    return r;
  }
  void insert(const capture::NewRecord& r) {
    auto done = capture::insert_record(*side, r);
    ASSERT_TRUE(done) << done.error().message();
  }

  std::optional<std::string> text(std::string_view sql) {
    auto r = side->query_text(sql);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::nullopt;
  }
};

// Page 1 live at "a.md" with page 2 (retired from "old.md") as its alias,
// and records of it written from short descriptions.
struct AliasedPage : HistoryFixture {
  // One revision record; `held` is "present", "owed" or "none".
  struct Rec {
    std::uint8_t plane = 0;
    std::uint64_t actor = 0;
    std::int64_t seq = 0;
    std::int64_t at = 1000;
    std::string_view kind = "save";
    std::string_view held = "present";
    std::string_view text = "x";
    std::vector<std::uint64_t> actors = {};
    bool own = true;
    std::uint8_t page = 1;
  };

  AliasedPage() {
    page(id(1), "a.md");
    page(id(2), std::nullopt, "old.md", 10);
    exec("INSERT INTO history_aliases (alias, canonical) VALUES (x'02" + std::string(30, '0') +
         "', x'01" + std::string(30, '0') + "')");
  }

  void add(const Rec& r) {
    capture::NewRecord n = revision(id(r.page), r.seq, r.at);
    n.plane = id(r.plane);
    n.actor = r.actor;
    n.own = r.own;
    n.actors = capture::encode_actors(r.actors);
    n.revision_kind = std::string(r.kind);
    if (r.held == "owed") {
      n.content_state = "owed";
      n.blob = capture::BlobLocator{id(4), {}, 1, capture::content_address(bytes_of(r.text))};
    } else if (r.held == "present") {
      n.content = content(r.text);
      n.content_state = "present";
    }
    insert(n);
  }
  // A checkpoint record by actor 0 naming the moment `at` with `text`.
  void checkpoint(std::int64_t seq, std::int64_t minted, std::uint8_t checkpoint_id,
                  std::optional<std::string> label, std::int64_t at = 1000,
                  std::string_view text = "x") {
    capture::NewRecord n;
    n.seq = seq;
    n.kind = "checkpoint";
    n.page = id(1);
    n.minted_at_ms = minted;
    n.at_ms = at;
    n.checkpoint_id = id(checkpoint_id);
    n.label = std::move(label);
    n.content = content(text);
    n.content_state = "present";
    insert(n);
  }
};

}  // namespace nolvi::features::history::test
