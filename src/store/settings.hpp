#pragma once
// The user's settings: twelve keys, each accepting only its own values. The
// store keeps no defaults; the page supplies them for keys never set.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/enum_text.hpp"

namespace store {

enum class SettingKey : std::uint8_t {
  Strength,
  ShowTime,
  OnboardingDone,
  CompanionCharacter,
  AmbientSound,
  AmbientSoundVolume,
  FocusMinutes,
  BreakMinutes,
  FocusMode,
  EndChime,
  EndChimeVolume,
  EndChimeInvite,
};

PELORINE_ENUM_TEXTS(SettingKey, {Strength, "strength"}, {ShowTime, "show_time"}, {OnboardingDone, "onboarding_done"},
                    {CompanionCharacter, "companion_character"}, {AmbientSound, "ambient_sound"},
                    {AmbientSoundVolume, "ambient_sound_volume"}, {FocusMinutes, "focus_minutes"},
                    {BreakMinutes, "break_minutes"}, {FocusMode, "focus_mode"}, {EndChime, "end_chime"},
                    {EndChimeVolume, "end_chime_volume"}, {EndChimeInvite, "end_chime_invite"})

constexpr std::string_view setting_name(SettingKey key) { return base::to_string(key); }

// Exact, case-sensitive match of one of the twelve names.
constexpr std::optional<SettingKey> parse_setting_key(std::string_view name) {
  return base::parse_enum<SettingKey>(name);
}

// Whether `key` may hold `value` (exact texts; volumes 0..1 as a 32-bit float;
// minutes as plain ASCII digits within the key's range).
bool accepts(SettingKey key, std::string_view value);

}  // namespace store
