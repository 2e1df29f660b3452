/*
 * Tests the shell from its parts up to the whole application: state kept by type, events pushed to
 * clients, the worker pool with its turn-taking, and the App that ties them together. Command
 * lines mostly go straight into CommandChannel::handle_line, with a FakeSink collecting the
 * replies, so no socket is needed. The tests of App::run check the order of its events and the
 * status it returns. One of them opens a real Unix socket, because it is about bytes still on
 * their way when the program ends.
 */
#include "client/platform/shell/app.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/platform/shell/command_channel.hpp"
#include "client/platform/shell/fake_sink.hpp"
#include "client/platform/shell/task_turns.hpp"

namespace nolvi::platform::shell {
namespace {

using testing::FakeSink;

struct Counter {
  int n = 0;
};
// Empty on purpose: the registry tells entries apart by type, not by content.
struct Other {};

TEST(StateRegistry, RegistersEachTypeOnceAndLendsItByType) {
  StateRegistry r;
  EXPECT_EQ(r.try_get<Counter>(), nullptr);
  EXPECT_TRUE(r.emplace<Counter>(Counter{4}));
  EXPECT_FALSE(r.emplace<Counter>(Counter{9}));  // the first registration stands
  EXPECT_TRUE(r.emplace<Other>());
  ASSERT_NE(r.try_get<Counter>(), nullptr);
  EXPECT_EQ(r.try_get<Counter>()->n, 4);
  // Three registrations were tried and one was refused, so two remain. A refused one must not show
  // up in the order either.
  EXPECT_EQ(r.size(), 2u);
  EXPECT_EQ(r.order().size(), 2u);
}

TEST(EventEmitter, PushesOneLinePerClientAndCallsListeners) {
  EventEmitter e;
  auto a = std::make_shared<FakeSink>();
  auto b = std::make_shared<FakeSink>();
  e.add_sink(a);
  e.add_sink(b);
  std::vector<Json> heard;
  auto id = e.listen("config://changed", [&](const Json& p) { heard.push_back(p); });
  // Listens under a name that is never emitted, so a listener called for the wrong event would add
  // to the list.
  e.listen("other", [&](const Json&) { heard.push_back("wrong"); });

  ASSERT_TRUE(e.emit("config://changed", Json{{"a", 1}}));
  b.reset();  // a client that went away is skipped
  // Nobody listens to this name, but connected clients still get the line: sinks receive every
  // event, listeners only their own.
  ASSERT_TRUE(e.emit("vault://changed", Json(nullptr)));
  e.unlisten(id);
  ASSERT_TRUE(e.emit("config://changed", 2));

  ASSERT_EQ(a->events.size(), 3u);
  EXPECT_EQ(a->events[0], "{\"event\":\"config://changed\",\"payload\":{\"a\":1}}\n");
  EXPECT_EQ(a->events[1], "{\"event\":\"vault://changed\",\"payload\":null}\n");
  // Only the first emit counts for the listener. The second had another name and the third came
  // after unlisten.
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0], (Json{{"a", 1}}));
}

TEST(EventEmitter, RefusesUnusableNames) {
  EventEmitter e;
  for (std::string_view bad : {"", "has space", "new\nline", "é"}) {
    EXPECT_FALSE(e.emit(bad, 1)) << bad;
  }
}

TEST(TaskPool, RunsJobsAndHandsBackResults) {
  TaskPool pool("test-pool", 2);
  EXPECT_EQ(pool.run([] { return 6 * 7; }), 42);
  // Two workers add to this at once, so it has to be atomic.
  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i) pool.spawn([&] { ++done; });
  pool.stop();  // queued jobs still run
  EXPECT_EQ(done.load(), 20);
  // After stop the pool takes no more jobs and says so, rather than queueing one that would never
  // run.
  EXPECT_FALSE(pool.spawn([] {}));
}

