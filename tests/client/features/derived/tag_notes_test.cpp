/*
 * Tests how tagged notes get their "changed at" date from recorded history, from the file's own
 * time or from both, and how those notes are found, sorted and written as JSON. One table of
 * dating cases feeds three tests: each case alone in a fresh store, all cases together in one
 * store, and the cases a bulk read settles or hands back. A second, slower dating written in plain
 * SQL serves as the yardstick for generated histories. Fixtures put pages, aliases and revision
 * rows in the store first and damage rows afterwards, because the damage is an update of a row
 * already stored. The last tests index blocks and run the whole command over a vault on disk.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "client/error/json_text.hpp"
#include "client/features/derived/derived.hpp"
#include "client/features/files/page_fixture.hpp"
#include "client/features/history/db/decode.hpp"
#include "client/features/history/db/reads.hpp"
#include "client/features/history/history_fixture.hpp"
#include "client/kernel/temp_dir.hpp"

namespace nolvi::features::derived::tag_notes {
namespace {

namespace cache_db = kernel::cache_db;
using history::test::id;
using Kind = HistoryVerdict::Kind;
using platform::shell::Json;

// Sets a file's modification time to `ms` after the epoch.
void set_mtime(const std::filesystem::path& file, std::int64_t ms) {
  // Splits milliseconds into seconds and nanoseconds: 1'700'000'000'123 becomes 1'700'000'000 s
  // and 123'000'000 ns. A time before the epoch has to be a whole second, as -5000 is (-5 s and 0
  // ns), since the remainder of a negative number is negative and the nanosecond part may not be.
  const timespec t{ms / 1000, (ms % 1000) * 1'000'000};
  const timespec times[2] = {t, t};
  // With this flag a symlink passed here would have its own time set, not its target's. A failed
  // assertion returns from this helper only, so the calling test runs on and is reported as
  // failed.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// One revision record of the page live at "n.md" (or of its alias).
struct Rec {
  // Designated initializers in the case table must name fields in this order, so moving a field
  // stops those lines from compiling.
  std::uint64_t actor = 0;
  std::int64_t seq = 0;
  std::int64_t at = 0;
  std::string_view kind = "save";
  std::string_view text = "now";
  // The actors a projection says it merged. An empty list makes the origin search go by plane
  // instead.
  std::vector<std::uint64_t> actors = {};
  // False marks a row shared by a peer. The search by plane takes only such rows, while the rows
  // this machine wrote locally are matched by own = 1 together with actor 0.
  bool own = true;
  std::uint8_t plane = 0;
  std::uint8_t page = 1;
  bool owed = false;  // the bytes are a relay blob, not held here
  // Written over the stored row (a SET clause): a row as a damaged store
  // or another writer could leave it, within the checks the store's open
  // enforces.
  std::string_view tamper = {};
};

// Notes with a history: note k is page 2k + 1 live at "n<k>.md" (the
// first at "n.md"), with page 2k + 2 retired and aliased to it; a record's
// `page` 1 or 2 names the first or second of its note's pair.
struct DatedNotes : history::test::HistoryFixture {
  static std::string path_of(int note) { return note == 0 ? "n.md" : fmt::format("n{}.md", note); }
  void note(int note, std::optional<std::string_view> mark, bool aliased = true) {
    // Both ids of a pair must fit in one byte. Note 119, the last of the generated histories,
    // takes 239 and 240; note 126 would be the last to fit, with 253 and 254.
    const auto live = static_cast<std::uint8_t>(2 * note + 1);
    page(id(live), path_of(note), std::nullopt, 0, mark);
    page(id(live + 1), std::nullopt, fmt::format("old{}.md", note), 10);
    // Without the alias the retired page still exists, but nothing joins its rows to the live
    // page's.
    if (!aliased) return;
    exec(fmt::format(
        "INSERT INTO history_aliases (alias, canonical) VALUES (x'{:02x}{}', x'{:02x}{}')",
        live + 1, std::string(30, '0'), live, std::string(30, '0')));
  }
  // Seqs are shifted by the note so that notes' records never share one.
  void add(int note, const Rec& r) {
    // Note 3's record 2 is stored with seq 302, so a note's own seqs must stay below 100. The
    // tampering update below finds its row by this number alone and would hit another note's row
    // if two were equal.
    history::capture::NewRecord n =
        revision(id(static_cast<std::uint8_t>(2 * note + r.page)), r.seq + 100 * note, r.at);
    n.plane = id(r.plane);
    n.actor = r.actor;
    n.own = r.own;
    n.actors = history::capture::encode_actors(r.actors);
    n.revision_kind = std::string(r.kind);
    // An owed row has no content of its own, but its locator carries the content address of the
    // same text. Queries that compare COALESCE(content, blob_sha) therefore match it just like a
    // row whose bytes are held here.
    if (r.owed) {
      n.content_state = "owed";
      n.blob = history::capture::BlobLocator{
          id(4), {}, 1, history::capture::content_address(history::test::bytes_of(r.text))};
    } else {
      n.content = content(r.text);
      n.content_state = "present";
    }
    insert(n);
    // The row goes in valid and is damaged afterwards, so the insert itself never has to accept a
    // bad value.
    if (!r.tamper.empty()) {
      exec_unchecked(fmt::format("UPDATE history_records SET {} WHERE seq = {}", r.tamper, n.seq));
    }
  }
  // Runs `sql` with the store's checks off.
  void exec_unchecked(std::string_view sql) {
    exec("PRAGMA ignore_check_constraints = ON");
    exec(sql);
    exec("PRAGMA ignore_check_constraints = OFF");
  }
};

// Note 0 alone.
struct DatedPage : DatedNotes {
  // The mark is fixed when the page is built, before any record is added.
  explicit DatedPage(std::optional<std::string_view> mark) { note(0, mark); }
  void add(const Rec& r) { DatedNotes::add(0, r); }
  HistoryVerdict date(std::string_view path = "n.md") {
    // Asks for the same path twice, so each case also shows that a repeated path does no harm.
    auto verdicts = date_by_history(&db, "v1", {std::string(path), std::string(path)});
    auto it = verdicts.find(std::string(path));
    // A path left out of the result and a default verdict count as the same answer here.
    return it == verdicts.end() ? HistoryVerdict{} : it->second;
  }
};

// One history and the verdict it must give. `mark` is the content the page currently stands at, or
// nothing when the page has no mark. `machine_actors` are registered as this machine's own before
// dating.
struct DatingCase {
  std::string_view name;
  std::optional<std::string_view> mark;
  std::vector<Rec> recs;
  HistoryVerdict expected;
  std::vector<std::uint64_t> machine_actors = {};
};

// Shared by three tests, two of which put the cases side by side in one store, where a case's
// position decides its page ids. The test that reads all notes at once also uses fixed page ids
// from 200 up, so the table can't grow to where 2k + 2 reaches 200.
const std::vector<DatingCase>& dating_cases() {
  // Two cases traced. A projection at 8000 naming actor 7 finds that actor's save of the same
  // content at 6000 and takes 6000. With a row of other content at 7000 between them, the content
  // came back only with the projection, so its own 8000 stands.
  static const std::vector<DatingCase> cases = {
      {"the latest save",
       "now",
       {{.seq = 1, .at = 3000}, {.seq = 2, .at = 5000}},
       {Kind::Exact, 5000}},
      {"the latest revision of the marked content",
       "now",
       {{.seq = 1, .at = 3000}, {.seq = 2, .at = 5000, .text = "later"}},
       {Kind::Exact, 3000}},
      {"no mark: the latest of any content",
       std::nullopt,
       {{.seq = 1, .at = 3000}, {.seq = 2, .at = 5000, .text = "later"}},
       {Kind::Exact, 5000}},
      {"a mark matching nothing", "gone", {{.seq = 1, .at = 3000}}, {}},
      {"no revisions", "now", {}, {}},
      {"an outside edit",
       "now",
       {{.seq = 1, .at = 4000, .kind = "external"}},
       {Kind::Bounded, 4000}},
      {"an adoption", "now", {{.seq = 1, .at = 4000, .kind = "adopted"}}, {Kind::Bounded, 4000}},
      {"an unknown kind",
       "now",
       {{.seq = 1, .at = 4000, .kind = "future-kind"}},
       {Kind::Exact, 4000}},
      {"the alias holds the newest",
       "now",
       {{.seq = 1, .at = 3000}, {.seq = 2, .at = 6000, .page = 2}},
       {Kind::Exact, 6000}},
      {"equal times: the greater actor",
       "now",
       {{.actor = 9, .seq = 1, .at = 3000, .kind = "external"}, {.actor = 2, .seq = 5, .at = 3000}},
       {Kind::Bounded, 3000}},
      {"a projection traced to the peer's save",
       "now",
       {{.actor = 7, .seq = 1, .at = 6000, .own = false},
        {.seq = 2, .at = 8000, .kind = "projection", .actors = {7}}},
       {Kind::Exact, 6000}},
      {"a projection traced to the peer's outside edit",
       "now",
       {{.actor = 7, .seq = 1, .at = 6000, .kind = "external", .own = false},
        {.seq = 2, .at = 8000, .kind = "projection", .actors = {7}}},
       {Kind::Bounded, 6000}},
      {"content that changed in between dates the projection",
       "now",
       {{.actor = 7, .seq = 1, .at = 6000, .own = false},
        {.seq = 2, .at = 7000, .text = "other"},
        {.seq = 3, .at = 8000, .kind = "projection", .actors = {7}}},
       {Kind::Exact, 8000}},
      {"a projection whose peer made other content",
       "now",
       {{.actor = 7, .seq = 1, .at = 6000, .text = "other", .own = false},
        {.seq = 2, .at = 8000, .kind = "projection", .actors = {7}}},
       {Kind::Exact, 8000}},
      {"the merged actor is this machine: its local rows count",
       "now",
       {{.actor = 0, .seq = 1, .at = 5000},
        {.actor = 0, .seq = 2, .at = 8000, .kind = "projection", .actors = {5}}},
       {Kind::Exact, 5000},
       {5}},
      {"naming no actors: the plane's shared rows",
       "now",
       {{.actor = 3, .seq = 1, .at = 4000, .own = false, .plane = 6},
        {.actor = 3, .seq = 2, .at = 4500, .own = false, .plane = 9},
        {.actor = 1, .seq = 3, .at = 8000, .kind = "projection", .plane = 6}},
       {Kind::Exact, 4000}},
      {"no mark: the projection's own content, held as a relay blob",
       std::nullopt,
       {{.actor = 7, .seq = 1, .at = 6000, .own = false, .owed = true},
        {.seq = 2, .at = 8000, .kind = "projection", .actors = {7}}},
       {Kind::Exact, 6000}},
      {"no mark: the projection's own content, held here",
       std::nullopt,
       {{.actor = 7, .seq = 1, .at = 6000, .text = "held", .own = false, .owed = true},
        {.seq = 2, .at = 8000, .kind = "projection", .text = "held", .actors = {7}}},
       {Kind::Exact, 6000}},
      // Rows a damaged store could hold (within its checks, which the
      // store's open enforces): the newest is skipped when it names no
      // page it can be read as, and a column of another type leaves the
      // note to its file.
      {"the newest names no addressable plane",
       "now",
       {{.seq = 1, .at = 3000}, {.seq = 2, .at = 5000, .tamper = "plane = x'00'"}},
       {}},
      {"the newest has a path of another type",
       "now",
       {{.seq = 1, .at = 3000}, {.seq = 2, .at = 5000, .tamper = "path = x'6e2e6d64'"}},
       {}},
      {"the newest has a kind label that is no text",
       "now",
       {{.seq = 1, .at = 3000}, {.seq = 2, .at = 5000, .tamper = "revision_kind = x'73617665'"}},
       {}},
      {"the newest has an actor that is no blob",
       "now",
       {{.seq = 1, .at = 3000}, {.seq = 2, .at = 5000, .tamper = "actor = 'abcdefgh'"}},
       {}},
      {"a projection whose actors won't decode traces by its plane",
       "now",
       {{.actor = 3, .seq = 1, .at = 4000, .own = false, .plane = 6},
        {.actor = 3, .seq = 2, .at = 6000, .own = false, .plane = 6},
        {.actor = 1,
         .seq = 3,
         .at = 8000,
         .kind = "projection",
         .actors = {7},
         .plane = 6,
         .tamper = "actors = x'ff'"}},
       {Kind::Exact, 6000}},
  };
  return cases;
}

TEST(TagNoteDating, HistoryDatesWhenTheCurrentContentCameIntoBeing) {
  for (const DatingCase& c : dating_cases()) {
    // Each case gets a fresh store, so neither rows nor machine actors carry over to the next.
    DatedPage f(c.mark);
    for (std::uint64_t actor : c.machine_actors) f.db.add_machine_actor("v1", actor);
    for (const Rec& r : c.recs) f.add(r);
    EXPECT_EQ(f.date(), c.expected) << c.name;
  }
  DatedPage f("now");
  f.add({.seq = 1, .at = 3000});
  // The page has a datable revision, so an empty verdict here can come only from the path.
  EXPECT_EQ(f.date("unknown.md"), HistoryVerdict{}) << "a path history never saw";
}

// One run dates many notes with the same statements: each note still gets
// the verdict it gets alone, whatever the notes dated before it found; and
// so in a store holding no alias at all, leaving out the case that needs
// one.
TEST(TagNoteDating, OneRunDatesEachNoteAsItWouldAlone) {
  for (bool aliased : {true, false}) {
    std::vector<const DatingCase*> cases;
    for (const DatingCase& c : dating_cases()) {
      // Without the alias row, a record on the second page of the pair would not belong to the
      // live note and the expected verdict would no longer hold.
      const bool on_alias =
          std::any_of(c.recs.begin(), c.recs.end(), [](const Rec& r) { return r.page == 2; });
      if (aliased || !on_alias) cases.push_back(&c);
    }
    // All cases share this store and its vault, so a machine actor registered for one counts for
    // all. That works because actor 5 appears in a single case; a new case using 5 as a peer would
    // be dated differently here than alone.
    DatedNotes f;
    std::vector<std::string> paths;
    for (int k = 0; k < static_cast<int>(cases.size()); ++k) {
      f.note(k, cases[k]->mark, aliased);
      for (const Rec& r : cases[k]->recs) f.add(k, r);
      for (std::uint64_t actor : cases[k]->machine_actors) f.db.add_machine_actor("v1", actor);
      paths.push_back(DatedNotes::path_of(k));
    }
    // A path history never saw, among them.
    paths.push_back("n.md.unknown");
    const auto verdicts = date_by_history(&f.db, "v1", paths);
    for (int k = 0; k < static_cast<int>(cases.size()); ++k) {
      auto it = verdicts.find(DatedNotes::path_of(k));
      const HistoryVerdict got = it == verdicts.end() ? HistoryVerdict{} : it->second;
      EXPECT_EQ(got, cases[k]->expected) << cases[k]->name << (aliased ? "" : " (no aliases)");
    }
    // An unknown path must be missing from the map, not present with an empty verdict.
    EXPECT_FALSE(verdicts.contains("n.md.unknown"));
  }
}

// Each note dated the plain way, one full record read a page id, as the
// dating rule reads it step by step: what a run's verdicts must equal.
namespace reference {

namespace hdb = history::db;
using hdb::decode::HistoryRevision;
using history::capture::PageId;

// Asks each page of the group for its one newest matching row and keeps the greatest of them. A
// row that won't decode is dropped without trying the next older one, so a page whose newest row
// is unusable offers nothing. That is why the case with a broken plane at 5000 expects no verdict
// rather than 3000. Failures to prepare or read throw, and the caller turns them into an empty
// verdict.
std::optional<HistoryRevision> latest(sqlstore::Connection& conn, const std::vector<PageId>& group,
                                      const std::optional<history::capture::ContentHash>& mark) {
  // A null ?2 switches the content filter off, which is how a page without a mark takes its latest
  // revision of any content.
  auto st = conn.prepare(fmt::format(
      "SELECT {} WHERE r.page = ?1 AND r.kind = 'revision' AND (?2 IS NULL OR "
      "COALESCE(r.content, r.blob_sha) = ?2) ORDER BY r.shown_at_ms DESC, r.actor DESC, "
      "r.seq DESC LIMIT 1",
      hdb::kRecordSelect));
  if (!st) throw std::runtime_error("prepare");
  std::optional<HistoryRevision> best;
  // Must order rows as the query does: time, then actor, then seq. At time 3000, actor 9 with seq
  // 1 beats actor 2 with seq 5, because seq is looked at only when the actors are equal too.
  auto key = [](const HistoryRevision& r) {
    return std::tuple(static_cast<std::uint64_t>(r.head.minted_at_ms), r.head.actor,
                      static_cast<std::uint64_t>(r.head.seq));
  };
  for (const PageId& page : group) {
    (void)st->reset();
    const hdb::Param m =
        mark ? hdb::Param(hdb::Blob(mark->begin(), mark->end())) : hdb::Param(std::monostate{});
    auto rows = hdb::collect_record_rows(*st, {hdb::Blob(page.begin(), page.end()), m});
    if (!rows) throw std::runtime_error("read");
    for (auto& row : *rows) {
      auto rev = hdb::decode::decode_revision(std::move(row));
      if (rev && (!best || key(*rev) > key(*best))) best = std::move(rev);
    }
  }
  return best;
}

// The newest non-projection revision of the content by the projection's
// actors (or on its plane), at or before it; its time and kind label.
std::optional<std::pair<std::int64_t, std::string>> origin(
    sqlstore::Connection& conn, const std::vector<PageId>& group, const HistoryRevision& l,
    const history::capture::ContentHash& c, std::int64_t until,
    const std::vector<std::uint64_t>& machine) {
  // Stays empty when no row qualifies; the caller then dates the note by the projection itself.
  std::optional<std::pair<std::int64_t, std::string>> kept;
  // Runs one query that returns at most one row and keeps it only if it is strictly newer than
  // what is held, so on equal times the first one found stays. A failed step throws, whereas a
  // step without a row leaves `kept` alone.
  auto take = [&](const std::string& sql, const std::vector<hdb::Param>& params) {
    auto st = conn.prepare(sql);
    if (!st || !hdb::bind_all(*st, params)) throw std::runtime_error("origin");
    auto row = st->step();
    if (!row) throw std::runtime_error("origin step");
    if (*row && (!kept || st->column_int64(0) > kept->first)) {
      kept = std::pair(st->column_int64(0), st->column_text(1).value_or(""));
    }
  };
  // The bound on time is inclusive, so a peer's revision shown at the same millisecond as the
  // projection still counts as its origin. Projections are excluded, since one merely passes on
  // content that came from elsewhere.
  const std::string head =
      "SELECT r.shown_at_ms, r.revision_kind FROM history_records r WHERE r.page = ?1 AND "
      "r.kind = 'revision' AND r.revision_kind <> 'projection' AND "
      "COALESCE(r.content, r.blob_sha) = ?2 AND r.shown_at_ms <= ?3 AND ";
  const hdb::Blob content(c.begin(), c.end());
  // A projection without usable actors falls back to rows shared on its own plane. For a
  // projection on plane 6, a peer row on plane 6 at 4000 is taken and a newer one on plane 9 at
  // 4500 is not. A damaged actors column ends up here as well.
  if (l.actors.empty()) {
    for (const PageId& page : group) {
      take(head + "r.own = 0 AND r.plane = ?4 ORDER BY r.shown_at_ms DESC LIMIT 1",
           {hdb::Blob(page.begin(), page.end()), content, until,
            hdb::Blob(l.head.plane.begin(), l.head.plane.end())});
    }
    return kept;
  }
  for (std::uint64_t a : l.actors) {
    // This machine's own rows are stored under actor 0, while a peer's projection names the
    // machine by its real actor. When the named actor is one of `machine`, own rows of actor 0 are
    // therefore accepted too: with machine {5}, a projection naming 5 finds the local save at
    // 5000.
    const bool mine = std::find(machine.begin(), machine.end(), a) != machine.end();
    const auto actor = history::capture::actor_blob(a);
    const auto zero = history::capture::actor_blob(0);
    for (const PageId& page : group) {
      take(head +
               "(r.actor = ?4 OR (?5 AND r.own = 1 AND r.actor = ?6)) ORDER BY r.shown_at_ms "
               "DESC LIMIT 1",
           {hdb::Blob(page.begin(), page.end()), content, until,
            hdb::Blob(actor.begin(), actor.end()), std::int64_t{mine ? 1 : 0},
            hdb::Blob(zero.begin(), zero.end())});
    }
  }
  return kept;
}

// Outside edits and adoptions show only that the content existed by that time, so they give a
// bound. Other kinds, including an unknown label passed as nullopt, give an exact time.
HistoryVerdict by_kind(std::optional<history::capture::RevisionKind> kind, std::uint64_t at) {
  using history::capture::RevisionKind;
  const bool bounded = kind == RevisionKind::External || kind == RevisionKind::Adopted;
  return {bounded ? Kind::Bounded : Kind::Exact, at};
}

// Follows the dating rule one step at a time: path to page, the page's mark, its alias group, the
// newest matching revision and, for a projection, the revision the content came from. A page
// without an id or without a matching revision gives the default verdict.
HistoryVerdict date(sqlstore::Connection& conn, const std::string& path,
                    const std::vector<std::uint64_t>& machine) {
  // Every unreadable step throws and ends in the same default verdict as a note history knows
  // nothing about, so damage to one note never stops the others from being compared.
  try {
    auto page = history::capture::page_id_for_path(conn, path);
    if (!page) throw std::runtime_error("page");
    if (!*page) return {};
    auto mark = history::capture::read_page_mark(conn, **page);
    if (!mark) throw std::runtime_error("mark");
    std::optional<history::capture::ContentHash> m;
    if (*mark) m = (*mark)->content;
    auto group = history::capture::alias_group(conn, **page);
    if (!group) throw std::runtime_error("group");
    auto l = latest(conn, *group, m);
    if (!l) return {};
    const auto at = static_cast<std::uint64_t>(l->head.minted_at_ms);
    // Null when the stored label is not a known kind. Such a revision is not traced as a
    // projection and is dated as exact.
    const auto* known = std::get_if<history::capture::RevisionKind>(&l->revision_kind);
    if (!known || *known != history::capture::RevisionKind::Projection) {
      return by_kind(known ? std::optional(*known) : std::nullopt, at);
    }
    using Ref = history::db::decode::ContentRef;
    // The content to trace is the marked one, or for a page without a mark the projection's own,
    // whether its bytes are held here or still owed. With neither there is nothing to search for,
    // and the projection's time stands.
    auto c = m;
    if (!c && (l->content.kind == Ref::Kind::Present || l->content.kind == Ref::Kind::Owed)) {
      c = l->content.hash;
    }
    if (!c) return {Kind::Exact, at};
    // The time is unsigned here but is bound as a signed SQL integer, so larger values are capped
    // at the greatest signed one.
    const auto until = static_cast<std::int64_t>(
        std::min<std::uint64_t>(at, std::numeric_limits<std::int64_t>::max()));
    auto o = origin(conn, *group, *l, *c, until, machine);
    if (!o) return {Kind::Exact, at};
    // Looks for other content strictly between the origin and the projection. With an origin at
    // 6000 and a projection at 8000, a row at 7000 breaks the link while rows at exactly 6000 or
    // 8000 do not. IS NOT also counts rows with neither content nor blob hash, which a plain <>
    // would skip as null.
    for (const PageId& id : *group) {
      auto st = conn.prepare(
          "SELECT 1 FROM history_records r WHERE r.page = ?1 AND r.kind = 'revision' AND "
          "COALESCE(r.content, r.blob_sha) IS NOT ?2 AND r.shown_at_ms > ?3 AND "
          "r.shown_at_ms < ?4 LIMIT 1");
      if (!st || !hdb::bind_all(*st, {hdb::Blob(id.begin(), id.end()),
                                      hdb::Blob(c->begin(), c->end()), o->first, until})) {
        throw std::runtime_error("between");
      }
      auto row = st->step();
      if (!row) throw std::runtime_error("between step");
      if (*row) return {Kind::Exact, at};
    }
    // The verdict takes both time and kind from the origin, so a projection of a peer's outside
    // edit at 6000 is bounded by 6000.
    return by_kind(history::capture::revision_kind_from_label(o->second),
                   static_cast<std::uint64_t>(o->first));
  } catch (const std::runtime_error&) {
    return {};
  }
}

}  // namespace reference

// Many notes of generated histories, plain and damaged rows, aliases, ties
// in time and actor, projections of every sort: one run gives each note
// the verdict the plain step-by-step reading gives it.
TEST(TagNoteDating, OneRunAgreesWithThePlainReadingOverGeneratedHistories) {
  // A fixed seed and a generator written out here give the same histories on every run and
  // platform, so a failure can be repeated. Adding, removing or reordering a draw changes
  // everything generated after it.
  struct Lcg {
    std::uint64_t state = 1234567;
    // Gives 0 to n - 1 from the upper bits of the state; n must not be zero.
    std::uint32_t below(std::uint32_t n) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      return static_cast<std::uint32_t>(state >> 33) % n;
    }
  } rng;
  // Projection is listed twice, so a quarter of the records are projections, the kind with the
  // longest path through the rule. The draw below uses the literal 8, so it has to change along
  // with this list.
  constexpr std::string_view kKinds[] = {"save",    "projection", "external", "adopted",
                                         "restore", "projection", "created",  "future-kind"};
  constexpr std::string_view kTexts[] = {"now", "old", "other"};
  // Each entry is a SET clause that damages one aspect of a row: some change a column's type,
  // others keep the type and spoil the value.
  constexpr std::string_view kTampers[] = {"plane = x'00'",
                                           "path = x'00'",
                                           "revision_kind = x'00'",
                                           "actors = x'ff'",
                                           "seq = 'text' || seq",
                                           "provenance = x'ff'",
                                           "actor = 'abcdefgh'",
                                           "minted_at_ms = 'soon'",
                                           "source_page = x'01', source_actor = "
                                           "x'02', source_seq = 0"};
  DatedNotes f;
  // Must match the {3} given to the reference reading below, or the two would disagree on which
  // actor is this machine.
  f.db.add_machine_actor("v1", 3);
  std::vector<std::string> paths;
  constexpr int kNotes = 120;
  for (int k = 0; k < kNotes; ++k) {
    const bool aliased = rng.below(3) == 0;
    const auto mark = rng.below(4) == 0 ? std::nullopt : std::optional(kTexts[rng.below(3)]);
    f.note(k, mark, aliased);
    const int count = static_cast<int>(rng.below(6));
    for (int i = 0; i < count; ++i) {
      Rec r;
      r.actor = std::array<std::uint64_t, 4>{0, 3, 7, 9}[rng.below(4)];
      r.seq = i + 1;
      r.at = 1000 * (1 + rng.below(4));  // few times: ties happen
      r.kind = kKinds[rng.below(8)];
      r.text = kTexts[rng.below(3)];
      // Actor 9 writes rows but is never named here, so some rows belong to nobody a projection
      // merged. An empty list comes up in 8 of 27 records and leads to the search by plane.
      for (std::uint64_t a : {0, 3, 7}) {
        if (rng.below(3) == 0) r.actors.push_back(a);
      }
      r.own = rng.below(2) == 0;
      r.plane = static_cast<std::uint8_t>(rng.below(2) == 0 ? 0 : 6);
      // Rows go to the retired page only when the alias exists to join it to the note.
      r.page = static_cast<std::uint8_t>(aliased && rng.below(3) == 0 ? 2 : 1);
      r.owed = rng.below(5) == 0;
      if (rng.below(8) == 0) r.tamper = kTampers[rng.below(std::size(kTampers))];
      f.add(k, r);
    }
    paths.push_back(DatedNotes::path_of(k));
  }
  paths.push_back("never.md");
  const auto verdicts = date_by_history(&f.db, "v1", paths);
  int dated = 0;
  for (const std::string& path : paths) {
    auto it = verdicts.find(path);
    const HistoryVerdict got = it == verdicts.end() ? HistoryVerdict{} : it->second;
    // The path of the note is printed on a mismatch; since the histories are fixed, it is enough
    // to find the note again.
    EXPECT_EQ(got, reference::date(f.conn(), path, {3})) << path;
    dated += got.kind != Kind::Undated;
  }
  // Guards against an empty comparison: if nearly all notes were undated, both readings would
  // agree without showing anything. More than 60 of the 120 have to get a date.
  EXPECT_GT(dated, kNotes / 2) << "the generated notes are mostly datable";
}

// All the notes of a store without aliases read at once: each note it
// settles has the verdict the note's own reading gives, the plain ones are
// all settled that way, and the odd ones (paths the read can't carry, ids
// and marks of another type or width) are left to their own reading.
TEST(TagNoteDating, ReadingAllNotesAtOnceGivesEachNotesOwnVerdict) {
  DatedNotes f;
  f.db.add_machine_actor("v1", 5);
  std::vector<std::string> paths;
  std::vector<std::string> plain;  // every note that must be settled together
  int k = 0;
  for (const DatingCase& c : dating_cases()) {
    const bool on_alias =
        std::any_of(c.recs.begin(), c.recs.end(), [](const Rec& r) { return r.page == 2; });
    // Skipped before k is raised, so the remaining notes keep consecutive ids and paths.
    if (on_alias) continue;
    f.note(k, c.mark, false);
    for (const Rec& r : c.recs) f.add(k, r);
    paths.push_back(DatedNotes::path_of(k));
    // A damaged row or a kind this build does not know is read in full,
    // by the note's own reading.
    const bool odd_row = std::any_of(c.recs.begin(), c.recs.end(), [](const Rec& r) {
      // These notes are not added to `plain`, so they may be settled either way. Their verdict is
      // still compared whenever the bulk read does settle them.
      return !r.tamper.empty() || r.kind == "future-kind";
    });
    if (!odd_row) plain.push_back(paths.back());
    ++k;
  }
  // Pages beyond the notes' ids, each with three revisions at one time:
  // the newest of the marked content is the outside edit, by its seq.
  auto live = [&](std::uint8_t page, const std::string& path) {
    // The mark is "now", which leaves seqs 1 and 3 of the three rows below; at equal times the
    // greater seq wins, and as an outside edit it gives Bounded at 7000.
    f.page(id(page), path, std::nullopt, 0, "now");
    for (std::int64_t seq : {1, 2, 3}) {
      // For page 200 the seqs are 200001 to 200003, far above those of the notes, which count up
      // by hundreds from zero.
      auto r = f.revision(id(page), 1000 * page + seq, 7000);
      r.content = f.content(seq == 2 ? "then" : "now");
      r.content_state = "present";
      if (seq == 3) r.revision_kind = "external";
      f.insert(r);
    }
    paths.push_back(path);
  };
  // Paths the JSON array must carry byte for byte.
  for (const auto& [page, path] : std::vector<std::pair<std::uint8_t, std::string>>{
           {200, "quote \" and \\ back.md"}, {201, "t\tab/ü ß 😀.md"}, {202, "ctl\x01.md"}}) {
    live(page, path);
    plain.push_back(path);
  }
  // A removed page with history, and paths history never saw.
  f.page(id(203), std::nullopt, "removed.md", 50);
  // This revision belongs to a page with no live path, so asking for "removed.md" has to be
  // answered without a date taken from it by mistake; the expected answer is whatever the note's
  // own reading gives.
  auto gone = f.revision(id(203), 203001, 9000);
  gone.content = f.content("now");
  gone.content_state = "present";
  f.insert(gone);
  paths.insert(paths.end(), {"removed.md", "old0.md", "never.md"});
  plain.insert(plain.end(), {"removed.md", "old0.md", "never.md"});
  // Odd rows: a mark of another width or type, and a path of bad UTF-8.
  std::vector<std::string> odd;
  // The page is built whole and its mark replaced afterwards: here by two bytes, too short for a
  // content hash, and for the next page by 32 characters, the right length but text instead of a
  // blob.
  live(204, "short mark.md");
  f.exec("UPDATE history_pages SET mark_content = x'0102' WHERE path = 'short mark.md'");
  live(205, "text mark.md");
  f.exec(
      "UPDATE history_pages SET mark_content = '0123456789abcdef0123456789abcdef' WHERE path = "
      "'text mark.md'");
  live(206, "bad \xff.md");
  // And ids the one read can't take as a page's: too short, and text.
  f.exec("INSERT INTO history_pages (id, path) VALUES (x'0102030405060708', 'short id.md')");
  // Sixteen characters, so only the column type, not the length, sets this id apart from a real
  // one.
  f.exec("INSERT INTO history_pages (id, path) VALUES ('0123456789abcdef', 'text id.md')");
  paths.insert(paths.end(), {"short id.md", "text id.md"});
  odd.insert(odd.end(),
             {"short mark.md", "text mark.md", "bad \xff.md", "short id.md", "text id.md"});

  const std::vector<std::uint64_t> machine = {5};
  // Gives back the verdicts it settled and, in `alone`, the positions in `paths` of the notes it
  // leaves to a reading of their own.
  auto together = date_together(f.conn(), paths, machine);
  ASSERT_TRUE(together) << together.error().message();
  std::vector<std::string> alone;
  for (std::size_t i : together->alone) alone.push_back(paths.at(i));
  for (const std::string& path : paths) {
    // A failed reading of one note counts as the default verdict, which is also what a path
    // missing from a run's result stands for.
    auto own = date_note(f.conn(), path, machine);
    const HistoryVerdict expected = own ? *own : HistoryVerdict{};
    const bool left = std::find(alone.begin(), alone.end(), path) != alone.end();
    if (std::find(plain.begin(), plain.end(), path) != plain.end()) {
      EXPECT_FALSE(left) << path << " is plain and is settled at once";
    }
    if (std::find(odd.begin(), odd.end(), path) != odd.end()) {
      EXPECT_TRUE(left) << path << " is left to its own reading";
    }
    // For a settled note, being absent from the map is how "undated" is told. The second check
    // keeps it that way: an entry must never hold an Undated verdict.
    if (!left) {
      auto it = together->verdicts.find(path);
      EXPECT_EQ(it == together->verdicts.end() ? HistoryVerdict{} : it->second, expected) << path;
      EXPECT_FALSE(it != together->verdicts.end() && it->second.kind == Kind::Undated) << path;
    }
  }
  // Pins one answer by its value, so the test does not rest only on two readings agreeing with
  // each other.
  EXPECT_EQ(together->verdicts.at("quote \" and \\ back.md"),
            (HistoryVerdict{Kind::Bounded, 7000}));
  // And the run, whichever way each note went, gives the own readings.
  const auto verdicts = date_by_history(&f.db, "v1", paths);
  for (const std::string& path : paths) {
    auto own = date_note(f.conn(), path, machine);
    auto it = verdicts.find(path);
    EXPECT_EQ(it == verdicts.end() ? HistoryVerdict{} : it->second, own ? *own : HistoryVerdict{})
        << path;
  }
  // An empty request must succeed, because the result is dereferenced without a check, and must
  // leave nothing over.
  EXPECT_TRUE(date_together(f.conn(), {}, machine)->alone.empty());
}

TEST(TagNoteDating, HistoryThatCantBeReadLeavesTheFilesToDate) {
  test_support::TempDir dir;
  kernel::exhaustion::ExhaustionState exhaustion;
  history::db::HistoryDb db(dir.path() / "data", exhaustion);
  {
    // Neither a missing database object nor a vault without a store is a fault, so both give no
    // verdicts and log nothing. The inner scope ends this capture before the next one starts.
    log::CaptureLog logs;
    EXPECT_TRUE(date_by_history(nullptr, "v1", {"a.md"}).empty());
    EXPECT_TRUE(date_by_history(&db, "v1", {"a.md"}).empty()) << "no store yet";
    EXPECT_TRUE(logs.with_message(kHistoryUnavailable).empty());
  }
  // A folder where the store should be: it can't be opened.
  std::filesystem::create_directories(dir.path() / "data" / "v1" / "history.db");
  log::CaptureLog logs;
  // Two notes are asked for and one warning is expected, so the failure is reported once per run
  // and not once per note.
  EXPECT_TRUE(date_by_history(&db, "v1", {"a.md", "b.md"}).empty());
  auto warned = logs.with_message(kHistoryUnavailable);
  // Has to be an ASSERT: the lines after it index the first entry.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("vault_id"), "v1");
  EXPECT_TRUE(warned[0].field("error").has_value());
}

TEST(TagNoteDating, TheFileAndTheVerdictCombine) {
  constexpr std::uint64_t kLimit = kHistoryDatedBytes;
  struct Case {
    std::optional<FileStamp> file;
    HistoryVerdict verdict;
    std::optional<std::uint64_t> expected;
  };
  // An exact verdict beats the file's time, and a bounded one gives the earlier of the two: a file
  // at 3000 against a bound of 5000 gives 3000. A file of exactly kLimit bytes may still be dated
  // by history; one byte more and only the file's time counts, so 9000 stands against an exact
  // 5000.
  const Case cases[] = {
      {FileStamp{9000, 10}, {Kind::Exact, 5000}, 5000},
      {FileStamp{9000, 10}, {Kind::Bounded, 5000}, 5000},
      {FileStamp{3000, 10}, {Kind::Bounded, 5000}, 3000},
      {std::nullopt, {Kind::Bounded, 5000}, 5000},
      {FileStamp{9000, 10}, {}, 9000},
      {std::nullopt, {}, std::nullopt},
      {std::nullopt, {Kind::Exact, 5000}, 5000},
      {FileStamp{9000, kLimit}, {Kind::Exact, 5000}, 5000},
      {FileStamp{9000, kLimit + 1}, {Kind::Exact, 5000}, 9000},
      {FileStamp{3000, kLimit + 1}, {Kind::Bounded, 5000}, 3000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(changed_at(c.file, c.verdict), c.expected)
        << (c.file ? c.file->modified_ms : 0) << "/" << (c.file ? c.file->size : 0) << " "
        << int(c.verdict.kind) << "@" << c.verdict.at_ms;
  }
}

TEST(TagNoteDating, FileTimesAreReadWithoutFollowingLinks) {
  test_support::TempDir dir;
  test_support::write_file(dir.path() / "a.md", "12345");
  // The odd 123 ms shows that the time is read to the millisecond and not cut to whole seconds.
  set_mtime(dir.path() / "a.md", 1'700'000'000'123);
  std::filesystem::create_symlink(dir.path() / "a.md", dir.path() / "link.md");
  std::filesystem::create_directories(dir.path() / "sub");
  // Puts a link in the middle of a path. "dir/b.md" does lead to the real file written below, so
  // its refusal comes from the link and not from a missing file.
  std::filesystem::create_directory_symlink(dir.path() / "sub", dir.path() / "dir");
  test_support::write_file(dir.path() / "sub/b.md", "x");
  test_support::write_file(dir.path() / "old.md", "x");
  // A time before the epoch has no unsigned value, so the file must count as having no stamp
  // instead of wrapping to a huge one.
  set_mtime(dir.path() / "old.md", -5000);

  auto a = file_stamp(dir.path(), "a.md");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->modified_ms, 1'700'000'000'123u);
  EXPECT_EQ(a->size, 5u);
  for (std::string_view none : {"link.md", "dir/b.md", "missing.md", "../a.md", "old.md"}) {
    EXPECT_FALSE(file_stamp(dir.path(), none).has_value()) << none;
  }
}

TEST(TagNoteDating, DatedFirstNewestFirstThenPathAndPosition) {
  auto note = [](std::string_view path, std::uint32_t seq, std::optional<std::uint64_t> at) {
    TagNote n;
    n.hit.rel_path = std::string(path);
    n.hit.seq = seq;
    n.changed_at_ms = at;
    return n;
  };
  // Three notes share the time 500 and differ in path or seq, so both tie-breaks are needed; the
  // undated ones must come last and still be ordered by path. "a.md" goes before "ab.md" because
  // '.' sorts before 'b'.
  std::vector<TagNote> notes = {note("b.md", 0, std::nullopt), note("z.md", 1, 100),
                                note("a.md", 0, std::nullopt), note("b.md", 3, 500),
                                note("ab.md", 0, 500),         note("a.md", 2, 500),
                                note("a.md", 1, 500)};
  sort_newest_first(notes);
  std::vector<std::string> order;
  for (const TagNote& n : notes) order.push_back(fmt::format("{}#{}", n.hit.rel_path, n.hit.seq));
  EXPECT_EQ(order, (std::vector<std::string>{"a.md#1", "a.md#2", "ab.md#0", "b.md#3", "z.md#1",
                                             "a.md#0", "b.md#0"}));
}

// The reply wraps each hit's own JSON form, in order, whatever the hit
// holds.
TEST(TagNoteReply, EachEntryIsTheHitsOwnFormAndItsDate) {
  auto note = [](std::string path, std::uint32_t seq, std::vector<cache_db::SnippetRun> runs,
                 std::optional<std::uint64_t> at) {
    TagNote n;
    n.hit = {std::move(path), "Title \"q\" ü", seq, "bullet", std::move(runs)};
    n.changed_at_ms = at;
    return n;
  };
  // The second entry has the greatest 32-bit seq and the third the greatest 64-bit time, which
  // would turn negative or lose digits if written as signed or floating-point numbers.
  const std::vector<TagNote> notes = {
      note("a.md", 0, {{"whole #tag", false}}, 1'700'000'000'123),
      note("dir/ß.md", 4'294'967'295u, {{"two ", false}, {"runs", true}}, std::nullopt),
      note("e.md", 7, {}, 18'446'744'073'709'551'615u),
  };
  Json expected = Json::array();
  for (const TagNote& n : notes) {
    Json entry = Json::object();
    entry["hit"] = cache_db::to_json(n.hit);
    // An undated note keeps the key with a null value; the key is not left out.
    entry["changed_at_ms"] = n.changed_at_ms ? Json(*n.changed_at_ms) : Json(nullptr);
    expected.push_back(std::move(entry));
  }
  // Comparing the dumped text checks the order of the keys as well, which comparing JSON values
  // might not.
  EXPECT_EQ(to_json(notes).dump(), expected.dump());
  EXPECT_EQ(to_json({}).dump(), "[]");
}

// The reply written as text is what dumping its JSON value gives, as the
// channel dumps it (bad UTF-8 replaced), for texts of every kind.
TEST(TagNoteReply, TheTextIsTheDumpedValue) {
  auto note = [](std::string path, std::string title, std::uint32_t seq,
                 std::vector<cache_db::SnippetRun> runs, std::optional<std::uint64_t> at) {
    TagNote n;
    n.hit = {std::move(path), std::move(title), seq, "bullet", std::move(runs)};
    n.changed_at_ms = at;
    return n;
  };
  // Covers what a hand-written JSON writer can get wrong: an empty list, quotes and backslashes,
  // control characters, invalid bytes, a two-byte character cut off at the end of a text, and
  // empty strings. A date of 0 is a real date and must not come out as null.
  const std::vector<std::vector<TagNote>> replies = {
      {},
      {note("a.md", "a", 0, {{"whole #tag", false}}, 1'700'000'000'123)},
      {note("dir/ß.md", "Title \"q\" \\ ü", 4'294'967'295u, {{"two ", false}, {"runs", true}},
            std::nullopt),
       note("e.md", "e", 7, {}, 18'446'744'073'709'551'615u)},
      {note("bad\xff\xfe.md", "tab\there", 3, {{"line\nbreak \x01 \xc3", false}}, 0),
       note("emoji 😀.md", "", 1, {{"", true}}, 42)},
  };
  for (const auto& notes : replies) {
    EXPECT_EQ(to_json_text(notes), compact_text(to_json(notes)));
  }
}

TEST(TaggedBlocks, MatchTheTagInAnyCaseOncePerBlockOutsideTemplates) {
  test_support::TempDir dir;
  auto conn = cache_db::open_at(dir.path() / "cache.db");
  ASSERT_TRUE(conn.has_value());
  // The first bullet of b.md has the tag twice and must give one hit. "#ideas" only begins with
  // the tag and must not match, and the page under templates/ is to be left out.
  for (auto [path, text] :
       {std::pair{"b.md", "- one #Idea #idea\n- none\n- two #IDEA\n"},
        std::pair{"a.md", "para #idea\n"}, std::pair{"templates/t.md", "- #idea\n"},
        std::pair{"c.md", "- #ideas #ΟΔΟΣ\n"}}) {
    ASSERT_TRUE(index_page(*conn, path, text).has_value());
  }
  auto hits = links::tagged_blocks(*conn, "IDEA");
  ASSERT_TRUE(hits.has_value());
  std::vector<std::string> seen;
  for (const BlockHit& h : *hits) seen.push_back(fmt::format("{}#{}", h.rel_path, h.seq));
  // The untagged bullet still takes number 1, so the second hit in b.md is 2: seq is the block's
  // place in the page, not a count of hits.
  EXPECT_EQ(seen, (std::vector<std::string>{"a.md#0", "b.md#0", "b.md#2"}));
  EXPECT_EQ(cache_db::to_json((*hits)[1]).dump(),
            R"({"rel_path":"b.md","title":"b","seq":0,"block_type":"bullet",)"
            R"("snippet":[{"text":"one #Idea #idea","highlight":false}]})");
  auto sigma = links::tagged_blocks(*conn, "ΟΔΟΣ");
  ASSERT_TRUE(sigma.has_value());
  EXPECT_EQ(sigma->size(), 1u) << "the capital sigma at the end lowers to the final sigma";
  EXPECT_TRUE(links::tagged_blocks(*conn, "nothing")->empty());
}

// The command over a real vault: hits dated by their files when history
// only adopted them, and by a save history recorded.
class TagNotesCommand : public files::test::PageFixture {
 protected:
  // The index state is registered before any test body runs, so it is in place when the command is
  // called.
  TagNotesCommand() { app().states().manage(std::make_shared<IndexState>()); }
};

TEST_F(TagNotesCommand, AnswersHitsNewestFirstWithTheirDates) {
  put("a.md", "- one #idea\n- two #idea\n");
  put("b.md", "- #Idea here\n");
  put("templates/t.md", "- #idea\n");
  // Fixed, well separated file times decide the first order. They are set after the files are
  // written, since writing would reset them.
  set_mtime(vault() / "a.md", 1'600'000'000'000);
  set_mtime(vault() / "b.md", 1'650'000'000'000);
  auto r = call(commands(), "tag_notes", {{"vaultId", "v1"}, {"tag", "IDEA"}});
  ASSERT_TRUE(r.ok) << r.message();
  ASSERT_EQ(r.value.size(), 3u) << r.value.dump();
  EXPECT_EQ(r.value[0]["hit"]["rel_path"], "b.md");
  // With only the file times to go by, b.md at 1'650'000'000'000 comes before both blocks of a.md,
  // which share one time and so follow each other by seq.
  EXPECT_EQ(r.value[0]["changed_at_ms"], 1'650'000'000'000);
  EXPECT_EQ(r.value[1]["hit"]["seq"], 0);
  EXPECT_EQ(r.value[2]["hit"]["seq"], 1);
  EXPECT_EQ(r.value[2]["changed_at_ms"], 1'600'000'000'000);
  EXPECT_EQ(r.value[0].begin().key(), "hit");

  // A save through the program is dated by history, not by the later file time.
  auto saved = files::write_page_locked(
      writes(), "v1", "a.md", "- one #idea\n- new #idea\n", files::content_hash(on_disk("a.md")),
      history::capture::RevisionKind::Save, history::capture::Provenance::observed(),
      files::WriteMode::Replace);
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  // Puts the file's time far in the future, decades past the save. If the file were still used,
  // a.md would show exactly this time, so the check for a smaller value below proves the date came
  // from history.
  set_mtime(vault() / "a.md", 4'000'000'000'000);
  r = call(commands(), "tag_notes", {{"vaultId", "v1"}, {"tag", "idea"}});
  ASSERT_TRUE(r.ok) << r.message();
  ASSERT_EQ(r.value.size(), 3u);
  // a.md now leads because its save, made while the test runs, is later than b.md's fixed time.
  EXPECT_EQ(r.value[0]["hit"]["rel_path"], "a.md");
  EXPECT_LT(r.value[0]["changed_at_ms"].get<std::uint64_t>(), 4'000'000'000'000u);

  EXPECT_EQ(call(commands(), "tag_notes", {{"vaultId", "v9"}, {"tag", "x"}}).message(),
            "vault error: unknown vault: v9");
  // A tag nobody uses is answered with an empty array and is not an error, unlike an unknown
  // vault.
  EXPECT_EQ(call(commands(), "tag_notes", {{"vaultId", "v1"}, {"tag", "none"}}).value,
            Json::array());
}

}  // namespace
}  // namespace nolvi::features::derived::tag_notes
