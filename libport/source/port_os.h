// port_os.h - the internal platform interface.
//
// Every difference between operating systems is named here and nowhere else:
// facility files call these functions and never include an OS header.  Each
// backend (os/posix/ and os/win32/ beside this file; CMake builds the one
// that fits the target) implements all of it and returns results in the
// small vocabulary below (bool for done or not, -1 for a failed socket
// call, the OS error number where a caller must print or test it).  The
// hooks table at the end is the seam through which tests inject a clock,
// short sleeps and pauses, refused blocks and faults without a special
// build.
//
// Interrupted calls: no call here ever fails because a signal handler ran
// while it waited (POSIX EINTR), so no caller looks for that.  The backend
// makes such a call again, a wait with a time limit for the time that is
// left of it.  An interrupted blocking connect goes on in the system, so it
// is waited for to its end rather than made again; a close is never made
// again (the descriptor is released even when close reports the signal).
// Windows Sockets 2.2 has no interrupted calls.
//
// Map: time and sleep / time conversion / heap / mutexes and semaphores /
//      threads / fault trap / processes / files and directories /
//      standard input / sockets / batch receive and send /
//      readiness sets and wakeups / hooks.
#ifndef PORT_OS_H
#define PORT_OS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

// ------------------------------------------------------ time and sleep ----

// os_time_now(), os_monotonic_ms() and os_sleep_ms() go through the hooks
// table at the end of this file.

// ----------------------------------------------------- time conversion ----

// Local broken-down time of `t`; false when the runtime cannot convert it.
bool os_localtime(int64_t t, std::tm *out);
// Broken-down universal time (no time zone) of `t`; false when the runtime
// cannot convert it.  File creation dates are taken this way.
bool os_gmtime(int64_t t, std::tm *out);

// ---------------------------------------------------------------- heap ----

// os_heap_alloc(size, zeroed) and os_out_of_memory(size) go through the
// hooks table at the end of this file.

// ---------------------------------------------- mutexes and semaphores ----

struct os_mutex;  // recursive: its holder may lock it again
struct os_sem;    // counting, maximum 2147483647

enum class os_wait { ok, timeout, failed };

os_mutex *os_mutex_create();  // nullptr when the OS refuses
void os_mutex_destroy(os_mutex *m);
bool os_mutex_lock(os_mutex *m);    // false: the wait failed
bool os_mutex_unlock(os_mutex *m);  // false: the OS refused (not the holder)

// A lock for the library's own short critical sections (the connection
// manager's tables and channel rings), recursive like os_mutex, held in user
// mode where the system has such a lock: a critical section on Windows,
// which spins briefly and waits in the kernel only while the lock stays
// held, where os_mutex is a kernel object whose every lock and unlock is a
// system call; the futex mutex above on POSIX.  It lives in os_lock_bytes()
// bytes of storage the caller gives (aligned as a pointer), so that a
// refused block stays the caller's to report.
struct os_lock;
size_t os_lock_bytes();
bool os_lock_init(os_lock *l);  // false when the OS refuses; nothing to release then
void os_lock_fini(os_lock *l);
void os_lock_acquire(os_lock *l);
void os_lock_release(os_lock *l);

os_sem *os_sem_create(int initial);  // nullptr when the OS refuses
void os_sem_destroy(os_sem *s);
// A mutex and a semaphore for a caller that raises and takes units with
// the mutex held: where the backend can, they share storage, so that the
// holder finds the count where it found the lock.  Each is destroyed with
// its own call, in either order; false (nothing made) when the OS refuses.
bool os_sync_pair(int initial, os_mutex **m, os_sem **s);
bool os_sem_post(os_sem *s);  // false at the maximum count
// os_sem_post in two halves, for a caller that raises the count inside a
// critical section and should not make the wake-up system call there:
// raise says (in *wake) whether os_sem_wake must follow once the caller has
// left it.  A backend whose post is one call does it all in raise.
bool os_sem_raise(os_sem *s, bool *wake);  // false at the maximum count
void os_sem_wake(os_sem *s);
os_wait os_sem_wait(os_sem *s);
// os_sem_wait without the spin first, for a caller that has just found the
// count zero under a lock that posters take: a spinner there only pulls the
// count away from the poster inside its critical section.
os_wait os_sem_sleep(os_sem *s);
os_wait os_sem_trywait(os_sem *s);  // timeout when the count is zero
os_wait os_sem_timedwait(os_sem *s, uint32_t ms);
// os_pause_wait(signal, ms), the timed wait of a thread's pause between two
// passes, goes through the hooks table at the end of this file.

