#pragma once
// Measured attempts (presence connections, update runs): the attempts callable
// answers nothing when the attempt is not measured, or a one-shot completion
// that the caller keeps in a Guard until the attempt ends.
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

namespace measurement::daily {

// How an attempt ended, as the daily record counts it.
enum class AttemptResult : std::uint8_t { Succeeded = 0, Failed = 1, Unknown = 2 };

}  // namespace measurement::daily

namespace measurement::attempt {

using daily::AttemptResult;

enum class Kind : std::uint8_t { PresenceConnection = 0, Update = 1 };

// Called at most once.
using Completion = std::function<void(AttemptResult)>;
// Shared by every producer of attempts; callable from any thread.
using Attempts = std::function<std::optional<Completion>(Kind)>;

// An attempts callable that measures nothing.
inline Attempts unmeasured() {
  return [](Kind) { return std::optional<Completion>{}; };
}

// Holds an optional completion: finish() reports once; dropped unfinished, it
// reports unknown; an empty guard does nothing.
class Guard {
 public:
  Guard() = default;
  explicit Guard(std::optional<Completion> completion) : completion_(std::move(completion)) {}
  Guard(Guard&& other) noexcept : completion_(std::exchange(other.completion_, std::nullopt)) {}
  Guard& operator=(Guard&& other) noexcept {
    if (this != &other) {
      finish(AttemptResult::Unknown);
      completion_ = std::exchange(other.completion_, std::nullopt);
    }
    return *this;
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard() { finish(AttemptResult::Unknown); }

  void finish(AttemptResult result) {
    if (auto c = std::exchange(completion_, std::nullopt); c && *c) (*c)(result);
  }
  bool holds() const { return completion_.has_value(); }

 private:
  std::optional<Completion> completion_;
};

}  // namespace measurement::attempt
