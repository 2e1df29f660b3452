#pragma once

// A relay address's canonical origin: scheme "://" host ":" port, lower
// case, the port always written. Everything that binds state to a relay
// (the session, the account's bound origin, the password's auth hash) uses
// the origin rather than the address as typed, so that every address that
// names one relay binds alike and any other relay differently. The same
// check decides whether an address may be used at all.
//
//   auto origin = credential::relay_origin(" HTTPS://Relay.Example. ");
//   // "https://relay.example:443"
//   if (!origin) show(origin.error().message());  // RelayAddressInvalid
//
// Plain "http" is taken only for a literal loopback IP host: a relay on
// this device.

#include <string>
#include <string_view>

#include "client/error/command_error.hpp"

namespace nolvi::features::sync::credential {

// The origin, or RelayAddressInvalid with its reason: NotAUrl when the text
// is no HTTP request target, HttpsRequired without scheme or host, for a
// scheme other than http and https, or for http to anything but a loopback
// IP; Unusable for port 0 or a host that is no ASCII name or IP literal
// (the fault is logged at info level, never shown).
Result<std::string> relay_origin(std::string_view address);

}  // namespace nolvi::features::sync::credential
