#pragma once

// The relay client: the HTTP side of sync, one door over its endpoint
// families. transport.hpp sends one request; pipeline.hpp runs every
// relay operation through one pipeline (identity, version check,
// classification, re-issue, failure); session.hpp, account.hpp,
// devices.hpp and bind.hpp hold the endpoints. Code that needs one family
// may include its header alone.

#include "client/features/sync/relay_client/account.hpp"
#include "client/features/sync/relay_client/bind.hpp"
#include "client/features/sync/relay_client/devices.hpp"
#include "client/features/sync/relay_client/pipeline.hpp"
#include "client/features/sync/relay_client/session.hpp"
#include "client/features/sync/relay_client/transport.hpp"
