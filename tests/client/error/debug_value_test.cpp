/*
 * Checks debug_value from one table: a variant carries the plain values, std::visit calls
 * debug_value with the type each one holds, and the whole text is compared.
 */
#include "client/error/debug_value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "client/error/error_enums.hpp"
#include "client/error/voice_reason_description.hpp"

namespace nolvi {
namespace {

using Plain = std::variant<std::string, std::optional<std::string>, std::uint64_t, bool,
                           VoiceReasonSpec, SkewSide, ReopenStaleReason>;

TEST(DebugValue, EachPlainValueHasItsDebugForm) {
  struct Case {
    Plain value;
    std::string debug;
  };
  // The first row sends quotes, a backslash and a newline through escaping, where each becomes two
  // characters; the integer row is the largest 64-bit value.
  const Case cases[] = {
      {std::string("a \"q\" \\\n"), "\"a \\\"q\\\" \\\\\\n\""},
      {std::optional<std::string>(), "None"},
      {std::optional<std::string>("x"), "Some(\"x\")"},
      {std::uint64_t{18446744073709551615u}, "18446744073709551615"},
      {true, "true"},
      {false, "false"},
      {SkewSide::App, "App"},
      {ReopenStaleReason::OtherVault, "OtherVault"},
      {VoiceReasonSpec::too_long(5), "TooLong { minutes: 5 }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::visit([](const auto& v) { return debug_value(v); }, c.value), c.debug);
  }
}

}  // namespace
}  // namespace nolvi
