#pragma once
// How each page command runs.
#include <optional>
#include <string_view>
#include <vector>

namespace app {

// Main: synchronously on the main thread inside the call. Task: on the
// shell's asynchronous runtime. TaskAndPool: a task whose blocking work moves
// to the blocking pool.
enum class RunMode { Main, Task, TaskAndPool };

// The run mode of one of the page's commands; none for any other name.
std::optional<RunMode> command_run_mode(std::string_view name);

// Each command with the argument keys it reads, in the table's order; a key
// read as optional (absent or null is none) ends in "?".
struct CommandArguments {
  std::string_view name;
  std::vector<std::string_view> keys;
};
std::vector<CommandArguments> command_arguments();

}  // namespace app
