/*
 * Reads the `[warnings]` table and records the roots whose warnings were dismissed.
 * `Warnings::read` is strict and fails on a badly typed value, while the lookups through
 * `holds_text` treat one as no match. `dismiss_root` asks `root_dismissed` first, which locks the
 * configuration for its own call, and then passes `commit_document` an edit that checks the list
 * again.
 */
#include "client/kernel/config/warnings.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace nolvi::kernel::config {
namespace {

bool holds_text(const toml::node* list, std::string_view root) {
  const auto* array = list != nullptr ? list->as_array() : nullptr;
  if (array == nullptr) return false;
  return std::any_of(array->begin(), array->end(), [&](const toml::node& item) {
    const auto* text = item.as_string();
    return text != nullptr && text->get() == root;
  });
}

}  // namespace

ReadResult<Warnings> Warnings::read(const toml::node* node) {
  auto table = section_table(node);
  if (!table) return std::unexpected(table.error());
  Warnings out;
  // An absent table is a success with both lists empty.
  if (*table == nullptr) return out;
  auto storm = string_list(**table, kDismissedReadStormRoots);
  if (!storm) return std::unexpected(storm.error());
  auto network = string_list(**table, kDismissedNetworkRoots);
  if (!network) return std::unexpected(network.error());
  out.warnings.dismissed_read_storm_roots = std::move(*storm);
  out.warnings.dismissed_network_roots = std::move(*network);
  return out;
}

namespace {

// Roots one list keeps at most: past it the oldest go, so the list can't
// grow without end from calls.
constexpr std::size_t kMaxDismissedRoots = 256;

}  // namespace

bool root_dismissed(AppState& state, std::string_view list, std::string_view root) {
  auto guard = lock_config(state);
  if (!guard) return false;
  auto values = (**guard).values();
  const auto* warnings = values.get_as<toml::table>("warnings");
  return warnings != nullptr && holds_text(warnings->get(list), root);
}

Result<void> dismiss_root(AppState& state, std::string_view list, std::string_view root,
                          std::source_location caller) {
  // Skips the commit for a root already listed. A false answer does not prove the root absent,
  // since a failed lock gives false too.
  if (root_dismissed(state, list, root)) return {};
  return commit_document(
      state,
      [&](Document& doc) -> Result<void> {
        auto warnings = doc.table("warnings");
        if (!warnings) return std::unexpected(CommandError::config("`warnings` is not a table"));
        auto kind = warnings->kind(list);
        // An absent list has no kind and goes on to the `push` below.
        if (kind && *kind != toml::node_type::array)
          return std::unexpected(
              CommandError::config(fmt::format("[warnings].{} is not a list", list)));
        auto current = warnings->get(list);
        // The lock of the first check is released by now, so another call may have added the root
        // in between; without this second look it could be listed twice.
        if (holds_text(current.get(), root)) return {};
        // Past the bound the oldest roots go: the list can't grow without
        // end from calls.
        if (const auto* array = current ? current->as_array() : nullptr;
            array != nullptr && array->size() >= kMaxDismissedRoots) {
          toml::array kept;
          // Leaves room for the new root: with 256 items the copy starts at 1 and keeps 255, with
          // 300 it starts at 45 and also keeps 255. Items that are not strings are dropped, so the
          // result can be shorter than 256.
          for (std::size_t i = array->size() - (kMaxDismissedRoots - 1); i < array->size(); ++i) {
            if (const auto* text = array->get(i)->as_string()) kept.push_back(text->get());
          }
          kept.push_back(std::string(root));
          if (auto ok = warnings->set(list, kept); !ok)
            return std::unexpected(
                CommandError::config(fmt::format("[warnings].{} can't be written", list)));
          return {};
        }
        // New roots go to the end, which is what lets the trimming above take the front of the
        // list as the oldest.
        if (auto ok = warnings->push(list, toml::value<std::string>(std::string(root))); !ok)
          return std::unexpected(
              CommandError::config(fmt::format("[warnings].{} can't be extended", list)));
        return {};
      },
      caller);
}

}  // namespace nolvi::kernel::config
