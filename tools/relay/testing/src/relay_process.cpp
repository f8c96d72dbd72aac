#include "qerno/relay_testing/relay_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>

namespace qerno::relay_testing {

RelayProcess::RelayProcess(Options options) {
  std::array<int, 2> out{};
  if (pipe(out.data()) != 0) {
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    // The relay ends with this process, even if it dies without cleaning up.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    dup2(out[1], STDOUT_FILENO);
    if (options.quiet) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDERR_FILENO);
    }
    close(out[0]);
    close(out[1]);
    std::array<char*, 3> argv{options.binary.data(), options.listen.data(), nullptr};
    execv(options.binary.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  if (pid_ < 0) {
    close(out[0]);
    return;
  }
  char c = 0;
  while (read(out[0], &c, 1) == 1 && c != '\n') {
    first_line_ += c;
  }
  close(out[0]);
}

RelayProcess::~RelayProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

std::string RelayProcess::address() const {
  const auto at = first_line_.rfind(' ');
  return at == std::string::npos ? std::string() : first_line_.substr(at + 1);
}

}  // namespace qerno::relay_testing
