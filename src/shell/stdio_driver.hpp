#pragma once
// Drives a HeadlessShell from JSON lines:
//   in:  {"id":1,"window":"capsule","cmd":"timer_start","args":{...}}
//   out: {"answer":1,"ok":true,"value":...} / {"answer":1,"ok":false,"error":...}
//        {"emit":"timer-snapshot","to":null,"payload":...}
// End of input requests the exit with code 0.
#include <cstdio>
#include <istream>
#include <string>

#include "shell/headless.hpp"
#include "shell/stdout_writer.hpp"

namespace shell {

// Formats the answer line for an invocation id.
std::string answer_line(const base::Json& id, bool ok, const base::Json& value);
std::string emit_line(const Emitted& e);

// Starts the reader thread; `in` must outlive the app's loop.
void attach_stdio(HeadlessShell& app, std::istream& in);

}  // namespace shell
