/*
 * Carries measurement inputs from producing threads to a recorder thread that writes them to the
 * store. A producer captures the gate's permit, attaches it to an input and try-sends it; the
 * recorder validates the permit again, turns the input into operations and queued writes, and
 * retries those as later inputs or idle wakes come in. The gate's sequence number ties this
 * together: advancing it makes permits issued under the former number fail validation without
 * touching them. Losses gather in atomics on the permit or the gate until the recorder flushes
 * them to the store.
 */
#include "measurement/runtime.hpp"

#include <algorithm>
#include <ctime>

namespace measurement::runtime {
namespace {

// Low half of the packed words current_stamp and gate_losses, which each hold two 32-bit values so
// that both can be read or swapped in one atomic step.
constexpr std::uint64_t kLow32 = 0xFFFF'FFFFull;

// Compares b with cap - a so the sum is formed only when it fits: with cap 10, a 8 and b 3, 3 >= 2
// answers 10. Testing a >= cap first keeps cap - a from wrapping.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b, std::uint64_t cap) {
  return (a >= cap || b >= cap - a) ? cap : a + b;
}

void add_pending(std::atomic<std::uint64_t>& pending, std::uint64_t n) {
  std::uint64_t old = pending.load(std::memory_order_relaxed);
  // A failed exchange reloads old, so the sum is formed again from the fresh value and an addition
  // by another thread is kept.
  while (!pending.compare_exchange_weak(old, saturating_add(old, n, kMaxCount), std::memory_order_acq_rel)) {
  }
}

}  // namespace

std::int64_t system_utc_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec);
}

// ---- Permit, Waker, Gate ----

void Permit::count_loss(std::uint64_t n) {
  // total_losses keeps growing up to the 64-bit maximum, while pending_losses is the part
  // Worker::flush takes and resets to zero.
  std::uint64_t old = total_losses.load(std::memory_order_relaxed);
  while (!total_losses.compare_exchange_weak(old, saturating_add(old, n, std::numeric_limits<std::uint64_t>::max()),
                                             std::memory_order_acq_rel)) {
  }
  add_pending(pending_losses, n);
}

void Waker::set(std::function<void()> wake) {
  std::lock_guard lock(m_);
  wake_ = std::move(wake);
}

// Copies the callback under the lock and calls it outside, so a slow callback, or one that calls
// set, does not meet a held mutex. A callback that set has just replaced may therefore still run
// once.
void Waker::wake() {
  std::function<void()> w;
  {
    std::lock_guard lock(m_);
    w = wake_;
  }
  if (w) w();
}

void Gate::publish(std::uint64_t s, const std::optional<measurement::Permit>& data) {
  auto g = current.lock();
  if (g.poisoned()) return;
  // open_at_start reads s before it asks the store, so a sequence that has moved since means the
  // data may predate a withdrawal, and it is dropped.
  if (s % 2 != 0 || closed.load(std::memory_order_acquire) || s != sequence.load(std::memory_order_acquire)) return;
  const PermitRef& now = *g;
  // Publishing the same interval again keeps the existing object, and with it the loss counters
  // and the pointer identity the recorder compares.
  if (now && now->sequence == s && data && now->measurement_id == data->measurement_id) return;
  // Generations start at 1, which leaves 0 in the low half of the stamp free to mean that no
  // permit is published.
  const std::uint64_t gen = generation_counter.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (gen > kLow32) {
    // Stamps could no longer tell permits apart: treat it as a withdrawal.
    advance_sequence();
    return;
  }
  if (data) {
    *g = std::make_shared<Permit>(data->measurement_id, s, gen, data->started_at, data->expires_at);
    // Sequence 2 with generation 1 packs to 0x2'0000'0001. The stamp lets is_current and
    // count_gate_loss identify the permit without the lock.
    current_stamp.store((s << 32) | gen, std::memory_order_release);
  } else {
    g->reset();
    current_stamp.store(0, std::memory_order_release);
  }
}

// Copies the permit and frees the lock before validating, since a producer that finds the lock
// busy loses its input. A free lock with no valid permit is not a loss.
PermitRef Gate::capture_with_loss(bool count) {
  if (auto g = current.try_lock(); g && !g->poisoned()) {
    PermitRef p = **g;
    g.reset();
    if (p && valid(*p)) return p;
    return nullptr;
  }
  if (count) count_gate_loss();
  return nullptr;
}

