#pragma once
// Compiled-in application context: identity, the page's content security
// policy, the windows the program creates and the labels its pages may use the
// shell's own operations from. Everything here is fixed at build time.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "shell/authority.hpp"
#include "shell/window.hpp"

namespace config {

inline constexpr std::string_view kProductName = "PELORINE";
inline constexpr std::string_view kPackageName = "pelorine-desktop";
inline constexpr std::string_view kIdentifier = "com.pelorine.desktop";
inline constexpr std::string_view kVersion = "1.4.0";

// Sent with every page served from the embedded assets, with the build's
// script hashes added to script-src.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; connect-src 'self'; "
    "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The shell operations every page of the four windows may call natively;
// nothing is denied, since the shell offers pages no operation that would be.
inline constexpr std::array<std::string_view, 4> kGrantedWindows = {"capsule", "feedback", "history", "overlay"};

inline shell::AccessAuthority access_authority() {
  shell::Grant grant;
  for (auto label : kGrantedWindows) grant.windows.emplace_back(label);
  std::map<std::string, shell::Grant, std::less<>> allowed;
  for (auto op : {shell::kOpEmitTo, shell::kOpCloseWindow}) allowed.emplace(std::string(op), grant);
  return shell::AccessAuthority(std::move(allowed), {});
}

// Panel size at start-up (the pill) and the overlay above it.
inline constexpr double kPanelWidth = 360;
inline constexpr double kPanelHeight = 120;
inline constexpr double kOverlayWidth = 320;
inline constexpr double kOverlayHeight = 264;

// The history and feedback pages' surface colour (the style sheet's
// --pelorine-sumi-900), shown before they paint.
inline constexpr std::uint32_t kSecondaryWindowBackground = 0x202936;

// Creation options of each window; the position is decided at creation.
inline std::optional<shell::WindowOptions> window_definition(std::string_view label) {
  shell::WindowOptions o;
  o.label = std::string(label);
  o.page = "/index.html";
  if (label == "capsule" || label == "overlay") {
    bool capsule = label == "capsule";
    o.title = capsule ? "PELORINE" : "PELORINE Field";
    o.width = capsule ? kPanelWidth : kOverlayWidth;
    o.height = capsule ? kPanelHeight : kOverlayHeight;
    o.decorations = false;
    o.resizable = false;
    o.always_on_top = true;
    o.skip_taskbar = true;
    o.all_workspaces = true;
    o.focusable = false;
    o.transparent = true;
    o.ignore_cursor_events = !capsule;
    o.visible = false;
    return o;
  }
  if (label == "history" || label == "feedback") {
    bool history = label == "history";
    o.title = history ? "きろく" : "フィードバック";
    o.width = 420;
    o.height = history ? 580 : 500;
    o.decorations = true;
    o.resizable = false;
    o.focusable = true;
    o.focused = true;
    o.visible = true;
    o.background_rgb = kSecondaryWindowBackground;
    return o;
  }
  return std::nullopt;
}

}  // namespace config
