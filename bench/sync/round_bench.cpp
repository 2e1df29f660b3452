// Whole sync rounds of two devices of one account against a real relay on
// loopback: 1,000 synced pages all changed on A (each page recorded in page
// history as the application records it: adopted when found in the vault,
// then saved), then A's round (the changes and their history pushed) and
// B's (the changes pulled and written into its files, each with its
// projection revision), each timed (goal: under 2 s each), once with every
// store on disk and once on tmpfs (/dev/shm). Every leg runs as in the
// application: each device keeps the vault's history store and holds its
// history key and the account-write capability. A third run on tmpfs
// leaves page history out (no history store, the pages only written), as
// this benchmark first measured it: the same run's baseline for what the
// history plane costs. A round that runs out of its budget (120 s) is run
// again, as the scheduler does, until one completes: the figures are then
// those rounds' together, and their number is counted.
//
// Besides each round's time and relay requests, the time is split into
// store writes (SQLite statements that change the store, and the
// transaction ends), store reads, relay exchanges (the HTTP requests) and
// file writes (the atomic page writes). The split is counted by wrapping
// those calls at link time (see bench/CMakeLists.txt); what is left is the
// work between them. The store transactions that may write are counted
// too, and each round's relay requests are printed by method and path.
//
//   build/bench/bench/nolvi_sync_bench

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <sodium.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "build_dirs.hpp"
#include "client/features/history/capture/capture.hpp"
#include "client/features/history/db/conns.hpp"
#include "client/features/sync/account/account.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/leg/leg.hpp"
#include "client/features/sync/drive/run/round/round.hpp"
#include "client/features/sync/drive/state/state.hpp"
#include "client/features/sync/keys/keys.hpp"
#include "client/features/sync/relay_client/client.hpp"
#include "client/kernel/account/unlocked_keys.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "relay/testing/testing.hpp"
#include "sync-protocol/derive.hpp"
#include "sync-protocol/sha256.hpp"

// ---- The time split, counted around the wrapped calls ----

namespace {

using Clock = std::chrono::steady_clock;

struct Spent {
  std::atomic<std::int64_t> store_write{0};
  std::atomic<std::int64_t> store_read{0};
  std::atomic<std::int64_t> relay{0};
  std::atomic<std::int64_t> file{0};
  // Store transactions that may write: explicit commits and writing
  // statements run outside a transaction (each its own).
  std::atomic<std::int64_t> commits{0};
  void clear() {
    commits = 0;
    store_write = 0;
    store_read = 0;
    relay = 0;
    file = 0;
  }
};
Spent g_spent;

// The relay requests of a round by method and path, ids shown as "{id}":
// which exchanges a round's request count is made of.
struct RequestKinds {
  std::mutex mu;
  std::map<std::string, std::uint64_t> counts;
  void clear() {
    std::lock_guard lock(mu);
    counts.clear();
  }
  void note(CURL* easy) {
    const char* method = nullptr;
    const char* url = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_METHOD, &method);
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
    std::string_view rest = url ? url : "";
    if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
      rest.remove_prefix(scheme + 3);
      rest.remove_prefix(std::min(rest.find('/'), rest.size()));
    }
    rest = rest.substr(0, rest.find('?'));
    std::string path;
    while (!rest.empty()) {
      rest.remove_prefix(1);
      const std::string_view segment = rest.substr(0, rest.find('/'));
      rest.remove_prefix(segment.size());
      const bool id = segment.size() >= 16 &&
                      segment.find_first_not_of("0123456789abcdef") == std::string_view::npos;
      path += '/';
      path += id ? std::string_view("{id}") : segment;
    }
    std::lock_guard lock(mu);
    ++counts[fmt::format("{} {}", method ? method : "?", path)];
  }
  void print(std::string_view who) {
    std::lock_guard lock(mu);
    for (const auto& [kind, n] : counts) fmt::print(stderr, "  {} {:>6}  {}\n", who, n, kind);
  }
};
RequestKinds g_kinds;

