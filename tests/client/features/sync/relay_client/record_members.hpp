#pragma once

// Whether an answer the relay wrote names only members that a record's
// table declares: a member the reader would skip is one the client and
// the relay spell differently.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/features/sync/relay_client/wire_records.hpp"

namespace nolvi::features::sync::relay_client::testing {

template <class T>
void expect_declared_members(const nlohmann::json& object, std::string_view where) {
  ASSERT_TRUE(object.is_object()) << where << ": " << object.dump();
  const auto& members = relay_wire::Record<T>::table.members;
  for (const auto& [key, value] : object.items()) {
    const bool declared =
        std::ranges::any_of(members, [&](const auto& m) { return m.name == key; });
    EXPECT_TRUE(declared) << where << " has the undeclared member \"" << key << "\"";
  }
}

}  // namespace nolvi::features::sync::relay_client::testing
