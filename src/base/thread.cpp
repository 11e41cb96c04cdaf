/*
 * Starts threads under a full name, keeps those names in a map by thread id, and stops exceptions
 * at the edge of each thread. A spawned thread registers itself first, then runs its body through
 * run_guarded, and erases its entry last, so a lookup succeeds only in between. The map is shared
 * by all threads and is touched only with registry_mutex held.
 */
#include "base/thread.hpp"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <mutex>

namespace base {
namespace {

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::thread::id, std::string>& registry() {
  static std::map<std::thread::id, std::string> r;
  return r;
}

void report_escape(const std::string& name, const char* what) {
  std::fprintf(stderr, "thread '%s' ended with an uncaught exception: %s\n", name.c_str(), what);
  std::fflush(stderr);
}

void run_guarded(const std::string& name, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    report_escape(name, e.what());
  } catch (...) {
    report_escape(name, "unknown exception");
  }
}

}  // namespace

}  // namespace base

void base::set_current_thread_name(const std::string& name, const std::optional<std::string>& os_name) {
  {
    std::lock_guard lock(registry_mutex());
    registry()[std::this_thread::get_id()] = name;
  }
  // Cut by hand because pthread_setname_np refuses a longer name outright and does not shorten it.
  // The count is in bytes, not characters.
  std::string shown = os_name.value_or(name).substr(0, 15);
  pthread_setname_np(pthread_self(), shown.c_str());
}

auto base::spawn_named(std::string name, std::function<void()> body, std::optional<std::string> os_name)
    -> std::thread {
  return std::thread([name = std::move(name), body = std::move(body), os_name = std::move(os_name)] {
    set_current_thread_name(name, os_name);
    run_guarded(name, body);
    // Thread ids can be reused after a thread ends, so a leftover entry could give a later thread
    // the wrong name.
    std::lock_guard lock(registry_mutex());
    registry().erase(std::this_thread::get_id());
  });
}

auto base::thread_name(std::thread::id id) -> std::optional<std::string> {
  std::lock_guard lock(registry_mutex());
  auto it = registry().find(id);
  if (it == registry().end()) return std::nullopt;
  return it->second;
}

auto base::current_thread_name() -> std::optional<std::string> { return thread_name(std::this_thread::get_id()); }

bool base::run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  if (pthread_attr_setstacksize(&attr, stack_bytes) != 0) {
    pthread_attr_destroy(&attr);
    return false;
  }
  // Ownership stays here and the new thread only borrows the pointer; the join below keeps the
  // function alive until the body is done.
  auto boxed = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t tid;
  int rc = pthread_create(
      &tid, &attr,
      [](void* p) -> void* {
        auto* fn = static_cast<std::function<void()>*>(p);
        run_guarded("context", *fn);
        return nullptr;
      },
      boxed.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  pthread_join(tid, nullptr);
  return true;
}
