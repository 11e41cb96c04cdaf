/*
 * Turns JSON command lines from an input stream into calls on a headless app, and writes answers
 * and events back as JSON lines. A detached reader thread parses and checks each line, then posts
 * the invocation to the app, whose callback prints the answer under the same id. A line that fails
 * a check is answered from the reader thread and reading goes on. Answers and events share the one
 * standard output writer.
 */
#include "shell/stdio_driver.hpp"

#include <cstdio>

#include "base/thread.hpp"

namespace {

// Events sent again and again with the whole state: the newest copy is all a
// reader needs, so these are the first to go while output waits.
bool replaced_by_newer(const std::string& event) {
  return event == "timer-snapshot" || event == "pelorine-presence-state";
}

}  // namespace

// The id is echoed as given, null when the command line could not be read.
std::string shell::answer_line(const base::Json& id, bool ok, const base::Json& value) {
  base::Json line = base::Json::object();
  line["answer"] = id;
  line["ok"] = ok;
  line[ok ? "value" : "error"] = value;
  return base::to_line(line);
}

std::string shell::emit_line(const Emitted& e) {
  base::Json line = base::Json::object();
  line["emit"] = e.event;
  line["to"] = e.target ? base::Json(*e.target) : base::Json(nullptr);
  line["payload"] = e.payload;
  return base::to_line(line);
}

void shell::attach_stdio(HeadlessShell& app, std::istream& in) {
  app.set_event_sink([](const Emitted& e) {
    if (replaced_by_newer(e.event)) {
      print_stdout_replaceable(emit_line(e));
    } else {
      print_stdout_line(emit_line(e));
    }
  });
  // A reader that takes nothing while answers pile up: the program ends as
  // when the input closes, rather than grow without end.
  standard_output().set_overflow_handler([&app] {
    // Runs on whichever thread queued the line that passed the bound. The bound is in bytes: 64 <<
    // 20 shifted back by 20 prints 64.
    std::fprintf(stderr,
                 "PELORINE: standard output is not being read and %zu MiB of answers and events wait; "
                 "the program ends\n",
                 kStdoutQueueBound >> 20);
    std::fflush(stderr);
    app.request_exit(0);
  });
  auto reader = base::spawn_named("pelorine-stdin", [&app, &in] {
    std::string text;
    while (std::getline(in, text)) {
      // Blank lines get no answer; \r is in the set so that an empty line ending in CRLF counts as
      // blank.
      if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
      auto parsed = base::read_json(text, true);
      if (!parsed.ok() && parsed.error() == base::JsonFault::TooDeep) {
        print_stdout_line(answer_line(nullptr, false, "invalid command line: JSON nested deeper than 128 levels"));
        continue;
      }
      if (!parsed.ok() && parsed.error() == base::JsonFault::TooManyMembers) {
        print_stdout_line(
            answer_line(nullptr, false, "invalid command line: a JSON object with more than 256 members"));
        continue;
      }
      if (!parsed.ok() || !parsed.value().is_object()) {
        print_stdout_line(answer_line(nullptr, false,
                                      "invalid command line: expected one JSON object without repeated member names"));
        continue;
      }
      base::Json msg = std::move(parsed).value();
      base::Json id = msg.contains("id") ? msg["id"] : base::Json(nullptr);
      // Both iterators point into msg, which lives for this pass only, so the strings are copied
      // out before the post.
      auto cmd = msg.find("cmd");
      auto window = msg.find("window");
      if (cmd == msg.end() || !cmd->is_string()) {
        print_stdout_line(answer_line(id, false, "invalid command line: \"cmd\" must be a string"));
        continue;
      }
      std::string label = "capsule";
      if (window != msg.end()) {
        if (!window->is_string()) {
          print_stdout_line(answer_line(id, false, "invalid command line: \"window\" must be a string"));
          continue;
        }
        label = window->get<std::string>();
      }
      base::Json args = msg.contains("args") ? msg["args"] : base::Json::object();
      std::string command = cmd->get<std::string>();
      app.post([&app, label = std::move(label), command = std::move(command), args = std::move(args), id] {
        app.invoke(label, command, args,
                   [id](bool ok, base::Json value) { print_stdout_line(answer_line(id, ok, value)); });
      });
    }
    app.request_exit(0);
  });
  // A getline waiting for input would hold up a join. The thread keeps references to app as well
  // as in, so both must outlive its use of them.
  reader.detach();
}
