/*
 * Batches posted tasks into one GLib idle source: the first post schedules it, later ones join the
 * queue until it takes them all, and closing drops what is still queued.
 */
#include "shell/gtk/loop.hpp"

#include <glib.h>

#include <cstdio>
#include <exception>

namespace shell::gtk {

void run_guarded(std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "main-loop task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "main-loop task failed\n");
  }
}

namespace {

gboolean drain(gpointer p) {
  auto& loop = *static_cast<std::shared_ptr<Loop>*>(p);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(loop->mutex);
    batch.swap(loop->queue);
    // Cleared under the same lock as the swap, so a task posted while this batch runs schedules a
    // new source.
    loop->scheduled = false;
  }
  for (auto& fn : batch) run_guarded(fn);
  return G_SOURCE_REMOVE;
}

}  // namespace

bool Loop::post(std::function<void()> fn) {
  std::unique_lock lock(mutex);
  if (closed) {
    lock.unlock();
    return false;
  }
  queue.push_back(std::move(fn));
  if (!scheduled) {
    scheduled = true;
    auto* self = new std::shared_ptr<Loop>(shared_from_this());
    g_idle_add_full(G_PRIORITY_DEFAULT, &drain, self,
                    [](gpointer p) { delete static_cast<std::shared_ptr<Loop>*>(p); });
  }
  return true;
}

void Loop::close() {
  // Declared before the lock, so the dropped tasks are destroyed after the mutex is released.
  std::deque<std::function<void()>> dropped;
  std::lock_guard lock(mutex);
  closed = true;
  dropped.swap(queue);
}

}  // namespace shell::gtk