// The writing statements of a round by their first words, each marked
// "(own)" when it ran outside a transaction and so committed alone, with
// their count and time.
struct WriteKinds {
  std::mutex mu;
  std::map<std::string, std::pair<std::uint64_t, std::int64_t>> counts;
  void clear() {
    std::lock_guard lock(mu);
    counts.clear();
  }
  void note(const char* sql, bool alone, std::int64_t ns) {
    std::string key(std::string_view(sql ? sql : "?").substr(0, 60));
    std::ranges::replace(key, '\n', ' ');
    if (alone) key += " (own)";
    std::lock_guard lock(mu);
    auto& [n, spent] = counts[key];
    ++n;
    spent += ns;
  }
  void print(std::string_view who) {
    std::lock_guard lock(mu);
    std::vector<std::tuple<std::int64_t, std::uint64_t, std::string>> top;
    for (const auto& [kind, figures] : counts)
      top.emplace_back(figures.second, figures.first, kind);
    std::ranges::sort(top, std::greater{});
    if (top.size() > 12) top.resize(12);
    for (const auto& [ns, n, kind] : top)
      fmt::print(stderr, "  {} {:>6} {:>8.1f} ms  {}\n", who, n, static_cast<double>(ns) / 1e6,
                 kind);
  }
};
WriteKinds g_writes;

// Adds the nanoseconds from its making to its end to `slot`.
struct Timed {
  explicit Timed(std::atomic<std::int64_t>& slot) : slot(slot), from(Clock::now()) {}
  ~Timed() {
    slot += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - from).count();
  }
  std::atomic<std::int64_t>& slot;
  Clock::time_point from;
};

// A statement that ends a transaction is where SQLite writes and syncs;
// SQLite itself counts it as read-only.
bool ends_transaction(const char* sql) {
  if (sql == nullptr) return false;
  const std::string_view text(sql);
  return text.starts_with("COMMIT") || text.starts_with("END") || text.starts_with("RELEASE");
}
bool writes_store(sqlite3_stmt* st) {
  return !sqlite3_stmt_readonly(st) || ends_transaction(sqlite3_sql(st));
}

}  // namespace

extern "C" {
int __real_sqlite3_step(sqlite3_stmt* st);
int __wrap_sqlite3_step(sqlite3_stmt* st) {
  const bool writes = writes_store(st);
  const bool alone = writes && sqlite3_get_autocommit(sqlite3_db_handle(st)) != 0;
  if (ends_transaction(sqlite3_sql(st)) || alone) ++g_spent.commits;
  const auto from = Clock::now();
  int rc;
  {
    Timed t(writes ? g_spent.store_write : g_spent.store_read);
    rc = __real_sqlite3_step(st);
  }
  if (writes) g_writes.note(sqlite3_sql(st), alone, (Clock::now() - from).count());
  return rc;
}
// BEGIN, COMMIT and the schema's statements.
int __real_sqlite3_exec(sqlite3* db, const char* sql, int (*cb)(void*, int, char**, char**),
                        void* arg, char** err);
int __wrap_sqlite3_exec(sqlite3* db, const char* sql, int (*cb)(void*, int, char**, char**),
                        void* arg, char** err) {
  if (ends_transaction(sql)) ++g_spent.commits;
  const auto from = Clock::now();
  int rc;
  {
    Timed t(g_spent.store_write);
    rc = __real_sqlite3_exec(db, sql, cb, arg, err);
  }
  g_writes.note(sql, false, (Clock::now() - from).count());
  return rc;
}
CURLcode __real_curl_easy_perform(CURL* easy);
CURLcode __wrap_curl_easy_perform(CURL* easy) {
  CURLcode code;
  {
    Timed t(g_spent.relay);
    code = __real_curl_easy_perform(easy);
  }
  g_kinds.note(easy);
  return code;
}
}

namespace nolvi::kernel::fs {
Result<void>
real_write_atomic_in_vault(const std::filesystem::path& root, std::string_view rel, std::string_view bytes, bool create_new) __asm__(
    "__real__ZN5nolvi6kernel2fs21write_atomic_in_vaultERKNSt10filesystem7__cxx114pathESt17basic_"
    "string_viewIcSt11char_traitsIcEESA_b");
Result<void>
wrap_write_atomic_in_vault(const std::filesystem::path& root, std::string_view rel, std::string_view bytes, bool create_new) __asm__(
    "__wrap__ZN5nolvi6kernel2fs21write_atomic_in_vaultERKNSt10filesystem7__cxx114pathESt17basic_"
    "string_viewIcSt11char_traitsIcEESA_b");
Result<void> wrap_write_atomic_in_vault(const std::filesystem::path& root, std::string_view rel,
                                        std::string_view bytes, bool create_new) {
  Timed t(g_spent.file);
  return real_write_atomic_in_vault(root, rel, bytes, create_new);
}
}  // namespace nolvi::kernel::fs

