// The dispatcher: what each request kind needs before its handler runs,
// the handlers this build has, the follow-ups and the reply.

#include "client/base/log.hpp"
#include "client/features/history/for_sync.hpp"
#include "client/features/sync/account/account.hpp"
#include "client/features/sync/commands/commands.hpp"
#include "client/features/sync/config/config.hpp"
#include "client/features/sync/credential/credential.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/devices/devices.hpp"
#include "client/features/sync/drive/assets/scan.hpp"
#include "client/features/sync/drive/state/state.hpp"
#include "client/features/sync/keys/kit/kit.hpp"
#include "client/features/sync/keys/kit_rotation.hpp"
#include "client/features/sync/onboarding/onboarding.hpp"
#include "client/features/sync/reachability/reachability.hpp"
#include "client/features/sync/recovery/recovery.hpp"
#include "client/features/sync/recovery/requests/requests.hpp"
#include "client/features/sync/scheduler/scheduler.hpp"
#include "client/features/sync/seat/seat.hpp"
#include "client/features/sync/transition/transition.hpp"
#include "client/kernel/clock.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/kernel/config/vaults.hpp"
#include "client/kernel/exhaustion/exhaustion.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "client/kernel/sync_status/sync_state.hpp"
#include "client/platform/shell/app.hpp"

