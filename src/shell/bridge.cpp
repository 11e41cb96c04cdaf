#include "shell/bridge.hpp"

namespace shell::bridge {
namespace {

constexpr std::string_view kScript = R"JS((() => {
  'use strict';
  const LABEL = %LABEL%;
  const VERSION = %VERSION%;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.%HANDLER%;
  // Messages and replies cross as JSON text, so member order and values
  // arrive exactly as written.
  const send = (message) => {
    if (!handler) return Promise.reject('native bridge unavailable');
    let text;
    try { text = JSON.stringify(message); } catch (error) { return Promise.reject(String(error)); }
    return handler.postMessage(text).then((replyText) => {
      const reply = typeof replyText === 'string' ? JSON.parse(replyText) : null;
      if (reply && reply.ok === true) return reply.value;
      throw reply && 'error' in reply ? reply.error : 'native bridge gave no answer';
    });
  };
  const listeners = new Map();
  const deliver = (event, payloadText) => {
    const set = listeners.get(event);
    if (!set || set.size === 0) return;
    let payload;
    try { payload = JSON.parse(payloadText); } catch (_) { return; }
    for (const fn of Array.from(set)) {
      try { fn(payload); } catch (error) { setTimeout(() => { throw error; }); }
    }
  };
  Object.defineProperty(window, '__pelorineDeliver', { value: deliver });
  const bridge = Object.freeze({
    label: LABEL,
    invoke(command, args) {
      return send({ op: 'invoke', name: command, args: args === undefined ? {} : args });
    },
    listen(event, handlerFn) {
      if (typeof event !== 'string' || typeof handlerFn !== 'function') {
        return Promise.reject('listen needs an event name and a handler');
      }
      let set = listeners.get(event);
      if (!set) { set = new Set(); listeners.set(event, set); }
      const entry = (payload) => handlerFn(payload);
      set.add(entry);
      return Promise.resolve(() => { set.delete(entry); });
    },
    emitTo(label, event, payload) {
      return send({ op: 'emit_to', target: label, event, payload: payload === undefined ? null : payload })
        .then(() => undefined);
    },
    closeWindow() {
      return send({ op: 'close_window' }).then(() => undefined);
    },
    appVersion() {
      return Promise.resolve(VERSION);
    },
  });
  Object.defineProperty(window, 'pelorineBridge', { value: bridge, enumerable: true });
})();
)JS";

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
}

Result<std::string, std::string> string_member(const Json& m, const char* key, std::string_view what) {
  auto it = m.find(key);
  if (it == m.end() || !it->is_string()) {
    return err("invalid bridge message: " + std::string(what) + " must be a string");
  }
  return it->get<std::string>();
}

}  // namespace

const char* const kDeliverBody =
    "const deliver = window.__pelorineDeliver;"
    "if (typeof deliver === 'function') deliver(event, payload);";

std::string page_url(std::string_view page) { return std::string(kOrigin) + std::string(page); }

bool is_own_page(std::string_view uri) {
  const std::string prefix = std::string(kOrigin) + "/";
  return uri.substr(0, prefix.size()) == prefix;
}

Result<Message, std::string> parse_message(const Json& m) {
  if (!m.is_object()) return err(std::string("invalid bridge message: expected an object"));
  auto op = string_member(m, "op", "op");
  if (!op) return err(op.error());
  if (op.value() == "invoke") {
    auto name = string_member(m, "name", "the command name");
    if (!name) return err(name.error());
    if (name.value().empty()) return err(std::string("invalid bridge message: the command name is empty"));
    auto args = m.find("args");
    if (args == m.end() || !args->is_object()) {
      return err("invalid arguments for command " + name.value() + ": expected an object");
    }
    return Message(InvokeMessage{std::move(name).value(), *args});
  }
  if (op.value() == "emit_to") {
    auto target = string_member(m, "target", "the target label");
    if (!target) return err(target.error());
    auto event = string_member(m, "event", "the event name");
    if (!event) return err(event.error());
    if (event.value().empty()) return err(std::string("invalid bridge message: the event name is empty"));
    auto payload = m.find("payload");
    return Message(EmitToMessage{std::move(target).value(), std::move(event).value(),
                                 payload == m.end() ? Json() : *payload});
  }
  if (op.value() == "close_window") return Message(CloseWindowMessage{});
  return err("invalid bridge message: unknown operation " + to_line(Json(op.value())));
}

Json reply(bool ok, Json value) {
  Json r = Json::object();
  r["ok"] = ok;
  r[ok ? "value" : "error"] = std::move(value);
  return r;
}

std::string bridge_script(std::string_view label, std::string_view version) {
  std::string s(kScript);
  replace_all(s, "%LABEL%", to_line(Json(std::string(label))));
  replace_all(s, "%VERSION%", to_line(Json(std::string(version))));
  replace_all(s, "%HANDLER%", kHandlerName);
  return s;
}

}  // namespace shell::bridge