// ------------------------------------------------------------- threads ----

using os_thread_start_fn = uint32_t (*)(void *arg);

// Starts start(arg) on a new thread with the default stack.  On success
// fills the platform handle and the OS thread id (known before the call
// returns) and gives true.
bool os_thread_start(os_thread_start_fn start, void *arg, uintptr_t *handle, uint32_t *tid);
// Waits for the thread to end and releases the handle; false when the wait failed.
bool os_thread_join(uintptr_t handle);
// Ends the calling thread with exit code 0.
[[noreturn]] void os_thread_exit();
// OS id of the calling thread.
uint32_t os_thread_self_id();

// ---------------------------------------------------------- fault trap ----

// Marks the calling thread so that a processor fault on it (POSIX: SIGSEGV,
// SIGBUS, SIGILL, SIGFPE) ends the whole process at once with exit status
// `exit_status`, without running exit handlers.  Faults on every other
// thread keep the handling that was in place when the first thread was
// marked.  One thread is marked at a time; a later mark replaces it.
void os_fault_exit_begin(int exit_status);
// Unmarks the calling thread if it is the marked one.
void os_fault_exit_end();

// ----------------------------------------------------------- processes ----

struct os_process {
  uintptr_t process;  // handle of the process
  uintptr_t thread;   // handle of its main thread
  uint32_t process_id;
  uint32_t thread_id;
};

// Starts the program named by the first token of `cmdline` (searched on
// PATH), the rest split by the Windows command-line rules, never through a
// shell, in a new session/console of its own.  0 on success, else the OS
// error number.
int os_process_spawn(const char *cmdline, os_process *out);
// Ends the process at once; false when the OS refused.
bool os_process_kill(uintptr_t process, unsigned exit_code);

// ----------------------------------------------- files and directories ----

// The separator between directory and file names ('/' or '\\').
extern const char os_path_separator;

// Full path of the running executable into buf; false when it does not fit
// or the OS cannot tell.
bool os_exe_path(char *buf, size_t size);

struct os_file_info {
  int64_t size;      // bytes
  int64_t created;   // creation time, calendar seconds
};
// Size and creation time of a file; false when it cannot be opened or read.
bool os_file_info_get(const char *path, os_file_info *out);
// os_file_open(path, mode), the C runtime's fopen (POSIX: close-on-exec,
// so started processes inherit no file), and os_file_delete(path)
// (false when the OS refused) go through the hooks table at the end of this
// file.

// Calls visit(name, ctx) for every file in the directory of `pattern` whose
// name matches the last component of `pattern` ('*' any run, '?' one
// character).  Names are passed without the directory.  Returns the number
// of names visited, or -1 when the directory cannot be read.
using os_dir_visit_fn = void (*)(const char *name, void *ctx);
int os_dir_find(const char *pattern, os_dir_visit_fn visit, void *ctx);

// ------------------------------------------------------ standard input ----

// Puts standard input into binary mode, so that a POST body arrives byte for
// byte as CONTENT_LENGTH counts it (Windows' text mode would turn CR LF into
// LF and stop at ^Z).  Nothing to do where input has no text mode.
void os_stdin_set_binary();

// ------------------------------------------------------------- sockets ----
// Sockets are ints (-1 = none).  Addresses are the system's records, passed
// as pointer and length.  All calls return what the system call returned,
// -1 on failure; os_sock_last_error() then holds the reason.

// os_sock_open, os_sock_connect, os_sock_accept, os_sock_send,
// os_sock_sendto (the sends never raise SIGPIPE), os_sock_sendv (below),
// os_sock_recv and os_sock_recvfrom go through the hooks table at the end
// of this file.
int os_sock_close(int s);
int os_sock_bind(int s, const void *addr, int addrlen);
int os_sock_listen(int s, int backlog);
int os_sock_getsockname(int s, void *addr, int *addrlen);

