// The page bridge: messages the page posts (commands, targeted emits,
// closing its window) and events delivered to the pages.
#include "shell/bridge.hpp"
#include "shell/gtk/impl.hpp"

namespace shell::gtk {
namespace {

// Answers one page message. Main thread only; `reply` and `context` are
// borrowed.
void return_reply(WebKitScriptMessageReply* reply, JSCContext* context, const Json& body) {
  std::string text = to_line(body);
  JSCValue* value = jsc_value_new_string(context, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

}  // namespace

gboolean GtkShell::Impl::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                           gpointer data) {
  auto* target = static_cast<MessageTarget*>(data);
  auto st = target->window.lock();
  if (!st || st->gone || st->view == nullptr) {
    return_reply(reply, jsc_value_get_context(value), bridge::reply(false, Json("window is closed")));
    return TRUE;
  }
  target->impl->handle_message(*st, value, reply);
  return TRUE;
}

void GtkShell::Impl::handle_message(WindowState& st, JSCValue* value, WebKitScriptMessageReply* reply) {
  JSCContext* js = jsc_value_get_context(value);
  auto refuse = [&](std::string why) { return_reply(reply, js, bridge::reply(false, Json(std::move(why)))); };

  const char* uri = webkit_web_view_get_uri(st.view);
  if (uri == nullptr || !bridge::is_own_page(uri)) {
    refuse("messages are accepted only from the application's own pages");
    return;
  }
  std::optional<Result<Json, JsonFault>> parsed;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    parsed = read_json(text, false);
    g_free(text);
  }
  if (parsed && !parsed->ok() && parsed->error() == JsonFault::TooDeep) {
    refuse("invalid bridge message: JSON nested deeper than 128 levels");
    return;
  }
  if (!parsed || !parsed->ok()) {
    refuse("invalid bridge message: expected JSON text");
    return;
  }
  auto message = bridge::parse_message(parsed->value());
  if (!message) {
    refuse(message.error());
    return;
  }

  if (auto* inv = std::get_if<bridge::InvokeMessage>(&message.value())) {
    // Answered later, from any thread: keep the reply and its context until
    // the answer runs on the main loop.
    webkit_script_message_reply_ref(reply);
    g_object_ref(js);
    auto loop = this->loop;
    self->invoke(st.label, std::move(inv->name), std::move(inv->args), [loop, reply, js](bool ok, Json v) {
      auto body = std::make_shared<Json>(bridge::reply(ok, std::move(v)));
      loop->post([reply, js, body] {
        return_reply(reply, js, *body);
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      });
    });
    return;
  }

  // Label and locality come from the sending view, never from the message.
  const std::string_view op =
      std::holds_alternative<bridge::EmitToMessage>(message.value()) ? kOpEmitTo : kOpCloseWindow;
  // Pages not of our own scheme were refused above: this one is local.
  if (!options.authority || !options.authority->permits(op, st.label, /*local=*/true)) {
    refuse(std::string(op) + " not allowed for window " + st.label);
    return;
  }
  if (auto* emit = std::get_if<bridge::EmitToMessage>(&message.value())) {
    self->emit_to(std::move(emit->target), std::move(emit->event), std::move(emit->payload));
    return_reply(reply, js, bridge::reply(true, Json()));
    return;
  }
  // close_window
  return_reply(reply, js, bridge::reply(true, Json()));
  if (auto handle = self->window(st.label)) (void)handle->close();
}

void GtkShell::Impl::deliver(const Emitted& e) {
  if (!g_utf8_validate(e.event.data(), gssize(e.event.size()), nullptr)) return;
  std::string payload = to_line(e.payload);
  for (auto& [label, st] : windows) {
    if (e.target && *e.target != label) continue;
    if (st->gone || st->view == nullptr) continue;
    const char* uri = webkit_web_view_get_uri(st->view);
    if (uri == nullptr || !bridge::is_own_page(uri)) continue;
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "event", "s", e.event.c_str());
    g_variant_dict_insert(&dict, "payload", "s", payload.c_str());
    GVariant* args = g_variant_ref_sink(g_variant_dict_end(&dict));
    webkit_web_view_call_async_javascript_function(st->view, bridge::kDeliverBody, -1, args, nullptr, nullptr, nullptr,
                                                   nullptr, nullptr);
    g_variant_unref(args);
  }
}

}  // namespace shell::gtk
