/*
 * Turns the JSON a page posts into one of three typed messages, and builds the texts that go back:
 * replies, the document-start script and event batch entries. Parsing stops at the first fault and
 * returns it as an error value. Names and labels are serialised as JSON before they join any
 * script or batch text, so a quote in one cannot end its literal early. The functions share no
 * mutable state.
 */
#include "shell/bridge.hpp"

#include "shell/bridge_page.hpp"

namespace shell::bridge {
namespace {

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty: an empty text matches at every position and the loop
// would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
}

base::Result<std::string, std::string> string_member(const base::Json& m, const char* key, std::string_view what) {
  auto it = m.find(key);
  if (it == m.end() || !it->is_string()) {
    return base::err("invalid bridge message: " + std::string(what) + " must be a string");
  }
  return it->get<std::string>();
}

}  // namespace

// The typeof test makes delivery do nothing in a document without that function, where a plain
// call would throw.
const char* const kDeliverBody =
    "const deliver = window.__pelorineDeliver;"
    "if (typeof deliver === 'function') deliver(batch);";

}  // namespace shell::bridge

// The payload is pasted unchanged, so it must already be one complete JSON value; only the event
// name is escaped here. Event tick with payload {"n":1} gives ["tick",{"n":1}].
std::string shell::bridge::batch_entry(std::string_view event, std::string_view payload_json) {
  std::string entry = "[";
  entry += base::to_line(base::Json(std::string(event)));
  entry += ',';
  entry += payload_json;
  entry += ']';
  return entry;
}

std::string shell::bridge::page_url(std::string_view page) { return std::string(kOrigin) + std::string(page); }

bool shell::bridge::is_own_page(std::string_view uri) {
  const std::string prefix = std::string(kOrigin) + "/";
  return uri.substr(0, prefix.size()) == prefix;
}

auto shell::bridge::parse_message(const base::Json& m) -> base::Result<Message, std::string> {
  if (!m.is_object()) return base::err(std::string("invalid bridge message: expected an object"));
  auto op = string_member(m, "op", "op");
  if (!op) return base::err(op.error());
  if (op.value() == "invoke") {
    auto name = string_member(m, "name", "the command name");
    if (!name) return base::err(name.error());
    if (name.value().empty()) return base::err(std::string("invalid bridge message: the command name is empty"));
    auto args = m.find("args");
    if (args == m.end() || !args->is_object()) {
      return base::err("invalid arguments for command " + name.value() + ": expected an object");
    }
    return Message(InvokeMessage{std::move(name).value(), *args});
  }
  if (op.value() == "emit_to") {
    auto target = string_member(m, "target", "the target label");
    if (!target) return base::err(target.error());
    auto event = string_member(m, "event", "the event name");
    if (!event) return base::err(event.error());
    if (event.value().empty()) return base::err(std::string("invalid bridge message: the event name is empty"));
    auto payload = m.find("payload");
    // A missing payload becomes JSON null, the same as one sent as null.
    return Message(EmitToMessage{std::move(target).value(), std::move(event).value(),
                                 payload == m.end() ? base::Json() : *payload});
  }
  if (op.value() == "close_window") return Message(CloseWindowMessage{});
  return base::err("invalid bridge message: unknown operation " + base::to_line(base::Json(op.value())));
}

auto shell::bridge::reply(bool ok, base::Json value) -> base::Json {
  base::Json r = base::Json::object();
  r["ok"] = ok;
  r[ok ? "value" : "error"] = std::move(value);
  return r;
}

std::string shell::bridge::bridge_script(std::string_view label, std::string_view version) {
  std::string s(kPageScript);
  // The placeholders are quoted so that the script parses (and is linted) as
  // it stands; each quoted placeholder becomes a JSON string literal.
  replace_all(s, "'%LABEL%'", base::to_line(base::Json(std::string(label))));
  replace_all(s, "'%VERSION%'", base::to_line(base::Json(std::string(version))));
  replace_all(s, "'%HANDLER%'", base::to_line(base::Json(std::string(kHandlerName))));
  return s;
}
