#pragma once
// Show/hide bookkeeping of the window pair: which operations are in flight,
// what the latest wish was, what was achieved uncontradicted, and the
// visibility word that usage measurement reads without a lock.
#include <atomic>
#include <cstdint>
#include <mutex>

namespace windows::visibility {

enum class OpKind : std::uint8_t { Geometry = 0, Pair = 1, Overlay = 2 };
// Wished or observed state: 1 shown, 2 hidden (0 is "none" / pending).
enum class Shown : std::uint8_t { None = 0, Shown = 1, Hidden = 2 };

inline constexpr std::uint64_t kStatePending = 0;
inline constexpr std::uint64_t kStateShown = 1;
inline constexpr std::uint64_t kStateHidden = 2;

class PairState;

// One begun operation. Finished exactly once: by finish(), or with failure
// when it goes out of scope unfinished (an error or an exception abandoned
// it), so `in_flight` always returns to zero.
class PairTicket {
 public:
  PairTicket(PairTicket&& other) noexcept;
  PairTicket& operator=(PairTicket&&) = delete;
  PairTicket(const PairTicket&) = delete;
  ~PairTicket();

  void finish(bool ok);
  Shown desired() const { return desired_; }
  std::uint64_t generation() const { return generation_; }

 private:
  friend class PairState;
  PairTicket(PairState* state, std::uint64_t generation, std::uint64_t settle, OpKind kind, Shown desired)
      : state_(state), generation_(generation), settle_(settle), kind_(kind), desired_(desired) {}
  PairState* state_;
  std::uint64_t generation_;
  std::uint64_t settle_;
  OpKind kind_;
  Shown desired_;
  bool finished_ = false;
};

class PairState {
 public:
  PairTicket begin(OpKind kind, Shown desired);
  // An overlay ticket wishing shown only when the pair is wanted and
  // confirmed shown.
  PairTicket begin_restore();
  bool is_shown() const;
  // Whether a toggle would hide: the latest pair operation wanted shown and
  // confirmed it, and nothing contradicted it since.
  bool toggle_would_hide() const;

  std::uint64_t word() const { return word_.load(); }
  static std::uint64_t state_of(std::uint64_t word) { return word & 3; }
  static std::uint64_t epoch_of(std::uint64_t word) { return word >> 2; }

  struct Snapshot {
    std::uint64_t generation, in_flight, latest_generation, pair_generation, settle_count, publish_epoch;
    Shown desired, observed;
    bool observed_valid, pair_desired_shown, pair_confirmed;
  };
  Snapshot snapshot() const;

 private:
  friend class PairTicket;
  void finish(PairTicket& ticket, bool ok);

  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;
  std::uint64_t in_flight_ = 0;
  std::uint64_t latest_generation_ = 0;
  std::uint64_t pair_generation_ = 0;
  std::uint64_t settle_count_ = 0;
  std::uint64_t publish_epoch_ = 0;
  Shown desired_ = Shown::None;
  Shown observed_ = Shown::None;
  bool observed_valid_ = false;
  bool pair_desired_shown_ = false;
  bool pair_confirmed_ = false;
  std::atomic<std::uint64_t> word_{0};
};

}  // namespace windows::visibility