TEST(TaskTurns, ClientsTakeTurnsAndDroppedJobsAreReleased) {
  TaskPool pool("test-pool", 1);
  std::mutex m;
  std::condition_variable cv;
  bool started = false, open = false;
  std::vector<std::string> order;
  // Only the addresses matter. They serve as client identities, and the equal values show that
  // nothing compares what they point to.
  const int flood = 0, other = 0;
  // The one worker waits at a gate while one client queues many jobs, then
  // another client one job and a thread of no client one job.
  pool.spawn([&] {
    std::unique_lock lock(m);
    started = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  });
  {
    std::unique_lock lock(m);
    // Without this wait the flood could be queued before the worker has taken the gate job, and
    // the order checked below would no longer be certain.
    cv.wait(lock, [&] { return started; });
  }
  auto record = [&](std::string what) {
    // The name is copied into the job, which runs after record has returned. The lock is the one
    // the gate uses, free again once the gate job ends.
    return [&, what] {
      std::lock_guard lock(m);
      order.push_back(what);
    };
  };
  {
    ClientScope scope(&flood);
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(spawn_in_turn(pool, record("flood")));
    // Scopes nest: the inner one hides the outer until the block ends, so the job below is queued
    // for the other client.
    ClientScope inner(&other);
    EXPECT_EQ(ClientScope::current(), &other);
    EXPECT_TRUE(spawn_in_turn(pool, record("other")));
  }
  // Both scopes are gone, so the thread belongs to no client again. Jobs queued now form a turn of
  // their own.
  EXPECT_EQ(ClientScope::current(), nullptr);
  EXPECT_TRUE(spawn_in_turn(pool, record("none")));
  {
    std::lock_guard lock(m);
    // Set under the lock, so the worker can't check the flag and then miss the wake-up.
    open = true;
  }
  cv.notify_all();
  // Also waits for the worker to finish, which is why the list can be read below without the lock.
  pool.stop();
  ASSERT_EQ(order.size(), 52u);
  // The flooding client gave one job before each of the others had theirs.
  EXPECT_EQ(order[0], "flood");
  EXPECT_EQ(order[1], "other");
  EXPECT_EQ(order[2], "none");
  EXPECT_EQ(std::count(order.begin(), order.end(), "flood"), 50);

  // A stopped pool drops the job and whatever it owned.
  auto owned = std::make_shared<int>(1);
  EXPECT_FALSE(spawn_in_turn(pool, [owned] {}));
  // One owner is left, the local variable. A refused job kept anywhere would still hold a second
  // reference.
  EXPECT_EQ(owned.use_count(), 1);
}

TEST(App, RoutesPluginCallsAndNeverToTheDispatcher) {
  App app({"nolvi", "1.2.3"});
  // Registered without a handler: the plugin is known but has no commands, which gives a different
  // refusal from an unknown plugin.
  app.register_plugin({"dialog", nullptr});
  bool dispatched = false;
  CommandChannel::Dispatcher dispatch = [&](Invocation&&) {
    dispatched = true;
    // False says the command is unknown. The dispatcher sends no reply here, so the channel has to
    // answer in its place.
    return false;
  };
  auto sink = std::make_shared<FakeSink>();
  std::shared_ptr<ReplySink> rs = sink;
  CommandChannel::handle_line(app, dispatch, rs,
                              R"({"id":1,"cmd":"plugin:dialog|open","args":{}})");
  CommandChannel::handle_line(app, dispatch, rs, R"({"id":2,"cmd":"plugin:nope|x"})");
  CommandChannel::handle_line(app, dispatch, rs, R"({"id":3,"cmd":"READ_FILE"})");
  CommandChannel::handle_line(app, dispatch, rs, R"([1,2])");
  CommandChannel::handle_line(app, dispatch, rs, R"({"id":5})");
  auto replies = sink->take_replies();
  ASSERT_EQ(replies.size(), 5u);
  EXPECT_EQ(replies[0].value, "plugin dialog has no command open on this platform");
  EXPECT_EQ(replies[1].value, "plugin nope not found");
  EXPECT_EQ(replies[2].id, 3);
  EXPECT_EQ(replies[2].value, "Command READ_FILE not found");
  // The line wasn't an object, so there was no id to give back, but the client still gets an
  // answer. The next line has an id and no command, and its id comes back.
  EXPECT_TRUE(replies[3].id.is_null());
  EXPECT_EQ(replies[4].id, 5);
  for (auto& r : replies) EXPECT_FALSE(r.ok);
  EXPECT_TRUE(dispatched);  // only READ_FILE reached it
}