namespace nolvi::features::sync::scheduler {
namespace {

// Takes one scheduler request from its kind to its reply. The kind's number picks a row of the
// rule table and a slot of the handler table; the row says which states to fetch, whether to
// refuse while offline by choice, what to prepare and what to follow up with. The results travel
// in a context that the handler reads, and a success triggers the follow-up before the reply is
// sent. Handlers dereference fetched states without a test, so a row and its handler have to
// change together.
constexpr std::string_view kTarget = "nolvi_client_lib::features::sync::scheduler";

// The states a kind's handler uses, fetched in this order.
enum StateBit : std::uint8_t {
  // Each bit stands for one slot of States, so a rule joins them with | and fetch_states tests
  // them one by one.
  kStore = 1 << 0,
  kUnlocked = 1 << 1,
  kSession = 1 << 2,
  kApp = 1 << 3,
  kReach = 1 << 4,
  kSyncDb = 1 << 5,
  kSyncState = 1 << 6,
};
// The sets build on each other: kAccountStates is 1+2+4+8 = 15, kVaultStates adds 32 and 64 for
// 111, and kAll adds kReach (16) for 127, which is every bit above.
constexpr std::uint8_t kAccountStates = kStore | kUnlocked | kSession | kApp;
constexpr std::uint8_t kVaultStates = kAccountStates | kSyncDb | kSyncState;
constexpr std::uint8_t kAll = kVaultStates | kReach;

// Who weighs the user's choice to be offline: the dispatcher refuses the
// kind itself (Yes), the handler is given the reachability (Handler), or
// nobody (No).
enum class OfflineRule : std::uint8_t { Handler, Yes, No };

// The preparations before the handler.
enum Prep : std::uint8_t {
  // Preparations read fetched states: kSignedIn needs kSession and kApp in the same rule, while
  // kVaultName and kFolder need kApp. A rule that sets one without the other makes prepare
  // dereference a null pointer.
  kSignedIn = 1 << 0,   // the signed-in account's key, required
  kVaultName = 1 << 1,  // the vault's configured name
  kFolder = 1 << 2,     // the file write lock and the vault's folder
  kHeldKey = 1 << 3,    // the key this device holds, when it holds one
};

// Work done after a handler succeeded. Several of these look at the value it returned to decide
// whether anything happens.
enum class FollowUp : std::uint8_t {
  None,
  KitResume,
  KitResumeWithoutAddress,  // Register: only when no address waits for verification
  EnqueueVault,             // EnableVault
  EnqueueActiveThenKitResume,
  KitResumeWhenRejoined,
  LogAdoptedWinner,
};

// A row is tied to its kind by its position in the table, not by the name, which only kind_name
// reads.
struct KindRule {
  std::string_view name;
  std::uint8_t states;
  OfflineRule offline;
  std::uint8_t prep;
  FollowUp follow_up;
};

using O = OfflineRule;
using F = FollowUp;

// The row order has to match the numbers of RequestKind, since lookups index by that number; two
// swapped rows give two kinds each other's states and rules. The size is fixed by kRequestKinds,
// so one row too many fails to compile, but one too few compiles and leaves a zeroed row at the
// end: an empty name, no states, OfflineRule::Handler, no preparation and no follow-up.
constexpr std::array<KindRule, kRequestKinds> kRules = {{
    {"RelayHealth", kReach, O::Handler, 0, F::None},
    {"Register", kAll, O::Handler, 0, F::KitResumeWithoutAddress},
    {"RequestAddressVerification", kReach, O::Handler, 0, F::None},
    {"VerifyAddress", kAll, O::Handler, 0, F::None},
    {"ResetRequest", kReach, O::Handler, 0, F::None},
    {"ResetComplete", kAll, O::Handler, 0, F::KitResume},
    {"ResetUndo", kStore | kApp | kReach, O::Handler, 0, F::None},
    {"ResetCancel", kReach, O::Handler, 0, F::None},
    {"ResetWithKitWords", kVaultStates, O::Yes, 0, F::None},
    {"ResetWithKitFile", kVaultStates, O::Yes, 0, F::None},
    {"ResetMintAccountKit", kStore | kSession | kApp, O::Yes, 0, F::None},
    {"Login", kAll, O::Handler, 0, F::KitResume},
    {"Logout", kAccountStates | kSyncState, O::No, 0, F::None},
    {"StartOver", kVaultStates, O::No, 0, F::None},
    {"DeleteAccount", kAccountStates | kSyncState | kReach, O::Handler, 0, F::None},
    {"Unlock", kVaultStates, O::No, 0, F::EnqueueActiveThenKitResume},
    {"ChangeMasterPassword", kVaultStates, O::Yes, 0, F::None},
    {"EnableVault", kAll, O::Handler, kFolder, F::EnqueueVault},
    {"RebuildVault", kAll, O::Handler, 0, F::None},
    {"NewVaultIdentity", kVaultStates, O::Yes, kSignedIn | kVaultName, F::KitResume},
    {"ReestablishVault", kVaultStates, O::Yes, kSignedIn, F::KitResume},
    {"SetRelayUrl", kStore | kApp | kSyncState | kReach, O::Handler, 0, F::None},
    {"RebindRelay", kStore | kApp | kSyncState | kReach, O::Handler, 0, F::None},
    {"ListRemoteVaults", kStore | kSession | kApp | kSyncDb, O::Yes, 0, F::None},
    {"RecoverVault", kVaultStates, O::Yes, 0, F::KitResume},
    {"ResetVault", kVaultStates, O::Yes, kVaultName, F::None},
    {"RejoinVault", kVaultStates, O::Yes, 0, F::KitResumeWhenRejoined},
    {"RejoinTarget", kVaultStates, O::Yes, 0, F::None},
    {"AdoptPage", kVaultStates, O::No, kFolder, F::None},
    {"SupersedePage", kVaultStates, O::No, kFolder, F::None},
    {"AdoptAllPages", kVaultStates, O::No, kFolder, F::None},
    {"SupersedeAllPages", kVaultStates, O::No, kFolder, F::None},
    {"SupersedeVault", kVaultStates, O::No, kSignedIn | kVaultName, F::KitResume},
    {"RevealRecoveryKit", kStore | kSession | kApp, O::No, kSignedIn, F::None},
    {"SaveRecoveryKit", kStore | kSession | kApp, O::No, kSignedIn, F::None},
    {"AcknowledgeRecoveryKit", kStore | kSession | kApp, O::No, 0, F::None},
    {"RotateRecoveryKit", kVaultStates, O::Yes, kSignedIn, F::LogAdoptedWinner},
    {"SetUpRecoveryKit", kVaultStates, O::Yes, kSignedIn, F::None},
    {"ResumeKitRotation", kVaultStates, O::Yes, kSignedIn, F::None},
    {"RefreshDevices", kStore | kSession | kApp | kSyncDb | kSyncState, O::No, 0, F::None},
    {"RetireDevice", kStore | kSession | kApp | kSyncState, O::No, kHeldKey, F::None},
}};

// The first missing state ends the request.
Result<void> fetch_states(platform::shell::App& app, std::uint8_t bits, States& out) {
  // The type of the slot selects what is fetched, so one lambda serves every kind of state. A bit
  // that isn't set counts as success and leaves its slot null, which is why a handler may only use
  // what its rule asks for.
  auto take = [&](StateBit bit, auto& slot) -> Result<void> {
    if ((bits & bit) == 0) return {};
    using T = typename std::remove_reference_t<decltype(slot)>::element_type;
    auto got = seat::fetch<T>(app);
    if (!got) return std::unexpected(got.error());
    slot = std::move(*got);
    return {};
  };
  // With both the account store and the sync database missing, the caller gets the store's error,
  // and the database is not tried.
  if (auto r = take(kStore, out.account_store); !r) return r;
  if (auto r = take(kUnlocked, out.unlocked_keys); !r) return r;
  if (auto r = take(kSession, out.session_keys); !r) return r;
  if (auto r = take(kApp, out.app_state); !r) return r;
  if (auto r = take(kReach, out.reachability); !r) return r;
  if (auto r = take(kSyncDb, out.sync_db); !r) return r;
  return take(kSyncState, out.sync_state);
}

// A reachability state that isn't registered counts as not offline, so the request goes on.
bool offline_by_choice(platform::shell::App& app) {
  auto reach = app.states().try_get<reachability::ReachabilityState>();
  return reach && reach->value.load() == relay_client::kOffline;
}

// Handles the bits in a fixed order and returns at the first failure, in which case serve never
// calls the handler. What an earlier bit stored stays in the context until serve drops it.
Result<void> prepare(HandlerContext& ctx, std::uint8_t prep) {
  platform::shell::App& app = ctx.app;
  States& st = ctx.states;
  // A request without a vault id continues with an empty one, and the lookups below decide whether
  // that is an error. Kinds that set none of the vault bits don't use it.
  const std::string vault_id = ctx.payload.vault_id.value_or("");
  if (prep & kSignedIn) {
    auto key = seat::require_signed_in(*st.session_keys, *st.app_state);
    if (!key) return std::unexpected(key.error());
    ctx.account_key.emplace(std::move(*key));
  }
  if (prep & kVaultName) {
    auto vault = commands::find_vault(*st.app_state, vault_id);
    if (!vault) return std::unexpected(vault.error());
    ctx.vault_name = vault->name;
  }
  if (prep & kFolder) {
    auto lock = seat::fetch<kernel::fs::FileWriteLock>(app);
    if (!lock) return std::unexpected(lock.error());
    // Stored in the context so that it is still there when the handler runs, after this function
    // has returned.
    ctx.write_lock = std::move(*lock);
    auto folder = commands::find_vault_path(*st.app_state, vault_id);
    if (folder) {
      ctx.vault_folder = folder->string();
    } else if (ctx.kind != RequestKind::EnableVault) {
      // EnableVault runs without the folder; the page kinds need it.
      return std::unexpected(folder.error());
    }
  }
  if (prep & kHeldKey) {
    // A failed lookup and an absent key both leave account_key empty without ending the request.
    // That differs from kSignedIn, so a handler of a kind with this bit has to expect a context
    // without a key.
    if (auto held = seat::held_account_key(app); held && *held)
      ctx.account_key.emplace(std::move(**held));
  }
  return {};
}

// Called only with a successful reply, and before that reply is sent. It returns nothing, so
// trouble in here can't turn the handler's success into an error.
void follow_up(platform::shell::App& app, Scheduler& scheduler, const HandlerContext& ctx,
               FollowUp what, const ReplyValue& value) {
  switch (what) {
    case FollowUp::None: return;
    case FollowUp::KitResume: return queue_kit_rotation_resume(app, scheduler);
    case FollowUp::KitResumeWithoutAddress: {
      // Only a reply that holds an address stops the resume. An empty optional, or a value of
      // another type for which get_if gives null, lets it be queued.
      const auto* address = std::get_if<std::optional<std::string>>(&value);
      if (address != nullptr && address->has_value()) return;
      return queue_kit_rotation_resume(app, scheduler);
    }
    case FollowUp::EnqueueVault: {
      // The worker is the caller: it finds the vault due on its next pass.
      auto guard = scheduler.queue.lock();
      enqueue_vault(*guard, ctx.payload.vault_id.value_or(""));
      return;
    }
    case FollowUp::EnqueueActiveThenKitResume: {
      {
        // The inner block gives the queue lock back before the resume is queued, because
        // queue_kit_rotation_resume locks the same queue. Holding it across that call would lock
        // it twice on one thread.
        auto guard = scheduler.queue.lock();
        enqueue_active_vault(*guard);
      }
      return queue_kit_rotation_resume(app, scheduler);
    }
    case FollowUp::KitResumeWhenRejoined: {
      // RejoinVault answers its outcome's number; 0 is Rejoined.
      const auto* outcome = std::get_if<std::uint8_t>(&value);
      // get_if matches only a value stored as exactly std::uint8_t, which is why the RejoinVault
      // handler casts its outcome. Storing another integer type there would silently end the
      // resumes.
      if (outcome != nullptr && *outcome == 0) queue_kit_rotation_resume(app, scheduler);
      return;
    }
    case FollowUp::LogAdoptedWinner: {
      const auto* adopted = std::get_if<bool>(&value);
      // This is the flag that the RotateRecoveryKit handler returns; false just means there is
      // nothing to log.
      if (adopted != nullptr && *adopted) {
        log::info(kTarget, "the recovery-kit rotation adopted another device's kit");
      }
      return;
    }
  }
}

// Takes the request by reference, since dispatch_request still needs its reply channel once the
// result is known. Every early return below happens before the handler and so skips the follow-up
// too.
Reply serve(platform::shell::App& app, Scheduler& scheduler, SchedulerRequest& request) {
  const auto index = static_cast<std::size_t>(request.kind);
  // A number outside the tables has to be caught before either is indexed.
  if (index >= kRequestKinds) {
    return std::unexpected(CommandError::sync("this request is not available in this build"));
  }
  const KindRule& rule = kRules[index];
  States states;
  // Fetching comes before the offline test, so a missing state is reported even when the user
  // chose to be offline.
  if (auto r = fetch_states(app, rule.states, states); !r) return std::unexpected(r.error());
  // Refusing here, before the preparations, means that an offline refusal needs neither a
  // signed-in account nor a known vault. Kinds marked Handler pass this point and get the choice
  // through their reachability state.
  if (rule.offline == OfflineRule::Yes && offline_by_choice(app)) {
    return std::unexpected(CommandError::offline());
  }
  // A kind can have a rule and still no handler; it then gets the same answer as an unknown kind.
  const Handler& handler = scheduler.handlers[index];
  if (!handler) {
    return std::unexpected(CommandError::sync("this request is not available in this build"));
  }
  HandlerContext ctx{app, scheduler, request.kind, request.payload, states};
  // After this, the required key, vault name and write lock are in the context. The folder of
  // EnableVault and the held key are the two parts that may still be absent.
  if (auto r = prepare(ctx, rule.prep); !r) return std::unexpected(r.error());
  Reply reply = handler(ctx);
  // The account key is wiped as it leaves the context.
  ctx.account_key.reset();
  // An error skips this: a failed EnableVault does not enqueue its vault. The follow-up sees the
  // context without its account key, so it can't depend on one.
  if (reply) follow_up(app, scheduler, ctx, rule.follow_up, *reply);
  return reply;
}

}  // namespace

// After this a missing text and an empty one look the same. Handlers that must tell them apart
// have to pass the optional itself.
std::string payload_text(const std::optional<std::string>& text) { return text.value_or(""); }

// Returns a reference, so the fallback is a static object that outlives the call. A secret that is
// present is lent, not copied, and the reference holds only while the payload's optional does.
const sync_protocol::SecretText& payload_secret(const std::optional<sync_protocol::SecretText>& s) {
  static const sync_protocol::SecretText kEmpty;
  return s ? *s : kEmpty;
}

// Adapts steps that yield no value to the handlers' return type. Success becomes a default
// ReplyValue, and the error is copied because the result is const.
Reply nothing(const Result<void>& r) {
  if (!r) return std::unexpected(r.error());
  return ReplyValue();
}

// The sync feature's own state behind the registered sync state.
Result<drive::state::SyncState*> drive_state(HandlerContext& c) {
  // The cast gives null for a state of another type and also for an empty slot, as when a rule
  // leaves out kSyncState; both end as not initialised. The result is borrowed from the context's
  // slot, so it must not be kept beyond the request.
  auto* state = dynamic_cast<drive::state::SyncState*>(c.states.sync_state.get());
  if (state == nullptr) return std::unexpected(seat::not_initialised());
  return state;
}

// Checks the range first, so it can be called with any number. The view points at static storage
// and stays valid after the call.
std::string_view kind_name(RequestKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  return index < kRequestKinds ? kRules[index].name : std::string_view("Unknown");
}

// Dereferences three fetched states, so a kind that uses this needs kStore, kSyncDb and kApp in
// its rule, as kVaultStates provides.
keys::kit_rotation::Context rotation_context(HandlerContext& c) {
  return {*c.states.account_store, c.scheduler.relay, *c.states.sync_db, *c.states.app_state};
}

namespace {

// The signed-in check of a kit reset, made once the kit has been read.
keys::kit::SignedIn signed_in(HandlerContext& c) {
  // Captures the context by reference, so the returned check may only be called while the handler
  // runs. The two kit reset kinds leave kSignedIn out of their rules, as that preparation would
  // make the check before the kit is read.
  return [&c] { return seat::require_signed_in(*c.states.session_keys, *c.states.app_state); };
}

// KitResetOutcome: {"reopened":n,"unopenable":n}.
Reply kit_reset_reply(Result<keys::kit::RewrapCounts> counts) {
  // Only a failed reset becomes an error. A non-zero unopenable count still goes out as a success,
  // so the front end has to look at it.
  if (!counts) return std::unexpected(counts.error());
  platform::shell::Json outcome = platform::shell::Json::object();
  outcome["reopened"] = counts->reopened;
  outcome["unopenable"] = counts->unopenable;
  return ReplyValue(std::move(outcome));
}

// What a sign-in reaches, from the fetched states.
template <class F>
Reply with_sign_in(HandlerContext& c, F&& run) {
  // Resolving the sync state is the one step here that can fail, so it comes before the struct.
  // The others are dereferenced directly and rely on kAll, which the kinds that come through here
  // have in their rules.
  auto sync_state = drive_state(c);
  if (!sync_state) return std::unexpected(sync_state.error());
  const commands::SignInStates states{
      c.scheduler.relay, *c.states.account_store, *c.states.session_keys,      *c.states.sync_db,
      **sync_state,      *c.states.app_state,     c.states.reachability->value};
  return std::forward<F>(run)(states);
}

// The inputs of the vault recovery requests, with the worker's lineage
// steps.
template <class F>
Reply with_request_inputs(HandlerContext& c, F&& run) {
  auto sync_state = drive_state(c);
  if (!sync_state) return std::unexpected(sync_state.error());
  const transition::Handlers handlers =
      worker_lineage_handlers(*c.states.unlocked_keys, **sync_state);
  // Not const, unlike the structs of the neighbouring helpers, because the callers' lambdas take
  // the inputs by mutable reference.
  recovery::requests::RequestInputs in{c.scheduler.relay,
                                       *c.states.sync_db,
                                       *c.states.account_store,
                                       *c.states.unlocked_keys,
                                       *c.states.session_keys,
                                       *c.states.app_state,
                                       **sync_state,
                                       handlers};
  return std::forward<F>(run)(in);
}

// The states of EnableVault and RebuildVault, with the worker's lineage
// steps.
template <class F>
Reply with_vault_states(HandlerContext& c, F&& run) {
  auto sync_state = drive_state(c);
  if (!sync_state) return std::unexpected(sync_state.error());
  const transition::Handlers handlers =
      worker_lineage_handlers(*c.states.unlocked_keys, **sync_state);
  // The last member is null for RebuildVault, whose rule has no kFolder preparation. For
  // EnableVault it is the lock that prepare stored, even when the vault's folder was not found.
  const commands::VaultStates st{c.scheduler.relay,
                                 *c.states.sync_db,
                                 *c.states.account_store,
                                 *c.states.unlocked_keys,
                                 *c.states.session_keys,
                                 **sync_state,
                                 *c.states.app_state,
                                 c.states.reachability->value,
                                 handlers,
                                 c.write_lock.get()};
  return std::forward<F>(run)(st);
}

// The vault's configured name, as the label a restart publishes.
std::optional<sync_protocol::Bytes> label_of(const HandlerContext& c) {
  // The name is there only for kinds whose rule has kVaultName. No name gives no label, while an
  // empty name gives an empty one.
  if (!c.vault_name) return std::nullopt;
  // Copies the bytes of the name as they are, with no terminator: "Work" becomes four bytes.
  return sync_protocol::Bytes(c.vault_name->begin(), c.vault_name->end());
}

// The configured vault's folder.
Result<std::filesystem::path> vault_folder(HandlerContext& c) {
  // Used by ResetVault and SupersedeVault, whose rules don't have kFolder. They need the path but
  // not the write lock that comes with that preparation.
  return commands::find_vault_path(*c.states.app_state, payload_text(c.payload.vault_id));
}

// Runs a page verb over the vault the request names, with its folder and
// the file write lock the preparations found.
template <class Verb>
Reply with_page_verb(HandlerContext& c, Verb&& verb) {
  auto sync_state = drive_state(c);
  if (!sync_state) return std::unexpected(sync_state.error());
  // For the page kinds prepare has already ended a request without a lock or folder. This test
  // covers a rule that lacks kFolder, before both are dereferenced below.
  if (!c.write_lock || !c.vault_folder) return std::unexpected(seat::not_initialised());
  // Neither of these two is required: a state that isn't registered goes on as a null pointer
  // instead of ending the request. The locals keep their handles until the verb has returned,
  // since the context holds only raw pointers.
  auto history = c.app.states().try_get<history::db::HistoryDb>();
  auto exhaustion = c.app.states().try_get<kernel::exhaustion::ExhaustionState>();
  const onboarding::VerbContext context{.relay = c.scheduler.relay,
                                        .sync_db = *c.states.sync_db,
                                        .unlocked = *c.states.unlocked_keys,
                                        .account = *c.states.account_store,
                                        .state = **sync_state,
                                        .write_lock = *c.write_lock,
                                        .local_id = payload_text(c.payload.vault_id),
                                        .folder = *c.vault_folder,
                                        .history = history.get(),
                                        .exhaustion = exhaustion.get(),
                                        .after_read = {}};
  return nothing(std::forward<Verb>(verb)(context));
}

}  // namespace

HandlerTable built_in_handlers() {
  HandlerTable table;
  // Turns a kind into its slot by the same number that serve uses to look it up.
  auto at = [&](RequestKind kind) -> Handler& { return table[static_cast<std::size_t>(kind)]; };
  at(RequestKind::RelayHealth) = [](HandlerContext& c) -> Reply {
    auto value = reachability::relay_health(c.scheduler.relay, c.states.reachability.get());
    if (!value) return std::unexpected(value.error());
    return ReplyValue(*value);
  };
  at(RequestKind::Register) = [](HandlerContext& c) -> Reply {
    return with_sign_in(c, [&](const commands::SignInStates& st) -> Reply {
      auto waiting = commands::registration::handle(c.scheduler.relay, *c.states.account_store,
                                                    c.states.reachability->value, c.payload,
                                                    commands::SignIn::over(st, false));
      if (!waiting) return std::unexpected(waiting.error());
      // The optional is moved in as it is, because the KitResumeWithoutAddress follow-up looks for
      // exactly that type to learn whether an address waits for verification.
      return ReplyValue(std::move(*waiting));
    });
  };
  at(RequestKind::Login) = [](HandlerContext& c) -> Reply {
    return with_sign_in(c, [&](const commands::SignInStates& st) {
      return nothing(commands::login(st, payload_text(c.payload.email),
                                     payload_secret(c.payload.password),
                                     payload_text(c.payload.device_name), true));
    });
  };
  at(RequestKind::ResetMintAccountKit) = [](HandlerContext& c) -> Reply {
    // The rule for this kind sets no preparation, so the handler makes the sign-in check itself
    // and holds the key in a local instead of the context.
    auto key = seat::require_signed_in(*c.states.session_keys, *c.states.app_state);
    if (!key) return std::unexpected(key.error());
    auto minted =
        commands::reset_mint_account_kit(*key, c.scheduler.relay, *c.states.account_store);
    if (!minted) return std::unexpected(minted.error());
    return ReplyValue(*minted);
  };
  at(RequestKind::VerifyAddress) = [](HandlerContext& c) -> Reply {
    return nothing(
        commands::verify::handle(c.scheduler.relay, c.states.reachability->value, c.payload));
  };
  at(RequestKind::ResetComplete) = [](HandlerContext& c) -> Reply {
    return with_sign_in(c, [&](const commands::SignInStates& st) {
      return nothing(commands::reset::complete(c.scheduler.relay, c.states.reachability->value,
                                               c.payload, commands::SignIn::over(st, true)));
    });
  };
  at(RequestKind::StartOver) = [](HandlerContext& c) -> Reply {
    auto sync_state = drive_state(c);
    if (!sync_state) return std::unexpected(sync_state.error());
    commands::StartOverInputs inputs{c.scheduler,
                                     *c.states.sync_db,
                                     *c.states.account_store,
                                     *c.states.unlocked_keys,
                                     *c.states.session_keys,
                                     **sync_state,
                                     *c.states.app_state};
    auto outcome = commands::start_over(inputs);
    if (!outcome) return std::unexpected(outcome.error());
    // The outcome is answered by name, as a JSON value, where RejoinVault answers a number. No
    // follow-up reads it.
    return ReplyValue(platform::shell::Json(commands::start_over_outcome_name(*outcome)));
  };
  at(RequestKind::SetRelayUrl) = [](HandlerContext& c) -> Reply {
    auto sync_state = drive_state(c);
    if (!sync_state) return std::unexpected(sync_state.error());
    return nothing(commands::relay::set_relay_url(
        c.scheduler.relay, *c.states.account_store, **sync_state, *c.states.app_state,
        c.states.reachability->value, payload_text(c.payload.url)));
  };
  at(RequestKind::RequestAddressVerification) = [](HandlerContext& c) -> Reply {
    return nothing(commands::request_address_verification(
        payload_text(c.payload.email), c.scheduler.relay, c.states.reachability->value));
  };
  at(RequestKind::ResetRequest) = [](HandlerContext& c) -> Reply {
    return nothing(commands::reset_request(payload_text(c.payload.email), c.scheduler.relay,
                                           c.states.reachability->value));
  };
  at(RequestKind::ResetUndo) = [](HandlerContext& c) -> Reply {
    return nothing(commands::reset_undo(
        payload_text(c.payload.email), payload_secret(c.payload.password), c.scheduler.relay,
        *c.states.account_store, *c.states.app_state, c.states.reachability->value));
  };
  at(RequestKind::ResetCancel) = [](HandlerContext& c) -> Reply {
    return nothing(commands::reset_cancel(payload_secret(c.payload.token), c.scheduler.relay,
                                          c.states.reachability->value));
  };
  at(RequestKind::RotateRecoveryKit) = [](HandlerContext& c) -> Reply {
    // The kSignedIn preparation fills the key or ends the request, so this holds as long as the
    // rule keeps that bit. The test, repeated in the other handlers that use the key, stops a
    // changed rule from leading to an empty optional being dereferenced.
    if (!c.account_key) return std::unexpected(seat::not_initialised());
    auto answer = keys::kit_rotation::rotate_recovery_kit(*c.account_key, rotation_context(c));
    if (!answer) return std::unexpected(answer.error());
    // A plain bool, as the LogAdoptedWinner follow-up expects; only this flag of the answer
    // reaches the caller.
    return ReplyValue(answer->adopted);
  };
  at(RequestKind::ResumeKitRotation) = [](HandlerContext& c) -> Reply {
    if (!c.account_key) return std::unexpected(seat::not_initialised());
    auto counts = keys::kit_rotation::resume_kit_rotation(*c.account_key, rotation_context(c));
    if (!counts) return std::unexpected(counts.error());
    // The counts serve only to tell success from failure here, and the caller gets an empty reply.
    return ReplyValue();
  };
  at(RequestKind::ListRemoteVaults) = [](HandlerContext& c) -> Reply {
    auto list =
        recovery::list_remote_vaults(c.scheduler.relay, *c.states.sync_db, *c.states.account_store,
                                     *c.states.app_state, *c.states.session_keys);
    if (!list) return std::unexpected(list.error());
    return ReplyValue(recovery::to_json(*list));
  };
  at(RequestKind::RecoverVault) = [](HandlerContext& c) -> Reply {
    auto sync_state = drive_state(c);
    if (!sync_state) return std::unexpected(sync_state.error());
    // The registry has no bit among the fetched states, so the handler gets it itself, and a
    // missing one ends the request before anything is recovered.
    auto registry = seat::fetch<recovery::VaultRegistry>(c.app);
    if (!registry) return std::unexpected(registry.error());
    recovery::RecoverInputs in{**registry,
                               c.scheduler.relay,
                               *c.states.sync_db,
                               *c.states.account_store,
                               *c.states.unlocked_keys,
                               *c.states.session_keys,
                               *c.states.app_state,
                               **sync_state};
    // The vault's hex text falls back to an empty string, but the path is passed on as an
    // optional, so an absent path stays distinct from an empty one.
    const recovery::RecoverRequest request{payload_text(c.payload.vault_hex), c.payload.path,
                                           c.payload.name, c.payload.fresh_copy};
    auto entry = recovery::recover_vault(in, request);
    if (!entry) return std::unexpected(entry.error());
    return ReplyValue(std::move(*entry));
  };
  at(RequestKind::EnableVault) = [](HandlerContext& c) -> Reply {
    return with_vault_states(c, [&](const commands::VaultStates& st) {
      const std::string vault_id = payload_text(c.payload.vault_id);
      // A target that can't be found only leaves the scan to the first round.
      const auto scan = commands::enable_scan_target(
          st.state, drive::assets::scan::witness_lookup(c.app), vault_id);
      return nothing(commands::enable_vault(st, vault_id, scan));
    });
  };
  at(RequestKind::RebuildVault) = [](HandlerContext& c) -> Reply {
    return with_vault_states(c, [&](const commands::VaultStates& st) -> Reply {
      auto new_lineage = commands::rebuild_vault(st, payload_text(c.payload.vault_id));
      if (!new_lineage) return std::unexpected(new_lineage.error());
      return ReplyValue(*new_lineage);
    });
  };
  at(RequestKind::ResetVault) = [](HandlerContext& c) -> Reply {
    return with_request_inputs(c, [&](recovery::requests::RequestInputs& in) -> Reply {
      // Looked up before reset_vault is called, so a vault without a known folder is refused with
      // nothing reset.
      auto folder = vault_folder(c);
      if (!folder) return std::unexpected(folder.error());
      return nothing(recovery::requests::reset_vault(in, payload_text(c.payload.vault_id), *folder,
                                                     label_of(c)));
    });
  };
  at(RequestKind::NewVaultIdentity) = [](HandlerContext& c) -> Reply {
    if (!c.account_key) return std::unexpected(seat::not_initialised());
    return with_request_inputs(c, [&](recovery::requests::RequestInputs& in) -> Reply {
      // The label comes from the configured name, which the kVaultName preparation of this kind
      // has made sure of.
      return nothing(onboarding::new_vault_identity(recovery::requests::identity_context(
          in, *c.account_key, payload_text(c.payload.vault_id), label_of(c))));
    });
  };
  at(RequestKind::ReestablishVault) = [](HandlerContext& c) -> Reply {
    if (!c.account_key) return std::unexpected(seat::not_initialised());
    return with_request_inputs(c, [&](recovery::requests::RequestInputs& in) -> Reply {
      // No label is passed here, which is why the rule for this kind does without kVaultName.
      return nothing(onboarding::reestablish_vault(recovery::requests::identity_context(
          in, *c.account_key, payload_text(c.payload.vault_id), std::nullopt)));
    });
  };
  at(RequestKind::RejoinVault) = [](HandlerContext& c) -> Reply {
    return with_request_inputs(c, [&](recovery::requests::RequestInputs& in) -> Reply {
      auto outcome = recovery::requests::rejoin_vault(in, payload_text(c.payload.vault_id),
                                                      c.payload.expected);
      if (!outcome) return std::unexpected(outcome.error());
      // The follow-up and the command read the outcome's number.
      return ReplyValue(static_cast<std::uint8_t>(*outcome));
    });
  };
  at(RequestKind::RejoinTarget) = [](HandlerContext& c) -> Reply {
    return with_request_inputs(c, [&](recovery::requests::RequestInputs& in) -> Reply {
      auto answer = recovery::requests::rejoin_target(in, payload_text(c.payload.vault_id));
      if (!answer) return std::unexpected(answer.error());
      return ReplyValue(rejoin::to_json(*answer));
    });
  };
  at(RequestKind::SupersedeVault) = [](HandlerContext& c) -> Reply {
    if (!c.account_key) return std::unexpected(seat::not_initialised());
    return with_request_inputs(c, [&](recovery::requests::RequestInputs& in) -> Reply {
      // As with ResetVault, an unknown folder ends the request before supersede_vault is called.
      auto folder = vault_folder(c);
      if (!folder) return std::unexpected(folder.error());
      return nothing(recovery::requests::supersede_vault(
          in, *c.account_key, payload_text(c.payload.vault_id), *folder, label_of(c)));
    });
  };
  at(RequestKind::ResetWithKitWords) = [](HandlerContext& c) -> Reply {
    return kit_reset_reply(
        keys::kit::reset_with_words(c.payload.words, signed_in(c), rotation_context(c)));
  };
  at(RequestKind::ResetWithKitFile) = [](HandlerContext& c) -> Reply {
    return kit_reset_reply(keys::kit::reset_with_file(payload_text(c.payload.path), signed_in(c),
                                                      rotation_context(c)));
  };
  at(RequestKind::RevealRecoveryKit) = [](HandlerContext& c) -> Reply {
    if (!c.account_key) return std::unexpected(seat::not_initialised());
    auto words = keys::kit::reveal(*c.account_key, *c.states.account_store);
    if (!words) return std::unexpected(words.error());
    // The words are moved into the reply, so this handler makes no second copy of them.
    return ReplyValue(SecretWords(std::move(*words)));
  };
  at(RequestKind::SaveRecoveryKit) = [](HandlerContext& c) -> Reply {
    if (!c.account_key) return std::unexpected(seat::not_initialised());
    return nothing(
        keys::kit::save(*c.account_key, *c.states.account_store, payload_text(c.payload.path)));
  };
  at(RequestKind::AcknowledgeRecoveryKit) = [](HandlerContext& c) -> Reply {
    // Uses the account store alone. Its rule has no kSignedIn, so no key is asked for on the way
    // here.
    return nothing(keys::kit::acknowledge(*c.states.account_store));
  };
  at(RequestKind::SetUpRecoveryKit) = [](HandlerContext& c) -> Reply {
    if (!c.account_key) return std::unexpected(seat::not_initialised());
    return nothing(keys::kit::set_up(*c.account_key, rotation_context(c)));
  };
  at(RequestKind::AdoptPage) = [](HandlerContext& c) -> Reply {
    return with_page_verb(c, [&](const onboarding::VerbContext& verb) {
      return onboarding::adopt_page(verb, payload_text(c.payload.path));
    });
  };
  at(RequestKind::SupersedePage) = [](HandlerContext& c) -> Reply {
    return with_page_verb(c, [&](const onboarding::VerbContext& verb) {
      return onboarding::supersede_page(verb, payload_text(c.payload.path));
    });
  };
  at(RequestKind::AdoptAllPages) = [](HandlerContext& c) -> Reply {
    // The whole-vault verbs take the context and nothing else, so they are passed directly; the
    // single-page ones need a lambda to add the path.
    return with_page_verb(c, &onboarding::adopt_all_pages);
  };
  at(RequestKind::SupersedeAllPages) = [](HandlerContext& c) -> Reply {
    return with_page_verb(c, &onboarding::supersede_all_pages);
  };
  // Logout, DeleteAccount, Unlock and ChangeMasterPassword get their handlers here. Without this
  // call the table would have none for them.
  bind_account_kinds(table);
  // These two functions already have a handler's signature, so their addresses go into the table
  // without a wrapper.
  at(RequestKind::RefreshDevices) = &devices::refresh_request;
  at(RequestKind::RetireDevice) = &devices::retire_request;
  at(RequestKind::RebindRelay) = [](HandlerContext& c) -> Reply {
    auto sync_state = drive_state(c);
    if (!sync_state) return std::unexpected(sync_state.error());
    // The steps are built for this one request from its states and handed over as an argument,
    // separate from the states that rebind_relay also receives.
    auto steps =
        commands::RebindSteps::built_in(c.scheduler.relay, *c.states.account_store, **sync_state,
                                        *c.states.app_state, c.states.reachability->value);
    return nothing(commands::rebind_relay(
        payload_text(c.payload.url), payload_secret(c.payload.password), c.scheduler.relay,
        *c.states.account_store, *c.states.app_state, c.states.reachability->value, steps));
  };
  return table;
}

// Consumes the request and answers its channel once on each path: an error, an empty success or a
// value. It returns the verdict as a plain number, which worker_step casts back.
std::uint8_t dispatch_request(platform::shell::App& app, Scheduler& scheduler,
                              SchedulerRequest request) {
  Reply reply = serve(app, scheduler, request);
  if (!reply) {
    return SchedulerReply::send_unit(request.reply, std::unexpected(std::move(reply.error())));
  }
  if (std::holds_alternative<std::monostate>(*reply)) {
    return SchedulerReply::send_unit(request.reply, Result<void>());
  }
  // Has to be read before the send, which moves the reply away.
  const auto verdict = reachability::verdict_of(reply);
  // A command that stopped waiting only loses the value.
  request.reply.send(std::move(reply));
  return static_cast<std::uint8_t>(verdict);
}

void worker_step(platform::shell::App& app, Scheduler& scheduler, SchedulerRequest request) {
  // Read before the request is moved into dispatch_request, since it is needed again afterwards.
  const auto kind = static_cast<std::uint8_t>(request.kind);
  const auto verdict = dispatch_request(app, scheduler, std::move(request));
  // The reply has already been sent by now, so a waiting command can have its answer before the
  // reachability state takes in the verdict. An unregistered state is passed on as a null pointer.
  auto reach = app.states().try_get<reachability::ReachabilityState>();
  reachability::worker_update(reach.get(), kind, static_cast<reachability::Verdict>(verdict));
}

// Queues a ResumeKitRotation only when the account store holds a kit and no such request is
// waiting. It returns nothing: a missing store ends it quietly and a failed read leaves a warning,
// so callers can't tell whether a resume was queued.
void queue_kit_rotation_resume(platform::shell::App& app, Scheduler& scheduler) {
  auto store = app.states().try_get<kernel::account::AccountStore>();
  if (!store) return;
  auto kit = account::load_recovery_kit(*store);
  if (!kit) {
    log::warn(kTarget, "could not read whether this account holds a recovery kit",
              {{"error", kit.error().message()}});
    return;
  }
  if (!*kit) return;
  // Nobody waits for the resume: its receiver goes at once.
  auto [sender, receiver] = SchedulerReply::channel();
  SchedulerRequest resume{RequestKind::ResumeKitRotation, std::move(sender), {}};
  auto guard = scheduler.queue.lock();
  // The search and the push share one hold of the lock, so two calls can't both find the queue
  // without a resume. When one is already waiting, the new request is dropped together with its
  // sender.
  for (const SchedulerRequest& queued : guard->requests) {
    if (queued.kind == RequestKind::ResumeKitRotation) return;
  }
  push_request(*guard, std::move(resume));
  scheduler.wake();
}

}  // namespace nolvi::features::sync::scheduler