bool Gate::valid(const Permit& p) const {
  return recording.load(std::memory_order_acquire) && p.sequence % 2 == 0 &&
         p.sequence == sequence.load(std::memory_order_acquire);
}

// Stricter than valid: two permits published one after the other under the same sequence both pass
// valid, but only the later generation matches the stamp.
bool Gate::is_current(const Permit& p) const {
  return valid(p) && current_stamp.load(std::memory_order_acquire) == ((p.sequence << 32) | p.generation);
}

void Gate::count_gate_loss() {
  const std::uint64_t stamp = current_stamp.load(std::memory_order_acquire);
  const std::uint64_t gen = stamp & kLow32;
  const std::uint64_t seq = stamp >> 32;
  // With no generation, or a sequence that has moved on, there is no permit to charge, so the loss
  // is not counted.
  if (gen == 0 || seq % 2 != 0 || seq != sequence.load(std::memory_order_acquire) ||
      !recording.load(std::memory_order_acquire)) {
    return;
  }
  std::uint64_t old = gate_losses.load(std::memory_order_relaxed);
  for (;;) {
    // A count left by another generation is replaced, not added to: for generation 5, a word
    // holding (4, 7) becomes (5, 1), and (5, 7) becomes (5, 8). The cap keeps the count from
    // carrying into the generation half.
    const std::uint64_t count = (old >> 32) == gen ? std::min((old & kLow32) + 1, kLow32) : 1;
    if (gate_losses.compare_exchange_weak(old, (gen << 32) | count, std::memory_order_acq_rel)) return;
  }
}

void Gate::collect_gate_losses(Permit& p) {
  std::uint64_t old = gate_losses.load(std::memory_order_acquire);
  std::uint64_t taken = 0;
  for (;;) {
    if ((old >> 32) != p.generation || (old & kLow32) == 0) return;
    taken = old & kLow32;
    // Sets the count to zero but keeps the generation. A loss counted since the read makes the
    // exchange fail, and the next round takes it as well.
    if (gate_losses.compare_exchange_weak(old, p.generation << 32, std::memory_order_acq_rel)) break;
  }
  p.count_loss(taken);
}

std::uint64_t Gate::advance_sequence() {
  std::uint64_t old = sequence.load(std::memory_order_acquire);
  std::uint64_t next = 0;
  do {
    // The result is odd, the cap included, so no permit is valid under it: 0 and 1 give 3, 2 and 3
    // give 5. At the cap the value stays where it is.
    next = std::min((old | 1u) + 2, kMaxSequence);
  } while (!sequence.compare_exchange_weak(old, next, std::memory_order_acq_rel));
  waker.wake();
  return next;
}

// ---- Producer ----

Producer::Producer(std::shared_ptr<Gate> gate, InputSender sender, std::shared_ptr<FocusRecord> focus)
    : gate_(std::move(gate)), sender_(std::move(sender)), focus_(std::move(focus)) {}

void Producer::send(Input input) {
  if (!input.permit) return;
  const Permit& p = *input.permit;
  // The input's own time is tested against the interval, not the time of sending. Inputs refused
  // here are not counted as losses.
  if (!gate_->accepting() || p.sequence % 2 != 0 || p.sequence != gate_->sequence.load(std::memory_order_acquire) ||
      !p.contains(input.at)) {
    return;
  }
  // A second reference, so the loss counter can be reached whatever try_send leaves in input.
  PermitRef permit = input.permit;
  if (sender_.try_send(input) != channel::SendResult::Sent) permit->count_loss();
}

attempt::Attempts Producer::attempts() const { return attempts_with_clock(system_utc_seconds); }

