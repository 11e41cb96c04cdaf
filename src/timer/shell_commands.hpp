#pragma once
// The timer's command bodies: the focus start's length checks and the planned
// duration's analytics bucket.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "timer/ipc.hpp"

namespace timer::ipc::shell_commands {

inline constexpr std::chrono::milliseconds kWorkerPeriod{250};

// "open", "25m", "50m", "short", "mid" or "long".
std::string planned_duration_bucket(const TimerSnapshotDto& snapshot);

// Checks the lengths of a focus start that begins a new visit, then starts.
CommandResult<TimerSnapshotDto> timer_start(TimerIpc& timer, std::uint64_t minutes, bool record_session,
                                            std::optional<std::uint64_t> generation,
                                            std::optional<events::EntrySurface> entry_surface,
                                            std::optional<std::uint64_t> break_minutes, std::optional<bool> open);

}  // namespace timer::ipc::shell_commands
