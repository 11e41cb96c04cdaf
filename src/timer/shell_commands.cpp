/*
 * Sorts a snapshot's planned length into a named bucket and screens the lengths of a new focus
 * visit before passing the start on to the timer.
 */
#include "timer/shell_commands.hpp"

namespace timer::ipc::shell_commands {

std::string planned_duration_bucket(const TimerSnapshotDto& s) {
  if (s.mode == RhythmMode::Open) return "open";
  const std::uint64_t minutes = s.planned / 60;
  // Whole minutes are compared, so 1500 to 1559 seconds give 25m, and 1560 to 2999 are left for
  // mid.
  if (minutes == 25) return "25m";
  if (minutes == 50) return "50m";
  if (s.planned < 1500) return "short";
  if (s.planned < 3000) return "mid";
  return "long";
}

CommandResult<TimerSnapshotDto> timer_start(TimerIpc& timer, std::uint64_t minutes, bool record_session,
                                            std::optional<std::uint64_t> generation,
                                            std::optional<events::EntrySurface> entry_surface,
                                            std::optional<std::uint64_t> break_minutes, std::optional<bool> open) {
  std::optional<presence::visit::RhythmSpec> spec;
  // With a generation given or recording off, the lengths go unchecked and unused, and the timer
  // receives an empty spec.
  if (record_session && !generation) {
    const std::uint64_t brk = break_minutes.value_or(5);
    if (brk < 5 || brk > 30) return shell::err(TimerCommandError{TimerErrorCode::InvalidPlannedDuration, {}, {}});
    std::optional<Duration> focus;
    if (!open.value_or(false)) {
      if (minutes < 10 || minutes > 120)
        return shell::err(TimerCommandError{TimerErrorCode::InvalidPlannedDuration, {}, {}});
      focus = Duration::from_secs(minutes * 60);
    }
    spec = presence::visit::RhythmSpec{focus, Duration::from_secs(brk * 60)};
  }
  return timer.start_rhythm_visit(spec, record_session, generation, entry_surface);
}

}  // namespace timer::ipc::shell_commands
