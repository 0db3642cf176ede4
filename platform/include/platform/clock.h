#pragma once
// Setting the system clock.
#include <chrono>
#include <functional>

namespace tp::platform {

// Sets the system clock (CLOCK_REALTIME) to `t`: 0 on success, else the
// errno of the failure (EPERM without the right to set it).
int SetSystemClock(std::chrono::system_clock::time_point t);

// Replaces the setter for the whole process (tests); an empty one restores
// clock_settime.
using TClockSetter = std::function<int(std::chrono::system_clock::time_point)>;
void SetSystemClockOverride(TClockSetter setter);

}  // namespace tp::platform
