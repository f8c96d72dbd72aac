// The Windows input-injection service: SendInput, with every key looked up
// in the keyboard layout of the foreground window (see send_input_service.h
// for what it promises). InputInjector::create() uses it on Windows.
#pragma once

#include <memory>

#include "qerno/input/injection_service.h"
#include "qerno/input/send_input_service.h"

namespace qerno::input::win32 {

// The Win32 calls themselves (user32).
std::unique_ptr<windows::InputSystem> open_input_system();

// The service over them. Injects into the desktop of the calling thread;
// there is nothing to connect to, so it cannot fail to open.
std::unique_ptr<InjectionService> open_injection_service();

}  // namespace qerno::input::win32
