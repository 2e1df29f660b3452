/*
 * Drives the update check with a hand-moved clock and a canned fetch answer, then checks its HTTP
 * client, file clean-up and status reply separately. In the pass tests a pass takes the answer
 * through a callback and changes the shared update state, the record file and the schedule held in
 * the pass memory. Tables of cases share one fixture, so a case has to put back the memory, clock
 * or record it depends on. Fetching is tested against a real loopback server, and the status reply
 * is built from plain inputs without a pass.
 */
#include <httplib.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "client/base/log_capture.hpp"
#include "client/features/updates/updates.hpp"
#include "client/support/command_fixture.hpp"

namespace nolvi::features::updates {
namespace {

using namespace std::chrono_literals;
using platform::shell::Json;
using std::chrono::system_clock;

// The version the checks compare answers with. An answer of 0.65.0 or 0.66.0 confirms the check,
// while 0.64.9 is stored as the offer but leaves the check unconfirmed.
const UpdateVersion kRunning{0, 65, 0};
// Day 20,000 at noon.
const system_clock::time_point kNoon = system_clock::time_point(std::chrono::days(20000)) + 12h;

// A missing file reads as an empty string instead of throwing, so a test that must tell absent
// from empty has to ask the filesystem.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// The stream is a temporary, so it is flushed and closed at the end of the statement and a pass
// that follows reads the whole text.
void write_file(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// One check thread's passes, called by hand on a clock the test moves.
struct CheckPasses : test::CommandFixture {
  std::shared_ptr<UpdatesState> updates = std::make_shared<UpdatesState>(
      tmp() / "update-check-day",
      UpdaterSettings{"https://updates.example", "https://site.example", "key", false});
  // Carries the schedule from one pass to the next. Assigning an empty value makes the next pass
  // behave like the first one of a new thread and fetch at once.
  check::PassMemory memory;
  system_clock::time_point now = kNoon;
  std::expected<std::string, check::FetchError> answer = R"({"version":"0.65.0","schema":1})";
  int fetches = 0;
  std::vector<std::string> urls;
  // Counts change events sent through the app, which lets a test tell a state change that was
  // announced from one that was silent.
  int events = 0;

  CheckPasses() {
    app().states().manage(updates);
    app().events().listen(std::string(kChangedEvent), [this](const Json&) { ++events; });
  }

  std::chrono::milliseconds pass() {
    // The clock goes in as a callback reading the fixture's field, so assigning that field moves
    // time for the next pass. The result is how long the thread would sleep before its next pass.
    return check::check_pass(
        app(), *updates, kRunning,
        [this](const std::string& url) {
          ++fetches;
          urls.push_back(url);
          return answer;
        },
        [this] { return now; }, memory);
  }
  std::string record() const { return read_file(updates->record_path()); }
};

TEST_F(CheckPasses, EachAnswerSetsTheOfferTheFlagAndTheNextCheck) {
  using Kind = check::FetchError::Kind;
  // A case gives one fetch result and the state expected after it. The fetch errors cover refusals
  // by the client, while the strings cover what the manifest reader accepts: an object with
  // further members, or an array of version and schema.
  struct Case {
    std::string name;
    std::expected<std::string, check::FetchError> answer;
    std::optional<UpdateVersion> offer;  // after the pass (an earlier 0.60.0 offer stands before)
    bool unconfirmed;
    std::string logged;  // the error of "the update check failed"; empty: none
  };
  const Case cases[] = {
      {"current", R"({"version":"0.65.0","schema":1})", UpdateVersion{0, 65, 0}, false, ""},
      {"older", R"({"version":"0.64.9","schema":1,"notes":"x"})", UpdateVersion{0, 64, 9}, true,
       ""},
      {"newer as an array", R"(["0.66.0", 1])", UpdateVersion{0, 66, 0}, false, ""},
      {"redirect", std::unexpected(check::FetchError{Kind::HttpStatus, "", 301}),
       UpdateVersion{0, 60, 0}, true, "the manifest could not be fetched: http status 301"},
      {"too large", std::unexpected(check::FetchError{Kind::TooLarge, "", 0}),
       UpdateVersion{0, 60, 0}, true,
       "the manifest could not be fetched: the manifest is larger than 65536 bytes"},
      {"schema 2", R"({"version":"0.66.0","schema":2})", UpdateVersion{0, 60, 0}, true,
       "the manifest is malformed: schema 2 is not 1"},
      {"leading zero", R"({"version":"01.2.3","schema":1})", UpdateVersion{0, 60, 0}, true,
       "the manifest is malformed: version 01.2.3 is not X.Y.Z"},
      {"version twice", R"({"version":"0.66.0","schema":1,"version":"0.67.0"})",
       UpdateVersion{0, 60, 0}, true, "the manifest is malformed: duplicate field `version`"},
      {"no schema", R"({"version":"0.66.0"})", UpdateVersion{0, 60, 0}, true,
       "the manifest is malformed: missing field `schema`"},
      {"trailing text", R"({"version":"0.66.0","schema":1} x)", UpdateVersion{0, 60, 0}, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The schedule and the record on disk would otherwise leak from the preceding case: a
    // remembered success would suppress this fetch, and an old record would change the day and
    // count expected below.
    memory = {};
    fetches = 0;
    std::filesystem::remove(updates->record_path());
    // 0.60.0 appears in no answer, so finding it after the pass proves that a failed check keeps
    // the earlier offer instead of clearing it.
    updates->set_offer(app(), UpdateVersion{0, 60, 0});
    updates->set_unconfirmed(false);
    answer = c.answer;
    log::CaptureLog capture;
    // One hour is returned after a success too, although its next fetch is a day away. The thread
    // wakes hourly and decides on each wake whether a fetch is due.
    EXPECT_EQ(pass(), 1h);
    EXPECT_EQ(fetches, 1);
    EXPECT_EQ(urls.back(), "https://updates.example/latest.json");
    EXPECT_EQ(updates->offer(), c.offer);
    EXPECT_EQ(updates->unconfirmed(), c.unconfirmed);
    // With no record to start from, a pass writes today's day and a count of zero whether or not
    // the check was confirmed. An unconfirmed check adds to the count once enough days have gone
    // by.
    EXPECT_EQ(record(), "20000 0\n");
    auto failed = capture.with_message("the update check failed");
    // Derived from the offer instead of a column of its own. This works as long as no successful
    // case answers 0.60.0.
    const bool failing = c.offer == UpdateVersion{0, 60, 0};
    ASSERT_EQ(failed.size(), failing ? 1u : 0u);
    // The trailing text case leaves the wording open: the size assertion above still demands one
    // log entry for it, and also guards the index used here.
    if (!c.logged.empty()) {
      EXPECT_EQ(failed[0].field("error"), c.logged);
    }

    // A success asks again a day later, a failure an hour later; a wake in
    // between changes nothing.
    const bool succeeded = !failing;
    // At 12:50 a failed check is due again at 13:00, so ten minutes remain. A successful one is
    // due at noon the next day, and the wait is cut to one hour.
    now = kNoon + 50min;
    EXPECT_EQ(pass(), succeeded ? 1h : 10min);
    EXPECT_EQ(fetches, 1);
    now = kNoon + 1h;
    pass();
    EXPECT_EQ(fetches, succeeded ? 1 : 2);
    // A day after the first pass both schedules are due. The success makes its second request, the
    // failure its third after those at 12:00 and 13:00.
    now = kNoon + 24h;
    pass();
    EXPECT_EQ(fetches, succeeded ? 2 : 3);
    // The clock belongs to the fixture, so it goes back to noon of day 20,000 before the next
    // case, whose record and waits are worked out from there.
    now = kNoon;
  }
}

// The record holds a day and a count. An older answer leaves it alone for thirteen days and then
// adds one to the count while the day stays put; a confirming answer moves the day to today and
// zeroes the count.
TEST_F(CheckPasses, TheRecordCountsUnconfirmedChecksAfterTwoWeeks) {
  struct Case {
    std::string name;
    std::string before;
    int days_later;
    std::string answer_version;
    std::string after;
  };
  // The largest 32-bit count, 4294967295, stays where it is instead of wrapping to zero. Text that
  // does not parse as two numbers in range is treated as no record and starts again at the present
  // day, here 20000 + 30 = 20030.
  const Case cases[] = {
      {"thirteen days", "20000 5\n", 13, "0.64.0", "20000 5\n"},
      {"fourteen days", "20000 5\n", 14, "0.64.0", "20000 6\n"},
      {"saturated", "20000 4294967295\n", 30, "0.64.0", "20000 4294967295\n"},
      {"a plus and spaces", "  +20000\t5 ", 14, "0.64.0", "20000 6\n"},
      {"confirmed resets it", "20000 5\n", 30, "0.65.0", "20030 0\n"},
      {"three numbers", "20000 5 1\n", 30, "0.64.0", "20030 0\n"},
      {"a negative number", "-1 0\n", 30, "0.64.0", "20030 0\n"},
      {"count over 32 bits", "20000 4294967296\n", 30, "0.64.0", "20030 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases move the clock back as well as forward, from 30 days to 14 for instance, so a
    // schedule left by the preceding case could suppress the fetch.
    memory = {};
    write_file(updates->record_path(), c.before);
    answer = R"({"version":")" + c.answer_version + R"(","schema":1})";
    now = kNoon + std::chrono::days(c.days_later);
    pass();
    EXPECT_EQ(record(), c.after);
  }
}

TEST_F(CheckPasses, TurningTheCheckOffClearsEverythingAndOnChecksAtOnce) {
  answer = R"({"version":"0.66.0","schema":1})";
  pass();
  ASSERT_EQ(updates->offer(), (UpdateVersion{0, 66, 0}));
  // Taken after the first offer was announced, so the comparisons below measure just what
  // switching off sends.
  const int before = events;

  use_config("[updates]\ncheck = false\n");
  // The newer answer left the flag false. It is raised by hand so that the pass has something to
  // clear, and neither raising nor clearing it sends an event.
  updates->set_unconfirmed(true);
  EXPECT_EQ(pass(), 1h);
  EXPECT_EQ(updates->offer(), std::nullopt);
  EXPECT_FALSE(updates->unconfirmed());
  EXPECT_FALSE(std::filesystem::exists(updates->record_path()));
  EXPECT_EQ(events, before + 1);  // the offer's, not the flag's
  // A second pass with the check still off finds nothing to clear, so it stays silent and makes no
  // request.
  pass();
  EXPECT_EQ(events, before + 1);
  EXPECT_EQ(fetches, 1);

  use_config("[updates]\ncheck = true\n");
  // The clock has not moved since the first fetch, so a remembered success would have made this
  // pass wait. Fetching now shows that switching off also dropped the schedule.
  pass();
  EXPECT_EQ(fetches, 2);
  EXPECT_EQ(updates->offer(), (UpdateVersion{0, 66, 0}));

  // An unreadable section keeps the last setting (read before the fetch and
  // again after it).
  use_config("[updates]\ncheck = 3\n");
  log::CaptureLog capture;
  // The last success was at noon, so 25 hours later a check is due, and the fetch goes ahead
  // because the last readable setting was on.
  now += 25h;
  pass();
  EXPECT_EQ(fetches, 3);
  EXPECT_EQ(
      capture.with_message("could not read [updates]; the update check keeps its last setting")
          .size(),
      2u);
}

TEST_F(CheckPasses, AClosedChannelEndsTheThread) {
  auto wake = std::make_shared<WakeChannel>();
  // Closed before the loop starts and run on the test's own thread, so a loop that missed the
  // closing would hang here instead of returning.
  wake->close();
  // The pass runs once, and the wait that follows ends the thread.
  check::run(
      app(), *updates, kRunning, wake,
      [this](const std::string&) -> std::expected<std::string, check::FetchError> {
        ++fetches;
        return answer;
      },
      [this] { return now; });
  EXPECT_EQ(fetches, 1);
}

TEST(UpdateMachinery, WithoutAnEndpointOrAKeyNothingStarts) {
  // The settings lack an endpoint, lack a key, or use plain http to a host that is not loopback.
  // Any one of these is enough to keep the thread from starting, which shows as a wake channel
  // that was never set.
  for (UpdaterSettings settings :
       {UpdaterSettings{"", "https://s", "key", true}, UpdaterSettings{"https://u", "", "", true},
        UpdaterSettings{"http://updates.example", "", "key", true}}) {
    platform::shell::App app({"nolvi", "0.65.0"});
    auto updates = std::make_shared<UpdatesState>("/nonexistent/update-check-day", settings);
    app.states().manage(updates);
    start_update_machinery(app);
    EXPECT_FALSE(updates->wake());
    EXPECT_FALSE(check::check_runs(settings, kRunning));
  }
  // Plain http is accepted for loopback addresses. The host is compared as a whole:
  // 127.0.0.1.example merely begins like one and is refused. Without a running version there is
  // nothing to compare, so the check does not run either.
  EXPECT_TRUE(check::check_runs({"http://127.0.0.1:8080", "", "key", false}, kRunning));
  EXPECT_TRUE(check::check_runs({"http://[::1]:80", "", "key", false}, kRunning));
  EXPECT_FALSE(check::check_runs({"http://127.0.0.1.example", "", "key", false}, kRunning));
  EXPECT_FALSE(check::check_runs({"https://u", "", "key", false}, std::nullopt));
}

// A loopback server of small documents.
struct DocumentServer {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  std::string user_agent;
  DocumentServer() {
    server.Get("/latest.json", [this](const httplib::Request& req, httplib::Response& res) {
      user_agent = req.get_header_value("User-Agent");
      res.set_content(R"({"version":"0.66.0","schema":1})", "application/json");
    });
    // Answers with as many spaces as the path asks for, which lets a test land exactly on a size
    // limit.
    server.Get(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.matches[1]), ' '), "application/json");
    });
    // The target is a document that would be accepted, so a client that followed redirects would
    // succeed and give itself away.
    server.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/latest.json", 301);
    });
    // Binding comes before the thread starts, so the port the system picked is known by the time a
    // test builds a URL.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
  }
  ~DocumentServer() {
    // The listening call returns only after the stop, so joining first would wait forever, and
    // destroying a thread that was not joined would terminate the program.
    server.stop();
    thread.join();
  }
  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port, path);
  }
};