namespace {

using namespace nolvi;
using namespace nolvi::features::sync;
namespace history = nolvi::features::history;
namespace rt = nolvi::relay::testing;
namespace sp = nolvi::sync_protocol;

constexpr const char* kRelay = NOLVI_BINARY_DIR "/relay/nolvi-relay";
constexpr std::string_view kLocal = "notes";
constexpr const char* kEmail = "bench@example.com";
constexpr int kPages = 1000;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A page of some ten paragraphs, about 1 KB; `edit` changes its fifth.
std::string page_text(int n, bool edit) {
  std::string text = fmt::format("# Page {}\n", n);
  for (int p = 0; p < 10; ++p) {
    text += fmt::format(
        "\nParagraph {} of page {}: a few words that make a note look like one, "
        "with a [[link]] and a #tag.\n",
        p, n);
    if (edit && p == 4) text += "An added line.\n";
  }
  return text;
}

struct Device {
  // "a" or "b", in the printed request kinds.
  std::string name;
  rt::TempFolder data;
  std::shared_ptr<account::Store> store;
  std::unique_ptr<relay_client::SharedRelayClient> relay;
  std::unique_ptr<db::SyncDb> db;
  kernel::account::UnlockedKeys keys;
  drive::state::SyncState state;
  kernel::fs::FileWriteLock lock;
  std::filesystem::path folder;
  std::unique_ptr<history::db::HistoryDb> history_db;
  std::unique_ptr<drive::leg::RoundInputs> inputs;

  bool open(const std::string& url, bool with_history) {
    store = account::open_or_degrade(data.path(), kernel::exhaustion::ExhaustionState());
    if (store->degraded() || !store->device_actor_id()) return false;
    {
      auto conn = store->lock();
      if (!conn || !(*conn)->exec(fmt::format("UPDATE account SET email = '{}'", kEmail)))
        return false;
    }
    relay = std::make_unique<relay_client::SharedRelayClient>(relay_client::RelayClient(
        url, relay_client::new_relay_transport("nolvi-client-round-bench")));
    db = std::make_unique<db::SyncDb>(data.path() / "data", kernel::exhaustion::ExhaustionState(),
                                      false);
    folder = data.path() / "Notes";
    std::filesystem::create_directories(folder);
    if (with_history) {
      history_db = std::make_unique<history::db::HistoryDb>(data.path() / "data",
                                                            kernel::exhaustion::ExhaustionState());
    }
    inputs = std::make_unique<drive::leg::RoundInputs>(drive::leg::RoundInputs{
        .relay = *relay,
        .sync_db = *db,
        .unlocked = keys,
        .account = *store,
        .state = state,
        .write_lock = lock,
        .account_write = std::nullopt,
        .history = history_db.get(),
        .exhaustion = kernel::exhaustion::ExhaustionState(),
        .local_id = std::string(kLocal),
        .folder = folder,
        .name = "Notes",
        .callbacks = {},
        .wall_ms = {},
    });
    return true;
  }

  // The history key an unlocked device holds: its vault root's own key.
  bool hold_history_key(const sp::Key& wrapping) {
    if (!history_db) return true;
    auto row = store->load_vault_root(kLocal);
    if (!row || !*row) return false;
    auto root_key = keys::open_wrapped_with_key(wrapping, (*row)->root, (*row)->wrapped_root);
    return root_key && keys.insert_history_key((*row)->root, std::move(*root_key));
  }

  // Writes the page and records it in page history as the application
  // does: a page found in the vault is adopted; a save is this device's.
  void write(const std::string& rel, const std::string& text, history::capture::RevisionKind kind) {
    write_file(folder / rel, text);
    if (!history_db) return;
    const history::capture::SyncPageRegistry registry{
        [this](std::string_view vault, std::string_view at) {
          return db->page_id_for_path(vault, at);
        }};
    std::vector<std::uint64_t> actors;
    if (kind != history::capture::RevisionKind::Adopted)
      actors.push_back(*store->device_actor_id());
    history::capture::capture_with_stores(
        *history_db, store.get(), &registry, kLocal, rel, kind,
        history::capture::Provenance::observed(), actors,
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                      text.size()));
  }
};

