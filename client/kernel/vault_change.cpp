/*
 * Turns a change scope into JSON and sends it to the front end as one event. The emitter first
 * asks for a payload, which may be none, and the payload embeds the serialized scope. Failures in
 * building or sending end as log warnings.
 */
#include "client/kernel/vault_change.hpp"

#include "client/base/log.hpp"
#include "client/platform/shell/app.hpp"

namespace nolvi::kernel::vault_change {

using platform::shell::Json;

namespace {
constexpr std::string_view kTarget = "nolvi_client_lib::kernel::vault_change";

// Merges the lambdas' call operators into one overload set, so std::visit picks the branch by the
// scope's type; an alternative without a matching lambda fails to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
}  // namespace

Json serialize_scope(const VaultChangeScope& scope) {
  return std::visit(Overload{[](const All&) {
                               Json j = Json::object();
                               j["kind"] = "all";
                               return j;
                             },
                             [](const Paths& p) {
                               Json j = Json::object();
                               j["kind"] = "paths";
                               j["markdown"] = p.markdown;
                               j["assets"] = p.assets;
                               j["removed"] = p.removed;
                               Json renamed = Json::array();
                               for (const Rename& r : p.renamed) {
                                 Json pair = Json::object();
                                 pair["from"] = r.from;
                                 pair["to"] = r.to;
                                 renamed.push_back(std::move(pair));
                               }
                               j["renamed"] = std::move(renamed);
                               return j;
                             }},
                    scope);
}

std::optional<Json> payload(std::string_view vault_id, const VaultChangeScope& scope) {
  // An All scope yields a null pointer here and so is always sent. Paths with only removed =
  // ["a.md"] gives none, while adding one markdown path sends the removal along with it.
  if (const Paths* p = std::get_if<Paths>(&scope);
      p != nullptr && p->markdown.empty() && p->assets.empty()) {
    return std::nullopt;
  }
  Json j = Json::object();
  j["vault_id"] = std::string(vault_id);
  j["scope"] = serialize_scope(scope);
  return j;
}

void emit_vault_changed(platform::shell::App& app, std::string_view vault_id,
                        VaultChangeScope scope) {
  std::optional<Json> body;
  try {
    body = payload(vault_id, scope);
  } catch (const std::exception& e) {
    log::warn(kTarget, "failed to emit vault://changed", {{"error", e.what()}});
    return;
  }
  // None means there is nothing to announce, not a failure, so no warning is logged.
  if (!body) return;
  if (auto sent = app.emit(kEvent, *body); !sent) {
    log::warn(kTarget, "failed to emit vault://changed", {{"error", sent.error()}});
  }
}

}  // namespace nolvi::kernel::vault_change
