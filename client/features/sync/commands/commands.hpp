#pragma once

// The sync commands the front end calls and the account and vault requests
// the sync worker runs for them. Each family has a header of its own beside
// this one, and code that needs one family includes only that:
//
//   channel.hpp         the command side: a command's arguments into one
//                       request, sent to the worker, its reply answered
//   sign_in.hpp         Login, Register, VerifyAddress, ResetComplete and
//                       SetRelayUrl, and the sign-in they end in
//   relay_requests.hpp  the relay requests outside a session (codes, reset
//                       undo and cancel, moving to another relay)
//   start_over.hpp      StartOver
//   sign_out.hpp        signing out, and DeleteAccount
//   unlock.hpp          Unlock and ChangeMasterPassword
//   vaults.hpp          the vault commands: EnableVault, RebuildVault, the
//                       vault label and the identity rulings
//
// This header includes them all, for the code that registers the commands or
// serves every request:
//
//   auto waiting = commands::registration::handle(relay, store, reach, payload,
//                                                 commands::SignIn::over(states, false));
//   auto done = commands::verify::handle(relay, reach, payload);

#include "client/features/sync/account/session/session.hpp"
#include "client/features/sync/commands/channel.hpp"
#include "client/features/sync/commands/relay_requests.hpp"
#include "client/features/sync/commands/sign_in.hpp"
#include "client/features/sync/commands/sign_out.hpp"
#include "client/features/sync/commands/start_over.hpp"
#include "client/features/sync/commands/unlock.hpp"
#include "client/features/sync/commands/vaults.hpp"
