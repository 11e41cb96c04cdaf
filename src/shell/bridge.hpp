#pragma once
// The page's side of the shell: the object installed in every web view at
// document start, the messages it posts, and the checks the native side makes
// before acting on one. Backend-neutral so that it is tested without a display.
#include <string>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "base/result.hpp"

namespace shell::bridge {

inline constexpr std::string_view kScheme = "pelorine";
inline constexpr std::string_view kOrigin = "pelorine://localhost";
// Name of the script message handler the page posts to.
inline constexpr std::string_view kHandlerName = "pelorine";

// The URL a window loads for a page path ("/index.html").
std::string page_url(std::string_view page);

// True only for documents served from our own scheme and host.
bool is_own_page(std::string_view uri);

struct InvokeMessage {
  std::string name;
  base::Json args;  // always an object
};
struct EmitToMessage {
  std::string target;
  std::string event;
  base::Json payload;
};
struct CloseWindowMessage {};

using Message = std::variant<InvokeMessage, EmitToMessage, CloseWindowMessage>;

// Reads one message posted by the page. Anything but the documented shapes is
// refused with a message the page receives as the rejection.
base::Result<Message, std::string> parse_message(const base::Json& message);

// The reply the page's wrapper unpacks: {"ok":true,"value":...} or
// {"ok":false,"error":...}. The page then rejects with the error as-is.
base::Json reply(bool ok, base::Json value);

// Document-start script for one window. The label and version are inserted as
// JSON literals; nothing from any page reaches this text.
std::string bridge_script(std::string_view label, std::string_view version);

// Constant body for delivering the events of one main-loop turn: called with
// the argument `batch`, JSON text of [entry, ...] in emission order, never
// pasted into code.
extern const char* const kDeliverBody;
// One entry of a batch: ["event",payload]. `payload_json` is the payload's
// JSON text, serialised once per emission and shared by every window's batch.
std::string batch_entry(std::string_view event, std::string_view payload_json);

}  // namespace shell::bridge
