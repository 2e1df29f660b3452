// The preparation leg and its page pass.

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/features/sync/drive/exchange/exchange.hpp"
#include "client/features/sync/drive/page/page.hpp"
#include "client/features/sync/drive/registry/registry.hpp"
#include "client/features/sync/drive/run/legs_in/legs_in.hpp"
#include "client/features/sync/drive/run/prep/prep.hpp"
#include "client/features/sync/drive/run/prep/prep_internal.hpp"
#include "client/features/sync/drive/run/republish/republish.hpp"
#include "client/features/sync/drive/run/session/session.hpp"
#include "client/kernel/fs/unique_fd.hpp"
#include "client/kernel/fs/vault_path.hpp"
#include "sync-mappings-wire/registers.hpp"
#include "sync-protocol/derive.hpp"

namespace nolvi::features::sync::drive::run::prep {
namespace {

// The registered page files of the pass's folders that are plain files:
// a folder holding enough of the pass's pages is listed once, reached from
// the root without following a link, instead of each of its pages being
// looked at on its own. Only a page listed as a regular file is answered;
// any other (a link, an entry the listing can't type, one not listed, a
// folder that can't be reached so) is looked at on its own as before, so
// a refusal is the same refusal. The listing tells what each page's own
// look told: whether the entry is a link at the time of the pass, never
// what the file holds, which the ingest looks at later in the round; and
// the open of a page file refuses a link whatever the pass found.
class PlainFiles {
 public:
  PlainFiles(const std::filesystem::path& root, const std::vector<std::string>& paths)
      : root_(root) {
    for (const std::string& path : paths) ++pages_[std::string(folder_of(path))];
  }

  bool plain(std::string_view rel) {
    const std::string_view folder = folder_of(rel);
    auto it = listed_.find(folder);
    if (it == listed_.end()) it = listed_.emplace(std::string(folder), list(folder)).first;
    if (!it->second) return false;
    return it->second->contains(rel.substr(folder.empty() ? 0 : folder.size() + 1));
  }

 private:
  // A listing pays for itself once a folder holds a few pages, and for as
  // long as the folder's other entries are not many more than its pages:
  // a folder of many other files is given up on, and its pages looked at
  // one by one.
  static constexpr std::size_t kListFrom = 8;
  static constexpr std::size_t kEntriesPerPage = 32;
  // Looked up by a name's text without making a string of it.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  using Names = std::unordered_set<std::string, TextHash, std::equal_to<>>;

  static std::string_view folder_of(std::string_view rel) {
    const std::size_t slash = rel.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  }