attempt::Attempts Producer::attempts_with_clock(UtcClock utc) const {
  // The callable holds a copy of this Producer, and so its own share of the gate and the focus
  // record; it may outlive the object it came from.
  return [self = *this, utc = std::move(utc)](attempt::Kind kind) mutable -> std::optional<attempt::Completion> {
    const std::int64_t now = utc();
    Gate& gate = *self.gate_;
    PermitRef permit = gate.capture_with_loss(true);
    if (!permit) return std::nullopt;
    if (gate.closed.load(std::memory_order_acquire) || !permit->contains(now)) return std::nullopt;
    // Reserves one of the 128 places. AttemptState's destructor gives it back, so an early return
    // belongs before the increment, not between it and the creation of the state.
    std::uint64_t open = gate.open_attempts.load(std::memory_order_acquire);
    do {
      if (open >= kMaxOpenAttempts) {
        permit->count_loss();
        return std::nullopt;
      }
    } while (!gate.open_attempts.compare_exchange_weak(open, open + 1, std::memory_order_acq_rel));
    auto state = std::make_shared<AttemptState>(self.gate_);
    const AttemptKind k = kind == attempt::Kind::PresenceConnection ? AttemptKind::Connection : AttemptKind::Update;
    // If the start cannot be queued, send counts the loss and the caller still gets a completion
    // to call.
    self.send(Input{input::AttemptStarted{state, k}, {}, now, permit, {}});

    // Shared by copies of the completion, so only the first call among them sets the outcome.
    auto done = std::make_shared<std::atomic<bool>>(false);
    return attempt::Completion([self, state, permit, now, done](attempt::AttemptResult r) mutable {
      if (done->exchange(true)) return;
      // The + 1 keeps 0 for an open attempt. It is stored before the notice is sent, so a recorder
      // woken by the notice already finds it in Worker::retry.
      state->outcome.store(static_cast<std::uint8_t>(r) + 1, std::memory_order_release);
      Gate& g = *self.gate_;
      if (!g.accepting() || !g.valid(*permit)) return;
      Input finished{input::AttemptFinished{}, {}, now, permit, {}};
      // A full channel loses only the notice: the recorder finds the outcome anyway.
      if (self.sender_.try_send(finished) == channel::SendResult::Disconnected) permit->count_loss();
    });
  };
}

CurrentFocus* Producer::usable_focus(std::optional<CurrentFocus>& record, const timer::ipc::TimerSnapshotDto& snapshot,
                                     std::int64_t utc) const {
  if (!record || !gate_->recording.load(std::memory_order_acquire)) return nullptr;
  // A filled record must carry a permit, as the pointer is not tested. The CurrentFocus returned
  // points into the record, so the caller must keep the focus lock while using it.
  const Permit& p = *record->permit;
  if (!gate_->is_current(p) || record->focus != FocusId{snapshot.generation, snapshot.focus_sequence} ||
      snapshot.visit != presence::visit::VisitPhase::Focusing || !p.contains(utc)) {
    return nullptr;
  }
  return &*record;
}

std::optional<Challenge> Producer::challenge(std::string_view label, const timer::ipc::TimerSnapshotDto& snapshot,
                                             const std::optional<NativeSources>& native, MeasurementTime time) {
  if (label != "overlay") return std::nullopt;
  auto g = focus_->try_lock();
  if (!g || g->poisoned()) {
    // The permit lies inside the record that could not be locked, so the loss is charged through
    // the gate's stamp instead.
    gate_->count_gate_loss();
    return std::nullopt;
  }
  CurrentFocus* f = usable_focus(**g, snapshot, time.first);
  if (!f) return std::nullopt;
  return f->tracker.issue(label, native, time.second);
}

void Producer::receipt(std::string_view label, const Receipt& receipt, const timer::ipc::TimerSnapshotDto& snapshot,
                       const std::optional<NativeSources>& native, MeasurementTime time) {
  if (label != "overlay") return;
  // Filled under the focus lock and sent after its release. The input copies what it needs from
  // the record, because f is only good while the lock is held.
  std::optional<Input> accepted;
  {
    auto g = focus_->try_lock();
    if (!g || g->poisoned()) {
      gate_->count_gate_loss();
      return;
    }
    CurrentFocus* f = usable_focus(**g, snapshot, time.first);
    if (!f) return;
    const bool paused = snapshot.state == timer::TimerStateKind::Paused;
    auto views = f->tracker.accept(label, receipt, native, paused, time.second);
    if (!views) return;
    accepted = Input{input::DisplayReceipt{*views, paused}, f->focus, time.first, f->permit, time.second};
  }
  send(std::move(*accepted));
}

// ---- ThreadOwner ----

ThreadOwner::~ThreadOwner() {
  std::lock_guard lock(handle_m_);
  if (handle_ && handle_->joinable()) handle_->detach();
}