TEST(FetchJson, TakesOnlyA200OfAtMost64KiB) {
  DocumentServer server;
  const auto client = check::update_agent(kRunning);
  auto fetched = check::fetch_json(client, server.url("/latest.json"));
  ASSERT_TRUE(fetched.has_value()) << fetched.error().text();
  EXPECT_EQ(check::read_manifest(*fetched), (UpdateVersion{0, 66, 0}));
  EXPECT_EQ(server.user_agent, "Nolvi/0.65.0 (linux)");

  // The limit is inclusive: 65536 bytes, which is 64 times 1024, arrive whole, and one byte more
  // is an error instead of a shortened body.
  auto full = check::fetch_json(client, server.url("/bytes/65536"));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->size(), 65536u);
  auto over = check::fetch_json(client, server.url("/bytes/65537"));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text(), "the manifest is larger than 65536 bytes");
  auto moved = check::fetch_json(client, server.url("/moved"));
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().text(), "http status 301");
  auto missing = check::fetch_json(client, server.url("/none"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "http status 404");
  server.server.stop();
  // Nothing listens on the port any more, so the failure comes from the connection and not from a
  // status. Just the prefix is compared, since the rest describes the system's error.
  auto gone = check::fetch_json(client, server.url("/latest.json"));
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().text().starts_with("network: ")) << gone.error().text();
}

