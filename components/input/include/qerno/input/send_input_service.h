// The input-injection service of Windows, written over the few Win32 calls
// it is made of (InputSystem), so that its rules run on every platform
// against a fake; the real InputSystem is the Windows layer's (win32/).
//
// What the service promises beyond the arithmetic of windows_input.h:
// - every key is looked up in the keyboard layout of the window in the
//   foreground at that moment (its virtual key and scan code), so the key
//   that goes down is the one that types the character for the program the
//   user sees;
// - a character key is pressed as the layout's key for it without adding
//   modifiers (Shift, AltGr stay as the viewer holds them); a character the
//   layout has no key for is typed as Unicode input, both halves of a
//   surrogate pair in one call;
// - a key goes up with the very records it went down with, even when the
//   foreground layout has changed in between, so nothing stays down;
// - a text is one SendInput call.
//
// Not thread-safe: one thread at a time, like the injector that owns it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "qerno/input/injection_service.h"
#include "qerno/input/windows_input.h"

namespace qerno::input::windows {

// A keyboard layout handle (HKL), kept as a number.
using KeyboardLayout = std::uintptr_t;

// What the layout answers for a character no key types: both bytes 0xFF.
inline constexpr std::uint16_t kNoKeyForChar = 0xFFFF;

struct ScreenSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// The Win32 calls, each as the system answers it.
class InputSystem {
 public:
  using Result = std::expected<void, std::string>;

  virtual ~InputSystem() = default;

  // The keyboard layout of the foreground window's thread.
  virtual KeyboardLayout foreground_layout() = 0;
  // The key that types `c` in `layout` (VkKeyScanExW): the virtual key in
  // the low byte, the shift state it needs in the high byte; kNoKeyForChar
  // when no key types it.
  virtual std::uint16_t key_for_char(char16_t c, KeyboardLayout layout) = 0;
  // The scan code of a virtual key in `layout`, in its extended form
  // (MapVirtualKeyExW, MAPVK_VK_TO_VSC_EX): a high byte of 0xE0 or 0xE1
  // marks an extended key; 0 when the key has none.
  virtual std::uint32_t extended_scan(std::uint16_t virtual_key, KeyboardLayout layout) = 0;
  // The primary screen's size in pixels.
  virtual ScreenSize primary_screen() = 0;
  // One SendInput call each, the records in order; fails unless the system
  // took all of them.
  virtual Result send(const MouseInput& input) = 0;
  virtual Result send(std::span<const KeyboardInput> inputs) = 0;
};

std::unique_ptr<InjectionService> make_send_input_service(std::unique_ptr<InputSystem> system);

}  // namespace qerno::input::windows
