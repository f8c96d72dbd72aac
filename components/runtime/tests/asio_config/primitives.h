// The names of the thread primitives Asio's inline code was built with, as
// one translation unit sees them. Asio picks its threads, mutexes, events
// and thread-local slots when its configuration is first read; every
// translation unit of a program must agree, since objects made by one unit's
// inline code are used and destroyed by another's.
#pragma once

#include <string>

namespace qerno::runtime::asio_config {

struct Primitives {
  std::string thread;
  std::string mutex;
  std::string event;
  std::string thread_local_slot;
  std::string static_mutex;
};

// Seen from a unit that includes Asio before anything else.
Primitives seen_with_asio_first();

// Seen from a unit that includes the standard library's thread, memory and
// time headers before Asio (with mingw-w64's POSIX threads, those define
// _POSIX_THREADS, which Asio's configuration also looks at).
Primitives seen_with_threads_first();

}  // namespace qerno::runtime::asio_config
