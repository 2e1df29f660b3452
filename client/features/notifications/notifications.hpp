#pragma once

#include <cstdint>
#include <optional>

#include "client/base/poison_mutex.hpp"

// Task notifications and the device's UTC offset. So far only the offset:
// the front end reports it when it schedules notifications, and everything
// that turns the UTC clock into the user's local day reads it here.
//
//   auto offset = app.states().try_get<notifications::DeviceOffset>();
//   const std::int32_t minutes = offset ? offset->current().value_or(0) : 0;
//
// It starts unknown, and nothing in this build reports an offset yet, so
// readers use UTC.
namespace nolvi::features::notifications {

class DeviceOffset {
 public:
  // The offset in minutes added to UTC to give local time; none while it is
  // unknown. A poisoned lock still answers with its value.
  std::optional<std::int32_t> current() const;

 private:
  mutable base::PoisonMutex<std::optional<std::int32_t>> minutes_;
};

}  // namespace nolvi::features::notifications
