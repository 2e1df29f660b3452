/*
 * Times the export of a vault with a large sync store, then a shell command that copies the folder
 * and compacts the same database. One Vault is built on first use and shared: it writes the notes,
 * lets SyncDb set up the store and closes it, fills in the frames over a direct SQLite connection,
 * and last loads a configuration naming the folder. Each benchmark checks ready, writes every
 * round to a numbered folder of its own and deletes that with the timer paused. The shell version
 * closes the vault's store before sqlite3 opens the file.
 */
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "client/features/history/db/conns.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/recovery/recovery.hpp"
#include "client/features/sync/transfer/transfer.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/kernel/config/app_state.hpp"
#include "sqlstore/connection.hpp"

// The export of a vault of 10,000 notes whose sync store holds 500,000
// frames, beside what a person would do by hand for the same package:
// `cp -a` of the folder and `sqlite3 sync.db "VACUUM INTO ..."`. The
// export copies each file atomically (written, flushed, renamed) and
// compacts the store with the same VACUUM INTO.
namespace {

namespace fs = std::filesystem;
namespace sync = nolvi::features::sync;
namespace exhaustion = nolvi::kernel::exhaustion;

constexpr int kNotes = 10'000;
constexpr int kFrames = 500'000;
constexpr std::string_view kVaultId = "00000000000000aa";

struct Vault {
  fs::path dir;
  fs::path vault;
  std::unique_ptr<sync::db::SyncDb> db;
  std::unique_ptr<nolvi::features::history::db::HistoryDb> history;
  std::optional<nolvi::kernel::config::AppState> state;
  sync::recovery::VaultRegistry registry;
  // Set on the constructor's last line, so any failed step leaves it false and both benchmarks
  // skip.
  bool ready = false;

  Vault() {
    // The registry reaches run_export through the context, so its path function has to be in place
    // before the first export.
    registry.canonicalize = &nolvi::features::vaults::canonicalize_lenient;
    std::string pattern = (fs::temp_directory_path() / "nolvi-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    vault = dir / "vault";
    const std::string body(900, 'n');
    for (int i = 0; i < kNotes; ++i) {
      // A hundred notes to a folder: note 257 lands in f2/note257.md. Creating a folder that
      // already exists is no error, so this can run for every note.
      const fs::path folder = vault / ("f" + std::to_string(i / 100));
      fs::create_directories(folder);
      std::ofstream(folder / ("note" + std::to_string(i) + ".md")) << "# Note " << i << "\n"
                                                                   << body;
    }
    db = std::make_unique<sync::db::SyncDb>(dir / "data", exhaustion::ExhaustionState(), false);
    history = std::make_unique<nolvi::features::history::db::HistoryDb>(
        dir / "data", exhaustion::ExhaustionState());
    // Goes through SyncDb first so that the vault's sync.db is there with its tables; fill_frames
    // opens only an existing file.
    if (!db->store_vault_id(kVaultId, nolvi::sync_protocol::VaultId{1})) return;
    // Lets go of the store before fill_frames opens its own connection to the same file.
    if (!db->close_vault(kVaultId)) return;
    if (!fill_frames()) return;
    std::ofstream(dir / "config.toml")
        << "version = 1\n\n[[vaults]]\nid = \"" << kVaultId << "\"\nname = \"Bench\"\npath = \""
        << vault.string() << "\"\n";
    auto loaded = nolvi::kernel::config::AppState::load_from(dir / "config.toml");
    if (!loaded) return;
    state.emplace(std::move(*loaded));
    ready = true;
  }
  ~Vault() {
    // The stores are let go before the folder holding their files is removed.
    db.reset();
    history.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // 500,000 frames of 120 bytes over 5,000 pages, written straight into
  // the store.
  bool fill_frames() {
    auto conn = nolvi::sqlstore::Connection::open(dir / "data" / kVaultId / "sync.db",
                                                  nolvi::sqlstore::OpenMode::Existing);
    if (!conn) return false;
    // One transaction for all the rows; without it SQLite would commit each of the 500,000 inserts
    // separately. A return before COMMIT leaves none of them in the store.
    if (!conn->exec("BEGIN")) return false;
    auto st =
        conn->prepare("INSERT INTO sync_frames (page, actor, seq, frame) VALUES (?1, 7, ?2, ?3)");
    if (!st) return false;
    std::vector<std::uint8_t> page(16, 0), frame(120, 0x5a);
    for (int i = 0; i < kFrames; ++i) {
      // The index splits into a page and a sequence number: frame 12,345 goes to page 2,345 (bytes
      // 09 29) with seq 2. Each page gets seq 0 to 99, and no pair of page and seq repeats.
      page[0] = static_cast<std::uint8_t>((i % 5000) >> 8);
      page[1] = static_cast<std::uint8_t>(i % 5000);
      frame[0] = static_cast<std::uint8_t>(i);
      // SQLite refuses new bindings on a statement that has run until it is reset, so the reset
      // ends each round.
      if (!st->bind_blob(1, page) || !st->bind(2, std::int64_t{i / 5000}) ||
          !st->bind_blob(3, frame) || !st->run() || !st->reset()) {
        return false;
      }
    }
    return static_cast<bool>(conn->exec("COMMIT"));
  }
};

// Built on the first call, outside any timed loop, so the notes and frames are written once for
// both benchmarks.
Vault& shared_vault() {
  static Vault vault;
  return vault;
}

void BM_ExportVault(benchmark::State& state) {
  Vault& v = shared_vault();
  if (!v.ready) return state.SkipWithError("the vault could not be made");
  // Borrows the shared vault's stores and configuration for the whole loop; the callback at the
  // end does nothing.
  const sync::transfer::TransferContext ctx{*v.db,   *v.history, *v.state,
                                            nullptr, v.registry, [] {}};
  int round = 0;
  for (auto _ : state) {
    const fs::path dest = v.dir / ("export" + std::to_string(round++));
    auto done = sync::transfer::run_export(ctx, kVaultId, dest, false);
    if (!done) state.SkipWithError(done.error().message().c_str());
    // Removing 10,000 copied files is not part of an export, so it is kept out of the time.
    state.PauseTiming();
    fs::remove_all(dest);
    state.ResumeTiming();
  }
}
// Wall time counts the waits for the disk when files are flushed, which processor time would leave
// out.
BENCHMARK(BM_ExportVault)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same package made by hand.
void BM_CopyAndVacuumInto(benchmark::State& state) {
  Vault& v = shared_vault();
  if (!v.ready) return state.SkipWithError("the vault could not be made");
  (void)v.db->close_vault(kVaultId);
  int round = 0;
  for (auto _ : state) {
    // The folder must not exist yet: cp -a would otherwise put the vault inside it instead of
    // making it the copy.
    const fs::path dest = v.dir / ("copy" + std::to_string(round++));
    // Each step runs only if the one before succeeded, and the first failure gives the status
    // tested below. The mkdir is needed because VACUUM INTO creates a file but not its folder.
    const std::string cmd = "cp -a '" + v.vault.string() + "' '" + dest.string() + "' && mkdir '" +
                            (dest / ".nolvi-sync").string() + "' && sqlite3 '" +
                            (v.dir / "data" / kVaultId / "sync.db").string() + "' \"VACUUM INTO '" +
                            (dest / ".nolvi-sync" / "sync.db").string() + "'\"";
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cp -a or sqlite3 failed");
    state.PauseTiming();
    fs::remove_all(dest);
    state.ResumeTiming();
  }
}
// The work is done in child processes, whose processor time is not this thread's, so wall time is
// used here too.
BENCHMARK(BM_CopyAndVacuumInto)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
