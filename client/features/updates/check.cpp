/*
 * Runs a repeating check for a newer release on a background thread. start_update_machinery clears
 * old update files, makes the wake channel and starts the thread, whose loop alternates check_pass
 * with a wait on that channel. A pass re-reads the switch, fetches and parses the manifest when a
 * check is due, then updates the shared UpdatesState and a one-line record on disk. PassMemory
 * carries the due time from pass to pass, so a pass that comes early returns without fetching.
 * Failures are logged and end in a later retry, not in the end of the thread.
 */
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "client/base/diagnostics.hpp"
#include "client/base/json_strict.hpp"
#include "client/base/log.hpp"
#include "client/features/updates/updates.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "client/kernel/paths.hpp"

namespace nolvi::features::updates {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::system_clock;

// ------------------------------------------------------------------ clock

namespace clock {

std::uint64_t day_of(system_clock::time_point at) {
  const auto since = at.time_since_epoch();
  // Has to come before the cast: a negative day count would turn into a huge unsigned one. For the
  // rest, the cast drops the part day, so 90,000 seconds give day 1.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::days>(since).count());
}

std::uint64_t today() { return day_of(system_clock::now()); }

namespace {

template <class N>
std::optional<N> number(std::string_view word) {
  if (word.starts_with('+')) word.remove_prefix(1);
  // from_chars takes no leading "+", so one is stripped above. A second sign or a "-" fails here,
  // and a value too big for N fails through `ec`, so 4294967296 is refused as a 32-bit count.
  if (word.empty() || word.front() < '0' || word.front() > '9') return std::nullopt;
  N n = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), n);
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return n;
}

}  // namespace

std::optional<CheckRecord> read_record(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(64, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  // A full buffer may have cut the file in the middle of a number, so it is refused instead of
  // parsed. The longest text write_record makes is 32 bytes: 20 digits, a space, 10 digits and a
  // newline.
  if (text.size() == 64) return std::nullopt;  // no record is this long
  std::vector<std::string_view> words;
  std::string_view rest = text;
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  while (true) {
    const std::size_t start = rest.find_first_not_of(kSpace);
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find_first_of(kSpace), rest.size());
    // The words are views into `text`, which must stay unchanged until both numbers are parsed.
    words.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  if (words.size() != 2) return std::nullopt;
  auto day = number<std::uint64_t>(words[0]);
  auto count = number<std::uint32_t>(words[1]);
  if (!day || !count) return std::nullopt;
  return CheckRecord{*day, *count};
}

void write_record(const stdfs::path& path, std::uint64_t day, std::uint32_t count) {
  if (auto written = kernel::fs::write_atomic(path, fmt::format("{} {}\n", day, count), false);
      !written) {
    log::warn(kTarget, "could not record the update checks",
              {{"error", written.error().message()}});
  }
}

void ensure_record(const stdfs::path& path, std::uint64_t day) {
  // read_record gives none for a damaged file too, so such a file is replaced and its count starts
  // again at 0.
  if (!read_record(path)) write_record(path, day, 0);
}

}  // namespace clock

// ------------------------------------------------------------------ check

