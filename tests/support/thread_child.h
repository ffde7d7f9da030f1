// thread_child.h - the end of a child process that port_process_create
// started, read the same way on every platform: whether it ended within a
// time, its exit code, and (POSIX) the signal that ended it.
#ifndef VANTREL_THREAD_CHILD_H
#define VANTREL_THREAD_CHILD_H

#include "vantrel.h"

namespace vt {

struct ChildEnd {
  bool ended;     // false: still running when the wait gave up
  int exit_code;  // the exit status or code, when it exited
  int signal;     // POSIX: the signal that ended it; 0 when it exited
};

// Waits up to timeout_ms for the child of `info` to end.  Once it has, what
// the parent holds of it is released (POSIX: the child is reaped; Windows:
// both handles of the record are closed).
ChildEnd wait_child(const PORT_PROCESS_INFO &info, int timeout_ms = 20000);

}  // namespace vt

#endif  // VANTREL_THREAD_CHILD_H
