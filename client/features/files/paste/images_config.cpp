/*
 * Loads and saves the [images] settings and serves them to a get and a set command. Three switches
 * are stored; the byte ceiling is derived from one of them on each load and is not written by a
 * save. A set request is checked completely, saved, and then loaded again for the reply, so both
 * commands answer with settings that went through the same load.
 */
#include <fmt/format.h>

#include "client/features/files/paste/handlers.hpp"
#include "client/features/files/paste/paste.hpp"
#include "client/platform/shell/answer.hpp"
#include "client/platform/shell/args.hpp"

namespace nolvi::features::files::paste {

namespace kconfig = kernel::config;
namespace args = platform::shell::args;
using platform::shell::Invocation;
using platform::shell::Json;

// A missing section is no error and gives the default-constructed settings. In a section that
// exists, a missing switch is set to off, and the first value that can't be read fails the whole
// section.
kconfig::ReadResult<ImagesSection> ImagesSection::read(const toml::node* node) {
  auto section = kconfig::section_table(node);
  if (!section) return std::unexpected(section.error());
  ImagesSection out;
  // Success with a null pointer means that the section is absent, as opposed to the error handled
  // above.
  if (*section == nullptr) return out;
  const toml::table& t = **section;
  ImagesConfig& c = out.images;
  // Each key is paired with the address of its field. Since c refers into out, writing through the
  // pointer fills the object that is returned.
  for (auto [key, flag] : {std::pair{"paste_optimize", &c.paste_optimize},
                           std::pair{"strip_metadata", &c.strip_metadata},
                           std::pair{"rename_on_paste", &c.rename_on_paste}}) {
    auto value = kconfig::optional_bool(t, key);
    if (!value) return std::unexpected(value.error());
    *flag = value->value_or(false);
  }
  // A stored ceiling is still validated and can fail the section, although config::load then
  // replaces its value.
  auto ceiling = kconfig::optional_u32(t, "paste_byte_ceiling");
  if (!ceiling) return std::unexpected(ceiling.error());
  if (*ceiling) c.paste_byte_ceiling = **ceiling;
  return out;
}

std::uint32_t derived_ceiling(bool paste_optimize) {
  return paste_optimize ? kOptimizedCeiling : kPlainCeiling;
}

Result<ImagesConfig> config::load(kconfig::AppState& state) {
  auto section = kconfig::read_section<ImagesSection>(state);
  if (!section) return std::unexpected(std::move(section.error()));
  // Overrides whatever the file holds, so the ceiling can't fall out of step with paste_optimize.
  section->images.paste_byte_ceiling = derived_ceiling(section->images.paste_optimize);
  return section->images;
}

// Writes all three switches, including those that are off. The first key that can't be set ends
// the edit with an error naming it.
Result<void> config::save(kconfig::AppState& state, const ImagesConfig& settings) {
  return kconfig::commit_document(state, [&](kconfig::Document& doc) -> Result<void> {
    auto table = kconfig::standard_table(doc, ImagesSection::key);
    if (!table) return std::unexpected(std::move(table.error()));
    for (auto [key, flag] : {std::pair{"paste_optimize", settings.paste_optimize},
                             std::pair{"strip_metadata", settings.strip_metadata},
                             std::pair{"rename_on_paste", settings.rename_on_paste}}) {
      if (!table->set(key, flag)) {
        return std::unexpected(
            CommandError::config(fmt::format("[images].{} can't be written", key)));
      }
    }
    return {};
  });
}

namespace {

// Uses the same key names as read_argument, so an answer can be sent back as the argument of a set
// call; its ceiling is then only checked.
Json to_json(const ImagesConfig& c) {
  Json out = Json::object();
  out["paste_optimize"] = c.paste_optimize;
  out["strip_metadata"] = c.strip_metadata;
  out["rename_on_paste"] = c.rename_on_paste;
  out["paste_byte_ceiling"] = c.paste_byte_ceiling;
  return out;
}

// The `config` argument: every key optional (a missing switch is off), a
// ceiling checked for its range and then dropped, other keys ignored.
std::expected<ImagesConfig, std::string> read_argument(const Json& v) {
  if (!v.is_object()) return std::unexpected(args::invalid_type(v, "struct ImagesConfig"));
  ImagesConfig out;
  for (auto [key, flag] : {std::pair{"paste_optimize", &out.paste_optimize},
                           std::pair{"strip_metadata", &out.strip_metadata},
                           std::pair{"rename_on_paste", &out.rename_on_paste}}) {
    auto it = v.find(key);
    if (it == v.end()) continue;
    auto value = args::ArgReader<bool>::read(*it);
    if (!value) return std::unexpected(std::move(value.error()));
    *flag = *value;
  }
  if (auto it = v.find("paste_byte_ceiling"); it != v.end()) {
    auto ceiling = args::ArgReader<std::uint32_t>::read(*it);
    if (!ceiling) return std::unexpected(std::move(ceiling.error()));
  }
  return out;
}

}  // namespace

// Shared by the handlers of this folder, those for the paste hold too. The shared pointer lets
// them carry the state into blocking work.
std::expected<std::shared_ptr<kconfig::AppState>, args::Refusal> handlers::app_state(
    const Invocation& call) {
  return args::state<kconfig::AppState>(call, "state");
}

void handlers::get_images_config(Invocation&& call) {
  auto state = app_state(call);
  if (!state) return void(call.reply.reject(state.error()));
  auto settings = config::load(**state);
  // Bad arguments are refused through reject, while failures of the operation itself go through
  // answer.
  if (!settings) return platform::shell::answer(call.reply, settings.error());
  call.reply.resolve(to_json(*settings));
}

void handlers::set_images_config(Invocation&& call) {
  auto value = args::required<Json>(call, "config");
  if (!value) return void(call.reply.reject(value.error()));
  auto settings = read_argument(*value);
  if (!settings) {
    // read_argument reports only the reason; the command and argument names are added here.
    return void(call.reply.reject(args::refusal(call.command, "config", settings.error())));
  }
  auto state = app_state(call);
  if (!state) return void(call.reply.reject(state.error()));
  // The argument replaces the stored switches and isn't merged with them: a switch left out is
  // saved with its default and doesn't keep its stored value.
  if (auto saved = config::save(**state, *settings); !saved) {
    return platform::shell::answer(call.reply, saved);
  }
  // The parsed argument can't serve as the reply, because it lacks the derived ceiling.
  auto now = config::load(**state);
  if (!now) return platform::shell::answer(call.reply, now.error());
  call.reply.resolve(to_json(*now));
}

}  // namespace nolvi::features::files::paste
