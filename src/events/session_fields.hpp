#pragma once
// The analytics enumerations that the timer produces as data: where a focus
// session was started, what started it, and why a visit ended.
#include <cstdint>

#include "base/enum_text.hpp"

namespace events {

enum class EntrySurface : std::uint8_t { WaitingCard = 0, Onboarding = 1, BreakContinue = 2 };
PELORINE_ENUM_TEXTS(EntrySurface, {WaitingCard, "waiting_card"}, {Onboarding, "onboarding"},
                    {BreakContinue, "break_continue"})

enum class StartTrigger : std::uint8_t { Manual = 0, Automatic = 1, Unknown = 2 };
PELORINE_ENUM_TEXTS(StartTrigger, {Manual, "manual"}, {Automatic, "automatic"}, {Unknown, "unknown"})

enum class ReasonCategory : std::uint8_t {
  UserStop = 0,
  PauseTimeout = 1,
  AppExit = 2,
  SystemSleep = 3,
  CrashRecovery = 4,
  Unknown = 5,
};
PELORINE_ENUM_TEXTS(ReasonCategory, {UserStop, "user_stop"}, {PauseTimeout, "pause_timeout"}, {AppExit, "app_exit"},
                    {SystemSleep, "system_sleep"}, {CrashRecovery, "crash_recovery"}, {Unknown, "unknown"})

}  // namespace events