// A long list of byte values stays whole only as a command's own argument,
// where a byte list's reader finds it: the id comes back as written, and a
// nested value, another member or a plugin's arguments read as written.
TEST(App, OnlyACommandsArgumentsKeepByteListsWhole) {
  // Builds the text [0,1,...,255], each byte value once.
  std::string bytes = "[";
  for (int i = 0; i < 256; ++i) bytes += (i ? "," : "") + std::to_string(i);
  bytes += "]";
  // The same list stands in three places: as an argument, inside an object and inside an array.
  // The line sent below adds it as the id and as an extra member.
  const std::string args =
      R"({"contents":)" + bytes + R"(,"nested":{"x":)" + bytes + R"(},"list":[)" + bytes + "]}";
  App app({"nolvi", "1.2.3"});
  Json plugin_body, body;
  app.register_plugin({"p", [&](std::string_view, Invocation&& call) {
                         plugin_body = std::get<Json>(call.body);
                         call.reply.resolve(nullptr);
                       }});
  CommandChannel::Dispatcher dispatch = [&](Invocation&& call) {
    body = std::get<Json>(call.body);
    call.reply.resolve(nullptr);
    return true;
  };
  auto sink = std::make_shared<FakeSink>();
  std::shared_ptr<ReplySink> rs = sink;
  for (const char* cmd : {"save_document", "plugin:p|save"}) {
    CommandChannel::handle_line(app, dispatch, rs,
                                R"({"id":)" + bytes + R"(,"cmd":")" + cmd + R"(","args":)" + args +
                                    R"(,"extra":)" + bytes + "}");
  }
  auto replies = sink->take_replies();
  ASSERT_EQ(replies.size(), 2u);
  for (auto& r : replies) {
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.id.is_array());
    EXPECT_EQ(r.id.dump(), Json::parse(bytes).dump());
  }
  // A list kept as binary would print differently from an array, so equal text proves that the
  // plugin got plain arrays throughout.
  EXPECT_EQ(plugin_body.dump(), Json::parse(args).dump());
  ASSERT_TRUE(body["contents"].is_binary());
  // Puts the one binary member back as an array. The comparison below then covers the rest, where
  // the nested lists must already be arrays.
  body["contents"] = Json::parse(bytes);
  EXPECT_EQ(body.dump(), Json::parse(args).dump());
}

TEST(App, ExitRequestEndsTheLoopWithItsStatus) {
  App app({"nolvi", "1.2.3"});
  std::vector<RunEvent::Kind> seen;
  RunOptions options;
  options.setup = [](App& a) -> std::expected<void, std::string> {
    a.request_exit(3);  // a refused launch ends before the channel opens
    return {};
  };
  options.on_event = [&](App&, RunEvent& e) { seen.push_back(e.kind); };
  options.invoke_handler = [](Invocation&&) { return false; };
  EXPECT_EQ(app.run(std::move(options)), 3);
  // A request made during setup doesn't cut the sequence short: Ready still comes first, then the
  // request, then the exit.
  EXPECT_EQ(seen, (std::vector{RunEvent::Kind::Ready, RunEvent::Kind::ExitRequested,
                               RunEvent::Kind::Exit}));
  EXPECT_TRUE(app.socket_path().empty());
}

// A command that answers and then ends the program (a restart into an
// update) must have its answer reach the client whole: the channel's stop
// lets queued replies out before it cuts the connections.
TEST(App, AReplyGivenJustBeforeTheExitReachesItsClientWhole) {
  char dir_template[] = "/tmp/nolvi-app-exit-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir = dir_template;
  // 4 MiB is far more than a socket buffer usually holds, so the answer can't leave in one write
  // and part of it is still queued when the exit is asked for.
  const std::string big(4 << 20, 'x');
  App app({"nolvi", "1.2.3"});
  RunOptions options;
  options.socket_path = dir / "nolvi.sock";
  options.invoke_handler = [&](Invocation&& call) {
    call.reply.resolve(big);
    call.app->request_exit(0);
    return true;
  };
  // run blocks until the exit, so it gets its own thread while this one plays the client.
  std::thread loop([&] { EXPECT_EQ(app.run(std::move(options)), 0); });
  // The path is set once the channel is open; connecting earlier would fail. The wait gives up
  // after 2000 × 5 ms, about ten seconds.
  for (int i = 0; i < 2000 && app.socket_path().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string path = (dir / "nolvi.sock").string();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string call = R"({"id":1,"cmd":"restart_to_update","args":{}})"
                           "\n";
  ASSERT_EQ(::send(fd, call.data(), call.size(), MSG_NOSIGNAL), static_cast<ssize_t>(call.size()));
  std::string got;
  char chunk[65536];
  // Reads until the other side closes the connection, so whatever was let out before the cut is
  // collected.
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) got.append(chunk, n);
  ::close(fd);
  loop.join();
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(got.empty());
  // A reply ends with a newline, so a cut one would fail here before the parser sees it.
  ASSERT_EQ(got.back(), '\n') << got.size() << " bytes";
  const Json reply = Json::parse(got.substr(0, got.size() - 1));
  EXPECT_EQ(reply.value("id", 0), 1);
  EXPECT_EQ(reply.dump().find(big) != std::string::npos, true);
}

TEST(App, FailedSetUpEndsTheStart) {
  App app({"nolvi", "1.2.3"});
  RunOptions options;
  options.setup = [](App&) -> std::expected<void, std::string> {
    return std::unexpected("no config");
  };
  // A setup that returns an error makes run return 1, without any request_exit.
  EXPECT_EQ(app.run(std::move(options)), 1);
}

}  // namespace
}  // namespace nolvi::platform::shell
