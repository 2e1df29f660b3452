/*
 * Pins down how release versions, release notes, the update settings and the download status
 * behave, mostly through tables of input and exact expected output. The first tests are plain
 * calls to the parsers and to the notes that ship inside the program. The settings tests go
 * through the command layer with a shared UpdatesState registered in the app, then look at the
 * config file, the offer and the wake channel. The last test drives an UpdatesState through a
 * download in order, and each step relies on the status and event count left by the one before.
 */
#include "client/features/updates/updates.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "client/base/log_capture.hpp"
#include "client/features/updates/embedded.hpp"
#include "client/support/command_fixture.hpp"

namespace nolvi::features::updates {
namespace {

using platform::shell::Json;

// A version is exactly three decimal numbers joined by dots, with no sign, space, leading zero or
// suffix. Everything else gives nullopt instead of a partly read version.
TEST(UpdateVersion, ReadsOnlyThreePlainNumbers) {
  struct Case {
    std::string text;
    std::optional<UpdateVersion> want;
  };
  // The largest number a part can hold is 18446744073709551615. One more, 2^64, has to be refused;
  // if it wrapped around, 1.2.18446744073709551616 would read as 1.2.0.
  const std::string top = std::to_string(std::numeric_limits<std::uint64_t>::max());
  const std::string over = "18446744073709551616";  // 2^64
  const Case cases[] = {
      {"0.65.0", UpdateVersion{0, 65, 0}},
      {"0.0.0", UpdateVersion{0, 0, 0}},
      {"1.2." + top, UpdateVersion{1, 2, std::numeric_limits<std::uint64_t>::max()}},
      {"1.0", std::nullopt},
      {"01.2.3", std::nullopt},
      {"1.4.0-beta", std::nullopt},
      {"+1.2.3", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1..3", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"", std::nullopt},
  };
  // The trace puts the input text into a failure message, since all cases share the same
  // expectation line.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(UpdateVersion::parse(c.text), c.want);
  }
  EXPECT_EQ(UpdateVersion::parse("1.2." + over), std::nullopt);
  // The running version may carry a build suffix, so 0.65.0+43d9cdd81 counts as 0.65.0. What
  // stands before the plus still has to pass the strict rules: 1.4.0-beta+1 fails on its tail, and
  // +1.2.3 has nothing before the plus.
  EXPECT_EQ(running_version("0.65.0+43d9cdd81"), (UpdateVersion{0, 65, 0}));
  EXPECT_EQ(running_version("0.65.0"), (UpdateVersion{0, 65, 0}));
  EXPECT_EQ(running_version("1.4.0-beta+1"), std::nullopt);
  EXPECT_EQ(running_version("+1.2.3"), std::nullopt);
  // Parts compare as numbers. Compared as text, 1.10.0 would sort below 1.9.3, because the
  // character 1 comes before 9.
  EXPECT_GT((UpdateVersion{1, 10, 0}), (UpdateVersion{1, 9, 3}));
  EXPECT_EQ((UpdateVersion{1, 10, 0}).text(), "1.10.0");
}

// Has no slash at the end; the link tests append /release-notes to it, and the result must equal
// the address written out in full further down.
constexpr std::string_view kSite = "https://nolvi.example";

// Puts a valid front matter before the body, so that a failure can only come from the body. No
// line feed is added at the end, because a final one already counts as a blank last line and is
// refused.
std::string notes(std::string_view body) {
  return "---\nsummary: A release\n---\n" + std::string(body);
}

// The exact message is compared, not just the refusal, so a text that breaks one rule can't pass
// the test by tripping over another. Many messages end with the offending line as it was written,
// indentation included.
TEST(ReleaseNotes, EachRuleFailsWithItsText) {
  struct Case {
    std::string name;
    std::string text;
    std::string failure;
  };
  // Each text breaks the rules in one place. Cases that test the front matter spell it out in
  // full; those that test the body go through notes(). Some pairs share a message on purpose: a
  // capital Date and a date without the space after its colon both fail to count as a date line,
  // so the closing dashes are missed.
  const Case cases[] = {
      {"final line feed", notes("## New\n- a\n"), "the body ends in a blank line"},
      {"crlf", "---\r\nsummary: x\r\n---\r\n- a", "line 1 is not `---`"},
      {"no summary line", "---\nSummary: x\n---\n- a", "line 2 does not start with `summary: `"},
      {"blank summary", "---\nsummary:    \n---\n- a", "the summary is empty"},
      {"capital date", "---\nsummary: x\nDate: x\n---\n- a",
       "the front matter does not close with `---` after the summary"},
      {"short third line", "---\nsummary: x\ndate:\n---\n- a",
       "the front matter does not close with `---` after the summary"},
      {"bullet then paragraph", notes("- a\nthen this"), "a paragraph is one line: then this"},
      {"paragraph then bullet", notes("a line\n- b"), "a bullet is out of place: - b"},
      {"sub-bullet first", notes("## New\n  - b"), "a bullet is out of place:   - b"},
      {"heading after fixes", notes("## Fixed\n- y\n### x"), "a heading follows the fixes: ### x"},
      {"fix outside fixed", notes("## New\n- Fixed: y"),
       "a fix belongs under `## Fixed`: - Fixed: y"},
      {"numbered paragraph", notes("12. x"), "the body holds a block it may not: 12. x"},
      {"digits paragraph", notes("2026"), "the body holds a block it may not: 2026"},
      {"four hashes", notes("#### x"), "the body holds a block it may not: #### x"},
      {"quote in a bullet", notes("- > x"), "a bullet holds a block: - > x"},
      {"padded heading", notes("##  New\n- a"), "the body holds an empty or padded line: ##  New"},
      {"blank after front matter", notes("\n- a"),
       "the body holds a blank line where none belongs"},
      {"two blank lines", notes("- a\n\n\n- b"), "the body holds a blank line where none belongs"},
      {"empty body", notes(""), "the body holds a blank line where none belongs"},
      {"heading last", notes("- a\n## More"),
       "the body has nothing to read under its last heading"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = check_notes(c.text, kSite);
    // Stops here if a text passes after all, since there is then no error to read on the next
    // line.
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.failure);
  }
}

// The near misses of the refusals above. 12. x is refused as a numbered item and 2026 as bare
// digits, but 12x is ordinary text.
TEST(ReleaseNotes, WhatPassesKeepsItsText) {
  // Digits followed by other text than ". " are a paragraph.
  auto digits = check_notes(notes("12x"), kSite);
  ASSERT_TRUE(digits.has_value()) << digits.error();
  // A leading blank stays in the summary; a date line is skipped.
  auto dated = check_notes("---\nsummary:  spaced\ndate: 2026-12-01\n---\n- a", kSite);
  ASSERT_TRUE(dated.has_value()) << dated.error();
  // Just the prefix of nine characters, `summary: `, is cut off. The text has two spaces after the
  // colon, so the second one belongs to the summary.
  EXPECT_EQ(dated->summary, " spaced");
}

// Follows one body from text to the JSON blocks, with a heading, a list with a nested item and a
// paragraph. A link under the product site keeps its address; a link to another site becomes plain
// text under its label.
TEST(ReleaseNotes, BlocksCarryRunsAndOnlyTheSitesLinks) {
  auto read = check_notes(
      notes("## New\n\n- **Bold** and *soft*\n  - see [the notes](" + std::string(kSite) +
            "/release-notes) or [elsewhere](https://other.example/x)\nA `code` line"),
      kSite);
  // A paragraph may not follow a bullet; make it a list of its own.
  ASSERT_FALSE(read.has_value());
  // The same body with a blank line before the last paragraph, which ends the list. That line is
  // the only difference between the refused text and the accepted one.
  read = check_notes(
      notes("## New\n\n- **Bold** and *soft*\n  - see [the notes](" + std::string(kSite) +
            "/release-notes) or [elsewhere](https://other.example/x)\n\nA `code` line"),
      kSite);
  ASSERT_TRUE(read.has_value()) << read.error();
  // Builds one expected run with every key present, including the false ones and a null href. The
  // keys go in the order the real output has them, because the comparison below is made on the
  // dumped text, where order counts.
  auto run = [](std::string text, bool strong = false, bool em = false, bool code = false,
                Json href = nullptr) {
    Json r = Json::object();
    r["text"] = text;
    r["strong"] = strong;
    r["em"] = em;
    r["code"] = code;
    r["href"] = href;
    return r;
  };
  Json want = Json::array();
  want.push_back({{"kind", "heading"}, {"level", 2}, {"runs", Json::array({run("New")})}});
  Json item = Json::object();
  item["runs"] = Json::array({run("Bold", true), run(" and "), run("soft", false, true)});
  // Children nest one level deeper than runs: the outer array has one entry for each sub-bullet,
  // and that entry is itself an array of runs. Here there is one sub-bullet with four runs.
  item["children"] = Json::array({Json::array(
      {run("see "), run("the notes", false, false, false, std::string(kSite) + "/release-notes"),
       run(" or "), run("elsewhere")})});
  want.push_back({{"kind", "list"}, {"items", Json::array({item})}});
  want.push_back(
      {{"kind", "paragraph"},
       {"runs", Json::array({run("A "), run("code", false, false, true), run(" line")})}});
  EXPECT_EQ(blocks_json(read->blocks).dump(), want.dump());

  // With no product site no run keeps an address.
  auto bare = check_notes(notes("- [the notes](https://nolvi.example/release-notes)"), "");
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(blocks_json(bare->blocks)[0]["items"][0]["runs"][0]["href"].is_null());
}

TEST(ReleaseNotes, TheShippedNotesPassAndNameThisBuild) {
  // Checks the embedded text directly first, so that broken notes fail with the rule they break,
  // before current_release_notes() is asked for its own reading of them.
  auto shipped = check_notes(embedded::kReleaseNotes, kSite);
  ASSERT_TRUE(shipped.has_value()) << shipped.error();
  const CurrentRelease& current = current_release_notes();
  // This number is written out by hand and has to be raised together with the version of the
  // program, as do the 0.65.0 values in the settings tests.
  EXPECT_EQ(current.version, (UpdateVersion{0, 65, 0}));
  ASSERT_TRUE(current.notes.has_value());
  EXPECT_EQ(current.notes->summary, shipped->summary);
  // An unreadable version has no notes either.
  EXPECT_FALSE(release_of("1.4.0-beta+x", embedded::kReleaseNotes, kSite).notes.has_value());
}

// ------------------------------------------------------------------ settings

struct UpdatesCommands : test::CommandFixture {
  // The test keeps its own pointer to the state that the commands look up in the app, so it can
  // set a waker or an offer and see what a command did to it. It has to be registered in the
  // constructor, before any command runs.
  std::shared_ptr<UpdatesState> updates =
      std::make_shared<UpdatesState>(tmp() / "update-check-day", UpdaterSettings{});
  UpdatesCommands() { app().states().manage(updates); }
  Reply run(std::string_view name, Json args = Json::object()) {
    return call(commands(), name, std::move(args));
  }
};

// Dismissing the notes records the running version, 0.65.0, but only over an older or unreadable
// one. After a downgrade from 0.66.0 the newer value stays, so the notes for 0.66.0 don't count as
// unseen later.
TEST_F(UpdatesCommands, TheSeenVersionNeverMovesBack) {
  struct Case {
    std::string name;
    std::string config;
    std::string command;
    Json args;
    std::string want;  // the file afterwards; empty: unchanged
  };
  // An empty want means the file must keep its text. Switching the notes off over 0.66.0 writes
  // both switches, show_whats_new and check, and leaves the seen version alone. The short version
  // 0.65 doesn't parse, so it is replaced as if none were set.
  const Case cases[] = {
      {"dismiss over an older one", "[updates]\nseen_version = \"0.64.2\"\n", "dismiss_whats_new",
       Json::object(), "[updates]\nseen_version = \"0.65.0\"\n"},
      {"dismiss over this one", "[updates]\nseen_version = \"0.65.0\"\n", "dismiss_whats_new",
       Json::object(), ""},
      {"dismiss over a newer one", "[updates]\nseen_version = \"0.66.0\"\n", "dismiss_whats_new",
       Json::object(), ""},
      {"notes off over a newer one", "[updates]\nseen_version = \"0.66.0\"\n", "set_updates_config",
       Json{{"config", {{"show_whats_new", false}}}},
       "[updates]\nseen_version = \"0.66.0\"\nshow_whats_new = false\ncheck = true\n"},
      {"a short version counts as none", "[updates]\nseen_version = \"0.65\"\n",
       "dismiss_whats_new", Json::object(), "[updates]\nseen_version = \"0.65.0\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The head that loading adds in memory, so that a write brings nothing else.
    use_config("version = 1\n\n" + c.config);
    // Made anew for each case and after the config is in place, so the count below covers the
    // command alone.
    log::CaptureLog capture;
    Reply reply = run(c.command, c.args);
    EXPECT_TRUE(reply.ok) << reply.message();
    EXPECT_TRUE(reply.value.is_null());
    EXPECT_EQ(read_config(), "version = 1\n\n" + (c.want.empty() ? c.config : c.want));
    // Comparing the file isn't enough for the unchanged cases, since a write of the same text
    // would look equal. The log shows whether a write took place at all.
    EXPECT_EQ(capture.with_message("config write committed").size(), c.want.empty() ? 0u : 1u);
  }
}

// The waker and the offer are put in place first, so that the commands have something to wake and
// something to drop.
TEST_F(UpdatesCommands, TurningTheCheckOffDropsTheOfferAndWakesTheCheck) {
  auto channel = std::make_shared<WakeChannel>();
  updates->set_waker(channel);
  updates->set_offer(app(), UpdateVersion{0, 66, 0});
  // Setting what is already set wakes nobody.
  ASSERT_TRUE(run("set_updates_config", {{"config", Json::object()}}).ok);
  // A wait of zero milliseconds only asks whether a wake is already pending, so the test never
  // blocks.
  EXPECT_EQ(channel->wait_for(std::chrono::milliseconds(0)), WakeChannel::Wait::TimedOut);
  EXPECT_EQ(updates->offer(), (UpdateVersion{0, 66, 0}));

  ASSERT_TRUE(run("set_updates_config", {{"config", {{"check", false}}}}).ok);
  EXPECT_EQ(updates->offer(), std::nullopt);
  EXPECT_EQ(channel->wait_for(std::chrono::milliseconds(0)), WakeChannel::Wait::Woken);
  // Switching the check back on has to wake the waiting side as well, or it would not notice the
  // change until its wait ran out.
  ASSERT_TRUE(run("set_updates_config", {{"config", {{"check", true}}}}).ok);
  EXPECT_EQ(channel->wait_for(std::chrono::milliseconds(0)), WakeChannel::Wait::Woken);
}

// -------------------------------------------------------------------- status

TEST(UpdateStatusView, FollowsTheStatusForOneVersion) {
  // Every view is asked for v. A status that belongs to the other version must read as idle, so
  // that an old failure or download isn't shown beside a newer offer.
  const UpdateVersion v{0, 66, 0};
  const UpdateVersion other{0, 67, 0};
  using S = UpdateStatus;
  struct Case {
    std::string name;
    UpdateStatus status;
    std::string want;
  };
  // Percent is rounded down and capped: 1 of 3 gives 33, 9 of 3 gives 100, and a total of zero
  // gives null. The huge pair is 2^64-2 of 2^64-1; multiplying such a count by 100 in 64 bits
  // would wrap, yet 99 must come out. Of the failures, only the signature one is suspect, and
  // neither it nor the unwritable target may be retried.
  const Case cases[] = {
      {"fresh", S{}, R"({"phase":"idle"})"},
      {"total unknown", S{S::Downloading{v, 5, 0}}, R"({"phase":"downloading","percent":null})"},
      {"one of three", S{S::Downloading{v, 1, 3}}, R"({"phase":"downloading","percent":33})"},
      {"over the total", S{S::Downloading{v, 9, 3}}, R"({"phase":"downloading","percent":100})"},
      {"huge counts", S{S::Downloading{v, ~0ull - 1, ~0ull}},
       R"({"phase":"downloading","percent":99})"},
      {"ready", S{S::Ready{v, "/x", nullptr}}, R"({"phase":"ready"})"},
      {"installing", S{S::Installing{v}}, R"({"phase":"installing"})"},
      {"installed", S{S::Installed{v}}, R"({"phase":"installed"})"},
      {"signature", S{S::Failed{v, UpdateFailureKind::Signature}},
       R"({"phase":"failed","kind":"signature","retryable":false,"suspect":true})"},
      {"damaged", S{S::Failed{v, UpdateFailureKind::Damaged}},
       R"({"phase":"failed","kind":"damaged","retryable":true,"suspect":false})"},
      {"not writable", S{S::Failed{v, UpdateFailureKind::NotWritable}},
       R"({"phase":"failed","kind":"notWritable","retryable":false,"suspect":false})"},
      {"another version's", S{S::Failed{other, UpdateFailureKind::Network}}, R"({"phase":"idle"})"},
      {"another version's download", S{S::Downloading{other, 1, 2}}, R"({"phase":"idle"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.status.view_for(v).to_json().dump(), c.want);
  }
}

TEST(UpdatesState, OnlyTheCurrentDownloadSettlesAndAnnounces) {
  platform::shell::App app({"nolvi", "0.65.0"});
  std::vector<std::string> seen;
  // Collects the payload of every change event. The size of this list is how the steps below tell
  // a silent change from an announced one.
  app.events().listen(std::string(kChangedEvent),
                      [&](const Json& payload) { seen.push_back(payload.dump()); });
  UpdatesState state("/nonexistent/update-check-day", UpdaterSettings{});
  const UpdateVersion older{0, 66, 0};
  const UpdateVersion newer{0, 67, 0};
  // Default settings leave updating to a fresh download by the user; with the last setting true,
  // Nolvi owns the update itself.
  EXPECT_EQ(state.owner(), UpdateOwner::Download);
  EXPECT_EQ(UpdatesState("/x", UpdaterSettings{"", "", "", true}).owner(), UpdateOwner::Nolvi);

  // A total of zero means that the size isn't known yet. The event carries null, so a listener
  // learns only that something changed and has to read the status itself.
  state.set_status(app, UpdateStatus{UpdateStatus::Downloading{newer, 0, 0}});
  EXPECT_EQ(seen, std::vector<std::string>{"null"});
  EXPECT_TRUE(state.is_downloading(newer));
  EXPECT_FALSE(state.is_downloading(older));
  // The superseded thread's report changes nothing and emits nothing.
  EXPECT_FALSE(state.settle_download(
      app, older, UpdateStatus{UpdateStatus::Failed{older, UpdateFailureKind::Network}}, true));
  // The late failure for 0.66.0 has left the running download of 0.67.0 as it was.
  EXPECT_EQ(state.status().view_for(newer).to_json().dump(),
            R"({"phase":"downloading","percent":null})");
  EXPECT_EQ(seen.size(), 1u);
  // Progress without an event, then the outcome with one.
  EXPECT_TRUE(state.settle_download(app, newer,
                                    UpdateStatus{UpdateStatus::Downloading{newer, 1, 2}}, false));
  EXPECT_EQ(seen.size(), 1u);
  // The last argument decides whether an event goes out. Progress just before passed false and
  // kept the count at 1; the outcome passes true and raises it to 2.
  EXPECT_TRUE(state.settle_download(app, newer,
                                    UpdateStatus{UpdateStatus::Ready{newer, "/f", nullptr}}, true));
  EXPECT_EQ(seen.size(), 2u);
  // Once it is no longer downloading, nothing settles it.
  EXPECT_FALSE(state.settle_download(
      app, newer, UpdateStatus{UpdateStatus::Failed{newer, UpdateFailureKind::Failed}}, true));
  // Ready survives the late failure, although the version matches, because settling needs a
  // download that is still running.
  EXPECT_EQ(state.status().view_for(newer).to_json().dump(), R"({"phase":"ready"})");

  // An offer announces only when it changes.
  state.set_offer(app, newer);
  state.set_offer(app, newer);
  state.clear_offer();
  // Three events in all: the start of the download, the ready outcome and the first offer. Neither
  // the repeated offer nor clearing it adds one.
  EXPECT_EQ(seen.size(), 3u);
}

}  // namespace
}  // namespace nolvi::features::updates
