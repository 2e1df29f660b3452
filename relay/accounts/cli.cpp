/*
 * Runs the operator's account commands directly against the store file, with no server and no
 * sign-in. Arguments are first split into options and plain words, then checked in full before the
 * store is opened, so a malformed command leaves the store untouched. The command word then
 * selects one branch, which makes its store calls and prints the result. Exit status is 0 for
 * success, 1 when a store call fails or no account matches, and 2 for wrong usage or a store that
 * does not open.
 */
#include <cstdio>

#include <fmt/format.h>

#include "relay/accounts/accounts.hpp"
#include "relay/accounts/requests.hpp"
#include "sync-protocol/derive.hpp"

namespace nolvi::relay {
namespace {

constexpr const char* kUsage =
    "usage: nolvi-relay accounts list|show EMAIL|verify EMAIL|suspend EMAIL --sentence "
    "TEXT|unsuspend EMAIL|invite|delete EMAIL|set-device-limit EMAIL N|set-allowance EMAIL BYTES "
    "--db PATH\n";

int usage(std::FILE* err, std::string_view why) {
  fmt::print(err, "nolvi-relay: {}\n{}", why, kUsage);
  return 2;
}

}  // namespace

int run_accounts_command(std::span<const std::string> args, std::FILE* out, std::FILE* err) {
  std::vector<std::string> words;
  std::string db;
  std::optional<std::string> sentence;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // An option takes the next argument whatever it looks like, and a repeated option keeps its
    // last value. As the final argument it has no value and falls through to the unknown-option
    // answer.
    if (args[i] == "--db" && i + 1 < args.size()) {
      db = args[++i];
    } else if (args[i] == "--sentence" && i + 1 < args.size()) {
      sentence = args[++i];
    } else if (args[i].starts_with("--")) {
      return usage(err, "unknown option " + args[i]);
    } else {
      words.push_back(args[i]);
    }
  }
  if (words.empty()) return usage(err, "which accounts command?");
  if (db.empty()) return usage(err, "--db names the relay store");
  const std::string& action = words[0];
  const bool needs_email = action != "list" && action != "invite";
  const bool takes_number = action == "set-device-limit" || action == "set-allowance";
  // The count includes the command word itself: "list" is 1, "show EMAIL" is 2, "set-device-limit
  // EMAIL 5" is 3.
  const std::size_t words_wanted = takes_number ? 3u : needs_email ? 2u : 1u;
  if (words.size() != words_wanted) return usage(err, "wrong arguments for " + action);
  std::optional<std::uint64_t> number;
  if (takes_number) {
    number = requests::parse_decimal(words[2]);
    // The upper bound of INT64_MAX keeps the later casts to a signed 64-bit number from turning
    // negative.
    const std::uint64_t most = action == "set-device-limit" ? 1'000'000 : INT64_MAX;
    if (!number || *number > most)
      return usage(err, fmt::format("{} takes a whole number up to {}", action, most));
  }
  if (action == "suspend" && !sentence) return usage(err, "suspend needs --sentence");
  if (sentence && sentence->size() > kSentenceLimit) {
    return usage(err, "a suspension sentence is at most 256 bytes");
  }

  Clock clock;
  auto store = open_store(db, clock);
  if (!store) {
    fmt::print(err, "{}\n", store.error().sentence());
    return 2;
  }
  Store& s = **store;
  // Accounts are keyed by the normalized address, so the typed one must go through the same
  // function or lookups would miss.
  const std::string email = needs_email ? sync_protocol::derive::normalize_email(words[1]) : "";
  auto fail = [&](const StoreFailure& f) {
    fmt::print(err, "nolvi-relay: {}\n", f.text);
    return 1;
  };
  auto missing = [&] {
    fmt::print(err, "nolvi-relay: no account has the e-mail {}\n", email);
    return 1;
  };

  if (action == "list") {
    auto rows = s.accounts();
    if (!rows) return fail(rows.error());
    for (const auto& a : *rows) {
      fmt::print(out, "{}\t{}\t{}\t{}\n", a.id, a.email, a.verified ? "verified" : "unverified",
                 a.suspended ? "suspended" : "active");
    }
    return 0;
  }
  if (action == "show") {
    auto row = s.account_by_email(email);
    if (!row) return fail(row.error());
    if (!*row) return missing();
    const AccountRow& a = **row;
    fmt::print(out, "id: {}\nemail: {}\nverified: {}\nsuspended: {}\n", a.id, a.email,
               a.verified ? "yes" : "no", a.suspended ? "yes" : "no");
    if (a.sentence) fmt::print(out, "sentence: {}\n", *a.sentence);
    fmt::print(out, "kit seed: {}\ncreated at: {}\n", a.has_kit ? "held" : "none", a.created_at);
    return 0;
  }
  if (action == "invite") {
    // The store receives only the digest. The code itself is printed once the digest is stored, so
    // a failed write never hands out a code that cannot be redeemed.
    const std::string code = secrets::new_invitation();
    if (auto r = s.add_invitation(secrets::digest(code), clock.now_s()); !r) return fail(r.error());
    fmt::print(out, "{}\n", code);
    return 0;
  }
  if (action == "delete") {
    // The operator's deletion: no password, and no reset window, stops it.
    auto row = s.account_by_email(email);
    if (!row) return fail(row.error());
    if (!*row) return missing();
    auto r = s.delete_account((*row)->id, std::nullopt, clock.now_s());
    if (!r) return fail(r.error());
    // The account may vanish between the lookup and the deletion; that reads as a missing account
    // too.
    if (*r != GuardOutcome::Done) return missing();
    fmt::print(out, "deleted {}\n", email);
    return 0;
  }
  // The remaining commands share one result with three readings: an error is a store failure,
  // false means no account has the e-mail, true means done.
  StoreResult<bool> done = false;
  if (action == "verify") {
    done = s.set_verified(email);
  } else if (action == "suspend") {
    done = s.set_suspended(email, true, *sentence);
  } else if (action == "unsuspend") {
    done = s.set_suspended(email, false, std::nullopt);
  } else if (action == "set-device-limit") {
    done = s.set_device_limit(email, static_cast<std::int64_t>(*number));
  } else if (action == "set-allowance") {
    done = s.set_allowance(email, static_cast<std::int64_t>(*number));
  } else {
    return usage(err, "unknown accounts command " + action);
  }
  if (!done) return fail(done.error());
  if (!*done) return missing();
  return 0;
}

}  // namespace nolvi::relay