namespace check {

std::string FetchError::text() const {
  switch (kind) {
    case Kind::Network: return "network: " + network;
    case Kind::HttpStatus: return fmt::format("http status {}", status);
    case Kind::TooLarge: break;
  }
  return fmt::format("the manifest is larger than {} bytes", kManifestLimit);
}

std::string user_agent(const UpdateVersion& running) {
  return fmt::format("Nolvi/{} ({})", running.text(), kOsName);
}

kernel::net::download::DownloadClient update_agent(const UpdateVersion& running) {
  return kernel::net::download::http_agent(0, user_agent(running));
}

std::expected<std::string, FetchError> fetch_json(
    const kernel::net::download::DownloadClient& client, const std::string& url,
    const std::atomic<bool>* cancel) {
  // Asking for one byte above the limit lets a body of 65,537 bytes show itself as too large,
  // while one of exactly 65,536 still passes the test below.
  auto answer = kernel::net::download::get_small(client, url, kManifestLimit + 1, cancel);
  if (!answer) return std::unexpected(FetchError{FetchError::Kind::Network, answer.error(), 0});
  if (answer->status != 200) {
    return std::unexpected(FetchError{FetchError::Kind::HttpStatus, {}, answer->status});
  }
  if (answer->over_limit || answer->body.size() > kManifestLimit) {
    return std::unexpected(FetchError{FetchError::Kind::TooLarge, {}, 0});
  }
  return std::move(answer->body);
}

// Takes the manifest as an object or as a two-element array in the order version, schema:
// {"version":"0.65.0","schema":1} and ["0.65.0",1] both give 0.65.0. The schema is compared before
// the version text is parsed, so an unknown schema is reported even when its version has another
// form.
std::expected<UpdateVersion, std::string> read_manifest(std::string_view body) {
  namespace js = base::json_strict;
  auto value = js::parse(body);
  if (!value) return std::unexpected(value.error().text());
  const js::Value* version = nullptr;
  const js::Value* schema = nullptr;
  if (const js::Array* items = value->as_array()) {
    if (items->size() != 2) {
      return std::unexpected(fmt::format(
          "invalid length {}, expected struct Manifest with 2 elements", items->size()));
    }
    version = &(*items)[0];
    schema = &(*items)[1];
  } else if (const js::Object* members = value->as_object()) {
    for (const js::Member& m : *members) {
      const js::Value** slot = m.key == "version"  ? &version
                               : m.key == "schema" ? &schema
                                                   : nullptr;
      // Unknown keys are skipped, so a manifest may gain fields without breaking this reader. A
      // repeated known key is an error, as it would be unclear which value counts.
      if (slot == nullptr) continue;
      if (*slot != nullptr) return std::unexpected(fmt::format("duplicate field `{}`", m.key));
      *slot = &m.value;
    }
    if (version == nullptr) return std::unexpected("missing field `version`");
    if (schema == nullptr) return std::unexpected("missing field `schema`");
  } else {
    return std::unexpected(
        fmt::format("invalid type: {}, expected struct Manifest", js::describe(*value)));
  }
  const std::string* text = version->as_string();
  if (text == nullptr) {
    return std::unexpected(
        fmt::format("invalid type: {}, expected a string", js::describe(*version)));
  }
  const std::uint64_t* number = schema->as_unsigned();
  if (number == nullptr) {
    return std::unexpected(fmt::format("invalid type: {}, expected u64", js::describe(*schema)));
  }
  if (*number != 1) return std::unexpected(fmt::format("schema {} is not 1", *number));
  auto parsed = UpdateVersion::parse(*text);
  if (!parsed) return std::unexpected(fmt::format("version {} is not X.Y.Z", *text));
  return *parsed;
}

bool usable_endpoint(std::string_view endpoint) {
  if (endpoint.starts_with("https://") && endpoint.size() > 8) return true;
  constexpr std::string_view kPlain = "http://";
  if (!endpoint.starts_with(kPlain)) return false;
  std::string_view host = endpoint.substr(kPlain.size());
  host = host.substr(0, host.find('/'));
  if (host.starts_with("[::1]")) return host.size() == 5 || host[5] == ':';
  host = host.substr(0, host.find(':'));
  if (host == "localhost") return true;
  // 127.0.0.0/8, written as four decimal parts.
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  // `<=` gives a trailing dot one more round with an empty part, so "127.0.0.1." is refused.
  // Without that dot, `start` ends one past the size and the loop stops.
  for (std::size_t start = 0; start <= host.size();) {
    std::size_t end = std::min(host.find('.', start), host.size());
    std::string_view part = host.substr(start, end - start);
    unsigned n = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (part.empty() || ec != std::errc() || p != part.data() + part.size() || n > 255) {
      return false;
    }
    ++parts;
    start = end + 1;
  }
  return parts == 4;
}

bool check_runs(const UpdaterSettings& settings, const std::optional<UpdateVersion>& running) {
  return running.has_value() && usable_endpoint(settings.endpoint) && !settings.public_key.empty();
}

bool read_check_setting(platform::shell::App& app, bool last) {
  auto state = app.states().try_get<kernel::config::AppState>();
  // With no config state the last value stands as well, without a log line. On the first pass that
  // value is false, so the check stays off until the setting can be read.
  if (!state) return last;
  auto section = config::read_updates_section(*state);
  if (!section) {
    log::warn(kTarget, "could not read [updates]; the update check keeps its last setting",
              {{"error", section.error().message()}});
    return last;
  }
  return section->check;
}

namespace {

constexpr std::chrono::milliseconds kLongestWait = 1h;

// The cap makes a pass run at least hourly, even with the next check 24 hours off. Rounding up
// matters near the due time: 0.4 ms left gives 1 ms, where rounding down would give 0 and repeat
// passes without a pause.
std::chrono::milliseconds wait_until(const PassMemory& memory, system_clock::time_point now) {
  if (!memory.due) return kLongestWait;
  if (*memory.due <= now) return 0ms;
  return std::min(kLongestWait, std::chrono::ceil<std::chrono::milliseconds>(*memory.due - now));
}

void record_result(platform::shell::App& app, UpdatesState& updates, bool confirmed,
                   std::uint64_t today) {
  const bool was_unconfirmed = updates.set_unconfirmed(!confirmed);
  const stdfs::path& path = updates.record_path();
  auto record = clock::read_record(path);
  if (confirmed) {
    // Skips the write when the file already holds today and 0, so repeated confirmed checks on one
    // day leave it alone.
    if (!record || record->day != today || record->count != 0) clock::write_record(path, today, 0);
    if (was_unconfirmed) UpdatesState::announce_changed(app);
    return;
  }
  // The comparison before the subtraction keeps the unsigned difference from wrapping when the
  // clock was set back. With a record of day 20000, a failure on day 20013 changes nothing and one
  // on day 20014 adds 1. The day itself stays, so later failures go on counting, and the count
  // stops at its maximum instead of returning to 0.
  if (!record) {
    clock::write_record(path, today, 0);
  } else if (today > record->day && today - record->day > 13) {
    const std::uint32_t count = record->count == std::numeric_limits<std::uint32_t>::max()
                                    ? record->count
                                    : record->count + 1;
    clock::write_record(path, record->day, count);
  }
  UpdatesState::announce_changed(app);
}

}  // namespace

std::chrono::milliseconds check_pass(platform::shell::App& app, UpdatesState& updates,
                                     const UpdateVersion& running, const Fetcher& fetch,
                                     const Clock& now_of, PassMemory& memory) {
  const system_clock::time_point now = now_of();
  const std::uint64_t today = clock::day_of(now);
  const bool on = read_check_setting(app, memory.was_on);
  if (!on) {
    updates.set_offer(app, std::nullopt);
    updates.set_unconfirmed(false);
    std::error_code ec;
    // A missing file is no failure here. Dropping the record means that time spent switched off
    // doesn't count towards the 13 days, as the next pass with the check on writes a new one.
    if (!stdfs::remove(updates.record_path(), ec) && ec &&
        ec != std::errc::no_such_file_or_directory) {
      log::warn(kTarget, "could not clear the record of the update checks",
                {{"error", ec.message()}});
    }
    // Forgetting the due time makes the check run at once when the setting comes back.
    memory = PassMemory{};
    return kLongestWait;
  }
  // A check runs at start-up and whenever the setting comes back on.
  if (!memory.was_on || !memory.due) memory.due = now;
  memory.was_on = true;
  clock::ensure_record(updates.record_path(), today);
  // Wake-ups and hourly passes before the due time end here, with the setting re-read but nothing
  // fetched.
  if (now < *memory.due) return wait_until(memory, now);

  auto body = fetch(updates.settings().endpoint + "/latest.json");
  std::expected<UpdateVersion, std::string> fetched =
      body ? read_manifest(*body)
           : std::unexpected("the manifest could not be fetched: " + body.error().text());
  // A body that arrived but didn't parse gets its own prefix; a failed fetch already has one from
  // above.
  if (!fetched && body) fetched = std::unexpected("the manifest is malformed: " + fetched.error());
  if (!fetched) log::info(kTarget, "the update check failed", {{"error", fetched.error()}});

  // The fetch can take a while, so the setting is read again before its result is used. Clearing
  // `due` matters because `was_on` is still true: if the switch is back on by the next pass, the
  // empty `due` starts a new check.
  if (!read_check_setting(app, on)) {
    // Switched off meanwhile: the next pass finds it off and does the rest.
    updates.set_offer(app, std::nullopt);
    memory.due.reset();
    return wait_until(memory, now);
  }
  // A manifest older than the running build counts as unconfirmed although it was fetched: with
  // 0.65.0 running, 0.65.0 confirms and 0.64.0 doesn't. The next check is still 24 hours away
  // then, as the shorter retry is for failures.
  record_result(app, updates, fetched && *fetched >= running, today);
  if (fetched) {
    memory.due = now + 24h;
    updates.set_offer(app, *fetched);
  } else {
    memory.due = now + 1h;
  }
  return wait_until(memory, now);
}

void run(platform::shell::App& app, UpdatesState& updates, UpdateVersion running,
         std::shared_ptr<WakeChannel> wake, const Fetcher& fetch, const Clock& now) {
  // Starts as switched off with nothing due, which makes the first pass with the check on fetch at
  // once.
  PassMemory memory;
  while (true) {
    const std::chrono::milliseconds wait = check_pass(app, updates, running, fetch, now, memory);
    // A closed channel ends the thread: nothing can wake it any more, and
    // going on would pass again without waiting.
    if (wake->wait_for(wait) == WakeChannel::Wait::Closed) return;
  }
}

}  // namespace check

