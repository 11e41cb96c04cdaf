#pragma once
// Attempt reports: a started attempt (a presence connection, an update run)
// hands back a one-shot completion that records how it ended.
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

namespace measurement::attempt {

enum class AttemptKind : std::uint8_t { PresenceConnection, Update };
enum class AttemptResult : std::uint8_t { Succeeded, Failed, Abandoned };

using Completion = std::function<void(AttemptResult)>;
// Counts one started attempt of the kind; gives its completion, or nothing
// when measurement does not count it.
using Attempts = std::function<std::optional<Completion>(AttemptKind)>;

// Holds an optional completion: finish() reports once; dropped unfinished,
// it reports abandoned; an empty guard does nothing.
class Guard {
 public:
  Guard() = default;
  explicit Guard(std::optional<Completion> completion) : completion_(std::move(completion)) {}
  Guard(Guard&& o) noexcept : completion_(std::exchange(o.completion_, std::nullopt)) {}
  Guard& operator=(Guard&&) = delete;
  Guard(const Guard&) = delete;
  ~Guard() { finish(AttemptResult::Abandoned); }

  void finish(AttemptResult result) {
    if (auto c = std::exchange(completion_, std::nullopt); c && *c) (*c)(result);
  }

 private:
  std::optional<Completion> completion_;
};

}  // namespace measurement::attempt
