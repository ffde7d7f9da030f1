// thread_child.cpp - the POSIX form of thread_child.h: waitpid, polled so
// that the wait can give up.
#include "thread_child.h"

#include <sys/types.h>
#include <sys/wait.h>

#include "port_os.h"

namespace vt {

ChildEnd wait_child(const PORT_PROCESS_INFO &info, int timeout_ms) {
  const pid_t pid = static_cast<pid_t>(info.process_id);
  for (int waited = 0;; ++waited) {
    int status = 0;
    const pid_t rc = waitpid(pid, &status, WNOHANG);
    if (rc == pid) {
      if (WIFSIGNALED(status)) return {true, 0, WTERMSIG(status)};
      return {true, WEXITSTATUS(status), 0};
    }
    if (rc < 0 || waited >= timeout_ms) return {false, 0, 0};
    os_default_hooks.sleep_ms(1);
  }
}

}  // namespace vt
