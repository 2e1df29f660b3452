#pragma once

#include <cstdint>
#include <optional>

#include "client/base/poison_mutex.hpp"

// The device's UTC offset as the front end last reported it: one shared
// state object, registered at start-up, read by everything that turns the
// UTC clock into the user's local day (journal days of captures, names of
// conflict copies, the recorder's day).
//
//   auto offset = app.states().try_get<kernel::device_offset::DeviceOffset>();
//   const std::int32_t minutes = offset ? offset->current().value_or(0) : 0;
//
// The offset starts unknown; readers use UTC until the front end reports
// one through the notification commands.
namespace nolvi::kernel::device_offset {

// The offsets a device can have, in minutes east of UTC.
inline constexpr std::int32_t kMinOffsetMinutes = -720;
inline constexpr std::int32_t kMaxOffsetMinutes = 840;

class DeviceOffset {
 public:
  // The offset in minutes added to UTC to give local time; none while it is
  // unknown. A poisoned lock still answers with its value.
  std::optional<std::int32_t> current() const;
  // Keeps the front end's offset as known, clamped to -720..840.
  void set(std::int32_t minutes);

 private:
  mutable base::PoisonMutex<std::optional<std::int32_t>> minutes_;
};

}  // namespace nolvi::kernel::device_offset
