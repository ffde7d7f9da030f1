// port_thread.cpp - threads and processes.
//
// Threads start through the platform's thread start and are described by a
// PORT_THREAD record; processes start from a command line, never through a
// shell.  The console texts are part of the interface and stay as they are.
#include "port_internal.h"
#include "port_os.h"

#include <cstdio>

PORT_THREAD *port_thread_create(int /*reserved*/, PORT_THREAD *thread, PORT_THREAD_START start, void *arg) {
  const bool allocated = thread == nullptr;
  if (allocated) thread = static_cast<PORT_THREAD *>(port_malloc(nullptr, 0, sizeof(PORT_THREAD)));
  uintptr_t handle = 0;
  uint32_t tid = 0;
  if (!os_thread_start(start, arg, &handle, &tid)) {
    thread->handle = 0;
    std::printf("Error while creating a new thread\n");
    if (allocated) port_free(thread);
    return nullptr;
  }
  thread->handle = handle;
  thread->thread_id = tid;
  return thread;
}

int port_thread_join(PORT_THREAD *thread) {
  if (thread == nullptr || thread->handle == 0) return -1;
  if (!os_thread_join(thread->handle)) return -1;
  thread->handle = 0;
  return 0;
}

void port_thread_exit(void) { os_thread_exit(); }

int port_process_create(char *cmdline, PORT_PROCESS_INFO *info) {
  if (cmdline == nullptr || info == nullptr) return -2;
  os_process child{};
  const int err = os_process_spawn(cmdline, &child);
  if (err != 0) {
    std::printf("\r\nErr = %d", err);
    std::fflush(stdout);
    return -3;
  }
  info->process = child.process;
  info->thread = child.thread;
  info->process_id = child.process_id;
  info->thread_id = child.thread_id;
  std::printf("\r\nport_process_create OK! hProc = %u", static_cast<unsigned>(child.process));
  std::fflush(stdout);
  return 0;
}

int port_process_terminate(uintptr_t process, unsigned int exit_code) {
  return os_process_kill(process, exit_code) ? 0 : -1;
}
