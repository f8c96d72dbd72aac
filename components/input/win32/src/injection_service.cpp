#include "qerno/input/win32/injection_service.h"

#include <windows.h>

#include <span>
#include <string>
#include <vector>

#include "qerno/input/input_injector.h"

namespace qerno::input::win32 {

namespace {

using windows::KeyboardInput;
using windows::KeyboardLayout;
using windows::MouseInput;

HKL layout_handle(KeyboardLayout layout) {
  return reinterpret_cast<HKL>(layout);
}

InjectionService::Result send_all(std::span<INPUT> inputs) {
  if (inputs.empty()) {
    return {};
  }
  const UINT taken =
      SendInput(static_cast<UINT>(inputs.size()), inputs.data(), static_cast<int>(sizeof(INPUT)));
  if (taken == inputs.size()) {
    return {};
  }
  // A desktop that refuses input (the secure desktop of the lock or consent
  // screen) takes none and says why only through the error. Input that a
  // window of higher integrity in front blocks is not reported at all.
  const DWORD error = GetLastError();
  return std::unexpected("SendInput took " + std::to_string(taken) + " of " +
                         std::to_string(inputs.size()) + " input records (error " +
                         std::to_string(error) + ")");
}

class Win32InputSystem final : public windows::InputSystem {
 public:
  KeyboardLayout foreground_layout() override {
    const HWND window = GetForegroundWindow();
    // Thread 0 names the calling thread: its layout stands in when no window
    // is in the foreground.
    const DWORD thread = window != nullptr ? GetWindowThreadProcessId(window, nullptr) : 0;
    return reinterpret_cast<KeyboardLayout>(GetKeyboardLayout(thread));
  }

  std::uint16_t key_for_char(char16_t c, KeyboardLayout layout) override {
    return static_cast<std::uint16_t>(VkKeyScanExW(static_cast<WCHAR>(c), layout_handle(layout)));
  }

  std::uint32_t extended_scan(std::uint16_t virtual_key, KeyboardLayout layout) override {
    return MapVirtualKeyExW(virtual_key, MAPVK_VK_TO_VSC_EX, layout_handle(layout));
  }

  windows::ScreenSize primary_screen() override {
    return {GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  }

  Result send(const MouseInput& mouse) override {
    INPUT input{};
    input.type = INPUT_MOUSE;
    input.mi.dx = mouse.dx;
    input.mi.dy = mouse.dy;
    // Wheel data is signed; the field only has room for it unsigned.
    input.mi.mouseData = static_cast<DWORD>(mouse.data);
    input.mi.dwFlags = mouse.flags;
    return send_all(std::span(&input, 1));
  }

  Result send(std::span<const KeyboardInput> keys) override {
    std::vector<INPUT> inputs(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      inputs[i].type = INPUT_KEYBOARD;
      inputs[i].ki.wVk = keys[i].virtual_key;
      inputs[i].ki.wScan = keys[i].scan;
      inputs[i].ki.dwFlags = keys[i].flags;
    }
    return send_all(inputs);
  }
};

}  // namespace

std::unique_ptr<windows::InputSystem> open_input_system() {
  return std::make_unique<Win32InputSystem>();
}

std::unique_ptr<InjectionService> open_injection_service() {
  return windows::make_send_input_service(open_input_system());
}

}  // namespace qerno::input::win32

namespace qerno::input {

std::expected<InputInjector, InputError> InputInjector::create() {
  return InputInjector(win32::open_injection_service());
}

}  // namespace qerno::input
