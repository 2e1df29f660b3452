/*
 * Builds the account's device list from the relay's listing and the fork check, keeps the last
 * good result in the sync state, and retires other devices. The two handlers at the end drive it:
 * a refresh passes the throttle, fetches the attestation key, asks the relay and stores the cache,
 * while a throttled one answers from that cache. Lists start with this device's own row, and the
 * cache relies on that when it drops the first row and later puts a new one in front. A relay call
 * answered as unauthorized is tried once more after the session is renewed.
 */
#include "client/features/sync/devices/devices.hpp"

#include <fmt/format.h>

#include <limits>

#include "client/features/sync/account/account.hpp"
#include "client/features/sync/config/config.hpp"
#include "client/features/sync/credential/credential.hpp"
#include "client/features/sync/drive/heartbeat/heartbeat.hpp"
#include "client/features/sync/drive/run/session/session.hpp"
#include "client/features/sync/seat/seat.hpp"
#include "client/kernel/clock.hpp"
#include "text/hex.hpp"
#include "text/text.hpp"

namespace nolvi::features::sync::devices {
namespace {

using platform::shell::Json;
namespace forkcheck = sync_protocol::forkcheck;

// Held at the largest 64-bit value instead of wrapping: 1700000000 gives 1700000000000, while
// anything above kMax / 1000 (18446744073709551) gives kMax. The limit is divided rather than the
// input multiplied, so the test itself can't overflow.
std::uint64_t times_1000(std::uint64_t seconds) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return seconds > kMax / 1000 ? kMax : seconds * 1000;
}

// This device's row from what this device knows of itself.
DeviceView own_row(std::uint64_t actor, std::string label) {
  DeviceView row;
  // Sixteen digits with leading zeros, so actor 255 reads 00000000000000ff.
  row.actor = fmt::format("{:016x}", actor);
  row.label = std::move(label);
  row.this_device = true;
  return row;
}

struct Identity {
  std::uint64_t actor = 0;
  std::string label;
};

// The actor id is read first, so its error wins when the label is missing too. refresh and
// cached_list both stop on a failure here, which is why neither returns a list without this
// device's row.
Result<Identity> identity(kernel::account::AccountStore& store) {
  auto actor = store.device_actor_id();
  if (!actor) return std::unexpected(actor.error());
  auto label = local_label(store);
  if (!label) return std::unexpected(label.error());
  return Identity{*actor, std::move(*label)};
}

// Another device as the fork check saw it.
DeviceView sibling_row(const forkcheck::SiblingStatus& sibling) {
  DeviceView row;
  row.last_seen_ms = sibling.last_seen_ms;
  row.actor = sibling.actor_text;
  row.label = sibling.name;
  // Without an attestation the heard time, the stale flag and the agreement stay as the new row
  // has them; the row then tells only what the relay knows.
  if (sibling.attested) {
    row.last_heard_s = sibling.issued_s;
    row.stale = sibling.stale;
    // The standing speaks of the sibling, the row of this device: a sibling that is ahead makes
    // the row read Behind. With no vault in common there is nothing to compare, so the agreement
    // is left alone.
    switch (sibling.standing) {
      case forkcheck::Standing::SiblingAhead: row.agreement = DeviceView::Agreement::Behind; break;
      case forkcheck::Standing::NotAhead: row.agreement = DeviceView::Agreement::InAgreement; break;
      case forkcheck::Standing::NoCommonVault: break;
    }
  }
  return row;
}

// One attempt under the relay client's lock. The guard ends with the function, so the lock is free
// again before refresh renews the session through the same shared client and asks a second time.
Result<relay_client::DevicesResponse> list_once(relay_client::SharedRelayClient& relay) {
  auto guard = relay.lock();
  if (guard.poisoned()) return std::unexpected(relay_client::lock_poisoned_error());
  return relay_client::list_devices(*guard);
}

// Keeps the relay's order and leaves this device's own entry in; refresh passes the actor id
// alongside so that the fork check can tell it apart.
std::vector<forkcheck::DeviceEntry> fork_entries(const relay_client::DevicesResponse& listing) {
  std::vector<forkcheck::DeviceEntry> out;
  out.reserve(listing.devices.size());
  for (const auto& d : listing.devices) {
    forkcheck::DeviceEntry e;
    e.actor = d.actor;
    e.name = d.label;
    if (d.attest) e.attestation = sync_protocol::Bytes(d.attest->begin(), d.attest->end());
    e.last_seen_s = d.last_seen_s;
    out.push_back(std::move(e));
  }
  return out;
}

// A null keeps an unknown time distinct from a time of zero.
Json optional_number(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(); }

// The cast gives null both when no state is set and when the state is of another type;
// refresh_request answers either as not initialised.
std::shared_ptr<drive::state::SyncState> sync_state_of(scheduler::HandlerContext& ctx) {
  return std::dynamic_pointer_cast<drive::state::SyncState>(ctx.states.sync_state);
}

// Under the queue lock: true when the last refresh started less than the
// throttle ago (or the clock reads earlier than it); else this refresh's
// start is kept.
bool throttled(scheduler::Scheduler& scheduler) {
  auto queue = scheduler.queue.lock();
  const scheduler::Monotonic now = scheduler.clock();
  // The entry is missing until the first refresh, which is therefore let through.
  auto last = queue->device_refresh.find(0);
  // With a throttle of five seconds, a start at 100 s blocks a request at 104 s and lets one at
  // 105 s pass.
  if (last != queue->device_refresh.end() &&
      (now < last->second || now - last->second < kRefreshThrottle)) {
    return true;
  }
  // Recorded under the same lock as the test, so two requests can't both pass, and before the
  // relay is asked, so a refresh that fails later still counts. A throttled request doesn't move
  // the time, so repeated asking can't put off the next refresh.
  queue->device_refresh[0] = now;
  return false;
}

}  // namespace