std::function<void()> ThreadOwner::wrap(std::function<void()> body) {
  // Set before the thread exists: a wait that finds New and no handle would return New at once as
  // the final status.
  mark(WorkerStatus::Running);
  return [state = state_, body = std::move(body)] {
    bool failed = false;
    try {
      body();
    } catch (...) {
      failed = true;
    }
    {
      std::lock_guard lock(state->m);
      if (state->status != WorkerStatus::Failed) state->status = failed ? WorkerStatus::Failed : WorkerStatus::Finished;
      // Kept apart from status, which mark can change while the body still runs; wait joins only
      // once this is set.
      state->ended = true;
    }
    state->changed.notify_all();
  };
}

void ThreadOwner::mark(State& s, WorkerStatus status) {
  {
    std::lock_guard lock(s.m);
    if (s.status != WorkerStatus::Failed) s.status = status;
  }
  s.changed.notify_all();
}

void ThreadOwner::mark(WorkerStatus status) { mark(*state_, status); }

void ThreadOwner::retain(std::thread handle) {
  std::lock_guard lock(handle_m_);
  // Destroying a joinable std::thread ends the program, so an earlier handle is detached before
  // emplace replaces it.
  if (handle_ && handle_->joinable()) handle_->detach();
  handle_.emplace(std::move(handle));
}

WorkerStatus ThreadOwner::status() {
  std::lock_guard lock(state_->m);
  return state_->status;
}

// A retained thread must run a body made by wrap; otherwise ended stays false and each wait runs
// to its deadline.
std::optional<WorkerStatus> ThreadOwner::wait(std::chrono::steady_clock::time_point deadline) {
  State& s = *state_;
  std::unique_lock status_lock(s.m);
  for (;;) {
    bool kept = false;
    {
      // Locks are taken in the order s.m, then handle_m_. Joining with s.m held does not deadlock,
      // because the wrapped body takes that mutex for the last time when it sets ended.
      std::lock_guard handle_lock(handle_m_);
      if (handle_ && s.ended) {
        // The body has returned; what is left of the thread ends at once.
        if (handle_->joinable()) handle_->join();
        handle_.reset();
      }
      kept = handle_.has_value();
    }
    if (s.status != WorkerStatus::Running && !kept) return s.status;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    // Sleeps at most 1 ms at a time because handle_ can change without a notification, in retain
    // or in another wait.
    s.changed.wait_for(status_lock,
                       std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(1)));
  }
}

// ---- Worker ----

void Worker::retain(const PermitRef& permit, const daily::OperationData& operation, WriteKind kind,
                    std::uint8_t outcome) {
  // A full queue turns the new write away, not an older one.
  if (writes.size() >= kMaxQueuedWrites) {
    permit->count_loss();
    return;
  }
  // due keeps its default, the lowest int64, so the next retry tries the write at once.
  writes.push_back(PendingWrite{operation, permit, kind, outcome});
}

