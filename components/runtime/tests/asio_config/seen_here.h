// The body shared by the two units that report what they see. Each unit
// includes its own headers in its own order before this one.
#pragma once

#include <typeinfo>

#include <boost/asio/detail/event.hpp>
#include <boost/asio/detail/mutex.hpp>
#include <boost/asio/detail/static_mutex.hpp>
#include <boost/asio/detail/thread.hpp>
#include <boost/asio/detail/tss_ptr.hpp>

#include "primitives.h"

namespace qerno::runtime::asio_config {
namespace {

Primitives seen_here() {
  namespace detail = boost::asio::detail;
  return {typeid(detail::thread).name(), typeid(detail::mutex).name(), typeid(detail::event).name(),
          typeid(detail::tss_ptr<int>).name(), typeid(detail::static_mutex).name()};
}

}  // namespace
}  // namespace qerno::runtime::asio_config
