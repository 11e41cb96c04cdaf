#pragma once
// The analytics enumerations that the timer produces as data: where a focus
// session was started, what started it, and why a visit ended. Values are in
// declared order; their text forms belong with the rest of the vocabulary.
#include <cstdint>

namespace events {

// "waiting_card", "onboarding", "break_continue"
enum class EntrySurface : std::uint8_t { WaitingCard = 0, Onboarding = 1, BreakContinue = 2 };

// "manual", "automatic", "unknown"
enum class StartTrigger : std::uint8_t { Manual = 0, Automatic = 1, Unknown = 2 };

// "user_stop", "pause_timeout", "app_exit", "system_sleep", "crash_recovery", "unknown"
enum class ReasonCategory : std::uint8_t {
  UserStop = 0,
  PauseTimeout = 1,
  AppExit = 2,
  SystemSleep = 3,
  CrashRecovery = 4,
  Unknown = 5,
};

}  // namespace events
