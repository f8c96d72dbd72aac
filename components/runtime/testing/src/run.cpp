#include "qerno/runtime_testing/run.h"

namespace qerno::runtime_testing {

namespace {

// How long the context runs between two looks at the condition. Whatever
// became ready within the slice runs too, so the run ends a little past the
// moment the condition first holds, with the work it set off under way.
constexpr std::chrono::milliseconds kRunSlice{5};

}  // namespace

void settle(boost::asio::io_context& context) {
  context.restart();
  context.poll();
}

bool run_until(boost::asio::io_context& context, const std::function<bool()>& done,
               std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= give_up) {
      return false;
    }
    // A context that ran out of work stays stopped until restarted; the
    // work may come from elsewhere (another thread, a handler run here).
    context.restart();
    context.run_for(kRunSlice);
  }
  return true;
}

}  // namespace qerno::runtime_testing
