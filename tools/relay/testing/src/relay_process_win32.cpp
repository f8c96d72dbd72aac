#include <windows.h>

#include <string>
#include <utility>

#include "qerno/relay_testing/relay_process.h"
#include "qerno/runtime/win32_text.h"

namespace qerno::relay_testing {
namespace {

// Owns one handle for the length of the constructor.
class Handle {
 public:
  explicit Handle(HANDLE handle = nullptr) : handle_(handle) {}
  ~Handle() {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) {
      CloseHandle(handle_);
    }
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }
  HANDLE* out() { return &handle_; }
  HANDLE release() { return std::exchange(handle_, nullptr); }

 private:
  HANDLE handle_;
};

}  // namespace

RelayProcess::RelayProcess(Options options) {
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle read_end;
  Handle write_end;
  if (!CreatePipe(read_end.out(), write_end.out(), &inherited, 0) ||
      !SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0)) {
    return;
  }
  Handle null_device(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inherited, OPEN_EXISTING, 0, nullptr));

  // The relay ends with this process, even if it dies without cleaning up:
  // the job's last handle closes with it.
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (job.get() == nullptr) {
    return;
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                               sizeof(limits))) {
    return;
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = write_end.get();
  startup.hStdError = options.quiet ? null_device.get() : GetStdHandle(STD_ERROR_HANDLE);
  // The cross build's paths are the build machine's ("/..."); Windows (and
  // Wine) take them as rooted on the current drive.
  const std::wstring binary = runtime::win32::to_utf16(options.binary);
  std::wstring command_line = L"\"" + binary + L"\" " + runtime::win32::to_utf16(options.listen);
  PROCESS_INFORMATION child{};
  if (!CreateProcessW(binary.c_str(), command_line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED,
                      nullptr, nullptr, &startup, &child)) {
    return;
  }
  Handle thread(child.hThread);
  Handle process(child.hProcess);
  if (!AssignProcessToJobObject(job.get(), process.get())) {
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
    return;
  }
  ResumeThread(thread.get());
  process_ = process.release();
  job_ = job.release();

  // Only the child holds the write end now: the read below ends when the
  // relay ends, whether or not it printed its line.
  CloseHandle(write_end.release());
  char c = 0;
  DWORD read = 0;
  while (ReadFile(read_end.get(), &c, 1, &read, nullptr) && read == 1 && c != '\n') {
    first_line_ += c;
  }
  // Its standard output is in text mode: lines end in "\r\n".
  if (!first_line_.empty() && first_line_.back() == '\r') {
    first_line_.pop_back();
  }
}

RelayProcess::~RelayProcess() {
  if (process_ != nullptr) {
    TerminateProcess(process_, 1);
    WaitForSingleObject(process_, INFINITE);
    CloseHandle(process_);
  }
  if (job_ != nullptr) {
    CloseHandle(job_);
  }
}

std::string RelayProcess::address() const {
  const auto at = first_line_.rfind(' ');
  return at == std::string::npos ? std::string() : first_line_.substr(at + 1);
}

}  // namespace qerno::relay_testing
