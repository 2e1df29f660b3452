/*
 * Holds the route of a capture until the front end asks for it, then works out what to open. The
 * slot keeps one route and the time it was stored; the command takes it out and resolves it to
 * nothing, to a record still waiting, or to a journal day with an optional block. An open vault is
 * required before the slot is touched, so a route is not lost while there is none. A record that
 * cannot be placed ends at today's journal day.
 */
#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/features/files/capture/capture.hpp"
#include "client/features/files/journal.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/kernel/paths.hpp"
#include "client/platform/shell/answer.hpp"
#include "client/platform/shell/blocking.hpp"

namespace nolvi::features::files::capture {

namespace {

constexpr std::string_view kTarget = "nolvi_client_lib::features::capture::route";

using Json = nlohmann::ordered_json;

// A negative duration becomes 0, since casting -5 straight to unsigned would give a huge number.
std::uint64_t millis(std::chrono::steady_clock::duration d) {
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

// The active vault's id; none while no vault is open (a broken lock
// counts as none: the route waits).
std::optional<std::string> active_vault(platform::shell::App& app) {
  auto state = app.states().try_get<vaults::ActiveVaultState>();
  if (!state) return std::nullopt;
  auto guard = state->lock();
  if (!guard) return std::nullopt;
  // The id is copied out while the lock is held, so the caller's string does not depend on the
  // guard.
  return **guard;
}

// Where a record route's capture is: where this drain put it, else where
// its witness row says an earlier one did.
std::optional<drain::CaptureLocation> place_record(platform::shell::App& app,
                                                   std::string_view vault_id, const std::string& id,
                                                   const drain::DrainSeams& seams) {
  // Asking for a route runs a drain first, told which id is wanted. The witness lookup below
  // matters only when this drain did not report that record.
  drain::DrainOutcome out = drain::drain_share_sheet_inbox(
      app, vault_id, kernel::paths::default_inbox_dir(), id, drain::DrainMode::Route, seams);
  if (out.route_target) return std::move(out.route_target);
  auto cache = app.states().try_get<kernel::cache_db::CacheDb>();
  auto state = app.states().try_get<kernel::config::AppState>();
  if (!cache || !state) return std::nullopt;
  // A failed lookup is no error of the route: it is a capture not found.
  auto day = cache->capture_witness_day(vault_id, id);
  // Two different misses end here: the lookup failed, or it worked and has no day for this id.
  if (!day || !*day) return std::nullopt;
  return drain::find_filed_capture(*state, vault_id, **day, id);
}

}  // namespace

PendingRoute::PendingRoute(paste::SteadyClock clock) : clock_(std::move(clock)) {
  // An empty clock is replaced, so store and take can call it unchecked. The steady clock keeps a
  // change of the wall clock from altering how long a route has waited.
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

void PendingRoute::store(CaptureRoute route) {
  const auto now = clock_();
  // A poisoned lock is no error: the slot is only ever whole.
  auto slot = slot_.lock();
  *slot = Held{std::move(route), now};
}

std::optional<PendingRoute::Taken> PendingRoute::take() {
  std::optional<Held> held;
  {
    auto slot = slot_.lock();
    // Reading and emptying happen under one lock, so of two concurrent callers only one gets the
    // route.
    held = std::exchange(*slot, std::nullopt);
  }
  if (!held) return std::nullopt;
  return Taken{std::move(held->route), clock_() - held->stored_at};
}

Json to_json(const PendingCapture& pending) {
  if (const auto* waiting = std::get_if<WaitingRecord>(&pending)) {
    Json out = Json::object();
    out["kind"] = "record";
    out["confirm"] = waiting->confirm;
    return out;
  }
  if (const auto* journal = std::get_if<JournalTarget>(&pending)) {
    Json target = Json::object();
    // A seq points at one block of the day. A bare route leaves it empty, which asks the front end
    // to append instead.
    if (journal->seq) {
      target["kind"] = "seq";
      target["seq"] = *journal->seq;
    } else {
      target["kind"] = "append";
    }
    Json out = Json::object();
    out["kind"] = "journal";
    out["day"] = journal->day;
    out["target"] = std::move(target);
    return out;
  }
  // With nothing pending the reply is JSON null, not an empty object.
  return nullptr;
}

JournalTarget open_bare_route(platform::shell::App& app, std::string_view vault_id,
                              const drain::DrainSeams& seams) {
  const auto now = seams.now ? seams.now() : std::chrono::system_clock::now();
  // The day is computed once, so the day ensured below and the day returned agree even if midnight
  // passes in between.
  JournalTarget today{drain::device_capture_day(app, std::nullopt, now), std::nullopt};

  std::string error;
  // Either failure ends up as text in error: no page writes, or a day that could not be made.
  // Neither stops the route.
  if (auto writes = page_writes(app); !writes) {
    error = writes.error();
  } else if (auto made = journal::open_or_create_day(*writes, vault_id, today.day,
                                                     journal::Deletions::Honour);
             !made) {
    error = made.error().message();
  }
  // The front end opens the day either way and shows what it finds.
  if (!error.empty()) {
    log::warn(kTarget, "a bare capture route could not ensure its journal day",
              {{"day", today.day}, {"error", error}});
  }
  return today;
}

PendingCapture take_pending_route(platform::shell::App& app, const drain::DrainSeams& seams) {
  const std::optional<std::string> vault_id = active_vault(app);
  if (!vault_id) return std::monostate{};
  auto pending = app.states().try_get<PendingRoute>();
  if (!pending) return std::monostate{};
  // From here the slot is empty. Whatever is returned is the one answer for this route, and a
  // second call finds nothing unless a new route was stored.
  std::optional<PendingRoute::Taken> taken = pending->take();
  if (!taken) return std::monostate{};

  if (const auto* awaiting = std::get_if<route::AwaitingVault>(&taken->route)) {
    // A wait of exactly kAwaitingVaultLifetime still counts as in time.
    if (taken->waited <= kAwaitingVaultLifetime) return WaitingRecord{awaiting->confirm};
    const std::uint64_t waited_ms = millis(taken->waited);
    // Once too old, a route that needed confirming yields nothing. One that did not need it falls
    // through to the journal.
    if (awaiting->confirm) {
      log::info(kTarget, "a record route waited too long for a vault; it is dropped without asking",
                {{"waited_ms", waited_ms}});
      return std::monostate{};
    }
    log::info(kTarget, "a record route waited too long for a vault; it opens the journal instead",
              {{"waited_ms", waited_ms}});
  } else if (const auto* record = std::get_if<route::Record>(&taken->route)) {
    if (auto found = place_record(app, *vault_id, record->id, seams)) {
      return JournalTarget{std::move(found->day), found->block};
    }
    log::info(kTarget, "a capture route named a record the drain could not place",
              {{"id", record->id}});
  }
  // Reached by an expired route without confirm, by a record that was not found, and by a route of
  // neither kind above.
  return open_bare_route(app, *vault_id, seams);
}

namespace {

void capture_take_pending_command(platform::shell::Invocation&& call) {
  Result<PendingCapture> taken = platform::shell::run_blocking(
      call, [app = call.app]() -> Result<PendingCapture> { return take_pending_route(*app); });
  platform::shell::answer(call.reply, std::move(taken),
                          [](const PendingCapture& p) { return to_json(p); });
}

constexpr platform::shell::CommandBinding kCommands[] = {
    {"capture_take_pending", &capture_take_pending_command},
};

}  // namespace

std::span<const platform::shell::CommandBinding> commands() { return kCommands; }

}  // namespace nolvi::features::files::capture
