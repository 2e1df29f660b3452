/*
 * Checks which log events a filter text lets through. Each table row builds a filter from a value
 * of NOLVI_LOG and probes it with levels and targets; values that cannot be read must behave
 * exactly like an unset variable, which is why those rows share one set of probes. The last test
 * calls Filter::parse itself, where the same kind of mistake is reported as a failure instead of
 * being replaced by the default.
 */
#include "client/base/log_filter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace nolvi::log {
namespace {

// Both longer targets lie below kLib but in different branches, so a directive for one branch can
// be seen to leave the other alone.
constexpr const char* kNav = "nolvi_client_lib::features::navigation";
constexpr const char* kLib = "nolvi_client_lib";
constexpr const char* kFs = "nolvi_client_lib::kernel::fs";

struct Probe {
  Level level;
  const char* target;
  bool passes;
};

struct FilterCase {
  // Also ends the name of the generated test, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  // Unset and empty differ: unset gives the default filter, while an empty text has no directives
  // and passes nothing.
  std::optional<std::string> env;  // none: NOLVI_LOG not set
  std::vector<Probe> probes;
};

// Found by GoogleTest through the argument's namespace; failures then show the row's name instead
// of its raw bytes.
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class NolviLogValues : public ::testing::TestWithParam<FilterCase> {};

TEST_P(NolviLogValues, LetThroughWhatTheDirectivesSay) {
  const FilterCase& c = GetParam();
  // A null pointer stands for the unset variable.
  Filter filter = Filter::from_env_value(c.env ? c.env->c_str() : nullptr);
  for (const Probe& p : c.probes) {
    EXPECT_EQ(filter.enabled(p.level, p.target), p.passes)
        << "level " << static_cast<int>(p.level) << " target " << p.target;
  }
}

// What the default filter lets through, shared by every value that falls
// back to it.
const std::vector<Probe> kDefault = {
    {Level::Error, kLib, true},
    {Level::Warn, kFs, true},
    {Level::Info, kNav, true},
    {Level::Debug, kLib, false},
    {Level::Trace, kFs, false},
    {Level::Info, "sqlite_migration", false},
    {Level::Warn, "sqlite_migration", true},
    {Level::Warn, "message_bus::proxy", false},
    {Level::Error, "message_bus::proxy", true},
    {Level::Info, "sqlite", true},
};

// The longest matching target decides, wherever it stands in the text: in longest_prefix_decides,
// kFs matches both "nolvi_client_lib=error" and the longer "nolvi_client_lib::kernel=trace", so
// Trace passes, while kNav matches only the first and Warn is stopped. A bare level serves targets
// that no module directive matches; without one, as in only_a_module, they are silent. Of two bare
// levels the later counts.
INSTANTIATE_TEST_SUITE_P(
    Table, NolviLogValues,
    ::testing::Values(
        FilterCase{"unset", std::nullopt, kDefault},
        FilterCase{"level",
                   "debug",
                   {{Level::Debug, kLib, true},
                    {Level::Debug, "sqlite_migration", true},
                    {Level::Info, kFs, true},
                    {Level::Trace, kLib, false}}},
        FilterCase{"level_with_module",
                   "warn,nolvi_client_lib::features::navigation=debug",
                   {{Level::Warn, kFs, true},
                    {Level::Info, kFs, false},
                    {Level::Debug, kNav, true},
                    {Level::Debug, "nolvi_client_lib::features::navigation::guard", true},
                    {Level::Trace, kNav, false},
                    {Level::Debug, kLib, false}}},
        FilterCase{"invalid_piece_falls_back", "x=verbose", kDefault},
        FilterCase{"one_bad_piece_spoils_all", "debug,x=verbose", kDefault},
        FilterCase{"empty_target", "=debug", kDefault},
        FilterCase{"two_equals", "a=b=debug", kDefault},
        FilterCase{"not_utf8", "debug\xff", kDefault},
        FilterCase{"empty_passes_nothing",
                   "",
                   {{Level::Error, kLib, false}, {Level::Error, "sqlite", false}}},
        FilterCase{"off", "off", {{Level::Error, kLib, false}}},
        FilterCase{"empty_pieces_skipped",
                   ",,error,",
                   {{Level::Error, kFs, true}, {Level::Warn, kFs, false}}},
        FilterCase{"level_words_ignore_case",
                   "WARN",
                   {{Level::Warn, kFs, true}, {Level::Info, kFs, false}}},
        FilterCase{"longest_prefix_decides",
                   "nolvi_client_lib=error,nolvi_client_lib::kernel=trace,info",
                   {{Level::Trace, kFs, true},
                    {Level::Warn, kNav, false},
                    {Level::Error, kNav, true},
                    {Level::Info, "sqlite", true}}},
        FilterCase{"module_off",
                   "info,nolvi_client_lib::kernel=off",
                   {{Level::Error, kFs, false}, {Level::Info, kNav, true}}},
        FilterCase{"only_a_module",
                   "nolvi_client_lib::kernel=debug",
                   {{Level::Debug, kFs, true}, {Level::Error, kNav, false}}},
        FilterCase{"later_bare_level_wins", "error,debug", {{Level::Debug, kFs, true}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LogFilter, ParseRefusesWhatIsNoDirective) {
  // Both sides of "=" must be present, and only a comma separates directives, so "info warn" is
  // one unknown level.
  for (const char* text : {"verbose", "info=", "=info", "a=b=info", "info warn"}) {
    EXPECT_FALSE(Filter::parse(text).has_value()) << text;
  }
  auto parsed = Filter::parse("info,a::b=trace");
  ASSERT_TRUE(parsed.has_value());
  // The bare level counts as a directive of its own, which puts a::b at index 1.
  ASSERT_EQ(parsed->directives().size(), 2u);
  EXPECT_EQ(parsed->directives()[1].target, "a::b");
  EXPECT_EQ(parsed->directives()[1].level, Level::Trace);
}

}  // namespace
}  // namespace nolvi::log
