#pragma once

// A tracked vault for tests: a transition source whose transitions write
// every call into one journal ("begin", "fold a.md>b.md", "withdraw a.md",
// "retire a.md", "register a.md>-", "round"), with a hook run at the fold
// (to look at the disk as sync's intent is recorded) and a register that
// can be made to fail.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/features/lifecycle/lifecycle.hpp"

namespace nolvi::features::files::test {

struct TransitionJournal {
  std::vector<std::string> calls;
  std::function<void()> at_fold;
  bool register_fails = false;
};

inline std::string describe(std::span<const lifecycle::TransitionEntry> entries) {
  std::string out;
  for (const auto& e : entries) {
    if (!out.empty()) out += ',';
    out += e.path + ">" + e.dest.value_or("-");
  }
  return out;
}

class FakeTransition final : public lifecycle::Transition {
 public:
  explicit FakeTransition(TransitionJournal& journal) : journal_(journal) {}
  Result<lifecycle::PriorIntents> fold_intents(
      std::span<const lifecycle::TransitionEntry> entries) override {
    journal_.calls.push_back("fold " + describe(entries));
    if (journal_.at_fold) journal_.at_fold();
    lifecycle::PriorIntents prior;
    for (const auto& e : entries) prior.paths.push_back(e.path);
    return prior;
  }
  void withdraw_intents(const lifecycle::PriorIntents& prior) override {
    std::string paths;
    for (const auto& p : prior.paths) paths += (paths.empty() ? "" : ",") + p;
    journal_.calls.push_back("withdraw " + paths);
  }
  void retire_identity_question(std::string_view path) override {
    journal_.calls.push_back("retire " + std::string(path));
  }
  Result<bool> update_register_for_moves(
      std::span<const lifecycle::TransitionEntry> changes) override {
    journal_.calls.push_back("register " + describe(changes));
    if (journal_.register_fails) {
      return std::unexpected(CommandError::sync("the register is down"));
    }
    return true;
  }
  void request_round_if_changed() override { journal_.calls.push_back("round"); }

 private:
  TransitionJournal& journal_;
};

class FakeTransitionSource final : public lifecycle::TransitionSource {
 public:
  explicit FakeTransitionSource(TransitionJournal& journal) : journal_(journal) {}
  Result<std::unique_ptr<lifecycle::Transition>> begin(std::string_view,
                                                       const std::filesystem::path&) override {
    journal_.calls.push_back("begin");
    return std::make_unique<FakeTransition>(journal_);
  }

 private:
  TransitionJournal& journal_;
};

}  // namespace nolvi::features::files::test