// Turns completed attempts into queued writes, then gives each write queued by then at most one
// try. Attempts and writes whose permit is no longer valid are dropped without counting a loss.
void Worker::retry() {
  for (auto it = attempts.begin(); it != attempts.end();) {
    if (!gate_.valid(*it->permit)) {
      it = attempts.erase(it);
      continue;
    }
    const std::uint8_t o = it->state->outcome.load(std::memory_order_acquire);
    if (o == 0) {
      ++it;
      continue;
    }
    // Undoes the + 1 of the completion: stored 1 and 2 become 0 and 1, and higher values become 2.
    const std::uint8_t outcome = o == 1 ? 0 : o == 2 ? 1 : 2;
    ActiveAttempt done = std::move(*it);
    it = attempts.erase(it);
    retain(done.permit, done.operation, WriteKind::AttemptEnd, outcome);
  }

  // Fixed before the loop because failed writes and those not yet due go to the back of the queue;
  // without the fixed count one call could circle over them.
  const std::size_t queued = writes.size();
  for (std::size_t i = 0; i < queued && !writes.empty(); ++i) {
    PendingWrite w = std::move(writes.front());
    writes.pop_front();
    if (!gate_.valid(*w.permit)) continue;

    auto g = store_.lock();
    // Read once the lock is held, so time spent waiting for it is included.
    const std::int64_t now = utc_();
    std::int64_t base = now;
    bool failed = false;
    if (g.poisoned()) {
      base = w.due;
      failed = true;
    } else if (now < w.due) {
      writes.push_back(std::move(w));
      continue;
    } else {
      auto r = g->with(now, [&](Measurement& m) -> Result<bool> {
        // Consent is checked again in the same store call as the write, since a withdrawal may
        // have come after the check above. Answering false is a success, so the write leaves the
        // queue without a further try or a loss.
        auto interval = m.current_interval(now);
        if (!interval) return fail(interval.error());
        if (!interval.value() || *interval.value() != w.permit->measurement_id || !gate_.valid(*w.permit)) {
          return false;  // withdrawn or superseded: discarded
        }
        if (w.kind == WriteKind::IncompleteMarker) {
          // Zero losses: the call is made for the marker alone, and the queued operation is not
          // used.
          if (auto lost = m.record_runtime_loss(w.permit->measurement_id, 0, now); !lost) return fail(lost.error());
          return true;
        }
        OperationEvent e;
        switch (w.kind) {
          case WriteKind::AttemptEnd:
            e = {OperationEvent::Type::AttemptEnd, w.outcome};
            break;
          case WriteKind::Diagnosis:
            e = {OperationEvent::Type::Diagnosis, w.outcome};
            break;
          default:
            e = {OperationEvent::Type::SessionEnd, w.outcome};
            break;
        }
        auto applied = m.apply(w.operation, e, now);
        if (!applied) return fail(applied.error());
        return true;
      });
      failed = !r.ok();
    }
    if (!failed) continue;
    const std::uint8_t before = w.tries;
    w.tries = static_cast<std::uint8_t>(before + 1);
    // The shift uses the number of earlier failures: the first failure waits 1 << 0 = 1 s, the
    // fourth 1 << 3 = 8 s, and from the sixth on 32 s. due stops at the int64 maximum instead of
    // overflowing.
    const std::int64_t delay = std::int64_t{1} << std::min<int>(before, 5);
    w.due = base > std::numeric_limits<std::int64_t>::max() - delay ? std::numeric_limits<std::int64_t>::max()
                                                                    : base + delay;
    if (w.tries < kMaxTries) {
      writes.push_back(std::move(w));
    } else {
      w.permit->count_loss();
    }
  }
}

void Worker::flush(const PermitRef& permit) {
  if (!permit || !gate_.valid(*permit)) return;
  // Collected first, so losses counted at the gate go out in the same write as the permit's own.
  gate_.collect_gate_losses(*permit);
  // Takes the whole count in one step; losses that arrive later wait for the next flush, and a
  // failed write adds the taken number back.
  const std::uint64_t taken = permit->pending_losses.exchange(0, std::memory_order_acq_rel);
  if (taken == 0) return;
  auto g = store_.lock();
  if (g.poisoned()) {
    permit->count_loss(taken);
    return;
  }
  // A withdrawn interval takes its uncounted losses with it.
  if (!gate_.valid(*permit)) return;
  const std::int64_t now = utc_();
  auto r = g->with(now, [&](Measurement& m) { return m.record_runtime_loss(permit->measurement_id, taken, now); });
  if (!r.ok()) permit->count_loss(taken);
}

// ---- the recorder thread ----

namespace {

// The session being recorded, from an accepted start to its end. latest is the highest monotonic
// time matched so far; clock_went_back stays set once an input is older than that.
struct ActiveFocus {
  daily::OperationData operation;
  FocusId focus;
  copresence::Copresence copresence;
  timer::Duration latest;
  bool clock_went_back = false;
  PermitRef permit;
};

// Lives on the one thread that calls start_recording, so focus_ and worker_ need no lock of their
// own.
class Recorder {
 public:
  Recorder(std::shared_ptr<Gate> gate, std::shared_ptr<LazyMeasurement> store, UtcClock utc)
      : gate_(std::move(gate)), store_(std::move(store)), utc_(std::move(utc)), worker_(*gate_, *store_, utc_) {}

  void open_at_start() {
    if (gate_->closed.load(std::memory_order_acquire)) return;
    // Read before the store is used; publish compares it again, so a withdrawal begun in the
    // meantime wins over the permit found here.
    const std::uint64_t s = gate_->sequence.load(std::memory_order_acquire);
    auto g = store_->lock();
    if (g.poisoned() || gate_->closed.load(std::memory_order_acquire)) return;
    // Noted before g->with runs: a withdrawal pending beforehand, followed by a successful call
    // under an unchanged sequence, is what marks s as completed.
    const bool pending = g->pending_withdrawal.has_value();
    const std::int64_t now = utc_();
    auto permit = g->with(now, [&](Measurement& m) { return m.current_permit(now); });
    if (!permit) return;
    if (pending && gate_->sequence.load(std::memory_order_acquire) == s) {
      gate_->completed_withdrawal.store(s, std::memory_order_release);
    }
    gate_->publish(s, permit.value());
  }

