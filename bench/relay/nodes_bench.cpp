// Several relay nodes on one PostgreSQL database, beside one node on
// SQLite and one on PostgreSQL, in the same run: 50 and 500 devices
// pushing and polling (bench/relay/devices.hpp), each device on node
// (its index modulo the nodes), as behind a load balancer. Each
// configuration is a fresh store: a node with test hooks makes the
// devices' accounts and vaults and stops, then the measured nodes start
// without hooks (as deployed), each pinned to two processors of its own
// where the machine has them (the load and PostgreSQL run on the rest).
// Requests a second and the p95 of a request per configuration, and the
// ratios of PostgreSQL on 2 and 4 nodes to PostgreSQL on 1, and of
// PostgreSQL on 1 to SQLite on 1; and one PostgreSQL node with test hooks
// beside one without, the cost of reading the shared test changes.
//
//   NOLVI_BENCH_SECONDS=20 nolvi_relay_bench --benchmark_filter=BM_Nodes

#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/relay/bound_vault.hpp"
#include "bench/relay/devices.hpp"
#include "build_dirs.hpp"
#include "relay/testing/postgres.hpp"
#include "relay/testing/testing.hpp"

namespace {

namespace relay = nolvi::relay;
using bench::relay::Device;
using bench::relay::numbered;

constexpr int kCpusPerNode = 2;

struct Config {
  const char* name;
  bool postgres;
  int nodes;
  // With test hooks, each request first reads the test changes filed
  // since its node's last (the cost of sharing them, beside pg_1).
  bool hooks = false;
};
constexpr Config kConfigs[] = {{"sqlite_1", false, 1},
                               {"pg_1", true, 1},
                               {"pg_2", true, 2},
                               {"pg_4", true, 4},
                               {"pg_1_hooks", true, 1, true}};

std::filesystem::path relay_binary() { return NOLVI_BINARY_DIR "/relay/nolvi-relay"; }

// What the nodes read: room for every device's connection from loopback,
// and a cheap password hash for making the accounts.
void write_config(const std::filesystem::path& path) {
  std::ofstream(path) << "max_connections_per_address = 100000\nmax_connections = 100000\n"
                         "idle_timeout_s = 600\nargon2_memory_kib = 64\nargon2_time = 1\n";
}

// The processors node `k` of the run gets; none when the machine has too
// few to give every node its own beside the load.
std::vector<int> cpus_of(int k, int nodes) {
  const int have = static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
  if (nodes * kCpusPerNode + 4 > have) return {};
  std::vector<int> out;
  for (int c = 0; c < kCpusPerNode; ++c) out.push_back(k * kCpusPerNode + c);
  return out;
}

// The load and PostgreSQL (started after this) keep off the nodes' processors.
void keep_off_node_cpus() {
  const int have = static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
  if (4 * kCpusPerNode + 4 > have) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c = 4 * kCpusPerNode; c < have; ++c) CPU_SET(c, &set);
  ::sched_setaffinity(0, sizeof set, &set);
}

struct Measured {
  double rps = 0;
  double p95 = 0;
  int errors = 0;
};

Measured run_config(const Config& cfg, int devices, double seconds) {
  relay::testing::TempFolder dir;
  const auto conf = dir.path() / "relay.toml";
  write_config(conf);
  std::string db = (dir.path() / "relay.db").string();
  if (cfg.postgres) {
    auto url = relay::testing::PostgresCluster::shared().fresh_database();
    if (!url) return {};
    db = *url;
  }
  const std::vector<std::string> args = {
      "--db", db, "--spool", (dir.path() / "spool").string(), "--config", conf.string()};
  std::vector<Device> ds(static_cast<std::size_t>(devices));
  {
    relay::testing::Process setup(relay_binary(), args);
    for (int i = 0; i < devices; ++i) {
      ds[i].vault = numbered(0x50, i);
      ds[i].bound = bench::relay::bind_vault(
          setup.port(), ds[i].vault, "d" + std::to_string(i) + "@example.com", numbered(0x10, i));
    }
  }
  std::vector<std::unique_ptr<relay::testing::Process>> nodes;
  std::vector<int> ports;
  for (int k = 0; k < cfg.nodes; ++k) {
    nodes.push_back(std::make_unique<relay::testing::Process>(
        relay_binary(), args,
        relay::testing::ProcessOptions{.test_hooks = cfg.hooks, .cpus = cpus_of(k, cfg.nodes)}));
    ports.push_back(nodes.back()->port());
  }
  const auto load = bench::relay::push_and_poll(ds, ports, seconds);
  return {load.requests_per_s(), load.p95_ms(), load.errors};
}

void BM_Nodes(benchmark::State& state) {
  const int devices = static_cast<int>(state.range(0));
  const double seconds = bench::relay::bench_seconds(20);
  keep_off_node_cpus();
  for (auto _ : state) {
    Measured got[std::size(kConfigs)];
    double total = 0;
    for (std::size_t c = 0; c < std::size(kConfigs); ++c) {
      got[c] = run_config(kConfigs[c], devices, seconds);
      total += seconds;
      state.counters[std::string(kConfigs[c].name) + "_req_per_s"] = got[c].rps;
      state.counters[std::string(kConfigs[c].name) + "_p95_ms"] = got[c].p95;
      state.counters[std::string(kConfigs[c].name) + "_errors"] = got[c].errors;
    }
    state.SetIterationTime(total);
    auto ratio = [](double a, double b) { return a / std::max(b, 1e-9); };
    state.counters["pg_1_vs_sqlite_1"] = ratio(got[1].rps, got[0].rps);
    state.counters["pg_2_vs_pg_1"] = ratio(got[2].rps, got[1].rps);
    state.counters["pg_4_vs_pg_1"] = ratio(got[3].rps, got[1].rps);
    state.counters["pg_1_hooks_vs_pg_1"] = ratio(got[4].rps, got[1].rps);
    state.counters["pinned"] = cpus_of(3, 4).empty() ? 0 : 1;
  }
}

}  // namespace

BENCHMARK(BM_Nodes)->Arg(50)->Arg(500)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
