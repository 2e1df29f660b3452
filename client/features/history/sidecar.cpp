#include "client/features/history/sidecar.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>

#include "client/base/json_strict.hpp"
#include "client/base/log.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "sqlstore/store.hpp"

namespace nolvi::features::history {
namespace {

namespace json = base::json_strict;

constexpr std::string_view kLogTarget = "nolvi_client_lib::features::history::sidecar";

constexpr std::string_view kNames[kCauseCount] = {
    "store-open",          "capture-too-large",  "encoding-refusal",  "no-coordinate",
    "connection-poisoned", "ambiguous-identity", "unreadable-record", "publish-refused",
};

std::optional<std::uint64_t> unsigned_of(const json::Value& v) {
  if (const auto* n = v.as_unsigned()) return *n;
  return std::nullopt;
}

// Members of an object, or the elements of an array in key order; a key
// given twice makes the document invalid.
std::optional<std::vector<std::pair<std::string, const json::Value*>>> fields_of(
    const json::Value& v, std::initializer_list<std::string_view> keys) {
  std::vector<std::pair<std::string, const json::Value*>> out;
  if (const auto* arr = v.as_array()) {
    if (arr->size() != keys.size()) return std::nullopt;
    std::size_t i = 0;
    for (std::string_view k : keys) out.emplace_back(std::string(k), &(*arr)[i++]);
    return out;
  }
  const auto* obj = v.as_object();
  if (obj == nullptr) return std::nullopt;
  for (const json::Member& m : *obj) {
    for (const auto& seen : out) {
      if (seen.first == m.key) return std::nullopt;
    }
    out.emplace_back(m.key, &m.value);
  }
  return out;
}

const json::Value* field(const std::vector<std::pair<std::string, const json::Value*>>& f,
                         std::string_view key) {
  for (const auto& [k, v] : f) {
    if (k == key) return v;
  }
  return nullptr;
}

std::optional<Tally> decode_tally(const json::Value& v) {
  auto f = fields_of(v, {"count", "first_at_ms", "last_at_ms", "active"});
  if (!f) return std::nullopt;
  const json::Value* count = field(*f, "count");
  const json::Value* first = field(*f, "first_at_ms");
  const json::Value* last = field(*f, "last_at_ms");
  if (count == nullptr || first == nullptr || last == nullptr) return std::nullopt;
  Tally t;
  auto c = unsigned_of(*count), a = unsigned_of(*first), b = unsigned_of(*last);
  if (!c || !a || !b) return std::nullopt;
  t.count = *c;
  t.first_at_ms = *a;
  t.last_at_ms = *b;
  if (const json::Value* active = field(*f, "active")) {
    if (active->as_bool() == nullptr) return std::nullopt;
    t.active = *active->as_bool();
  }
  return t;
}

}  // namespace

std::string_view cause_name(HistoryHealthCause cause) { return kNames[static_cast<int>(cause)]; }

HealthClock HealthClock::system() {
  return HealthClock{
      .wall_ms =
          [] {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
            return ms < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(ms);
          },
      .monotonic = [] { return std::chrono::steady_clock::now(); },
  };
}

HistoryHealth::HistoryHealth(HealthClock clock) : clock_(std::move(clock)) {}

HistoryHealth::VaultHealth& HistoryHealth::vault_entry(const std::filesystem::path& db_path) {
  auto it = vaults_.find(db_path);
  if (it == vaults_.end()) {
    VaultHealth v{sidecar::read_health_file(db_path).value_or(Record{}), clock_.monotonic()};
    it = vaults_.emplace(db_path, std::move(v)).first;
  }
  return it->second;
}

void HistoryHealth::occur(Tally& tally) {
  if (tally.count != std::numeric_limits<std::uint64_t>::max()) ++tally.count;
  const std::uint64_t now = clock_.wall_ms();
  if (tally.first_at_ms == 0) tally.first_at_ms = now;
  tally.last_at_ms = now;
}

void HistoryHealth::count(const std::filesystem::path& db_path, HistoryHealthCause cause) {
  bool write_now = false;
  {
    std::lock_guard lock(map_mutex_);
    VaultHealth& v = vault_entry(db_path);
    Tally& t = v.record.causes[std::string(cause_name(cause))];
    occur(t);
    write_now = t.count == 1 || clock_.monotonic() - v.last_write >= kRewriteThrottle;
  }
  if (write_now) write(db_path);
}

void HistoryHealth::set_active(const std::filesystem::path& db_path, HistoryHealthCause cause,
                               bool active) {
  {
    std::lock_guard lock(map_mutex_);
    VaultHealth& v = vault_entry(db_path);
    auto it = v.record.causes.find(cause_name(cause));
    const bool now = it != v.record.causes.end() && it->second.active;
    if (now == active) return;
    Tally& t = v.record.causes[std::string(cause_name(cause))];
    if (active) occur(t);
    t.active = active;
  }
  write(db_path);
}

void HistoryHealth::add_machine_actor(const std::filesystem::path& db_path, std::uint64_t actor) {
  {
    std::lock_guard lock(map_mutex_);
    auto& actors = vault_entry(db_path).record.machine_actors;
    if (std::find(actors.begin(), actors.end(), actor) != actors.end()) return;
    actors.push_back(actor);
  }
  write(db_path);
}

Record HistoryHealth::snapshot(const std::filesystem::path& db_path) {
  std::lock_guard lock(map_mutex_);
  return vault_entry(db_path).record;
}

void HistoryHealth::write(const std::filesystem::path& db_path) {
  std::lock_guard writing(write_mutex_);
  Record copy;
  {
    std::lock_guard lock(map_mutex_);
    VaultHealth& v = vault_entry(db_path);
    v.last_write = clock_.monotonic();
    copy = v.record;
  }
  const std::filesystem::path file = sidecar::health_file_path(db_path);
  if (auto r = sqlstore::create_private_dirs(file.parent_path()); !r) {
    log::debug(kLogTarget, "history health sidecar could not be written",
               {log::Field("error", r.error().text())});
    return;
  }
  const std::string text = sidecar::encode(copy);
  if (auto r = kernel::fs::write_atomic(file, text, false); !r) {
    log::debug(kLogTarget, "history health sidecar could not be written",
               {log::Field("error", r.error().message())});
  }
}

namespace sidecar {

std::filesystem::path health_file_path(const std::filesystem::path& db_path) {
  return db_path.parent_path() / kFileName;
}

std::optional<Record> decode(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::nullopt;
  auto f = fields_of(*doc, {"version", "causes", "machine_actors"});
  if (!f) return std::nullopt;
  Record record;
  const json::Value* version = field(*f, "version");
  const json::Value* actors = field(*f, "machine_actors");
  if (version == nullptr || actors == nullptr) return std::nullopt;
  auto v = unsigned_of(*version);
  if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  if (*v != 1) return std::nullopt;
  record.version = static_cast<std::uint32_t>(*v);
  if (const json::Value* causes = field(*f, "causes"); causes != nullptr) {
    const json::Object* obj = causes->as_object();
    if (obj == nullptr) return std::nullopt;
    for (const json::Member& m : *obj) {
      auto tally = decode_tally(m.value);
      if (!tally || record.causes.contains(m.key)) return std::nullopt;
      // A name this build does not know is not carried into the next write.
      if (std::find(std::begin(kNames), std::end(kNames), m.key) == std::end(kNames)) continue;
      record.causes.emplace(m.key, *tally);
    }
  }
  const json::Array* list = actors->as_array();
  if (list == nullptr) return std::nullopt;
  for (const json::Value& a : *list) {
    auto id = unsigned_of(a);
    if (!id) return std::nullopt;
    record.machine_actors.push_back(*id);
  }
  return record;
}

std::optional<Record> read_health_file(const std::filesystem::path& db_path) {
  std::ifstream in(health_file_path(db_path), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return decode(text.str());
}

std::string encode(const Record& record) {
  std::string out = fmt::format("{{\n  \"version\": {},\n  \"causes\": {{", record.version);
  bool first = true;
  for (const auto& [name, t] : record.causes) {
    // Cause names are this program's own: plain ASCII, nothing to escape.
    out += fmt::format(
        "{}\n    \"{}\": {{\n      \"count\": {},\n      \"first_at_ms\": {},\n      "
        "\"last_at_ms\": {},\n      \"active\": {}\n    }}",
        first ? "" : ",", name, t.count, t.first_at_ms, t.last_at_ms, t.active ? "true" : "false");
    first = false;
  }
  out += record.causes.empty() ? "}" : "\n  }";
  out += ",\n  \"machine_actors\": [";
  for (std::size_t i = 0; i < record.machine_actors.size(); ++i) {
    out += fmt::format("{}\n    {}", i == 0 ? "" : ",", record.machine_actors[i]);
  }
  out += record.machine_actors.empty() ? "]\n}" : "\n  ]\n}";
  return out;
}

void write_health_file(HistoryHealth& health, const std::filesystem::path& db_path) {
  health.write(db_path);
}

}  // namespace sidecar
}  // namespace nolvi::features::history
