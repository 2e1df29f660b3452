/*
 * Checks how an earlier version of a note is restored in place, copied to a new note or revived as
 * a new file, using a vault folder and a history database on disk. The fixture saves notes through
 * the same writes that the restore calls rely on, and names a version by the text id that save()
 * hands back. A typical test saves some versions, changes the file or the database behind the
 * writer's back, makes the call, then looks at the file, the history rows and the reply. A refused
 * call must leave the note and its recorded versions as they were.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "client/features/files/history_writes/history_writes.hpp"
#include "client/features/files/page_fixture.hpp"
#include "client/features/history/commands/commands.hpp"
#include "client/features/history/commands/restore.hpp"
#include "client/features/history/history.hpp"
#include "tests/client/features/history/history_fixture.hpp"

namespace nolvi::features::history {
namespace {

namespace stdfs = std::filesystem;
using capture::Provenance;
using capture::RevisionKind;
using platform::shell::Json;

constexpr std::string_view kPlan = "notes/Plan.md";

// A vault whose notes are written as the application writes them, with
// history's writer over the same states.
class Restoring : public files::test::PageFixture {
 protected:
  // Registers the page writer source with the app, then makes one writer for the same app and
  // keeps it, because the helpers below hand a writer to the restore functions themselves.
  Restoring() {
    app().states().manage(
        std::make_shared<restore::PageWriterSource>(files::history_writes::history_page_writers()));
    auto made = files::history_writes::history_page_writers().writer_for(app());
    EXPECT_TRUE(made) << made.error();
    writer_ = std::move(*made);
    // Deleting a note removes the file outright here, so a test that deletes one leaves nothing
    // outside its own folders.
    writes().trash = [](const stdfs::path& path) -> Result<void> {
      stdfs::remove(path);
      return {};
    };
  }

  db::HistoryDb& history() { return *app().states().try_get<db::HistoryDb>(); }
  const restore::PageWriter& writer() const { return writer_; }

  // Saves the note as the editor does; the id of the version it made.
  std::string save(std::string_view rel, std::string_view bytes) {
    // Stays empty when the note does not exist yet, so a first save is checked against the hash of
    // empty bytes and a later one against the hash of what is on disk now.
    std::string current;
    if (stdfs::exists(vault() / rel)) current = on_disk(rel);
    auto saved = files::write_page_locked(writes(), "v1", rel, bytes, files::content_hash(current),
                                          RevisionKind::Save, Provenance::observed(),
                                          files::WriteMode::Either);
    EXPECT_TRUE(saved) << saved.error().message();
    std::string all = versions(rel);
    if (!all.empty()) all.pop_back();
    // With the last line break taken off, the text after the last remaining break is the newest
    // id: "A:0:1\nB:0:2\n" gives "B:0:2". For a single line rfind finds nothing and answers npos,
    // and npos + 1 wraps round to 0.
    return all.substr(all.rfind('\n') + 1);  // the whole text when there is one line
  }
  // The ids of the revisions recorded at a path, oldest first.
  std::string versions(std::string_view rel) {
    // An id is the page as 32 hex digits, then ":0:", then the seq, so the seq starts at character
    // 35. Revisions shown in the same millisecond are put in order by seq, which keeps the last
    // line the newest save.
    return rows("history.db",
                "SELECT lower(hex(page)) || ':0:' || seq FROM history_records WHERE kind = "
                "'revision' AND path = '" +
                    std::string(rel) + "' ORDER BY shown_at_ms, seq");
  }
  // The page id has 16 bytes, hence the first 32 hex digits of a version id.
  std::string page_hex(std::string_view version) { return std::string(version.substr(0, 32)); }

  // The list of configured vaults is read again for each call, from the state as it is at that
  // moment.
  Result<restore::RestoreReply> restore(std::string_view rel, std::string_view id) {
    return restore::restore_version(history(), writer_, "v1", rel, id,
                                    kernel::cache_db::configured_vaults(state()));
  }
  Result<Json> copy(std::string_view rel, std::string_view id) {
    return restore::copy_to_note(history(), writer_, "v1", rel, id,
                                 kernel::cache_db::configured_vaults(state()));
  }
  Result<std::string> revive(std::string_view page_id, std::string_view rel) {
    return restore::restore_deleted_page(history(), writer_, "v1", page_id, rel);
  }
  // Goes through the command table, so the arguments are parsed from JSON as well, which the
  // direct helpers above skip. The vault id is filled in here and replaces one given by the
  // caller.
  Reply command(std::string_view name, Json args) {
    args["vaultId"] = "v1";
    return call(commands::commands(), name, std::move(args));
  }

 private:
  restore::PageWriter writer_;
};

TEST_F(Restoring, AVersionComesBackAsARestoreThatNamesIt) {
  const std::string first = save(kPlan, "one\n");
  save(kPlan, "two\n");
  auto reply = restore(kPlan, first);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply, (restore::RestoreReply{"one\n", files::content_hash("one\n")}));
  EXPECT_EQ(on_disk(kPlan), "one\n");
  // The newest record must be a restore that points at its source by page, actor and seq. For an
  // id ending in ":0:1", substr(35) leaves "1", the seq of the version brought back.
  EXPECT_EQ(rows("history.db",
                 "SELECT revision_kind, provenance, lower(hex(source_page)) || ':' || "
                 "hex(source_actor) || ':' || source_seq FROM history_records ORDER BY seq DESC "
                 "LIMIT 1"),
            "restore|restore|" + page_hex(first) + ":0000000000000000:" + first.substr(35) + "\n");
  // The index has to follow the file, otherwise it would still hold "two\n".
  EXPECT_EQ(indexed(kPlan), "one\n");
}

TEST_F(Restoring, NothingIsWrittenUnlessHistoryHoldsTheNoteAsItIsNow) {
  const std::string first = save(kPlan, "one\n");
  save(kPlan, "two\n");
  const std::string stale = "file changed on disk since it was opened: notes/Plan.md";
  const std::string unrecorded = "history holds no copy of the note as it is now: notes/Plan.md";
  struct Case {
    std::string name;
    std::optional<std::string> on_disk;  // none: the note is gone
    std::string message;
  };
  // History never keeps a note over 4 MiB, so one that large now would be
  // lost for good.
  const std::vector<Case> cases = {
      {"edited elsewhere", "two, edited\n", stale},
      {"as large as history keeps", std::string(4'194'304, 'x'), stale},
      {"larger than history keeps", std::string(4'194'305, 'x'), unrecorded},
      {"gone", std::nullopt, stale},
  };
  // Taken before the loop, so a refused restore that still recorded something would show as a
  // longer list.
  const std::string recorded = versions(kPlan);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.on_disk) {
      put(kPlan, *c.on_disk);
    } else {
      stdfs::remove(vault() / kPlan);
    }
    auto reply = restore(kPlan, first);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), c.message);
    EXPECT_EQ(stdfs::exists(vault() / kPlan), c.on_disk.has_value());
    if (c.on_disk) {
      EXPECT_EQ(on_disk(kPlan), *c.on_disk);
    }
    EXPECT_EQ(versions(kPlan), recorded);
  }

  // The newest version is owed by another device: its bytes are not here
  // to compare with, even though older ones are.
  put(kPlan, "two\n");
  auto conn =
      sqlstore::Connection::open(data() / "v1" / "history.db", sqlstore::OpenMode::Existing);
  ASSERT_TRUE(conn);
  capture::NewRecord owed;
  owed.actor = 9;
  owed.seq = 1;
  owed.kind = "revision";
  for (std::size_t i = 0; i < 16; ++i) {
    // Turns the hex page id back into bytes, two digits at a time: i = 0 reads digits 0 and 1, i =
    // 15 reads digits 30 and 31. The record must carry the same page, or it would not count as a
    // version of this note.
    owed.page[i] = static_cast<std::uint8_t>(std::stoi(first.substr(2 * i, 2), nullptr, 16));
  }
  // A minute ahead of the clock, so the record is later than both saves above.
  owed.minted_at_ms = capture::now_ms() + 60'000;
  owed.own = false;
  owed.path = std::string(kPlan);
  owed.revision_kind = "save";
  owed.actors = capture::encode_actors({});
  owed.provenance = Provenance::observed();
  owed.content_state = "owed";
  // The locator carries the content address of the very bytes that are on disk. A match by address
  // is therefore not enough for the restore to go on; history must hold the bytes themselves.
  owed.blob =
      capture::BlobLocator{test::id(4), {}, 4, capture::content_address(test::bytes_of("two\n"))};
  ASSERT_TRUE(capture::insert_record(*conn, owed));
  auto reply = restore(kPlan, first);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), unrecorded);
  EXPECT_EQ(on_disk(kPlan), "two\n");
}

TEST_F(Restoring, AGoneNoteIsNeverMadeAgainEvenWhenItsHashAgrees) {
  // Saved empty, then removed outside the application: the missing note
  // reads as the same empty bytes history holds, yet it stays gone.
  const std::string first = save(kPlan, "one\n");
  save(kPlan, "");
  const std::string recorded = versions(kPlan);
  stdfs::remove(vault() / kPlan);
  auto reply = restore(kPlan, first);
  ASSERT_FALSE(reply);
  // A comparison of hashes alone would let this restore through, so the file's absence has to be
  // noticed separately and answered as a stale write.
  EXPECT_EQ(reply.error().kind(), CommandError::Kind::StaleWrite);
  EXPECT_FALSE(stdfs::exists(vault() / kPlan));
  EXPECT_EQ(versions(kPlan), recorded);
}

TEST_F(Restoring, BytesThatAreNotTextAreWrittenAndAnsweredAsNull) {
  const std::string binary = save(kPlan, "\xff\xfe\n");
  save(kPlan, "text\n");
  auto reply = restore(kPlan, binary);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(on_disk(kPlan), "\xff\xfe\n");
  // The bytes 0xff 0xfe are not valid UTF-8 and cannot be a JSON string, so the content is null.
  // The hash is still that of the raw bytes on disk.
  EXPECT_EQ(restore::to_json(*reply),
            (Json{{"content", nullptr}, {"content_hash", files::content_hash("\xff\xfe\n")}}));
}

TEST(HistoryNewestRevision, TheLatestShownThenTheLargerActorThenTheLargerSeq) {
  // Looking for a revision where there is no store answers nothing, without an error, and must not
  // create the store on the way.
  test::HistoryFixture none(false);
  auto nothing = restore::newest_revision(none.db, "v1", test::id(1));
  ASSERT_TRUE(nothing) << nothing.error().message();
  EXPECT_EQ(*nothing, std::nullopt);
  EXPECT_FALSE(stdfs::exists(none.store()));

  test::AliasedPage f;
  auto newest = [&] {
    auto found = restore::newest_revision(f.db, "v1", test::id(2));
    EXPECT_TRUE(found && *found);
    return found && *found ? std::pair{(*found)->head.actor, (*found)->head.seq}
                           : std::pair<std::uint64_t, std::int64_t>{};
  };
  f.add({.actor = 1, .seq = 20, .at = 4000, .page = 2});
  EXPECT_EQ(newest(), (std::pair<std::uint64_t, std::int64_t>{1, 20}));
  // Both records are dated 5000, later than the one at 4000. Actor 3 wins over actor 2 although
  // its seq is 1 against 9, so the actor is compared before the seq.
  f.add({.actor = 2, .seq = 9, .at = 5000});
  f.add({.actor = 3, .seq = 1, .at = 5000});
  EXPECT_EQ(newest(), (std::pair<std::uint64_t, std::int64_t>{3, 1}));
  // Same time and same actor, so the larger seq decides. The record counts as the newest although
  // its content is only owed; a search that passed over it would answer {3, 1}.
  f.add({.actor = 3, .seq = 2, .at = 5000, .held = "owed"});
  EXPECT_EQ(newest(), (std::pair<std::uint64_t, std::int64_t>{3, 2}));
}

TEST_F(Restoring, ADeletedNoteComesBackAtItsPathWithItsTimeline) {
  save(kPlan, "one\n");
  const std::string second = save(kPlan, "two\n");
  const std::string page = page_hex(second);
  ASSERT_TRUE(files::delete_note(writes(), "v1", kPlan));
  auto deleted = list_deleted_pages(history(), "v1");
  // Confirms that the delete was recorded before the revival is tried, so the empty list at the
  // end means something.
  ASSERT_TRUE(deleted && deleted->size() == 1u);

  auto hash = revive(page, kPlan);
  ASSERT_TRUE(hash) << hash.error().message();
  EXPECT_EQ(*hash, files::content_hash("two\n"));
  EXPECT_EQ(on_disk(kPlan), "two\n");
  // The same page is live again, with both earlier versions.
  EXPECT_EQ(rows("history.db", "SELECT lower(hex(id)) FROM history_pages WHERE path = '" +
                                   std::string(kPlan) + "'"),
            page + "\n");
  // Still two: bringing the page back adds no revision of its own.
  EXPECT_EQ(rows("history.db", "SELECT count(*) FROM history_records WHERE lower(hex(page)) = '" +
                                   page + "' AND kind = 'revision'"),
            "2\n");
  deleted = list_deleted_pages(history(), "v1");
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(deleted->empty());
}

TEST_F(Restoring, ADeletedPageIsWrittenOnlyAsANewNote) {
  const std::string version = save(kPlan, "one\n");
  // Bytes other than the version's, so an overwrite would show.
  put(kPlan, "mine\n");
  // Hex digits in upper case must name the same page as the lower-case ones that page_hex gives.
  std::string upper = page_hex(version);
  std::ranges::transform(upper, upper.begin(), [](char c) { return std::toupper(c); });
  struct Case {
    std::string page_id;
    std::string rel_path;
    std::string message;  // empty: written
  };
  // The page is still live, yet it may be written under a free name. An id one digit short, one
  // digit long or with a character that is not hex gets the same answer as a well-formed id that
  // no page has, and the message repeats the id as it was given. A taken path and a path that is
  // not a note are refused for their own reasons.
  const std::vector<Case> cases = {
      {page_hex(version), std::string(kPlan), "a note named Plan already exists here"},
      {upper, "notes/Copy.md", ""},
      {page_hex(version).substr(1), "a.md", "io error: no such revision: " + version.substr(1, 31)},
      {page_hex(version) + "0", "a.md", "io error: no such revision: " + page_hex(version) + "0"},
      {"x" + page_hex(version).substr(1), "a.md",
       "io error: no such revision: x" + page_hex(version).substr(1)},
      {std::string(32, 'f'), "a.md", "io error: no such revision: " + std::string(32, 'f')},
      {page_hex(version), "notes/a.txt", "invalid path: not a note: notes/a.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page_id + " " + c.rel_path);
    auto hash = revive(c.page_id, c.rel_path);
    if (c.message.empty()) {
      ASSERT_TRUE(hash) << hash.error().message();
      EXPECT_EQ(on_disk(c.rel_path), "one\n");
    } else {
      ASSERT_FALSE(hash);
      EXPECT_EQ(hash.error().message(), c.message);
      // The taken path is left out here, since its file exists from the start; its bytes are
      // checked after the loop.
      if (c.rel_path != kPlan) {
        EXPECT_FALSE(stdfs::exists(vault() / c.rel_path));
      }
    }
  }
  EXPECT_EQ(on_disk(kPlan), "mine\n");
}

TEST_F(Restoring, RestoringManyReportsEachPageAndGoesOnPastFailures) {
  const std::string page = page_hex(save(kPlan, "one\n"));
  put(kPlan, "mine\n");
  // A page may be given as an object, where an unknown key is ignored, or as a pair of id and
  // path. The good entry comes last, after the taken path and the bad id, so a loop that stopped
  // early would not write c.md.
  const Json pages =
      Json::array({Json{{"page_id", page}, {"rel_path", "a.md"}, {"ignored", 1}},
                   Json::array({page, std::string(kPlan)}),
                   Json{{"page_id", "zz"}, {"rel_path", "b.md"}}, Json::array({page, "c.md"})});
  Reply r = command("history_restore_all", {{"pages", pages}});
  ASSERT_TRUE(r.ok) << r.value;
  // The four pages split into two written, one occupied and one failed. A taken path is reported
  // apart from the failures.
  EXPECT_EQ(r.value["restored"], 2);
  EXPECT_EQ(r.value["occupied"], Json::array({std::string(kPlan)}));
  ASSERT_EQ(r.value["failed"].size(), 1u);
  EXPECT_EQ(r.value["failed"][0]["rel_path"], "b.md");
  EXPECT_EQ(r.value["failed"][0]["reason_spec"]["kind"], "Io");
  EXPECT_EQ(on_disk("a.md"), "one\n");
  EXPECT_EQ(on_disk("c.md"), "one\n");
  EXPECT_FALSE(stdfs::exists(vault() / "b.md"));
  EXPECT_EQ(on_disk(kPlan), "mine\n");

  // An empty list is a success with nothing to do. The reply is compared as text, so the order of
  // its keys counts too.
  r = command("history_restore_all", {{"pages", Json::array()}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value.dump(), R"({"restored":0,"occupied":[],"failed":[]})");
  // A pair with one member, an object without a path and a bare number are errors of the whole
  // command, not entries in its list of failures.
  for (const Json& malformed : {Json::array({Json::array({page})}),
                                Json::array({Json{{"page_id", page}}}), Json::array({1})}) {
    r = command("history_restore_all", {{"pages", malformed}});
    EXPECT_FALSE(r.ok) << malformed;
  }
}

TEST(HistoryCopyNames, BesideTheNoteWithCopyAndANumber) {
  struct Case {
    std::string_view rel;
    int attempt;
    std::string_view name;
  };
  // Attempt 0 has no number and later attempts add "-1", "-2" and so on before the extension. Just
  // a lower-case ".md" is taken off: "Plan.MD" stays whole in the new name, and the dot in the
  // folder "a.b" is not mistaken for an extension.
  for (const Case& c :
       {Case{"notes/Plan.md", 0, "notes/Plan copy.md"},
        Case{"notes/Plan.md", 1, "notes/Plan copy-1.md"},
        Case{"notes/Plan.md", 9999, "notes/Plan copy-9999.md"}, Case{"Plan.md", 0, "Plan copy.md"},
        Case{"notes/Plan.MD", 0, "notes/Plan.MD copy.md"},
        Case{"a.b/Plan", 2, "a.b/Plan copy-2.md"}}) {
    EXPECT_EQ(restore::copy_name(c.rel, c.attempt), c.name);
  }
}

TEST_F(Restoring, ACopyTakesTheFirstFreeNameAndLeavesTheNoteAlone) {
  const std::string first = save(kPlan, "one\n");
  save(kPlan, "two\n");
  const std::string recorded = versions(kPlan);
  // The same version is copied three times, so each round finds the names of the earlier rounds
  // taken.
  for (std::string_view name : {"Plan copy", "Plan copy-1", "Plan copy-2"}) {
    auto note = copy(kPlan, first);
    ASSERT_TRUE(note) << note.error().message();
    const std::string rel = "notes/" + std::string(name) + ".md";
    EXPECT_EQ(*note, (Json{{"rel_path", rel}, {"name", name}}));
    EXPECT_EQ(on_disk(rel), "one\n");
    // The copy starts a history of its own with one created revision; it takes over none of the
    // source note's versions.
    EXPECT_EQ(revisions(rel), "created\n");
  }
  EXPECT_EQ(on_disk(kPlan), "two\n");
  EXPECT_EQ(versions(kPlan), recorded);
}

TEST_F(Restoring, CopiesRefuseWhatCannotBeANote) {
  const std::string binary = save(kPlan, "\xff\n");
  const std::string text = save(kPlan, "text\n");
  auto refused = copy(kPlan, binary);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CommandError::Kind::RevisionNotText);

  // Every name taken: a writer that finds each one already there, so the
  // count of names tried shows a search that gave up early.
  std::vector<std::string> tried;
  // A copy of the fixture's writer with one function replaced, so the rest of the call runs as
  // usual.
  restore::PageWriter taken = writer();
  taken.create_copy = [&](std::string_view, const stdfs::path&, std::string_view rel,
                          std::string_view) -> Result<Json> {
    tried.emplace_back(rel);
    // This kind of error stands for a taken name and makes the search try the next number.
    return std::unexpected(CommandError::io(IoError(IoErrorKind::AlreadyExists, "taken")));
  };
  refused = restore::copy_to_note(history(), taken, "v1", kPlan, text,
                                  kernel::cache_db::configured_vaults(state()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid path: too many copies of this note");
  // Attempts run from 0 to 9999, both included, which makes 10,000 names.
  ASSERT_EQ(tried.size(), static_cast<std::size_t>(restore::kMaxCopyNumber) + 1);
  EXPECT_EQ(tried.front(), "notes/Plan copy.md");
  EXPECT_EQ(tried.back(), "notes/Plan copy-9999.md");
  // The folder holds just Plan.md, so neither refusal left a file behind.
  EXPECT_EQ(
      std::distance(stdfs::directory_iterator(vault() / "notes"), stdfs::directory_iterator()), 1);
}

}  // namespace
}  // namespace nolvi::features::history
