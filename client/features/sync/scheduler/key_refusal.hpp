#pragma once

// What the worker does when the relay refused this device's key: telling
// which password the refusal calls for, and ending the account's session.
//
//   if (refused) scheduler::handle_key_refusal(app, scheduler);  // "sync://session-ended"

#include <cstdint>
#include <string_view>

#include "client/kernel/account/account_store.hpp"

namespace nolvi::platform::shell {
class App;
}

namespace nolvi::features::sync::scheduler {
class Scheduler;
}

namespace nolvi::features::sync::scheduler {

// Which password a refused key calls for.
enum class KeyRefusal : std::uint8_t { MasterPassword = 0, PasswordBeforeChange = 1 };
std::string_view key_refusal_name(KeyRefusal refusal);

// Which password the refusal calls for: PasswordBeforeChange when the held
// key opens every pending re-wrap and the kit's staged seed; otherwise, and
// on any failure (logged), MasterPassword.
KeyRefusal classify_key_refusal(platform::shell::App& app, kernel::account::AccountStore& store);

// Signs the account out on the relay and locally, forgets every key and
// tells the front end ("sync://session-ended").
void handle_key_refusal(platform::shell::App& app, Scheduler& scheduler);

}  // namespace nolvi::features::sync::scheduler
