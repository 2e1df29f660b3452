/*
 * Joins two sources into one JSON object: the inputs gathered beforehand give the notes part, and
 * the shared state, read in one locked snapshot, gives the offer part. Both parts write their
 * top-level members on every path, with null where there is no value to show. The links in either
 * part come from one helper that puts a language segment into the address.
 */
#include <fmt/format.h>

#include "client/features/updates/updates.hpp"

namespace nolvi::features::updates {

using appearance::UiLanguage;
using platform::shell::Json;

// German with path "download" gives "{site}/de/download"; English returns from inside the switch
// because its pages have no code segment.
std::string site_url(std::string_view site, UiLanguage language, std::string_view path) {
  std::string_view code;
  switch (language) {
    case UiLanguage::Spanish: code = "es"; break;
    case UiLanguage::French: code = "fr"; break;
    case UiLanguage::German: code = "de"; break;
    case UiLanguage::English: return fmt::format("{}/{}", site, path);
  }
  return fmt::format("{}/{}/{}", site, code, path);
}

Json status_reply(const StatusInputs& in, const UpdatesState& updates) {
  const std::optional<UpdateVersion>& running = in.release->version;
  const std::optional<ReleaseNotes>& notes = in.release->notes;
  const std::string& site = updates.settings().site;
  const UpdateOwner owner = updates.owner();
  Json out = Json::object();

  if (running && notes) {
    Json n = Json::object();
    n["version"] = running->text();
    n["summary"] = notes->summary;
    n["blocks"] = blocks_json(notes->blocks);
    n["untranslated"] = in.language != UiLanguage::English;
    n["all_notes_url"] = site_url(site, in.language, "release-notes");
    out["notes"] = std::move(n);
    // Strictly newer than the last seen version: running 1.4.0 with 1.4.0 seen gives null, while
    // no seen version at all counts as news.
    if (in.config.show_whats_new && (!in.seen || *running > *in.seen)) {
      out["whats_new"] = Json{{"version", running->text()}, {"summary", notes->summary}};
    } else {
      out["whats_new"] = nullptr;
    }
  } else {
    out["notes"] = nullptr;
    out["whats_new"] = nullptr;
  }

  // The callback runs with the offer, status and unconfirmed mutexes held, so it must use its
  // arguments; calling offer() or status() on the state in here would lock the same mutex twice.
  updates.snapshot(
      [&](const std::optional<UpdateVersion>& offer, const UpdateStatus& status, bool unconfirmed) {
        const bool offered = in.config.check && running && offer && *offer > *running;
        if (offered) {
          Json u = Json::object();
          u["version"] = offer->text();
          u["url"] = site_url(site, in.language, "download");
          u["owner"] = std::string(owner_text(owner));
          u["install"] = status.view_for(*offer).to_json();
          // The install here replaces the executable and returns; the restart
          // is a step of its own.
          u["install_exits"] = false;
          out["update"] = std::move(u);
        } else {
          out["update"] = nullptr;
        }
        out["check_available"] = in.check_runs;
        // Both numbers are unsigned, so a record day later than today must give 0 instead of
        // wrapping to a huge age. Day 100 read on day 114 gives 14, which just meets the limit
        // below.
        const std::uint64_t since =
            in.record && in.today > in.record->day ? in.today - in.record->day : 0;
        out["check_stale"] = in.config.check && running.has_value() && !offered &&
                             in.record.has_value() && in.record->count >= 2 &&
                             owner != UpdateOwner::PackageManager && unconfirmed && since >= 14;
      });
  return out;
}

}  // namespace nolvi::features::updates
