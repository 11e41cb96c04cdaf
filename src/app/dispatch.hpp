#pragma once
// How each page command runs.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app {

// Main: synchronously on the main thread inside the call. Task: on the
// shell's asynchronous runtime. TaskAndPool: a task whose blocking work moves
// to the blocking pool.
enum class RunMode { Main, Task, TaskAndPool };

// The run mode of one of the page's commands; none for any other name.
std::optional<RunMode> command_run_mode(std::string_view name);

// The page's commands by name, in the table's order.
std::vector<std::string_view> command_names();

// The argument keys the commands' bodies read, as they read them: while a
// listing is open (one at a time), each key a body asks for is noted under
// its command, whether or not the call sent it, a key read as optional
// (absent or null is none) with a trailing "?". The wire test runs every
// command under one, so the keys it holds to the contract are the decoders'.
class ArgumentListing {
 public:
  ArgumentListing();
  ~ArgumentListing();
  ArgumentListing(const ArgumentListing&) = delete;
  ArgumentListing& operator=(const ArgumentListing&) = delete;

  // Each command run so far with its keys in the order first read.
  std::map<std::string, std::vector<std::string>> keys() const;

  // Called by the dispatcher, under the listing's lock.
  void note(const std::string& command, std::string key);

 private:
  std::map<std::string, std::vector<std::string>> keys_;
};

}  // namespace app
