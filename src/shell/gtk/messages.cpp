// The page bridge: messages the page posts (commands, targeted emits,
// closing its window) and events delivered to the pages.
#include "shell/bridge.hpp"
#include "shell/gtk/impl.hpp"

#include <cstdio>
#include <exception>

namespace shell::gtk {
namespace {

// Answers one page message. Main thread only; `reply` and `context` are
// borrowed.
void return_reply(WebKitScriptMessageReply* reply, JSCContext* context, const base::Json& body) {
  std::string text = base::to_line(body);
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
    return_reply(reply, jsc_value_get_context(value), bridge::reply(false, base::Json("window is closed")));
    return TRUE;
  }
  target->impl->handle_message(*st, value, reply);
  return TRUE;
}

void GtkShell::Impl::handle_message(WindowState& st, JSCValue* value, WebKitScriptMessageReply* reply) {
  JSCContext* js = jsc_value_get_context(value);
  auto refuse = [&](std::string why) { return_reply(reply, js, bridge::reply(false, base::Json(std::move(why)))); };

  const char* uri = webkit_web_view_get_uri(st.view);
  if (uri == nullptr || !bridge::is_own_page(uri)) {
    refuse("messages are accepted only from the application's own pages");
    return;
  }
  std::optional<base::Result<base::Json, base::JsonFault>> parsed;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    parsed = base::read_json(text, false);
    g_free(text);
  }
  if (parsed && !parsed->ok() && parsed->error() == base::JsonFault::TooDeep) {
    refuse("invalid bridge message: JSON nested deeper than 128 levels");
    return;
  }
  if (parsed && !parsed->ok() && parsed->error() == base::JsonFault::TooManyMembers) {
    refuse("invalid bridge message: a JSON object with more than 256 members");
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
    self->invoke(st.label, std::move(inv->name), std::move(inv->args), [loop, reply, js](bool ok, base::Json v) {
      auto body = std::make_shared<base::Json>(bridge::reply(ok, std::move(v)));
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
    return_reply(reply, js, bridge::reply(true, base::Json()));
    return;
  }
  // close_window
  return_reply(reply, js, bridge::reply(true, base::Json()));
  if (auto handle = self->window(st.label)) (void)handle->close();
}

void GtkShell::Impl::deliver(const Emitted& e) {
  if (!g_utf8_validate(e.event.data(), gssize(e.event.size()), nullptr)) return;
  std::shared_ptr<const std::string> entry;
  for (auto& [label, st] : windows) {
    if (e.target && *e.target != label) continue;
    if (st->gone || st->view == nullptr) continue;
    if (!entry) {
      std::string dumped;
      if (!e.payload_json) dumped = base::to_line(e.payload);
      entry = std::make_shared<const std::string>(
          bridge::batch_entry(e.event, e.payload_json ? std::string_view(*e.payload_json) : dumped));
    }
    outbox[label].push_back(entry);
  }
  if (!entry || flush_source != 0) return;
  // Below the default priority, so work already queued for this turn (the
  // rest of a worker's burst) lands in the same batch; above GTK's layout and
  // redraw, so a busy page does not hold events back.
  flush_source = g_idle_add_full(
      G_PRIORITY_HIGH_IDLE,
      [](gpointer p) -> gboolean {
        auto* impl = static_cast<Impl*>(p);
        impl->flush_source = 0;
        try {
          impl->flush();
        } catch (const std::exception& e) {
          std::fprintf(stderr, "event delivery failed: %s\n", e.what());
        }
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void GtkShell::Impl::flush() {
  auto batches = std::move(outbox);
  outbox.clear();
  for (auto& [label, entries] : batches) {
    auto it = windows.find(label);
    if (it == windows.end()) continue;
    WindowState& st = *it->second;
    if (st.gone || st.view == nullptr) continue;
    const char* uri = webkit_web_view_get_uri(st.view);
    if (uri == nullptr || !bridge::is_own_page(uri)) continue;
    std::size_t size = 2 + entries.size();
    for (const auto& entry : entries) size += entry->size();
    std::string text;
    text.reserve(size);
    text += '[';
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i != 0) text += ',';
      text += *entries[i];
    }
    text += ']';
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "batch", "s", text.c_str());
    GVariant* args = g_variant_ref_sink(g_variant_dict_end(&dict));
    webkit_web_view_call_async_javascript_function(st.view, bridge::kDeliverBody, -1, args, nullptr, nullptr, nullptr,
                                                   nullptr, nullptr);
    g_variant_unref(args);
  }
}

}  // namespace shell::gtk
