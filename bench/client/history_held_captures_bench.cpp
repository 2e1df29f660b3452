#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "client/features/history/for_sync.hpp"
#include "client/features/sync/account/account.hpp"
#include "client/features/sync/drive/history_lane/bind.hpp"
#include "client/features/sync/drive/page/page.hpp"
#include "client/features/sync/drive/page_write/page_write.hpp"
#include "history_store.hpp"
#include "sync-protocol/history_frame.hpp"

// Page history as a sync round writes and reads it, on a synced vault
// whose stores sit on disk.
//
// HeldCaptures: the projection leg's stretch commit recording the
// revisions of 64 pages it wrote (about 5 KB each, every one new bytes),
// with the real account store and sync store the capture asks which plane
// and which sync page each page is on. "Held" is the leg's call;
// "HeldInRound" the same inside a round's span of seqs drawn ahead, as the
// round makes it (its stretches draw from a block drawn ahead instead of
// committing a draw to the account store each); "PerPage" restates the
// capture as it was, asking both stores once a page before the one
// history transaction; "PerPageAgain" is the same again, the control of
// the machine's drift.
//
// HeldCaptures, "NewPages": the leg's call as a second device's recovery
// makes it: each of the 64 pages is new to history (its sync page
// registered just before, not timed), so it is bound under its derived id
// and stored whole. "NewPagesAgain" is the same again, the control.
//
// BirthReads: a vault's first round reading the birth bytes of every new
// page (its page, its first own revision, that revision's content) from a
// store of 640 pages. "Together" is the real read, its three statements in
// one read transaction a page; "Ahead" reads the stretch's 64 births in
// one window, as the new pages' ingest now does, and takes each; "OneByOne"
// restates the three statements each on its own; "OneByOneAgain" is the
// control.
//
// Claims: the history leg claiming 64 registry paths for their bound pages
// in one transaction, each merging away the disposable page a projection
// left there, in a store of 10,000 pages and 20,000 records. "NoSources":
// nothing in the store was restored from a page, so the batch leaves out
// the questions about restore sources (the columns have no index: each
// reads the whole table); "Sources": one record was, so every merge asks
// them as before; "SourcesAgain" is the same again, the control.
//
// Figures: processor time of one stretch of 64 pages (the account
// store's commits, waits on the disk, show in the wall time). Run with
// --benchmark_enable_random_interleaving and repetitions, so the forms
// alternate.
namespace {

namespace sync = nolvi::features::sync;
namespace capture = nolvi::features::history::capture;
namespace hdb = nolvi::features::history::db;

constexpr std::string_view kLocal = "v1";
constexpr int kStretch = 64;
constexpr int kPages = 640;

std::string page_path(int i) { return "notes/page-" + std::to_string(i) + ".md"; }

std::string page_text(int i, long round) {
  std::string text = "# Page " + std::to_string(i) + " round " + std::to_string(round) + "\n\n";
  while (text.size() < 5'000) {
    text += "- an item of page " + std::to_string(i) + " written in round " +
            std::to_string(round) + "\n";
  }
  return text;
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A synced vault's stores under a fresh folder of the temporary folder,
// removed with them: an account store holding the vault's root, a sync
// store registering every page and a history store.
struct SyncedStores {
  SyncedStores() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "nolvi-bench-held-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    root = pattern;
    account = sync::account::open_or_degrade(root, {});
    sync_db.emplace(root / "data", exhaustion, false);
    history.emplace(root / "data", exhaustion);
    nolvi::kernel::account::StoredVaultRoot row;
    row.root.fill(5);
    row.generation.fill(6);
    sync::db::VaultId vault{};
    vault.fill(1);
    auto slot = history->slot(kLocal);
    ready = account->device_actor_id() && account->set_vault_root(kLocal, row) &&
            sync_db->store_vault_id(kLocal, vault) && slot &&
            hdb::open_history_connection(*history, **slot);
    for (int i = 0; i < kPages && ready; ++i) {
      ready = sync_db->ensure_page_id(kLocal, page_path(i)).has_value();
    }
  }
  ~SyncedStores() {
    history.reset();
    sync_db.reset();
    account.reset();
    if (!root.empty()) std::filesystem::remove_all(root);
  }

  std::filesystem::path root;
  bool ready = false;
  nolvi::kernel::exhaustion::ExhaustionState exhaustion;
  std::shared_ptr<sync::account::Store> account;
  std::optional<sync::db::SyncDb> sync_db;
  std::optional<hdb::HistoryDb> history;
};

// The capture of `pages` as it was: the plane and the sync page read for
// each page, then the pages recorded in one transaction.
void capture_per_page(SyncedStores& s, std::span<const capture::PageCapture> pages) {
  std::vector<capture::CaptureRequest> requests;
  std::vector<std::optional<capture::PageId>> derived;
  for (const capture::PageCapture& page : pages) {
    const capture::CapturePlane plane =
        capture::capture_plane(*s.history, s.account.get(), kLocal, true);
    std::optional<capture::PageId> id;
    if (auto found = s.sync_db->page_id_for_path(kLocal, page.path); found && *found) {
      id = nolvi::sync_protocol::history::history_page_id(plane.plane, **found);
    }
    requests.push_back({page.kind, page.provenance, page.path, page.actors, page.bytes, plane.plane,
                        plane.actor, plane.shared, plane.nonce, capture::floor_seq_source(plane),
                        capture::now_ms()});
    derived.push_back(id);
  }
  (void)capture::record_revisions(*s.history, kLocal, requests, derived);
}

enum class Form { Held, HeldInRound, PerPage, PerPageAgain, NewPages, NewPagesAgain };

// A stretch of pages history has never seen, each registered in the sync
// store first (in one commit); false when the store refused.
bool new_pages(SyncedStores& s, long round, sync::drive::page_write::HeldCaptures& held) {
  auto batch = s.sync_db->batch_writes(kLocal);
  for (int i = 0; i < kStretch; ++i) {
    const std::string path = "new/" + std::to_string(round) + "-" + std::to_string(i) + ".md";
    if (!s.sync_db->ensure_page_id(kLocal, path)) return false;
    const std::string& text = held.texts.emplace_back(page_text(i, round));
    held.pages.push_back({path,
                          capture::RevisionKind::Projection,
                          capture::Provenance::observed(),
                          {7},
                          bytes_of(text)});
  }
  return batch.commit().has_value();
}

void held_captures(benchmark::State& state, Form form) {
  SyncedStores s;
  if (!s.ready) {
    state.SkipWithError("the stores could not be made");
    return;
  }
  nolvi::kernel::fs::FileWriteLock write_lock;
  const sync::drive::page_write::PageWriteStores stores{write_lock, *s.sync_db, s.exhaustion,
                                                        &*s.history, s.account.get()};
  std::optional<capture::SeqReserveSpan> span;
  if (form == Form::HeldInRound) span.emplace(s.account.get());
  long round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    sync::drive::page_write::HeldCaptures held;
    const bool fresh = form == Form::NewPages || form == Form::NewPagesAgain;
    if (fresh && !new_pages(s, round, held)) {
      state.SkipWithError("the pages could not be registered");
      return;
    }
    const int first = static_cast<int>((round * kStretch) % kPages);
    for (int i = first; i < first + kStretch && !fresh; ++i) {
      const std::string& text = held.texts.emplace_back(page_text(i, round));
      held.pages.push_back({page_path(i),
                            capture::RevisionKind::Projection,
                            capture::Provenance::observed(),
                            {7},
                            bytes_of(text)});
    }
    ++round;
    state.ResumeTiming();
    if (form != Form::PerPage && form != Form::PerPageAgain) {
      sync::drive::page_write::record_held_captures(stores, kLocal, held);
    } else {
      capture_per_page(s, held.pages);
    }
  }
}