TEST(OldUpdateFiles, OnlyNewerVersionsStay) {
  test::TempDir dir;
  for (const char* name : {"Nolvi_0.66.0_x86_64.part", "Nolvi_0.65.0_x86_64", "Nolvi_x",
                           "notes.txt", "Nolvi_0.66", "Nolvi_1.0.0"}) {
    write_file(dir / name, "x");
  }
  // A name stays if it carries a full three-part version above the running one, finished or
  // partial. The running version's own file goes, and so does Nolvi_0.66, whose version has two
  // parts.
  remove_old_update_files(dir.path(), kRunning);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    left.push_back(e.path().filename().string());
  }
  // Directory iteration has no set order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"Nolvi_0.66.0_x86_64.part", "Nolvi_1.0.0"}));
  // A folder that does not exist is accepted quietly, as on a machine that has not downloaded an
  // update.
  remove_old_update_files(dir / "missing", kRunning);
}

// ----------------------------------------------------------------- the reply

TEST(StatusReply, GathersNotesOfferAndTheCheck) {
  // The two texts differ by one trailing newline, which is enough for the second to yield no
  // notes. It supplies the last case with a release whose notes failed.
  const CurrentRelease good = release_of("0.65.0+abc", "---\nsummary: Sum\n---\n- one", "");
  const CurrentRelease bad = release_of("0.65.0+abc", "---\nsummary: Sum\n---\n- one\n", "");
  ASSERT_TRUE(good.notes.has_value());
  ASSERT_FALSE(bad.notes.has_value());
  platform::shell::App app({"nolvi", "0.65.0"});
  UpdatesState updates("/x", UpdaterSettings{"https://u", "https://site.example", "key", false});

  struct Case {
    std::string name;
    std::function<void(StatusInputs&)> given;
    // What the state holds, not what the reply shows: the 0.64.0 offer, and the 0.66.0 offer while
    // the check is off, both leave the update member null.
    std::optional<UpdateVersion> offer;
    bool unconfirmed;
    std::function<void(const Json&)> check;
  };
  const Case cases[] = {
      {"english, nothing seen", [](StatusInputs&) {}, std::nullopt, false,
       [](const Json& r) {
         EXPECT_EQ(r["notes"]["all_notes_url"], "https://site.example/release-notes");
         EXPECT_EQ(r["notes"]["untranslated"], false);
         EXPECT_EQ(r["whats_new"].dump(), R"({"version":"0.65.0","summary":"Sum"})");
         EXPECT_TRUE(r["update"].is_null());
         EXPECT_EQ(r["check_available"], true);
         EXPECT_EQ(r["check_stale"], false);
       }},
      {"french, offered", [](StatusInputs& in) { in.language = appearance::UiLanguage::French; },
       UpdateVersion{0, 66, 0}, false,
       [](const Json& r) {
         EXPECT_EQ(r["notes"]["untranslated"], true);
         EXPECT_EQ(r["notes"]["all_notes_url"], "https://site.example/fr/release-notes");
         EXPECT_EQ(r["update"].dump(),
                   R"({"version":"0.66.0","url":"https://site.example/fr/download",)"
                   R"("owner":"download","install":{"phase":"idle"},"install_exits":false})");
       }},
      {"notes off", [](StatusInputs& in) { in.config.show_whats_new = false; }, std::nullopt, false,
       [](const Json& r) {
         EXPECT_TRUE(r["whats_new"].is_null());
         EXPECT_EQ(r["notes"]["summary"], "Sum");
       }},
      {"seen this one",
       [](StatusInputs& in) {
         in.seen = UpdateVersion{0, 65, 0};
       },
       std::nullopt, false, [](const Json& r) { EXPECT_TRUE(r["whats_new"].is_null()); }},
      {"seen an older one",
       [](StatusInputs& in) {
         in.seen = UpdateVersion{0, 64, 2};
       },
       std::nullopt, false, [](const Json& r) { EXPECT_FALSE(r["whats_new"].is_null()); }},
      {"an older offer", [](StatusInputs&) {}, UpdateVersion{0, 64, 0}, true,
       [](const Json& r) { EXPECT_TRUE(r["update"].is_null()); }},
      {"check off", [](StatusInputs& in) { in.config.check = false; }, UpdateVersion{0, 66, 0},
       false, [](const Json& r) { EXPECT_TRUE(r["update"].is_null()); }},
      {"one unconfirmed at 20 days",
       [](StatusInputs& in) {
         // Staleness needs both repeated unconfirmed checks and elapsed time. From day 100 to day
         // 120 is 20 days, where a count of one is not stale and a count of two is; at 13 days a
         // count of two is not.
         in.record = clock::CheckRecord{100, 1};
         in.today = 120;
       },
       std::nullopt, true, [](const Json& r) { EXPECT_EQ(r["check_stale"], false); }},
      {"two unconfirmed at 20 days",
       [](StatusInputs& in) {
         in.record = clock::CheckRecord{100, 2};
         in.today = 120;
       },
       std::nullopt, true, [](const Json& r) { EXPECT_EQ(r["check_stale"], true); }},
      {"two unconfirmed at 13 days",
       [](StatusInputs& in) {
         in.record = clock::CheckRecord{100, 2};
         in.today = 113;
       },
       std::nullopt, true, [](const Json& r) { EXPECT_EQ(r["check_stale"], false); }},
      {"two unconfirmed with a newer offer",
       [](StatusInputs& in) {
         // The same day and count as the stale case above, but a newer version is on offer, and
         // that alone turns the warning off.
         in.record = clock::CheckRecord{100, 2};
         in.today = 120;
       },
       UpdateVersion{0, 66, 0}, true, [](const Json& r) { EXPECT_EQ(r["check_stale"], false); }},
      {"notes that fail", [&](StatusInputs& in) { in.release = &bad; }, std::nullopt, false,
       [](const Json& r) {
         EXPECT_TRUE(r["notes"].is_null());
         EXPECT_TRUE(r["whats_new"].is_null());
         EXPECT_EQ(r["check_available"], true);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatusInputs in;
    in.release = &good;
    in.check_runs = true;
    // Runs after the defaults are set, so a case can replace any of them, including the release.
    c.given(in);
    // The state outlives the cases, so offer and flag are both set each time, even when a case
    // expects them empty.
    updates.set_offer(app, c.offer);
    updates.set_unconfirmed(c.unconfirmed);
    const Json reply = status_reply(in, updates);
    std::vector<std::string> keys;
    for (const auto& [k, v] : reply.items()) keys.push_back(k);
    // The comparison fixes the order as well as the names, and shows that a part with nothing to
    // report is sent as null instead of being left out.
    EXPECT_EQ(keys, (std::vector<std::string>{"notes", "whats_new", "update", "check_available",
                                              "check_stale"}));
    c.check(reply);
  }
}

}  // namespace
}  // namespace nolvi::features::updates
