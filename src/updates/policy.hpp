#pragma once
// The update vocabulary: why a run started, where it failed, and the phase
// the tray item and the diagnostic log mirror.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace updates::policy {

enum class UpdateFailureStage : std::uint8_t { Check, Metadata, Download, Signature, InstallLocation, Install };
enum class UpdateTrigger : std::uint8_t { Startup, Interval, Manual };

std::string_view to_text(UpdateFailureStage stage);
std::string_view to_text(UpdateTrigger trigger);

// The phases; the version text is the offered release's, carried, never shown.
struct Idle {
  bool operator==(const Idle&) const = default;
};
struct Checking {
  UpdateTrigger trigger;
  bool operator==(const Checking&) const = default;
};
struct Downloading {
  std::string version;
  bool operator==(const Downloading&) const = default;
};
struct ReadyToRestart {
  std::string version;
  bool operator==(const ReadyToRestart&) const = default;
};
struct RestartDeferred {
  std::string version;
  bool operator==(const RestartDeferred&) const = default;
};
struct Failed {
  UpdateFailureStage stage;
  bool operator==(const Failed&) const = default;
};
using UpdatePhase = std::variant<Idle, Checking, Downloading, ReadyToRestart, RestartDeferred, Failed>;

// Checking, Downloading, ReadyToRestart and RestartDeferred: no run starts.
inline bool is_busy(const UpdatePhase& p) { return p.index() >= 1 && p.index() <= 4; }

struct UpdatePolicy {
  UpdatePhase phase = Idle{};
  // The run that started last; never 0 once a run started.
  std::uint64_t generation = 0;
};

}  // namespace updates::policy