void BM_HeldCaptures_Held(benchmark::State& state) { held_captures(state, Form::Held); }
void BM_HeldCaptures_HeldInRound(benchmark::State& state) {
  held_captures(state, Form::HeldInRound);
}
void BM_HeldCaptures_NewPages(benchmark::State& state) { held_captures(state, Form::NewPages); }
void BM_HeldCaptures_NewPagesAgain(benchmark::State& state) {
  held_captures(state, Form::NewPagesAgain);
}
void BM_HeldCaptures_PerPage(benchmark::State& state) { held_captures(state, Form::PerPage); }
void BM_HeldCaptures_PerPageAgain(benchmark::State& state) {
  held_captures(state, Form::PerPageAgain);
}

// The birth read as it was: each of its statements in a transaction of
// its own.
bool birth_one_by_one(hdb::HistoryDb& history, std::string_view path) {
  auto held = hdb::sql::hold_existing(history, kLocal, false);
  if (!held || !*held) return false;
  nolvi::sqlstore::Connection& conn = (*held)->conn();
  auto page = capture::page_id_for_path(conn, path);
  if (!page || !*page) return false;
  static const std::string text = std::string("SELECT ") + std::string(hdb::kRecordSelect) +
                                  " WHERE r.page = ?1 AND r.kind = 'revision' AND r.own = 1 "
                                  "ORDER BY r.shown_at_ms ASC, r.actor ASC, r.seq ASC LIMIT 1";
  auto st = conn.prepare_cached(text);
  if (!st) return false;
  if (!hdb::bind_all(**st, {hdb::sql::blob_of(**page)})) return false;
  auto row = hdb::next_record_row(**st);
  if (!row || !*row) return false;
  auto revision = hdb::decode::decode_revision(std::move(**row));
  if (!revision) return false;
  return hdb::content_bytes(conn, revision->content.hash).has_value();
}

