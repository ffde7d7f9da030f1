// port_sync.cpp - mutexes and counting semaphores as small heap records,
// and the pauses of the housekeeping threads.
//
// The record holds the platform object; the destroy calls close that object
// only, and the owner releases the record with port_free.  A null record is
// answered with -1, a wait that does not succeed with 16.
#include "port_internal.h"
#include "port_os.h"

namespace {

constexpr int kWaitFailed = 16;

os_mutex *mutex_of(const PORT_MUTEX *m) { return reinterpret_cast<os_mutex *>(m->handle); }

os_sem *sem_of(const PORT_SEM *s) { return reinterpret_cast<os_sem *>(s->handle); }

}  // namespace

bool sync_mutex_init(PORT_MUTEX *record) {
  os_mutex *m = os_mutex_create();
  if (m == nullptr) return false;
  record->handle = reinterpret_cast<uintptr_t>(m);
  return true;
}

PORT_SEM *sync_mutex_init_with_sem(PORT_MUTEX *record, int initial) {
  auto *sem = static_cast<PORT_SEM *>(port_malloc(nullptr, 0, sizeof(PORT_SEM)));
  os_mutex *m = nullptr;
  os_sem *s = nullptr;
  if (!os_sync_pair(initial, &m, &s)) {
    port_free(sem);
    return nullptr;
  }
  record->handle = reinterpret_cast<uintptr_t>(m);
  sem->handle = reinterpret_cast<uintptr_t>(s);
  return sem;
}

os_lock *sync_lock_try_create(void) {
  auto *lock = static_cast<os_lock *>(heap_try_alloc(os_lock_bytes(), false));
  if (lock != nullptr && !os_lock_init(lock)) {
    port_free(lock);
    return nullptr;
  }
  return lock;
}

void sync_lock_free(os_lock *lock) {
  if (lock == nullptr) return;
  os_lock_fini(lock);
  port_free(lock);
}

PORT_MUTEX *port_mutex_create(const char *file, int line) {
  auto *record = static_cast<PORT_MUTEX *>(port_malloc(file, line, sizeof(PORT_MUTEX)));
  if (!sync_mutex_init(record)) {
    port_free(record);
    return nullptr;
  }
  return record;
}

void port_mutex_destroy(PORT_MUTEX *mutex) {
  if (mutex == nullptr || mutex->handle == 0) return;
  os_mutex_destroy(mutex_of(mutex));
  mutex->handle = 0;
}

int port_mutex_lock(PORT_MUTEX *mutex) {
  if (mutex == nullptr) return -1;
  return os_mutex_lock(mutex_of(mutex)) ? 0 : kWaitFailed;
}

int port_mutex_unlock(PORT_MUTEX *mutex) {
  if (mutex == nullptr) return -1;
  os_mutex_unlock(mutex_of(mutex));  // a refusal (not the holder) is ignored
  return 0;
}

PORT_SEM *port_sem_create(const char *file, int line, int initial) {
  auto *record = static_cast<PORT_SEM *>(port_malloc(file, line, sizeof(PORT_SEM)));
  os_sem *s = os_sem_create(initial);
  if (s == nullptr) {
    port_free(record);
    return nullptr;
  }
  record->handle = reinterpret_cast<uintptr_t>(s);
  return record;
}

int port_sem_destroy(PORT_SEM *sem) {
  if (sem != nullptr && sem->handle != 0) {
    os_sem_destroy(sem_of(sem));
    sem->handle = 0;
  }
  return 0;
}

int port_sem_post(PORT_SEM *sem) {
  if (sem == nullptr) return -1;
  os_sem_post(sem_of(sem));  // at the maximum count the count stays
  return 0;
}

os_sem *sync_sem_raise(PORT_SEM *sem) {
  bool wake = false;
  os_sem_raise(sem_of(sem), &wake);  // at the maximum count the count stays
  return wake ? sem_of(sem) : nullptr;
}

void sync_sem_wake(os_sem *to_wake) {
  if (to_wake != nullptr) os_sem_wake(to_wake);
}

int port_sem_wait(PORT_SEM *sem) {
  if (sem == nullptr) return -1;
  return os_sem_wait(sem_of(sem)) == os_wait::ok ? 0 : kWaitFailed;
}

int sync_sem_sleep(PORT_SEM *sem) {
  if (sem == nullptr) return -1;
  return os_sem_sleep(sem_of(sem)) == os_wait::ok ? 0 : kWaitFailed;
}

int port_sem_trywait(PORT_SEM *sem) {
  if (sem == nullptr) return -1;
  return os_sem_trywait(sem_of(sem)) == os_wait::ok ? 0 : kWaitFailed;
}

void sync_pause_open(sync_pause *p) { p->signal = os_sem_create(0); }

void sync_pause_close(sync_pause *p) {
  if (p->signal != nullptr) os_sem_destroy(p->signal);
  p->signal = nullptr;
}

// One unit ends the pause in progress, or the next one when the thread is
// between pauses; the thread then sees its stop flag, set before the wake.
void sync_pause_wake(sync_pause *p) {
  if (p->signal != nullptr) os_sem_post(p->signal);
}

void sync_pause_wait(sync_pause *p, uint32_t ms) { os_pause_wait(p->signal, ms); }