// ------------------------------------------------------------ start-up

void remove_old_update_files(const stdfs::path& folder, const UpdateVersion& running) {
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    constexpr std::string_view kPrefix = "Nolvi_";
    if (std::string_view(name).starts_with(kPrefix)) {
      std::string_view rest = std::string_view(name).substr(kPrefix.size());
      // With 0.65.0 running, "Nolvi_0.66.0_x64" is cut to "0.66.0" and kept, while
      // "Nolvi_0.65.0_x64" goes. Names whose version doesn't parse go too.
      auto version = UpdateVersion::parse(rest.substr(0, rest.find('_')));
      if (version && *version > running) continue;
    }
    std::error_code removed;
    // A folder that isn't empty can't be removed this way; it is logged and stays, and the loop
    // goes on.
    if (!stdfs::remove(it->path(), removed) && removed) {
      log::debug(std::string(kTarget) + "::install", "could not remove an old update file",
                 {{"error", removed.message()}, {"name", name}});
    }
  }
}

void start_update_machinery(platform::shell::App& app) {
  const auto& running = current_release_notes().version;
  auto updates = app.states().try_get<UpdatesState>();
  // Passing this test also guarantees that `running` holds a version, which the dereferences below
  // rely on.
  if (!updates || !check::check_runs(updates->settings(), running)) return;

  remove_old_update_files(kernel::paths::updates_dir(), *running);

  auto wake = std::make_shared<WakeChannel>();
  updates->set_waker(wake);
  // An outside edit of the file may turn the check on or off.
  app.events().listen("config://changed", [wake](const platform::shell::Json&) { wake->send(); });

  const kernel::net::download::DownloadClient client = check::update_agent(*running);
  check::Fetcher fetch = [client, updates](const std::string& url) {
    return check::fetch_json(client, url, &updates->exiting());
  };
  // The thread has its own hold on the version, channel and fetcher but takes `app` by reference,
  // so it must end before `app` does; stop_update_machinery asks for that.
  auto started = base::diagnostics::spawn(
      "nolvi-update-check", [&app, updates, version = *running, wake, fetch = std::move(fetch)] {
        check::run(app, *updates, version, wake, fetch, [] { return system_clock::now(); });
      });
  if (!started) {
    log::warn(kTarget, "the update check could not start", {{"error", started.error().message()}});
    updates->set_waker(nullptr);
    return;
  }
  updates->keep_thread(std::move(*started));
}

void stop_update_machinery(platform::shell::App& app) {
  // Does nothing when no UpdatesState was registered.
  if (auto updates = app.states().try_get<UpdatesState>()) updates->end_threads();
}

}  // namespace nolvi::features::updates