enum class BirthForm { Together, Ahead, OneByOne, OneByOneAgain };

void birth_reads(benchmark::State& state, BirthForm form) {
  SyncedStores s;
  if (!s.ready) {
    state.SkipWithError("the stores could not be made");
    return;
  }
  // Every page born here, as a vault's first index records it.
  std::vector<capture::PageCapture> born;
  std::vector<std::string> texts;
  texts.reserve(kPages);
  for (int i = 0; i < kPages; ++i) {
    texts.push_back(page_text(i, 0));
    born.push_back({page_path(i),
                    capture::RevisionKind::Created,
                    capture::Provenance::observed(),
                    {7},
                    bytes_of(texts.back())});
  }
  capture::capture_pages_with_stores(*s.history, s.account.get(), nullptr, kLocal, born);
  long round = 0;
  for (auto _ : state) {
    const int first = static_cast<int>((round++ * kStretch) % kPages);
    if (form == BirthForm::Ahead) {
      std::vector<std::string> paths;
      for (int i = first; i < first + kStretch; ++i) paths.push_back(page_path(i));
      const std::vector<std::string_view> views(paths.begin(), paths.end());
      sync::drive::page::BirthsAhead ahead;
      ahead.read(&*s.history, kLocal, views);
      for (const std::string& path : paths) {
        auto birth = ahead.take(path);
        if (!birth || birth->kind != sync::drive::page::Birth::Kind::Bytes) {
          state.SkipWithError("a birth was not read");
          return;
        }
      }
      continue;
    }
    for (int i = first; i < first + kStretch; ++i) {
      const std::string path = page_path(i);
      if (form == BirthForm::Together) {
        auto birth = sync::drive::page::read_birth_bytes(*s.history, kLocal, path);
        if (!birth || birth->kind != sync::drive::page::Birth::Kind::Bytes) {
          state.SkipWithError("a birth was not read");
          return;
        }
      } else if (!birth_one_by_one(*s.history, path)) {
        state.SkipWithError("a birth was not read");
        return;
      }
    }
  }
}

void BM_BirthReads_Together(benchmark::State& state) { birth_reads(state, BirthForm::Together); }
void BM_BirthReads_Ahead(benchmark::State& state) { birth_reads(state, BirthForm::Ahead); }
void BM_BirthReads_OneByOne(benchmark::State& state) { birth_reads(state, BirthForm::OneByOne); }
void BM_BirthReads_OneByOneAgain(benchmark::State& state) {
  birth_reads(state, BirthForm::OneByOneAgain);
}