std::string_view others_status_name(OthersStatus status) {
  switch (status) {
    case OthersStatus::Ok: return "ok";
    case OthersStatus::Unreachable: return "unreachable";
    case OthersStatus::Unauthorized: return "unauthorized";
    case OthersStatus::SessionExpired: return "session-expired";
  }
  // Reached only by a value outside the enumeration; it then reads like the status a new
  // DeviceList starts with.
  return "unreachable";
}

Json write_device_list(DeviceList list) {
  Json devices = Json::array();
  for (auto& d : list.devices) {
    Json row = Json::object();
    row["actor"] = std::move(d.actor);
    row["label"] = std::move(d.label);
    row["last_seen_ms"] = optional_number(d.last_seen_ms);
    row["this_device"] = d.this_device;
    row["last_heard_s"] = optional_number(d.last_heard_s);
    // Null where no comparison was made, as in this device's own row, which a reader must be able
    // to tell from either answer.
    if (!d.agreement) {
      row["agreement"] = nullptr;
    } else {
      row["agreement"] = *d.agreement == DeviceView::Agreement::Behind ? "behind" : "in-agreement";
    }
    row["stale"] = d.stale;
    devices.push_back(std::move(row));
  }
  Json out = Json::object();
  out["devices"] = std::move(devices);
  out["others_status"] = std::string(others_status_name(list.others_status));
  out["refreshed_at_ms"] = optional_number(list.refreshed_at_ms);
  return out;
}

Result<Json> device_list_reply(Result<DeviceList> list) {
  if (!list) return std::unexpected(std::move(list.error()));
  return write_device_list(std::move(*list));
}

Result<std::string> local_label(kernel::account::AccountStore& store) {
  auto label = account::device_label(store);
  if (!label) return std::unexpected(label.error());
  // The test for an absent label has to come first, since the second half dereferences it.
  // Trimming serves the test alone: a label of three spaces is refused.
  if (!*label || text::trim_white_space(**label).empty()) {
    return std::unexpected(CommandError::sync("this device has no name. Sign in again"));
  }
  return std::move(**label);
}

// Tells failure from absence: an unreadable section or a failed lookup is an error, a missing
// piece an empty optional. refresh_request treats both alike and goes on without the key.
Result<std::optional<sync_protocol::Key>> held_attestation_key(credential::SessionKeys& session,
                                                               kernel::config::AppState& state) {
  auto section = config::read_sync_section(state);
  if (!section) return std::unexpected(section.error());
  if (!section->email) return std::optional<sync_protocol::Key>();
  auto held =
      session.held_or_cached(*section->email, credential::key_lifetime(section->key_ttl_days),
                             kernel::clock::unix_now_secs());
  if (!held) return std::unexpected(held.error());
  // The account key wipes itself as `held` goes.
  if (!*held || !(*held)->attestation) return std::optional<sync_protocol::Key>();
  return std::optional<sync_protocol::Key>(std::move(*(*held)->attestation));
}

