#pragma once

// A recovery store for tests: a set of (vault, path) slots in memory, with
// a failure to answer every call with, and a record of the discards and
// moves asked.

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client/kernel/recovery/recovery_store.hpp"

namespace nolvi::test {

class FakeRecoveryStore final : public kernel::recovery::RecoveryStore {
 public:
  std::set<std::pair<std::string, std::string>> slots;
  std::optional<CommandError> failure;
  std::vector<std::string> discarded;
  std::vector<std::pair<std::string, std::string>> followed;
  kernel::recovery::SlotFollow follow_answer = kernel::recovery::SlotFollow::Done;

  bool has_slot(std::string_view vault_id, std::string_view rel_path) override {
    if (failure) return false;
    return slots.contains({std::string(vault_id), std::string(rel_path)});
  }
  Result<void> discard_slot(std::string_view vault_id, std::string_view rel_path) override {
    discarded.emplace_back(rel_path);
    if (failure) return std::unexpected(*failure);
    slots.erase({std::string(vault_id), std::string(rel_path)});
    return {};
  }
  kernel::recovery::SlotFollow follow_rename(std::string_view vault_id, std::string_view from,
                                             std::string_view to) override {
    followed.emplace_back(from, to);
    if (follow_answer == kernel::recovery::SlotFollow::Done &&
        slots.erase({std::string(vault_id), std::string(from)}) > 0) {
      slots.insert({std::string(vault_id), std::string(to)});
    }
    return follow_answer;
  }
};

}  // namespace nolvi::test