  std::optional<Names> list(std::string_view folder) {
    auto count = pages_.find(folder);
    if (count == pages_.end() || count->second < kListFrom) return std::nullopt;
    kernel::fs::UniqueFd dir(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::nullopt;
    for (std::size_t start = 0; !folder.empty();) {
      const std::size_t slash = folder.find('/', start);
      const std::string piece(
          folder.substr(start, slash == std::string_view::npos ? slash : slash - start));
      kernel::fs::UniqueFd next(
          ::openat(dir.get(), piece.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) return std::nullopt;
      dir = std::move(next);
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    DIR* stream = ::fdopendir(dir.get());
    if (stream == nullptr) return std::nullopt;
    (void)dir.release();
    Names names;
    const std::size_t most = count->second * kEntriesPerPage;
    std::size_t entries = 0;
    errno = 0;
    const dirent* entry = nullptr;
    while (++entries <= most && (entry = ::readdir(stream)) != nullptr) {
      if (entry->d_type == DT_REG) names.emplace(entry->d_name);
    }
    const bool whole = entry == nullptr && errno == 0;
    ::closedir(stream);
    if (!whole) return std::nullopt;
    return names;
  }

  std::filesystem::path root_;
  std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> pages_;
  std::unordered_map<std::string, std::optional<Names>, TextHash, std::equal_to<>> listed_;
};

// The root gate: once per relay address and vault while the process
// lives, that the relay's root record agrees with this device's and that
// the relay holds the vault's sealed label.
Result<void> root_gate(leg::RoundContext& ctx, relay_client::RelayClient& relay,
                       const sync_protocol::Key& write_capability) {
  auto settled = ctx.inputs.state.root_republished(relay.relay, ctx.vault);
  if (!settled) return std::unexpected(std::move(settled.error()));
  if (*settled) return {};
  return republish::republish_vault_root(ctx, relay, write_capability);
}

// One registered path: a fresh register when it has none, the tombstone
// adjudication when its register is one. Every error is the page's.
// The path's rows are read in `facts`, the pass's read transaction (begun
// when there is none), which the page gives back before it writes.
Result<void> prepare_page(leg::RoundContext& ctx, leg::RoundState& st, SkippedPaths& skipped,
                          kernel::fs::VaultPathChecks& checks, PlainFiles& plain,
                          std::optional<db::SyncDb::ReadBatch>& facts,
                          const std::vector<std::string>& paths, std::size_t at) {
  db::SyncDb& db = ctx.inputs.sync_db;
  const std::string& local = ctx.inputs.local_id;
  const std::string& path = paths[at];
  if (auto text = kernel::fs::check_page_path(path); !text) return text;
  if (!plain.plain(path)) {
    if (auto checked = checks.check(path); !checked) return checked;
  }
  if (!facts) facts.emplace(db.batch_reads(local));
  db.read_ahead(local, paths, at);
  auto page = db.page_id_for_path(local, path);
  if (!page) return std::unexpected(std::move(page.error()));
  if (!*page) return {};
  auto blob = db.load_page_register_blob(local, db::kPageRegisterSql, path);
  if (!blob) return std::unexpected(std::move(blob.error()));
  if (!*blob) {
    facts.reset();
    auto change = live_register(ctx, path, **page);
    if (!change) return std::unexpected(std::move(change.error()));
    if (auto r = leg::put_fresh_register(db, local, *change); !r) return r;
    st.registered_pages.insert(**page);
    return {};
  }
  auto reg = sync_mappings_wire::codec::decode_register(**blob);
  if (!reg) {
    return std::unexpected(CommandError::sync(
        fmt::format("corrupt local register for {}: {}", path, reg.error().text())));
  }
  if (!reg->removed) return {};
  facts.reset();
  return adjudicate_tombstone(ctx, st, skipped, path, *reg);
}

// Steps 1 to 8, under the resident page map and the relay client.
Result<void> locked_pass(leg::RoundContext& ctx, leg::RoundState& st, const PrepHooks& hooks,
                         SkippedPaths& skipped) {
  auto map = ctx.inputs.state.residency.lock();
  if (map.poisoned()) return std::unexpected(state::lock_poisoned_error());
  (void)exchange::vault_page_map(*map, ctx.inputs.local_id);
  auto relay = session::lock_relay_client(ctx.inputs.relay);
  if (!relay) return std::unexpected(std::move(relay.error()));
  // Wiped when it goes, on every way out.
  sync_protocol::Key capability = sync_protocol::derive::write_capability(ctx.generation_key);

  if (auto r = root_gate(ctx, **relay, capability); !r) return r;
  if (auto r = discharge_transition_intents(ctx, hooks); !r) return r;
  if (auto r = retire_stale_questions(ctx, hooks); !r) return r;

  auto paths = ctx.inputs.sync_db.registry_paths(ctx.inputs.local_id);
  if (!paths) return std::unexpected(std::move(paths.error()));
  // The pass's folders are each looked at once, and the pages that only
  // read share one read transaction.
  kernel::fs::VaultPathChecks checks(ctx.inputs.folder);
  PlainFiles plain(ctx.inputs.folder, *paths);
  std::optional<db::SyncDb::ReadBatch> facts;
  for (std::size_t at = 0; at < paths->size(); ++at) {
    const std::string& path = (*paths)[at];
    auto done = prepare_page(ctx, st, skipped, checks, plain, facts, *paths, at);
    if (done) continue;
    facts.reset();
    log::warn(
        legs_in::kLegsInTarget, kPagePrepFailed,
        {{"local_id", ctx.inputs.local_id}, {"path", path}, {"error", done.error().message()}});
    st.skipped_paths.insert(path);
    st.page_failures.push_back(state::PageFailure::from_error(path, done.error()));
  }
  capability.wipe();
  return {};
}

}  // namespace

std::uint64_t wall_ms(const leg::RoundContext& ctx) { return page::wall_ms(ctx); }

Result<db::RegisterChange> live_register(leg::RoundContext& ctx, std::string_view path,
                                         const db::PageId& page) {
  if (!registry::is_safe_relative_path(path)) {
    return std::unexpected(CommandError::sync(
        fmt::format("the local path {} wasn't synced (it leaves the vault)", path)));
  }
  return db::RegisterChange{.path = std::string(path),
                            .floor = {},
                            .now_ms = wall_ms(ctx),
                            .actor = ctx.device_actor,
                            .page = page,
                            .removed = false};
}

Result<bool> prepare_round(leg::RoundContext& ctx, leg::RoundState& st, const PrepHooks& hooks) {
  SkippedPaths skipped;
  if (auto r = locked_pass(ctx, st, hooks, skipped); !r) {
    return std::unexpected(std::move(r.error()));
  }
  st.skipped_paths.merge(skipped);

  if (auto r = leg::check_elapsed_budget(ctx, 0); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return leg::stop_if_replaced(ctx, legs_in::kLegsInTarget);
}

Result<leg::LegEnd> prepare_leg(leg::RoundContext& ctx, leg::RoundState& st) {
  auto stop = prepare_round(ctx, st);
  if (!stop) return std::unexpected(std::move(stop.error()));
  return *stop ? leg::LegEnd::Stop : leg::LegEnd::Continue;
}

}  // namespace nolvi::features::sync::drive::run::prep
