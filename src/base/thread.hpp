#pragma once
// Named threads. Linux keeps only 15 bytes of a thread name, so the full
// names live in a registry that logs and tests read.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace base {

// Starts a thread with the given name. The body runs inside a catch-all: an
// escaping exception is reported on standard error and ends only that thread.
// The OS sees `os_name` when given (threads whose names share their first 15
// bytes stay apart there), else the name cut to 15 bytes.
std::thread spawn_named(std::string name, std::function<void()> body,
                        std::optional<std::string> os_name = std::nullopt);

// Full name of a thread started by spawn_named (or named with set_thread_name).
std::optional<std::string> thread_name(std::thread::id id);
std::optional<std::string> current_thread_name();
void set_current_thread_name(const std::string& name, const std::optional<std::string>& os_name = std::nullopt);

// Runs body on a fresh thread with the given stack size and joins it.
// Returns false when the thread cannot be created.
bool run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> body);

}  // namespace base
