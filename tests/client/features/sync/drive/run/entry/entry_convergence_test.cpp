// Devices editing one vault at once through a real relay: random edits on
// random devices (new lines, words appended to a line, new pages, in-app
// renames and deletes) with rounds of random devices in between, then
// ordinary rounds only, device after device, until they agree. Every
// device must end with the same bytes, and every word written must be
// there exactly once, unless its page was deleted somewhere (then at most
// once). Each seed replays the same run.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/client/features/sync/drive/run/two_devices_fixture.hpp"

namespace nolvi::features::sync::drive::testing {
namespace {

struct Plan {
  int devices = 2;
  std::uint32_t seed = 0;
  int steps = 0;
};

std::string run_name(const ::testing::TestParamInfo<Plan>& info) {
  return fmt::format("devices{}_seed{}", info.param.devices, info.param.seed);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string text_of(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

std::size_t occurrences(const std::string& text, const std::string& word) {
  std::size_t n = 0;
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

class Convergence : public TwoDevicesFixture, public ::testing::WithParamInterface<Plan> {
 protected:
  // A page's first line names it for good ("# page 7"), so a word can be
  // traced to its page through renames.
  struct Word {
    std::string text;
    int page = 0;
  };

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  std::string fresh_word() { return fmt::format("[w{}]", words_.size()); }

  // The side's pages in path order.
  static std::vector<std::string> pages_of(Side& side) {
    std::vector<std::string> out;
    for (const auto& [path, bytes] : files_of(side)) {
      if (path.ends_with(".md")) out.push_back(path);
    }
    return out;
  }

  static int page_number(const std::string& text) {
    int n = 0;
    return std::sscanf(text.c_str(), "# page %d", &n) == 1 ? n : 0;
  }

  // One random edit on `side`; `log` records it for the failure message.
  void edit(Side& side, const std::string& who) {
    const auto pages = pages_of(side);
    int kind = pick(20);
    if (pages.empty()) kind = 0;
    if (kind < 3) {
      const int number = ++pages_made_;
      const Word word{fresh_word(), number};
      words_.push_back(word);
      const std::string path = fmt::format("notes/p{}.md", number);
      write(side, path, fmt::format("# page {}\n\n{}\n", number, word.text));
      log_ += fmt::format("{} makes {} with {}\n", who, path, word.text);
      return;
    }
    const std::string& path = pages[static_cast<std::size_t>(pick(int(pages.size())))];
    const std::string text = read(side, path);
    const int number = page_number(text);
    if (kind == 3) {
      const std::string to = fmt::format("notes/r{}.md", ++renames_);
      log_ += fmt::format("{} renames {} to {}\n", who, path, to);
      ASSERT_NO_FATAL_FAILURE(rename_note(side, path, to));
      return;
    }
    if (kind == 4) {
      log_ += fmt::format("{} deletes {}\n", who, path);
      deleted_.insert(number);
      ASSERT_NO_FATAL_FAILURE(delete_note(side, path));
      return;
    }
    std::vector<std::string> lines = lines_of(text);
    while (lines.size() < 2) lines.emplace_back();
    const Word word{fresh_word(), number};
    words_.push_back(word);
    // Lines 0 and 1 are the name and the blank line after it.
    if (kind < 12 || lines.size() < 3) {
      const auto at = 2 + pick(int(lines.size()) - 1);
      lines.insert(lines.begin() + std::min<std::ptrdiff_t>(at, std::ssize(lines)), word.text);
      log_ += fmt::format("{} adds the line {} to {}\n", who, word.text, path);
    } else {
      const auto at = static_cast<std::size_t>(2 + pick(int(lines.size()) - 2));
      lines[at] += " " + word.text;
      log_ += fmt::format("{} appends {} to line {} of {}\n", who, word.text, at, path);
    }
    write(side, path, text_of(lines));
  }

  void round_of(std::size_t i) {
    ++rounds_;
    log_ += fmt::format("round {}\n", names_[i]);
    ASSERT_NO_FATAL_FAILURE(round(*all_[i])) << log_;
  }

  // Every path whose bytes differ between the devices, with each device's.
  std::string differences() {
    std::vector<std::map<std::string, std::string>> held;
    std::set<std::string> paths;
    for (Side* side : all_) {
      held.push_back(files_of(*side));
      for (const auto& [path, bytes] : held.back()) paths.insert(path);
    }
    std::string out;
    for (const std::string& path : paths) {
      bool same = true;
      for (const auto& files : held)
        same = same && files.contains(path) && held[0].contains(path) &&
               files.at(path) == held[0].at(path);
      if (same) continue;
      out += path + ":\n";
      for (std::size_t i = 0; i < held.size(); ++i) {
        auto it = held[i].find(path);
        out += "  " + names_[i] + ": " + (it == held[i].end() ? "(none)" : it->second) + "\n";
      }
    }
    return out;
  }

  bool agreed() {
    const auto first = files_of(*all_[0]);
    for (std::size_t i = 1; i < all_.size(); ++i) {
      if (files_of(*all_[i]) != first) return false;
    }
    return true;
  }

  std::mt19937 rng_;
  std::vector<Side*> all_;
  std::vector<std::string> names_;
  std::vector<Word> words_;
  std::set<int> deleted_;
  int pages_made_ = 0;
  int renames_ = 0;
  int rounds_ = 0;
  std::string log_;
};

// Passes of ordinary rounds the devices get to agree in.
constexpr int kPasses = 6;

TEST_P(Convergence, EveryDeviceEndsWithEveryEdit) {
  const Plan run = GetParam();
  track_modes_ = false;
  rng_.seed(run.seed);
  all_ = {&A(), &B()};
  names_ = {"A", "B"};
  for (int i = 2; i < run.devices; ++i) {
    all_.push_back(&join_another());
    names_.push_back(std::string(1, char('A' + i)));
  }
  const int n = int(all_.size());
  for (std::size_t i = 0; i < all_.size(); ++i) ASSERT_NO_FATAL_FAILURE(round_of(i));

  for (int step = 0; step < run.steps; ++step) {
    const int who = pick(n);
    ASSERT_NO_FATAL_FAILURE(edit(*all_[std::size_t(who)], names_[std::size_t(who)]));
    if (pick(2) == 0) {
      ASSERT_NO_FATAL_FAILURE(round_of(std::size_t(pick(n))));
    }
  }

  int passes = 0;
  bool agree = false;
  while (!agree && passes < kPasses) {
    ++passes;
    for (std::size_t i = 0; i < all_.size(); ++i) ASSERT_NO_FATAL_FAILURE(round_of(i));
    agree = agreed();
  }
  // One line a run, which the soak (bench/sync/convergence_soak.py) reads.
  std::printf("convergence: devices %d seed %u steps %d converged %d passes %d rounds %d\n",
              run.devices, run.seed, run.steps, agree ? 1 : 0, passes, rounds_);
  std::fflush(stdout);
  ASSERT_TRUE(agree) << "the devices still differ after " << passes << " passes\n"
                     << differences() << log_;
  // Agreement holds: one more pass changes nothing anywhere.
  const auto settled = files_of(A());
  for (std::size_t i = 0; i < all_.size(); ++i) ASSERT_NO_FATAL_FAILURE(round_of(i));
  for (std::size_t i = 0; i < all_.size(); ++i) EXPECT_EQ(files_of(*all_[i]), settled) << names_[i];

  std::string everything;
  for (const auto& [path, bytes] : settled) everything += bytes;
  for (const Word& word : words_) {
    const std::size_t found = occurrences(everything, word.text);
    if (deleted_.contains(word.page)) {
      EXPECT_LE(found, 1u) << word.text << " of page " << word.page << "\n" << log_;
    } else {
      EXPECT_EQ(found, 1u) << word.text << " of page " << word.page << "\n" << log_;
    }
  }
}

// The seeds CI runs; NOLVI_CONVERGENCE_SEEDS, _STEPS and _DEVICES make a
// longer soak of the same (seeds 1 to N).
std::vector<Plan> runs() {
  auto number = [](const char* name) {
    const char* v = std::getenv(name);
    return v ? std::atoi(v) : 0;
  };
  if (const int seeds = number("NOLVI_CONVERGENCE_SEEDS"); seeds > 0) {
    const int steps = std::max(number("NOLVI_CONVERGENCE_STEPS"), 1);
    const int devices = std::clamp(number("NOLVI_CONVERGENCE_DEVICES"), 2, 8);
    std::vector<Plan> out;
    for (int seed = 1; seed <= seeds; ++seed) out.push_back({devices, std::uint32_t(seed), steps});
    return out;
  }
  // Seeds that left devices apart for good while a device behind a page
  // the relay had compacted took the frames above the cut for the page's
  // whole news; and one (3 devices, seed 24) where a device compacted a
  // page whose last frames the others never received, so the relay served
  // them nothing of it.
  return {{2, 3, 60}, {2, 7, 60}, {3, 7, 60}, {3, 24, 200}};
}

INSTANTIATE_TEST_SUITE_P(Seeds, Convergence, ::testing::ValuesIn(runs()), run_name);

}  // namespace
}  // namespace nolvi::features::sync::drive::testing