int os_sock_set_nonblocking(int s);               // 0 or -1
int os_sock_set_blocking(int s);                  // back to blocking calls; 0 or -1
int os_sock_set_reuseaddr(int s);                 // 0 or -1
// Keeps other sockets off this one's port even when they ask for address
// reuse: Windows otherwise lets a reusable socket bind a port in use and
// take its datagrams (SO_EXCLUSIVEADDRUSE); POSIX systems refuse that
// already unless both sockets asked, so there it does nothing.  0 or -1.
int os_sock_set_exclusive(int s);
// Sends small TCP writes at once (TCP_NODELAY): a framed message must not
// wait for the acknowledgement of the one before.  0 or -1.
int os_sock_set_nodelay(int s);
int os_sock_set_buffer_sizes(int s, int send_bytes, int recv_bytes);  // a size <= 0 is left as it is
int os_sock_pending_error(int s);                 // SO_ERROR: 0 when none
int os_sock_last_error();
void os_sock_set_last_error(int err);  // what os_sock_last_error() gives next on this thread
bool os_sock_error_would_block(int err);  // the call would have had to wait
bool os_sock_error_in_progress(int err);  // a non-blocking connect has started
// The system lacks what the call needs and may have it later: no descriptor
// left in the process or the system, no buffer or kernel memory.
bool os_sock_error_out_of_resources(int err);

// inet_addr(): the IPv4 address in network byte order; 0xFFFFFFFF for a bad text.
uint32_t os_inet_addr(const char *text);

// Starts and ends the process's use of the sockets layer: 0, or the
// start-up call's error code.
int os_net_startup();
int os_net_cleanup();

// os_sock_sendv(s, parts, count), through the hooks table like
// os_sock_send, sends the pieces in order with one system call (sendmsg,
// WSASend), so that bytes waiting in a buffer and a new message leave
// together without being copied together first; never SIGPIPE.  The bytes
// taken (possibly fewer than all), or -1 with os_sock_last_error() holding
// the reason.
struct os_iovec {
  const void *data;
  int len;
};
constexpr int OS_SENDV_MAX = 4;  // pieces one call takes at most

// ----------------------------------------------- batch receive and send ----

// One datagram of os_sock_recv_batch(s, dgrams, count), which goes through
// the hooks table like os_sock_recv: it takes up to `count` datagrams
// waiting on the non-blocking UDP socket `s`, with one system call where the
// system has one for that (recvmmsg; on Windows a socket in a poller gives
// what its posted receives took), else one datagram.  How many (>= 1),
// or -1 with os_sock_last_error() holding the reason (would-block when none
// waits).  A datagram longer than its room is cut to `cap` bytes, as a
// datagram receive cuts it.
struct os_dgram {
  void *data;     // where the datagram goes (receive) or lies (send)
  int cap;        // its room (receive only)
  int len;        // bytes received, or to send
  uint32_t addr;  // the sender's (receive) or destination's (send) IPv4 address, network order
  uint16_t port;  // its port, network order
};
constexpr int OS_RECV_BATCH_MAX = 64;  // datagrams one call takes at most

// os_sock_send_batch(s, dgrams, count), through the hooks table like
// os_sock_sendto, sends datagrams in order on the non-blocking UDP socket
// `s`: `len` bytes at `data` to (addr, port) each, with one system call
// where the system has one for that (sendmmsg; a run to one peer of one
// length as one segmented send that the system cuts into the same
// datagrams), else one datagram.  How many left (>= 1; the one after them
// was not sent), or -1 with os_sock_last_error() holding the reason the
// first one was refused.
constexpr int OS_SEND_BATCH_MAX = 64;  // datagrams one call sends at most
// Datagrams one os_sock_send_batch sends with one system call: 1 where the
// system has no batch send (Windows), and joining datagrams gains nothing.
int os_sock_send_batch_max();

// ------------------------------------------ readiness sets and wakeups ----

enum : short { OS_POLL_IN = 1, OS_POLL_OUT = 2, OS_POLL_ERR = 4, OS_POLL_HUP = 8 };

struct os_pollfd {
  int sock;
  short events;   // OS_POLL_IN / OS_POLL_OUT asked for
  short revents;  // what is ready; OS_POLL_ERR and OS_POLL_HUP are always reported
};
// os_poll(fds, count, timeout_ms), through the hooks table, waits up to
// timeout_ms (-1 no limit) for readiness; no limit on socket numbers.
// Returns how many entries have revents set, or -1.