// The identity is read before any relay call, so its failure costs no traffic. From then on a
// relay error ends in a list; the one error still possible is the local view's, which is read only
// when there is a key.
Result<DeviceList> refresh(relay_client::SharedRelayClient& relay,
                           kernel::account::AccountStore& store, db::SyncDb& sync_db,
                           drive::state::SyncState& state,
                           const sync_protocol::Key* attestation_key) {
  auto me = identity(store);
  if (!me) return std::unexpected(me.error());

  // A refresh that fails here shows in the listing's own answer.
  (void)drive::run::session::refresh_token_if_expiring(relay, store);
  auto listing = list_once(relay);
  // Only an unauthorized answer earns a second try, and only once the session is renewed.
  // Otherwise the first error stays in `listing` and picks the status below.
  if (!listing && relay_client::is_unauthorized(listing.error())) {
    if (relay_client::refresh(relay, store)) listing = list_once(relay);
  }

  if (!listing) {
    const CommandError& error = listing.error();
    // Suspension is tested first, so an error that counts as both records the notice rather than
    // clearing it. Any other error leaves a stored notice as it is.
    if (auto suspension = relay_client::suspension_of(error)) {
      relay_client::mark_suspended(store, suspension->sentence);
    } else if (relay_client::is_unauthorized(error)) {
      store.clear_suspension_notice();
    }
    DeviceList alone;
    alone.devices.push_back(own_row(me->actor, std::move(me->label)));
    // The store is asked before the error, so an expired session is named as such even when the
    // last answer was also unauthorized.
    if (store.session_expired()) {
      alone.others_status = OthersStatus::SessionExpired;
    } else if (relay_client::is_unauthorized(error)) {
      alone.others_status = OthersStatus::Unauthorized;
    } else {
      alone.others_status = OthersStatus::Unreachable;
    }
    return alone;
  }

  store.clear_suspension_notice();
  forkcheck::LocalView view;
  // Without a key the view stays empty and the local state isn't read; the fork check still runs
  // and supplies the rows.
  if (attestation_key != nullptr) {
    // What this device attests of each vault, as the heartbeat keeps it.
    auto local = drive::heartbeat::fork_local_view(sync_db, state);
    if (!local) return std::unexpected(local.error());
    view = std::move(*local);
  }
  const auto entries = fork_entries(*listing);
  // One reading of the clock serves both the fork check and the list's refresh time, so the two
  // speak of the same moment.
  const std::uint64_t now = kernel::clock::unix_now_secs();
  auto checked = forkcheck::run_fork_check(me->actor, entries, attestation_key, view, now);

  DeviceView mine = own_row(me->actor, checked.own_name ? *checked.own_name : me->label);
  // The checked result supplies the siblings' rows, so this device's last-seen time has to come
  // from the listing. If the relay doesn't list this device, its row is shown without that time.
  for (const auto& d : listing->devices) {
    if (d.actor == me->actor) mine.last_seen_ms = times_1000(d.last_seen_s);
  }
  DeviceList list;
  list.refreshed_at_ms = times_1000(now);
  list.others_status = OthersStatus::Ok;
  // Must go in before the siblings, because store_cache takes the first element to be this device.
  list.devices.push_back(std::move(mine));
  for (const auto& sibling : checked.siblings) list.devices.push_back(sibling_row(sibling));
  return list;
}

void store_cache(drive::state::SyncState& state, const DeviceList& list) {
  if (list.others_status != OthersStatus::Ok) return;
  drive::state::DeviceListCache cache;
  cache.refreshed_at_ms = list.refreshed_at_ms.value_or(times_1000(kernel::clock::unix_now_secs()));
  // The own row is left out because cached_list builds it anew from the account store. The size
  // test keeps begin() + 1 within bounds; a list of one row gives an empty cache entry, which
  // still reads as ok later.
  if (list.devices.size() > 1) cache.others.assign(list.devices.begin() + 1, list.devices.end());
  // The names of the devices, for readers outside sync (history's authors).
  std::vector<kernel::sync_status::DeviceEntry> names;
  // Unlike the cached rows, the names include this device.
  for (const auto& d : list.devices) names.push_back({d.actor, d.label});
  *state.device_cache.lock() = std::move(cache);
  state.cache_device_entries(std::move(names));
}

