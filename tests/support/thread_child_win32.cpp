// thread_child_win32.cpp - the Windows form of thread_child.h: a wait on
// the process handle, then its exit code.
#if !defined(_WIN32)
#error "thread_child_win32.cpp is the Windows form of thread_child.cpp"
#endif

#include "thread_child.h"

#include <windows.h>

namespace vt {

ChildEnd wait_child(const PORT_PROCESS_INFO &info, int timeout_ms) {
  const HANDLE process = reinterpret_cast<HANDLE>(info.process);
  if (WaitForSingleObject(process, static_cast<DWORD>(timeout_ms)) != WAIT_OBJECT_0) return {false, 0, 0};
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  CloseHandle(reinterpret_cast<HANDLE>(info.thread));
  return {true, static_cast<int>(code), 0};
}

}  // namespace vt