// A readiness set that the system keeps between waits (Linux: epoll), so
// that one wait costs what is ready rather than everything watched.  Each
// socket is entered once with a caller's key and changed only when what is
// asked for changes; a socket that is closed leaves the set by itself.
struct os_poller;
struct os_poller_event {
  uint64_t key;   // the key the socket was entered with
  short revents;  // OS_POLL_IN / OUT / ERR / HUP
};
os_poller *os_poller_create(int capacity);  // nullptr when the OS refuses; capacity: sockets at most
void os_poller_destroy(os_poller *p);
// os_poller_set(p, sock, events, key), through the hooks table, watches
// `sock` for `events` (OS_POLL_IN, OS_POLL_OUT; 0: entered, not watched)
// under `key`, entering it or changing its entry.  0 or -1.
// Stops watching `sock`; nothing happens when it is not watched.
void os_poller_remove(os_poller *p, int sock);
// os_poller_wait(p, out, max, timeout_ms), through the hooks table, waits
// up to timeout_ms for readiness and fills at most `max` events: how many,
// 0 on timeout, -1 on failure.
// The poller as a handle that another poller can watch for OS_POLL_IN: it
// is ready while any socket in it is.  -1 where a poller cannot be watched
// (Windows, whose poller is a completion port); callers then keep every
// socket in one poller.
int os_poller_handle(const os_poller *p);

// A waitable object that another thread can signal, polled like a socket.
struct os_wakeup;
os_wakeup *os_wakeup_create();  // nullptr when the OS refuses
void os_wakeup_destroy(os_wakeup *w);
void os_wakeup_signal(os_wakeup *w);  // async-signal-safe; cheap when already signalled
void os_wakeup_drain(os_wakeup *w);   // clears the signalled state
int os_wakeup_socket(const os_wakeup *w);  // what to put into os_poll for OS_POLL_IN

// --------------------------------------------------------------- hooks ----
// The calls through which the system reports pressure or failure go through
// this table: the clock, sleep, the pause wait, the out-of-memory handler,
// the storage of the mutexes and semaphores and their wake-up call (POSIX;
// null on Windows, whose objects are the kernel's), every heap block whose
// refusal the caller reports, socket open, connect and accept, the sends
// and receives (the batch receive and send too), the readiness waits
// os_poll and os_poller_wait, the changes of a poller's entries, and file
// open and delete.  A test can so make any of them
// fail, take only part of a buffer, report what the system reports under
// pressure or run on a shorter rhythm.  Every other call above reaches the
// system directly, among them closing, binding and listening, socket
// options, taking sockets out of a poller, wakeups, file information and
// directory listings.
// Real calls by default.  Tests swap single entries while no library thread
// is running and put the saved table back afterwards.
struct os_hooks_table {
  int64_t (*time_now)();
  uint64_t (*monotonic_ms)();
  void (*sleep_ms)(uint32_t ms);
  void (*out_of_memory)(size_t size);  // must not return
  void *(*heap_alloc)(size_t size, bool zeroed);
  void (*pause_wait)(os_sem *signal, uint32_t ms);
  // A block of `size` bytes (whole cache lines) on a cache line of its own
  // for mutexes and semaphores, nullptr when refused; released through
  // sync_release.  A test places them where a late access faults.
  void *(*sync_alloc)(size_t size);
  void (*sync_release)(void *block);
  // Wakes one thread asleep on a mutex's or a semaphore's futex word; true
  // when it woke one.  Called with nothing of the object read afterwards.
  bool (*sync_wake)(const void *word);
  int (*sock_open)(int af, int type, int protocol);
  int (*sock_connect)(int s, const void *addr, int addrlen);
  int (*sock_accept)(int s, void *addr, int *addrlen);
  int (*sock_send)(int s, const void *buf, int len, int flags);
  int (*sock_sendv)(int s, const os_iovec *parts, int count);
  int (*sock_sendto)(int s, const void *buf, int len, int flags, const void *to, int tolen);
  int (*sock_recv)(int s, void *buf, int len, int flags);
  int (*sock_recvfrom)(int s, void *buf, int len, int flags, void *from, int *fromlen);
  int (*sock_recv_batch)(int s, os_dgram *dgrams, int count);
  int (*sock_send_batch)(int s, const os_dgram *dgrams, int count);
  int (*poll)(os_pollfd *fds, size_t count, int timeout_ms);
  int (*poller_set)(os_poller *p, int sock, short events, uint64_t key);
  int (*poller_wait)(os_poller *p, os_poller_event *out, int max, int timeout_ms);
  std::FILE *(*file_open)(const char *path, const char *mode);
  bool (*file_delete)(const char *path);
};
extern os_hooks_table os_hooks;
// The table as the backend sets it up, for tests that restore single entries.
extern const os_hooks_table os_default_hooks;