// 64 disposable pages (one local projection each) at fresh paths; the
// claims of those paths for pages of no row yet.
std::vector<std::pair<std::string, capture::PageId>> disposable_pages(
    nolvi::sqlstore::Connection& conn, long round) {
  std::vector<std::pair<std::string, capture::PageId>> claims;
  const std::string first = std::to_string(round * kStretch);
  (void)conn.exec(
      "WITH RECURSIVE n(i) AS (SELECT " + first + " UNION ALL SELECT i + 1 FROM n WHERE i < " +
      first + " + " + std::to_string(kStretch - 1) +
      ") INSERT INTO history_pages (id, path) SELECT randomblob(16), 'claimed-' || i || '.md' "
      "FROM n");
  (void)conn.exec(
      "INSERT INTO history_records (plane, actor, seq, kind, page, minted_at_ms, own, shared, "
      "path, revision_kind, actors, provenance, content, content_state) SELECT zeroblob(16), "
      "x'0000000000000002', 1000000 + CAST(substr(path, 9) AS INTEGER), 'revision', id, "
      "1700000000000, 1, 2, path, 'projection', x'0101', 'observed', (SELECT hash FROM "
      "history_content LIMIT 1), 'present' FROM history_pages WHERE path LIKE 'claimed-%' AND "
      "CAST(substr(path, 9) AS INTEGER) >= " +
      first);
  for (long i = round * kStretch; i < (round + 1) * kStretch; ++i) {
    capture::PageId candidate{};
    for (std::size_t b = 0; b < 8; ++b) candidate[b] = static_cast<std::uint8_t>(i >> (8 * b));
    candidate[15] = 0xcc;
    claims.emplace_back("claimed-" + std::to_string(i) + ".md", candidate);
  }
  return claims;
}

// Runs `op` on the vault's writer connection, given back before it returns.
template <class F>
bool with_writer(hdb::HistoryDb& history, F&& op) {
  auto held = hdb::sql::hold_existing(history, kLocal, true);
  if (!held || !*held) return false;
  op((*held)->conn());
  return true;
}

enum class ClaimsForm { NoSources, Sources, SourcesAgain };

void claims(benchmark::State& state, ClaimsForm form) {
  const bool sources = form != ClaimsForm::NoSources;
  const auto root = nolvi::history_bench::make_root("claims");
  if (!nolvi::history_bench::fill(root, {.records = 20'000, .pages = 10'000})) {
    state.SkipWithError("the store could not be filled");
    return;
  }
  {
    hdb::HistoryDb history(root, {});
    if (sources && !with_writer(history, [](nolvi::sqlstore::Connection& conn) {
          (void)conn.exec(
              "UPDATE history_records SET provenance = 'restore', source_page = page, "
              "source_actor = actor, source_seq = 1 WHERE seq = 1");
        })) {
      state.SkipWithError("the store could not be opened");
      return;
    }
    long round = 0;
    for (auto _ : state) {
      state.PauseTiming();
      std::vector<std::pair<std::string, capture::PageId>> batch;
      (void)with_writer(history, [&](nolvi::sqlstore::Connection& conn) {
        batch = disposable_pages(conn, round++);
      });
      state.ResumeTiming();
      auto outcomes = sync::drive::history_lane::bind::claim_paths_for(history, kLocal, batch);
      if (!outcomes ||
          std::count(outcomes->begin(), outcomes->end(),
                     sync::drive::history_lane::bind::ClaimOutcome::Claimed) != kStretch) {
        state.SkipWithError("a claim did not land");
        break;
      }
    }
  }
  std::filesystem::remove_all(root);
}

void BM_Claims_NoSources(benchmark::State& state) { claims(state, ClaimsForm::NoSources); }
void BM_Claims_Sources(benchmark::State& state) { claims(state, ClaimsForm::Sources); }
void BM_Claims_SourcesAgain(benchmark::State& state) { claims(state, ClaimsForm::SourcesAgain); }

BENCHMARK(BM_HeldCaptures_Held)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeldCaptures_HeldInRound)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeldCaptures_PerPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeldCaptures_PerPageAgain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeldCaptures_NewPages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeldCaptures_NewPagesAgain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BirthReads_Together)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BirthReads_Ahead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BirthReads_OneByOne)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BirthReads_OneByOneAgain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Claims_NoSources)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Claims_Sources)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Claims_SourcesAgain)->Unit(benchmark::kMillisecond);

}  // namespace
