#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/client/sync_fill.hpp"
#include "client/features/sync/commands/commands.hpp"
#include "client/features/sync/db/sync_db.hpp"

// `sync_identity_rule_all` over 10,000 open identity questions: each path
// ruled by a statement of its own, so one that fails neither undoes the
// others nor stops them. The baseline is the same 10,000 updates in one
// transaction on the same store, the least the rulings could cost.
namespace {

namespace db = nolvi::features::sync::db;
namespace commands = nolvi::features::sync::commands;

constexpr long kPaths = 10'000;

struct Store {
  std::filesystem::path root = nolvi::bench::make_sync_root("rulings");
  db::SyncDb sync{root, {}, false};
  std::vector<std::string> paths;

  Store() {
    for (long i = 0; i < kPaths; ++i) paths.push_back("folder/note-" + std::to_string(i) + ".md");
  }
  ~Store() { std::filesystem::remove_all(root); }

  bool exec(const std::string& sql) {
    auto r = sync.with_conn_write("v1", [&](nolvi::sqlstore::Connection& c) -> nolvi::Result<void> {
      if (auto e = c.exec(sql); !e) return std::unexpected(db::connection::store_error(e.error()));
      return {};
    });
    return r.has_value();
  }
  // Every question open again.
  bool reopen() {
    return exec(
        "DELETE FROM sync_pending_identity;"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(kPaths - 1) +
        ") INSERT INTO sync_pending_identity (path, page) "
        "SELECT 'folder/note-' || i || '.md', randomblob(16) FROM n;");
  }
};

// Times `rule` once an iteration, every question opened again before it.
template <class Rule>
void time_rulings(benchmark::State& state, Store& s, Rule rule) {
  for (auto _ : state) {
    state.PauseTiming();
    if (!s.reopen()) {
      state.SkipWithError("the questions could not be stored");
      break;
    }
    state.ResumeTiming();
    if (!rule()) {
      state.SkipWithError("not every question was ruled");
      break;
    }
  }
}

void BM_SyncIdentityRuleAll10k(benchmark::State& state) {
  Store s;
  time_rulings(state, s, [&] {
    auto counts = commands::rule_all_identities(s.sync, "v1", s.paths, db::IdentityRuling::Same);
    return counts.ruled == static_cast<std::uint64_t>(kPaths);
  });
}

void BM_SyncIdentityRuleAll10kOneTransactionBaseline(benchmark::State& state) {
  Store s;
  std::string sql = "BEGIN;";
  for (const auto& p : s.paths) {
    sql += "UPDATE sync_pending_identity SET ruled = 'same' WHERE path = '" + p +
           "' AND ruled IS NULL;";
  }
  sql += "COMMIT;";
  time_rulings(state, s, [&] { return s.exec(sql); });
}

BENCHMARK(BM_SyncIdentityRuleAll10k)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SyncIdentityRuleAll10kOneTransactionBaseline)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
