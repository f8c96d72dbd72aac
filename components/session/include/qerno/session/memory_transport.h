// An in-process duplex byte pipe with the runtime::Transport surface, for benchmarks
// that should measure the record layer rather than the kernel, and for tests
// that need exact control of the bytes a reader sees.
//
// Writes never wait: they append to the other end's unbounded inbound buffer.
// Completions run on the executor given here (or the handler's own). Closing
// an end (or dropping it) lets the other end read the bytes already written
// and then end of stream; writes towards a closed end fail with broken_pipe.
// Safe for one reader and one writer per end on different threads. A read in
// progress ends only with data, end of stream or close, not with
// per-operation cancellation.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "qerno/runtime/transport.h"

namespace qerno::session {

std::pair<std::shared_ptr<runtime::Transport>, std::shared_ptr<runtime::Transport>>
make_memory_transport_pair(boost::asio::any_io_executor executor);

}  // namespace qerno::session
