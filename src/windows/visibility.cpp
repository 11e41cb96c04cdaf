/*
 * Keeps the books on overlapping show and hide operations. begin stamps a ticket with a generation
 * and the current settle count, finish weighs its outcome against later wishes, and the last
 * ticket in flight publishes the result. The mutex guards the fields, while the atomic word, epoch
 * above two state bits, can be read without it. Tickets hold a plain pointer, so the PairState
 * must outlive them.
 */
#include "windows/visibility.hpp"

#include <limits>

namespace windows::visibility {

PairTicket::PairTicket(PairTicket&& other) noexcept
    : state_(other.state_),
      generation_(other.generation_),
      settle_(other.settle_),
      kind_(other.kind_),
      desired_(other.desired_),
      finished_(other.finished_) {
  // Otherwise the moved-from ticket's destructor would count the operation down a second time.
  other.finished_ = true;
}

PairTicket::~PairTicket() {
  if (!finished_) finish(false);
}

void PairTicket::finish(bool ok) {
  if (finished_) return;
  finished_ = true;
  state_->finish(*this, ok);
}

PairTicket PairState::begin(OpKind kind, Shown desired) {
  std::lock_guard lock(mutex_);
  ++generation_;
  ++in_flight_;
  // A geometry change states no wish, so it takes a generation but leaves the latest wish alone.
  if (kind != OpKind::Geometry) {
    latest_generation_ = generation_;
    desired_ = desired;
  }
  if (kind == OpKind::Pair) {
    pair_generation_ = generation_;
    pair_desired_shown_ = desired == Shown::Shown;
    pair_confirmed_ = false;
  }
  // Epoch + 1, state pending; the word stays when the epoch would overflow.
  std::uint64_t read = word_.load();
  for (;;) {
    if (read > std::numeric_limits<std::uint64_t>::max() - 4) break;
    // Word 5 (epoch 1, shown) becomes 8 (epoch 2, pending).
    if (word_.compare_exchange_weak(read, (read & ~std::uint64_t(3)) + 4)) break;
  }
  publish_epoch_ = (read >> 2) + 1;
  return PairTicket(this, generation_, settle_count_, kind, desired);
}

PairTicket PairState::begin_restore() {
  bool shown;
  {
    std::lock_guard lock(mutex_);
    shown = pair_confirmed_ && pair_desired_shown_;
  }
  return begin(OpKind::Overlay, shown ? Shown::Shown : Shown::Hidden);
}

void PairState::finish(PairTicket& t, bool ok) {
  std::lock_guard lock(mutex_);
  --in_flight_;
  if (!(ok && t.kind_ == OpKind::Geometry)) {
    const bool desire_stating = t.kind_ != OpKind::Geometry;
    // A hide of generation 2 ending after a show of generation 3 began is contradicted even if it
    // succeeded.
    const bool contradicted = !ok ||
                              (desire_stating && t.generation_ != latest_generation_ && t.desired_ != desired_) ||
                              (t.kind_ == OpKind::Pair && t.generation_ != pair_generation_ &&
                               (t.desired_ == Shown::Shown) != pair_desired_shown_);
    if (contradicted) {
      ++settle_count_;
      observed_ = Shown::None;
      observed_valid_ = false;
      if (t.kind_ == OpKind::Pair) pair_confirmed_ = false;
    } else {
      // A contradiction since this ticket began has raised the count, so its success no longer
      // proves what is on screen.
      const bool current = settle_count_ == t.settle_;
      if (current) {
        observed_ = t.desired_;
        observed_valid_ = true;
      }
      if (t.kind_ == OpKind::Pair && t.generation_ == pair_generation_) {
        pair_confirmed_ = current && t.desired_ == Shown::Shown;
      }
    }
  }
  if (in_flight_ == 0) {
    std::uint64_t expected = publish_epoch_ << 2;
    const std::uint64_t state = observed_valid_ ? std::uint64_t(observed_) : kStatePending;
    // Lands only while the word is still pending at this epoch.
    word_.compare_exchange_strong(expected, (publish_epoch_ << 2) | state);
  }
}

bool PairState::is_shown() const {
  std::lock_guard lock(mutex_);
  return in_flight_ == 0 && observed_valid_ && observed_ == Shown::Shown && pair_desired_shown_ && pair_confirmed_;
}

// Unlike is_shown, this ignores operations in flight and a hidden overlay.
bool PairState::toggle_would_hide() const {
  std::lock_guard lock(mutex_);
  return pair_desired_shown_ && pair_confirmed_ && observed_valid_;
}

PairState::Snapshot PairState::snapshot() const {
  std::lock_guard lock(mutex_);
  return {generation_, in_flight_, latest_generation_, pair_generation_,    settle_count_,  publish_epoch_,
          desired_,    observed_,  observed_valid_,    pair_desired_shown_, pair_confirmed_};
}

}  // namespace windows::visibility