struct RoundFigures {
  double ms = 0;
  std::uint64_t requests = 0;
  double store_write_ms = 0, store_read_ms = 0, relay_ms = 0, file_ms = 0;
  std::int64_t commits = 0;
  // The rounds it took: more than one when a round ran out of its budget.
  int rounds = 1;
};

// One round and its figures, whatever its outcome.
std::pair<RoundFigures, Result<void>> timed_round(Device& d) {
  g_spent.clear();
  g_kinds.clear();
  g_writes.clear();
  const auto from = Clock::now();
  auto budget = drive::leg::open_budget(from);
  auto ran = drive::run::round::run_round(*d.inputs, budget);
  const auto took = Clock::now() - from;
  auto ms = [](std::int64_t ns) { return static_cast<double>(ns) / 1e6; };
  return {RoundFigures{std::chrono::duration<double, std::milli>(took).count(), budget.relay_calls,
                       ms(g_spent.store_write), ms(g_spent.store_read), ms(g_spent.relay),
                       ms(g_spent.file), g_spent.commits.load()},
          std::move(ran)};
}

// The rounds a device runs until one completes: a round that ran out of
// its budget resumes on the next, as the scheduler runs it again. Their
// figures summed and how many there were; none when one failed otherwise
// or ten did not finish.
std::optional<RoundFigures> rounds_until_done(Device& d) {
  RoundFigures sum;
  for (int n = 1; n <= 10; ++n) {
    auto [f, ran] = timed_round(d);
    sum.ms += f.ms;
    sum.requests += f.requests;
    sum.store_write_ms += f.store_write_ms;
    sum.store_read_ms += f.store_read_ms;
    sum.relay_ms += f.relay_ms;
    sum.file_ms += f.file_ms;
    sum.commits += f.commits;
    sum.rounds = n;
    fmt::print(stderr, "round {} of {}: {} relay requests\n", n, d.name, f.requests);
    g_kinds.print(d.name);
    g_writes.print(d.name);
    if (ran) return sum;
    if (!ran.error().message().ends_with(drive::leg::kOutOfTime)) {
      fmt::print(stderr, "round failed: {}\n", ran.error().message());
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// A's timed rounds, in a function of their own so that a profiler can
// collect them alone (`valgrind --tool=callgrind
// --toggle-collect='*timed_push_rounds*'`), without the set-up's rounds.
[[gnu::noinline]] std::optional<RoundFigures> timed_push_rounds(Device& d) {
  return rounds_until_done(d);
}

// Two signed-in devices of one account; A turned sync on for the vault and
// B joined it with the same master password.
struct TwoDevices {
  rt::Process relay{kRelay};
  Device a, b;
  sp::Key wrapping;
  std::string error;

  explicit TwoDevices(bool with_history) { error = set_up(with_history); }

  // Empty when both devices are ready, else what went wrong.
  std::string set_up(bool with_history) {
    if (!relay.started()) return "relay not started";
    a.name = "a";
    b.name = "b";
    if (!a.open(relay.url(), with_history) || !b.open(relay.url(), with_history))
      return "stores not opened";
    randombytes_buf(wrapping.data(), wrapping.size());
    auto cap = relay_client::account_write_capability(relay.url(), wrapping);
    if (!cap) return cap.error().message();
    a.inputs->account_write = *cap;
    b.inputs->account_write = *cap;
    const nlohmann::json account = {
        {"email", kEmail},
        {"auth_hash", std::string(64, 'a')},
        {"account_verifier", sp::sha256(cap->span())},
        {"devices",
         {{{"actor_id", *a.store->device_actor_id()}, {"label", "a"}},
          {{"actor_id", *b.store->device_actor_id()}, {"label", "b"}}}}};
    httplib::Client http(relay.url());
    auto made = http.Post("/_test/accounts", account.dump(), "application/json");
    if (!made || made->status != 200) return "account not made";
    auto j = nlohmann::json::parse(made->body);
    a.relay->lock()->access_token =
        sp::SecretText(j["devices"][0]["access_token"].get<std::string>());
    b.relay->lock()->access_token =
        sp::SecretText(j["devices"][1]["access_token"].get<std::string>());

    auto on = keys::unlock_vault_key(*a.relay, *a.db, *a.store, a.keys, kLocal, wrapping);
    if (!on) return on.error().message();
    auto row = a.store->load_vault_root(kLocal);
    if (!row || !*row) return "no vault root on A";
    const auto& root = **row;
    auto opened = keys::open_wrapped_with_key(wrapping, root.root, root.wrapped_root);
    if (!opened) return opened.error().message();
    const auto dek = sp::derive::generation_key(*opened, root.generation);
    auto wrapped = keys::fenced::seal_with_fresh_nonce(wrapping, root.generation, dek);
    if (!wrapped || !b.db->store_vault_id(kLocal, root.generation) ||
        !b.db->store_wrapped_dek(kLocal, *wrapped) || !b.db->set_enabled(kLocal, true))
      return "B's store not set up";
    auto taken = keys::take_bound_root(*b.relay->lock(), *b.db, *b.store, b.keys, kLocal, wrapping);
    if (!taken) return taken.error().message();
    if (!b.keys.insert_key(root.generation, dek)) return "B's key not held";
    if (!a.hold_history_key(wrapping) || !b.hold_history_key(wrapping))
      return "history keys not held";
    return "";
  }

  // Every page on B as A has it.
  bool b_matches(bool edited) {
    for (int n = 0; n < kPages; ++n) {
      const auto rel = fmt::format("notes/p{:04}.md", n);
      if (read_file(b.folder / rel) != page_text(n, edited)) return false;
    }
    return true;
  }
};

void counters(benchmark::State& state, std::string_view who, const RoundFigures& f) {
  const std::string p(who);
  state.counters[p + "_ms"] = f.ms;
  state.counters[p + "_relay_requests"] = static_cast<double>(f.requests);
  state.counters[p + "_rounds"] = f.rounds;
  state.counters[p + "_store_write_ms"] = f.store_write_ms;
  state.counters[p + "_store_read_ms"] = f.store_read_ms;
  state.counters[p + "_relay_ms"] = f.relay_ms;
  state.counters[p + "_file_write_ms"] = f.file_ms;
  state.counters[p + "_store_commits"] = static_cast<double>(f.commits);
}

// `where` is the folder every store lives under: the relay's, both data
// roots and both vault folders.
void round_1000_changed(benchmark::State& state, const char* where, bool with_history) {
  const char* old_tmp = std::getenv("TMPDIR");
  const std::string kept = old_tmp ? old_tmp : "";
  if (where != nullptr) ::setenv("TMPDIR", where, 1);
  std::optional<TwoDevices> two;
  two.emplace(with_history);
  if (where != nullptr) {
    if (old_tmp) {
      ::setenv("TMPDIR", kept.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  if (!two->error.empty()) {
    state.SkipWithError(two->error.c_str());
    return;
  }
  using history::capture::RevisionKind;
  for (int n = 0; n < kPages; ++n)
    two->a.write(fmt::format("notes/p{:04}.md", n), page_text(n, false), RevisionKind::Adopted);
  // The pages synced: A registers and pushes them, B takes them in.
  int first_rounds[2] = {0, 0};
  for (Device* d : {&two->a, &two->b, &two->a, &two->b}) {
    auto ran = rounds_until_done(*d);
    if (!ran) {
      state.SkipWithError("the first sync failed");
      return;
    }
    first_rounds[d == &two->a ? 0 : 1] += ran->rounds;
  }
  if (!two->b_matches(false)) {
    state.SkipWithError("B does not hold A's pages after the first sync");
    return;
  }
  for (int n = 0; n < kPages; ++n)
    two->a.write(fmt::format("notes/p{:04}.md", n), page_text(n, true), RevisionKind::Save);

  for (auto _ : state) {
    auto a = timed_push_rounds(two->a);
    auto b = a ? rounds_until_done(two->b) : std::nullopt;
    if (!a || !b) {
      state.SkipWithError("a timed round failed");
      return;
    }
    if (!two->b_matches(true)) {
      state.SkipWithError("B does not hold A's changes after both rounds");
      return;
    }
    state.SetIterationTime((a->ms + b->ms) / 1000.0);
    counters(state, "a", *a);
    counters(state, "b", *b);
    state.counters["a_first_sync_rounds"] = first_rounds[0];
    state.counters["b_first_sync_rounds"] = first_rounds[1];
  }
}

BENCHMARK_CAPTURE(round_1000_changed, disk, nullptr, true)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(round_1000_changed, tmpfs, "/dev/shm", true)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(round_1000_changed, tmpfs_without_history, "/dev/shm", false)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