  void run(InputReceiver& receiver) {
    bool senders_gone = false;
    for (;;) {
      // Once closed, the loop ends only after a pass that finds the channel empty, so inputs
      // queued around the moment of closing are still processed.
      if (gate_->closed.load(std::memory_order_acquire)) {
        bool any = false;
        while (auto in = receiver.try_recv()) {
          any = true;
          process(std::move(*in));
        }
        if (!any) break;
      }
      channel::RecvStatus status;
      auto in = receiver.recv_timeout(kIdleWake, status);
      if (in) {
        process(std::move(*in));
      } else if (status == channel::RecvStatus::TimedOut) {
        worker_.retry();
        // Passes false because a busy lock costs no input here; the flush simply waits for a later
        // wake.
        if (auto p = gate_->capture_with_loss(false)) worker_.flush(p);
      } else {
        senders_gone = true;
        break;
      }
    }
    if (!senders_gone) worker_.retry();
    // Writes still queued are left to the next open's recovery.
    worker_.writes.clear();
    // Drops the recorder's references to open attempts; a place is freed once the completion has
    // let go of its reference too.
    worker_.attempts.clear();
    focus_.reset();
    gate_->recording.store(false, std::memory_order_release);
  }

 private:
  void process(Input in) {
    if (!in.permit || !gate_->valid(*in.permit)) return;
    // Older writes and losses are offered to the store before this input can add new ones.
    worker_.retry();
    worker_.flush(in.permit);
    std::visit([&](auto& e) { handle(in, e); }, in.event);
  }

  // Counts the start of an operation; answers it when the store took it.
  std::optional<daily::OperationData> start(const Input& in, daily::OperationKind kind, bool discard_focus) {
    std::optional<daily::OperationData> started;
    {
      auto g = store_->lock();
      if (g.poisoned()) return std::nullopt;
      const std::int64_t now = utc_();
      const Permit& p = *in.permit;
      auto r = g->with(now, [&](Measurement& m) -> Result<bool> {
        auto interval = m.current_interval(now);
        if (!interval) return fail(interval.error());
        if (!interval.value() || *interval.value() != p.measurement_id || !gate_->valid(p)) return false;
        // Done only after the interval is confirmed. If the new start then fails, no session is
        // left to take inputs meant for it.
        if (discard_focus) focus_.reset();
        auto op = m.prepare_captured_operation(p.measurement_id, kind, in.at, now);
        if (!op) return fail(op.error());
        // A withdrawal can arrive while the operation is prepared, so the permit is tested once
        // more right before the write.
        if (!op.value() || !gate_->valid(p)) return false;
        auto applied = m.apply(*op.value(), OperationEvent::start(), now);
        if (!applied) return fail(applied.error());
        // If the store answers false without an error, started stays empty and the caller keeps no
        // attempt or focus for it.
        if (applied.value()) started = *op.value();
        return true;
      });
      if (!r.ok()) in.permit->count_loss();
    }
    // Both calls lock the store themselves, so they stay outside the block that holds it.
    worker_.retry();
    worker_.flush(in.permit);
    return started;
  }

  void handle(const Input& in, const input::AttemptStarted& e) {
    const auto kind =
        e.kind == AttemptKind::Connection ? daily::OperationKind::connection() : daily::OperationKind::update();
    if (auto op = start(in, kind, false)) worker_.attempts.push_back(ActiveAttempt{*op, in.permit, e.state});
  }

  // Empty because process has already called retry, which reads the outcome from the AttemptState;
  // the notice only brings that moment forward.
  void handle(const Input&, const input::AttemptFinished&) {}

  void handle(const Input& in, const input::FocusStarted& e) {
    if (auto op = start(in, daily::OperationKind::session(e.trigger), true)) {
      focus_.emplace(ActiveFocus{
          *op, in.focus, copresence::Copresence(in.monotonic, in.focus, e.trigger != daily::StartTrigger::Manual),
          in.monotonic, false, in.permit});
    }
  }

