/*
 * Exposes the keybinding operations as shell commands and renders the resolved keymap as JSON for
 * the front end. A handler checks its arguments, obtains the application state, calls the
 * keybinding function and passes the result to the reply. The view is built afresh from the stored
 * section on each request, and the helpers above it only convert parts of it to JSON.
 */
#include <string>
#include <vector>

#include "client/features/keybindings/keybindings.hpp"
#include "client/features/modules/modules.hpp"
#include "client/platform/shell/answer.hpp"
#include "client/platform/shell/args.hpp"

namespace nolvi::features::keybindings {

namespace config = kernel::config;
namespace shell = platform::shell;
using Json = nlohmann::ordered_json;

namespace {

Json chord_list(const std::vector<keymap::ChordText>& chords) {
  Json out = Json::array();
  for (const auto& c : chords) out.push_back(Json{{"chord", c.chord}, {"label", c.label}});
  return out;
}

Json string_list(const std::vector<std::string_view>& texts) {
  Json out = Json::array();
  for (std::string_view t : texts) out.push_back(t);
  return out;
}

// Strings and arrays are wrapped in an object, so a string reading "table" becomes {"str":"table"}
// and stays distinct from the bare "table" that stands for a table. Arrays recurse; a table's
// contents are not sent.
Json value_json(const keymap::KeybindingValue& v) {
  switch (v.kind) {
    case keymap::KeybindingValue::Kind::Str: return Json{{"str", v.text}};
    case keymap::KeybindingValue::Kind::Array: {
      Json items = Json::array();
      for (const auto& e : v.elements) items.push_back(value_json(e));
      return Json{{"array", std::move(items)}};
    }
    case keymap::KeybindingValue::Kind::Table: return "table";
    case keymap::KeybindingValue::Kind::Other: break;
  }
  return "other";
}

Json chord_error_json(const std::optional<keymap::ChordError>& error) {
  if (!error) return nullptr;
  Json out = Json{{"kind", error->kind_name()}};
  using K = keymap::ChordErrorKind;
  // Only these kinds carry a token. If one has none recorded, an empty string is sent, so the
  // field is present whenever the kind calls for it.
  if (error->kind == K::UnknownModifier || error->kind == K::UnknownKey ||
      error->kind == K::DuplicateModifier) {
    out["token"] = error->token.value_or("");
  }
  return out;
}

// Optional values become null instead of being left out, so the reader finds the same fields on
// every element. The finished arrays are moved into their parents to avoid copying.
Json view_json(const keymap::KeymapView& view) {
  Json groups = Json::array();
  for (const auto& g : view.groups) {
    Json commands = Json::array();
    for (const auto& c : g.commands) {
      commands.push_back(Json{{"command", c.command},
                              {"title", c.title},
                              {"icon", c.icon},
                              {"keywords", string_list(c.keywords)},
                              {"surfaces", string_list(c.surfaces)},
                              {"chords", chord_list(c.chords)},
                              {"shownChords", chord_list(c.shown_chords)},
                              {"context", c.context},
                              {"customized", c.customized},
                              {"conflicted", c.conflicted},
                              {"deprecated", c.deprecated}});
    }
    groups.push_back(Json{{"key", g.key}, {"title", g.title}, {"commands", std::move(commands)}});
  }
  Json fixed = Json::array();
  for (const auto& f : view.fixed) {
    fixed.push_back(
        Json{{"chords", chord_list(f.chords)}, {"phase", f.phase}, {"context", f.context}});
  }
  Json conflicts = Json::array();
  for (const auto& c : view.conflicts) {
    Json claimants = Json::array();
    for (const auto& m : c.claimants) {
      claimants.push_back(Json{{"command", m.command},
                               {"title", m.title},
                               {"context", keymap::context_name(m.context)},
                               {"source", m.from_default ? "default" : "user"},
                               {"winner", m.winner}});
    }
    conflicts.push_back(Json{{"chord", c.chord}, {"claimants", std::move(claimants)}});
  }
  Json issues = Json::array();
  for (const auto& i : view.issues) {
    issues.push_back(Json{{"key", i.key},
                          {"index", i.index ? Json(*i.index) : Json(nullptr)},
                          {"kind", keymap::issue_kind_name(i.kind)},
                          {"chordError", chord_error_json(i.chord_error)}});
  }
  Json held = Json::array();
  for (const auto& h : view.held) {
    held.push_back(Json{{"key", h.key},
                        {"chords", chord_list(h.chords)},
                        {"title", h.title ? Json(*h.title) : Json(nullptr)}});
  }
  Json deltas = Json::array();
  for (const auto& d : view.deltas) {
    deltas.push_back(Json{{"key", d.key}, {"value", value_json(d.value)}});
  }
  return Json{{"groups", std::move(groups)},       {"fixed", std::move(fixed)},
              {"conflicts", std::move(conflicts)}, {"issues", std::move(issues)},
              {"held", std::move(held)},           {"deltas", std::move(deltas)},
              {"applied", view.applied},           {"needsAttention", view.needs_attention}};
}

}  // namespace

Result<Json> keymap_view_json(config::AppState& state) {
  const keymap::EnabledModules enabled = modules::enabled_modules(state);
  auto entries = read_section(state);
  if (!entries) return std::unexpected(std::move(entries.error()));
  // Entries of disabled modules are set aside before resolution, so they take no part in it; the
  // view still receives them separately as held entries. Resolving the unfiltered entries would
  // let them compete for chords.
  HeldBack held = hold_disabled_modules(*entries, enabled);
  const keymap::Resolution r = keymap::resolve(held.entries);
  return view_json(keymap::build_view(enabled, held.entries, held.module_held, r));
}

namespace {

// Handlers return on null without touching the reply, so they count on the shared helper having
// rejected the call already.
std::shared_ptr<config::AppState> state_or_reject(shell::Invocation& call) {
  return shell::args::state_or_reject<config::AppState>(call, "state");
}

void get_keybindings(shell::Invocation&& call) {
  auto state = state_or_reject(call);
  if (!state) return;
  shell::answer(call.reply, keymap_view_json(*state));
}

void set_keybinding_command(shell::Invocation&& call) {
  auto command = shell::args::required<std::string>(call, "command");
  // The first bad argument rejects the call and ends it, so later checks cannot reply a second
  // time. The cast to void lets a void handler reject and return in one statement.
  if (!command) return void(call.reply.reject(command.error()));
  auto chords = shell::args::required<std::vector<std::string>>(call, "chords");
  if (!chords) return void(call.reply.reject(chords.error()));
  auto state = state_or_reject(call);
  if (!state) return;
  shell::answer(call.reply, set_keybinding(*state, *command, *chords));
}

void remove_keybinding_entry(shell::Invocation&& call) {
  auto key = shell::args::required<std::string>(call, "key");
  if (!key) return void(call.reply.reject(key.error()));
  auto state = state_or_reject(call);
  if (!state) return;
  // The removal function takes a list of keys; this command passes exactly one.
  shell::answer(call.reply, remove_keys(*state, {*key}));
}

void reset_command(shell::Invocation&& call) {
  auto state = state_or_reject(call);
  if (!state) return;
  shell::answer(call.reply, reset_keybindings(*state));
}

}  // namespace

std::span<const shell::CommandBinding> commands() {
  // The table needs static storage because the returned span only points at it; a plain local
  // array would be gone once the function returned. The names here are the ones registered for
  // callers, and may differ from the handler's own.
  static constexpr shell::CommandBinding kCommands[] = {
      {"get_keybindings", &get_keybindings},
      {"set_keybinding", &set_keybinding_command},
      {"remove_keybinding_entry", &remove_keybinding_entry},
      {"reset_keybindings", &reset_command},
  };
  return kCommands;
}

}  // namespace nolvi::features::keybindings
