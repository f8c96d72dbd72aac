#include "qerno/peer/host_session.h"
namespace qerno::peer {
boost::asio::awaitable<SessionOutcome> run_host_session(HostSessionArgs, HostSessionEnv) { co_return SessionOutcome{}; }
}
