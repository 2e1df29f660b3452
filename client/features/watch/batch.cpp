#include <algorithm>

#include "client/base/debug_quote.hpp"
#include "client/base/log.hpp"
#include "client/features/watch/watch.hpp"
#include "client/kernel/fs/names.hpp"
#include "client/kernel/fs/vault_path.hpp"

namespace nolvi::features::watch::batch {
namespace {

namespace stdfs = std::filesystem;
namespace fs = kernel::fs;
namespace vault_change = kernel::vault_change;
using platform::watcher::Event;
using platform::watcher::WatchError;

constexpr std::string_view kTarget = "nolvi_client_lib::features::watch::batch";

// ["a", "b"]: a list of texts in a log field.
template <class Range, class Text>
std::string list_field(const Range& items, Text text) {
  std::string out = "[";
  for (const auto& item : items) {
    if (out.size() > 1) out += ", ";
    out += base::debug_quote(text(item));
  }
  return out + "]";
}

template <class T>
void sort_unique(std::vector<T>& items) {
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
}

}  // namespace

void handle_batch(platform::shell::App&, std::uint64_t, const std::optional<std::string>&,
                  const std::optional<stdfs::path>& vault_root, const stdfs::path&,
                  const std::optional<stdfs::path>&, const platform::watcher::Batch& batch) {
  if (const auto* errors = std::get_if<std::vector<WatchError>>(&batch)) {
    log::warn(kTarget, "filesystem watch error batch; entering a degraded episode",
              {{"kinds", list_field(*errors, [](const WatchError& e) { return e.kind_name(); })}});
    return;
  }
  const auto& events = std::get<std::vector<Event>>(batch);
  if (!log::enabled(log::Level::Debug, kTarget)) return;
  std::vector<std::string> paths;
  if (vault_root) {
    for (const Event& e : events) {
      for (const auto& p : e.paths) {
        if (auto rel = fs::vault_rel_path(p, *vault_root)) paths.push_back(std::move(*rel));
      }
    }
  }
  log::debug(kTarget, "watch batch received",
             {{"count", events.size()},
              {"kinds", list_field(events, [](const Event& e) { return describe(e.kind); })},
              {"paths", list_field(paths, [](const std::string& p) { return p; })}});
}

WireLists wire_filter(const stdfs::path& root, const std::vector<PathChange>& changes) {
  WireLists out;
  for (const PathChange& change : changes) {
    if (const auto* p = std::get_if<Presence>(&change)) {
      if (!fs::may_exist_in_vault(root, p->path)) {
        out.removed.push_back(p->path);
      } else {
        log::debug(kTarget, "removal filtered at the wire: the file is present",
                   {{"path", p->path}});
      }
      continue;
    }
    const auto& r = std::get<Rename>(change);
    if (!fs::may_exist_in_vault(root, r.from)) {
      out.renamed.push_back(vault_change::Rename{r.from, r.to});
    } else {
      log::info(kTarget, "rename filtered at the wire: the source is present",
                {{"from", r.from}, {"to", r.to}});
    }
  }
  return out;
}

ChangeScope change_scope(const std::vector<stdfs::path>& changed,
                         const std::vector<std::string>& removed,
                         const std::vector<vault_change::Rename>& renamed,
                         const stdfs::path& root) {
  vault_change::Paths scope;
  for (const stdfs::path& path : changed) {
    auto kind = fs::relevant_note_path(path, root);
    if (auto* note = std::get_if<fs::NoteEntry>(&kind)) {
      scope.markdown.push_back(std::move(note->page_path));
    } else if (auto* other = std::get_if<fs::OtherFileEntry>(&kind)) {
      scope.assets.push_back(std::move(other->rel_path));
    } else if (std::holds_alternative<fs::UnrepresentableEntry>(kind)) {
      return vault_change::All{};
    }
  }
  sort_unique(scope.markdown);
  sort_unique(scope.assets);
  scope.removed = removed;
  sort_unique(scope.removed);
  scope.renamed = renamed;
  auto key = [](const vault_change::Rename& r) { return std::tie(r.from, r.to); };
  std::sort(scope.renamed.begin(), scope.renamed.end(),
            [&](const auto& a, const auto& b) { return key(a) < key(b); });
  scope.renamed.erase(std::unique(scope.renamed.begin(), scope.renamed.end(),
                                  [&](const auto& a, const auto& b) { return key(a) == key(b); }),
                      scope.renamed.end());

  if (scope.markdown.size() + scope.assets.size() > kMaxScopePaths) return vault_change::All{};
  std::size_t length = 0;
  try {
    length = vault_change::serialize_scope(scope).dump().size();
  } catch (const std::exception&) {
    return vault_change::All{};
  }
  if (length > kMaxScopeText) return vault_change::All{};
  return scope;
}

}  // namespace nolvi::features::watch::batch