  void handle(const Input& in, const input::FocusEnded& e) {
    // focus_ is emptied even when the end does not match it, so a mismatch closes the recorded
    // session without a SessionEnd write and costs one loss.
    auto taken = std::exchange(focus_, std::nullopt);
    if (!taken || taken->focus != in.focus || taken->permit != in.permit) {
      in.permit->count_loss();
      worker_.retry();
      return;
    }
    const auto& c = taken->copresence;
    const bool back = in.monotonic < c.last_observation;
    std::uint8_t result = 0;
    // A clock that went back gives 3, a reported 2 or 3 is kept, and otherwise copresence decides:
    // a reported 0 is written as 1 when c.seen is set.
    if (back) {
      result = 3;
    } else if (e.result >= 2) {
      result = e.result;
    } else {
      result = c.seen ? 1 : 0;
    }
    if (!c.disabled && !c.decided) {
      // 4 stays when coverage state is 2, the clock went back or copresence is uncertain.
      // Otherwise state 1 gives 2, and state 0 gives 1 without failed attempts and 3 with them.
      std::uint8_t diagnosis = 4;
      if (e.coverage.state != 2 && !back && !c.uncertain) {
        diagnosis = e.coverage.state == 1 ? 2 : e.coverage.attempt_failed == 0 ? 1 : 3;
      }
      worker_.retain(in.permit, taken->operation, WriteKind::Diagnosis, diagnosis);
    }
    if ((e.coverage.state == 2 && result == 0) || result == 3 || e.incomplete || taken->clock_went_back) {
      worker_.retain(in.permit, taken->operation, WriteKind::IncompleteMarker, 0);
    }
    // Queued after the diagnosis and the marker, so retry comes to the session's end last unless
    // an earlier write fails and moves back.
    worker_.retain(in.permit, taken->operation, WriteKind::SessionEnd, result);
    worker_.retry();
  }

  // Finds the session only for the same focus and the same permit object, and updates its clock
  // record on the way. Equal times do not count as going back.
  ActiveFocus* matching(const Input& in) {
    if (!focus_ || focus_->focus != in.focus || focus_->permit != in.permit) return nullptr;
    if (in.monotonic < focus_->latest) {
      focus_->clock_went_back = true;
    } else {
      focus_->latest = in.monotonic;
    }
    return &*focus_;
  }

  void handle(const Input& in, const input::CopresenceWindow& e) {
    if (ActiveFocus* f = matching(in)) {
      if (auto d = f->copresence.poll(in.monotonic, e.coverage)) {
        worker_.retain(in.permit, f->operation, WriteKind::Diagnosis, static_cast<std::uint8_t>(*d));
      }
      if (e.incomplete || f->clock_went_back) {
        worker_.retain(in.permit, f->operation, WriteKind::IncompleteMarker, 0);
      }
    }
    // Tries a write queued just above at once instead of leaving it for the next input or idle
    // wake.
    worker_.retry();
  }

  void handle(const Input& in, const input::DisplayReceipt& e) {
    if (ActiveFocus* f = matching(in)) {
      // A receipt queues no incomplete marker; a step back of the clock noted by matching is
      // reported with the next window or the session's end.
      if (auto d = f->copresence.observe(in.monotonic, e.receipt.application, e.receipt.page)) {
        worker_.retain(in.permit, f->operation, WriteKind::Diagnosis, static_cast<std::uint8_t>(*d));
      }
    }
    worker_.retry();
  }

  // worker_ is built from *gate_, *store_ and utc_, so these three must stay declared before it.
  std::shared_ptr<Gate> gate_;
  std::shared_ptr<LazyMeasurement> store_;
  UtcClock utc_;
  Worker worker_;
  std::optional<ActiveFocus> focus_;
};

}  // namespace

void start_recording(InputReceiver receiver, std::shared_ptr<Gate> gate, std::shared_ptr<LazyMeasurement> store,
                     bool open_at_start, UtcClock utc) {
  Recorder recorder(gate, std::move(store), std::move(utc));
  // Comes before run so that a permit can be published before the first input is taken; run itself
  // publishes none.
  if (open_at_start) recorder.open_at_start();
  recorder.run(receiver);
}

}  // namespace measurement::runtime