// Calendar time in whole seconds, as the C runtime's time().
inline int64_t os_time_now() { return os_hooks.time_now(); }
// Milliseconds of a clock that never jumps.
inline uint64_t os_monotonic_ms() { return os_hooks.monotonic_ms(); }
// Sleeps `ms` milliseconds; 0 only yields the rest of the time slice.
inline void os_sleep_ms(uint32_t ms) { os_hooks.sleep_ms(ms); }
// Ends the process after one line on standard error: the heap is exhausted.
[[noreturn]] inline void os_out_of_memory(size_t size) {
  os_hooks.out_of_memory(size);
  __builtin_unreachable();
}
// `size` bytes from the C runtime's heap (malloc, or calloc of one element
// when `zeroed`, so fresh pages are not touched); nullptr when it refuses.
// Released with std::free.
inline void *os_heap_alloc(size_t size, bool zeroed) { return os_hooks.heap_alloc(size, zeroed); }
// Waits up to `ms` milliseconds for one unit of `signal`, taking it when it
// comes; a nullptr `signal` makes it a plain os_sleep_ms(ms).
inline void os_pause_wait(os_sem *signal, uint32_t ms) { os_hooks.pause_wait(signal, ms); }
// The real pause of both backends, built on the calls above: the sleep goes
// through its hook like every other sleep of the library.
inline void os_pause_wait_real(os_sem *signal, uint32_t ms) {
  if (signal == nullptr) {
    os_sleep_ms(ms);
    return;
  }
  os_sem_timedwait(signal, ms);
}
inline int os_sock_open(int af, int type, int protocol) { return os_hooks.sock_open(af, type, protocol); }
inline int os_sock_connect(int s, const void *addr, int addrlen) { return os_hooks.sock_connect(s, addr, addrlen); }
inline int os_sock_accept(int s, void *addr, int *addrlen) { return os_hooks.sock_accept(s, addr, addrlen); }
inline int os_sock_send(int s, const void *buf, int len, int flags) { return os_hooks.sock_send(s, buf, len, flags); }
inline int os_sock_sendv(int s, const os_iovec *parts, int count) { return os_hooks.sock_sendv(s, parts, count); }
inline int os_sock_sendto(int s, const void *buf, int len, int flags, const void *to, int tolen) {
  return os_hooks.sock_sendto(s, buf, len, flags, to, tolen);
}
inline int os_sock_recv(int s, void *buf, int len, int flags) { return os_hooks.sock_recv(s, buf, len, flags); }
inline int os_sock_recvfrom(int s, void *buf, int len, int flags, void *from, int *fromlen) {
  return os_hooks.sock_recvfrom(s, buf, len, flags, from, fromlen);
}
inline int os_sock_recv_batch(int s, os_dgram *dgrams, int count) {
  return os_hooks.sock_recv_batch(s, dgrams, count);
}
inline int os_sock_send_batch(int s, const os_dgram *dgrams, int count) {
  return os_hooks.sock_send_batch(s, dgrams, count);
}
inline int os_poll(os_pollfd *fds, size_t count, int timeout_ms) { return os_hooks.poll(fds, count, timeout_ms); }
inline int os_poller_set(os_poller *p, int sock, short events, uint64_t key) {
  return os_hooks.poller_set(p, sock, events, key);
}
inline int os_poller_wait(os_poller *p, os_poller_event *out, int max, int timeout_ms) {
  return os_hooks.poller_wait(p, out, max, timeout_ms);
}
inline std::FILE *os_file_open(const char *path, const char *mode) { return os_hooks.file_open(path, mode); }
inline bool os_file_delete(const char *path) { return os_hooks.file_delete(path); }

#endif  // PORT_OS_H
