// Asio's configuration is read before any standard header.
#include <boost/asio/detail/config.hpp>

#include "seen_here.h"

namespace qerno::runtime::asio_config {

Primitives seen_with_asio_first() {
  return seen_here();
}

}  // namespace qerno::runtime::asio_config