Result<DeviceList> cached_list(kernel::account::AccountStore& store,
                               drive::state::SyncState& state) {
  auto me = identity(store);
  if (!me) return std::unexpected(me.error());
  DeviceList list;
  list.devices.push_back(own_row(me->actor, std::move(me->label)));
  // A reader: a poisoned lock still gives what it holds.
  std::optional<drive::state::DeviceListCache> cache = *state.device_cache.lock();
  // The guard was a temporary of the statement above, so the rows are appended from a copy with no
  // lock held.
  if (cache) {
    list.refreshed_at_ms = cache->refreshed_at_ms;
    list.devices.insert(list.devices.end(), cache->others.begin(), cache->others.end());
    // Ok here means that the rows came from a listing that succeeded; the refresh time tells how
    // old they are.
    list.others_status = OthersStatus::Ok;
  } else {
    list.others_status =
        store.session_expired() ? OthersStatus::SessionExpired : OthersStatus::Unreachable;
  }
  return list;
}

// 00ff and ff both give 255, so retire compares ids as numbers and not as text.
std::optional<std::uint64_t> parse_actor_id(std::string_view text) {
  return nolvi::text::parse_hex_u64(text);
}

Result<void> retire(relay_client::SharedRelayClient& relay, kernel::account::AccountStore& store,
                    std::string_view text, const sync_protocol::Key* account_key) {
  auto actor = parse_actor_id(text);
  if (!actor) {
    return std::unexpected(CommandError::sync("invalid device actor id: " + std::string(text)));
  }
  auto own = store.device_actor_id();
  // Without its own id the device couldn't be kept from retiring itself, so a failed read ends the
  // request.
  if (!own) return std::unexpected(own.error());
  if (*own == *actor) {
    return std::unexpected(
        CommandError::sync("this is the current device. Use Sign out to remove it, not Retire"));
  }
  // The last of the refusals, so a bad id or this device's own is reported as such even while the
  // account is locked.
  if (account_key == nullptr) return std::unexpected(CommandError::account_write_needs_unlock());
  (void)drive::run::session::refresh_token_if_expiring(relay, store);
  auto removed = relay_client::delete_device(relay, *account_key, *actor);
  if (!removed && relay_client::is_unauthorized(removed.error())) {
    // A failed renewal replaces the unauthorized error here, whereas refresh keeps the listing's
    // own. After a renewal the second deletion's answer is final.
    if (auto refreshed = relay_client::refresh(relay, store); !refreshed) {
      return std::unexpected(std::move(refreshed.error()));
    }
    removed = relay_client::delete_device(relay, *account_key, *actor);
  }
  return removed;
}

scheduler::Reply refresh_request(scheduler::HandlerContext& ctx) {
  auto state = sync_state_of(ctx);
  if (!state) return std::unexpected(seat::not_initialised());
  // A throttled request still succeeds, with the cached list in the same shape as a fresh one.
  if (throttled(ctx.scheduler)) {
    auto cached = cached_list(*ctx.states.account_store, *state);
    if (!cached) return std::unexpected(cached.error());
    return scheduler::ReplyValue(std::in_place_type<Json>, write_device_list(std::move(*cached)));
  }
  std::optional<sync_protocol::Key> key;
  // The key is optional for a refresh, so a lookup error is dropped.
  if (auto held = held_attestation_key(*ctx.states.session_keys, *ctx.states.app_state); held) {
    key = std::move(*held);
  }
  auto list = refresh(ctx.scheduler.relay, *ctx.states.account_store, *ctx.states.sync_db, *state,
                      key ? &*key : nullptr);
  // The key has no use after the fork check, so it is let go before the error test and the reply.
  key.reset();
  if (!list) return std::unexpected(list.error());
  // Has to come before the reply, which moves the list away. A list that isn't ok is answered but
  // not stored, so earlier cached rows survive a failed refresh.
  store_cache(*state, *list);
  return scheduler::ReplyValue(std::in_place_type<Json>, write_device_list(std::move(*list)));
}

scheduler::Reply retire_request(scheduler::HandlerContext& ctx) {
  // An absent actor becomes an empty text and goes through retire's own check like any other.
  const std::string text = ctx.payload.actor.value_or("");
  auto r = retire(ctx.scheduler.relay, *ctx.states.account_store, text,
                  ctx.account_key ? &*ctx.account_key : nullptr);
  if (!r) return std::unexpected(r.error());
  return scheduler::ReplyValue();
}

}  // namespace nolvi::features::sync::devices
