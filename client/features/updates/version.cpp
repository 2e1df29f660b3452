/*
 * Reads version strings strictly, describes this build as JSON and supplies the updater settings.
 * Parsing splits the text at its dots and hands each piece to a digit-only number reader, and any
 * fault gives no version instead of a partial one. The settings are assembled once, on first use,
 * from the compiled values, with a test override applied before anyone can see them.
 */
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "client/base/json_strict.hpp"
#include "client/base/log.hpp"
#include "client/features/updates/build_settings.hpp"
#include "client/features/updates/updates.hpp"

namespace nolvi::features::updates {

namespace {

std::optional<std::uint64_t> parse_part(std::string_view part) {
  // Refuses "" and "01" but lets "0" through, so each number has exactly one spelling and text()
  // gives back what was parsed.
  if (part.empty() || (part.size() > 1 && part.front() == '0')) return std::nullopt;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
  // The digits are already checked, so this catches overflow: 18446744073709551615 is accepted,
  // and one more is refused.
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return n;
}

}  // namespace

std::optional<UpdateVersion> UpdateVersion::parse(std::string_view text) {
  std::uint64_t parts[3];
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = text.find('.');
    const bool last = i == 2;
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    auto n = parse_part(last ? text : text.substr(0, dot));
    if (!n) return std::nullopt;
    parts[i] = *n;
    if (!last) text.remove_prefix(dot + 1);
  }
  return UpdateVersion{parts[0], parts[1], parts[2]};
}

std::string UpdateVersion::text() const { return fmt::format("{}.{}.{}", major, minor, patch); }

std::optional<UpdateVersion> running_version(std::string_view build_version) {
  // "1.4.0+abc" is read as 1.4.0. Without a "+", find gives npos and substr keeps the whole text;
  // "1.4.0-rc" gives none, since "0-rc" is not a number.
  return UpdateVersion::parse(build_version.substr(0, build_version.find('+')));
}

platform::shell::Json build_identity_json(std::string_view package_version) {
  platform::shell::Json out = platform::shell::Json::object();
  out["version"] = std::string(package_version);
  out["os"] = std::string(kOsName);
  out["arch"] = std::string(kArchName);
  return out;
}

namespace {

UpdaterSettings compiled_settings() {
  // The values are matched by position, and the first three are all strings, so a swapped pair
  // would still compile. Keep the order of the struct's fields.
  return {std::string(build_settings::kEndpoint), std::string(build_settings::kProductSite),
          std::string(build_settings::kPublicKey), build_settings::kSelfUpdate};
}

#ifdef NOLVI_TEST_HOOKS
// A test's updater file: {"endpoint": "http://127.0.0.1:PORT", "self_update":
// true}, both optional. The key is never taken from it.
void apply_test_updater(UpdaterSettings& settings) {
  const char* path = std::getenv("NOLVI_TEST_UPDATER");
  if (path == nullptr || *path == '\0') return;
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto value = base::json_strict::parse(text.str());
  // The pointer refers into value, which has to live until the loop is done.
  const base::json_strict::Object* members = value ? value->as_object() : nullptr;
  if (members == nullptr) {
    log::warn(kTarget, "the test updater file is unreadable; keeping the built settings");
    return;
  }
  for (const base::json_strict::Member& m : *members) {
    if (m.key == "endpoint" && m.value.as_string() != nullptr)
      settings.endpoint = *m.value.as_string();
    if (m.key == "self_update" && m.value.as_bool() != nullptr) {
      settings.self_update = *m.value.as_bool();
    }
  }
}
#endif

}  // namespace

const UpdaterSettings& built_in_updater() {
  // A function-local static is initialised once, even with several threads calling, so the
  // environment is read on the first call only and later changes to it have no effect.
  static const UpdaterSettings settings = [] {
    UpdaterSettings s = compiled_settings();
#ifdef NOLVI_TEST_HOOKS
    apply_test_updater(s);
#endif
    return s;
  }();
  return settings;
}

}  // namespace nolvi::features::updates
