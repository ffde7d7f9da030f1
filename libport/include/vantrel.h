/*
 * vantrel.h - the public interface of the vantrel services library.
 *
 * Everything declared here is the API: the entry points (each with the
 * ordinal number under which host modules bind to it, see libport/vantrel.def),
 * the shared records and the constants callers need.  Nothing else in the
 * library is meant to be used from outside.  The header is plain C and may be
 * included from C and C++.
 *
 * Conventions of every entry point: 0 is success, -1 a missing or bad
 * argument or a refusal, further small negative codes mark later checks of
 * one function, 16 a wait that did not succeed.  Calls that hand out an id
 * return 0 when none is free.  Memory the library allocates for the caller
 * comes from port_malloc and goes back through port_free.  Pointers are
 * checked for null only where a contract says so.
 */
#ifndef VANTREL_H
#define VANTREL_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

/* ------------------------------------------------------------------------
 * Version, export and calling-convention macros (decided once, here).
 * ---------------------------------------------------------------------- */
#define VANTREL_VERSION_MAJOR 1
#define VANTREL_VERSION_MINOR 0
#define VANTREL_VERSION_PATCH 0
#define VANTREL_VERSION_TWEAK 1
#define VANTREL_VERSION_STRING "1.0.0.1"

/* VANTREL_BUILDING is defined while the library itself is compiled;
 * VANTREL_STATIC by consumers (and the build) of the static library. */
#if defined(_WIN32)
#  define PORT_CALL __cdecl
#  if defined(VANTREL_STATIC)
#    define PORT_API
#    define PORT_DATA_API extern
#  elif defined(VANTREL_BUILDING)
     /* The module definition file exports by number; no dllexport needed. */
#    define PORT_API
#    define PORT_DATA_API extern
#  else
#    define PORT_API __declspec(dllimport)
#    define PORT_DATA_API extern __declspec(dllimport)
#  endif
#else
#  define PORT_CALL
#  if defined(VANTREL_BUILDING) && !defined(VANTREL_STATIC)
#    define PORT_API __attribute__((visibility("default")))
#  else
#    define PORT_API
#  endif
#  define PORT_DATA_API extern PORT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ========================================================================
 * Records and constants
 * ====================================================================== */

/* Heap record of one recursive mutex (port_mutex_create). */
typedef struct PORT_MUTEX {
    uintptr_t handle; /* the platform's mutex object */
} PORT_MUTEX;

/* Heap record of one counting semaphore, maximum count 2147483647. */
typedef struct PORT_SEM {
    uintptr_t handle; /* the platform's semaphore object */
} PORT_SEM;

/* A thread started by port_thread_create.  handle is 0 when no thread runs. */
typedef struct PORT_THREAD {
    uintptr_t handle;   /* the platform's thread handle (POSIX: pthread_t) */
    uint32_t thread_id; /* the OS thread id (Linux: the kernel tid) */
} PORT_THREAD;

/* Start function of a thread; its result is never read by the library. */
typedef uint32_t (PORT_CALL *PORT_THREAD_START)(void *arg);

/* What port_process_create fills: the counterpart of the Windows process
 * record, four fields in the same order.  On POSIX both handles are the
 * child's process id (there is nothing to close); the child stays a child
 * of the host, which reaps it with waitpid once it has ended. */
typedef struct PORT_PROCESS_INFO {
    uintptr_t process;   /* process handle (POSIX: the pid) */
    uintptr_t thread;    /* handle of the main thread (POSIX: the pid) */
    uint32_t process_id; /* process id */
    uint32_t thread_id;  /* id of the main thread (Linux: equals the pid) */
} PORT_PROCESS_INFO;

/* ========================================================================
 * Library frame (no number of its own)
 * ====================================================================== */

/* Entry point of ordinal `number` (1..346): the function's address, for 342
 * the address of the variable cgiOutStream; NULL for an empty number or one
 * outside the table.  The two numbers of a pair give the same address.
 * Thread-safe; the table is fixed at build time from libport/vantrel.def. */
PORT_API void *PORT_CALL port_ordinal_lookup(int number);

/* 37, 39: returns 0 and does nothing else, whatever it is passed. */
PORT_API int PORT_CALL port_stub_zero(void);

/* 311, 312: does nothing. */
PORT_API void PORT_CALL port_stub_void(void);

/* ========================================================================
 * Memory, synchronisation and sleep
 * ====================================================================== */

/* 1: `size` bytes from the heap; never NULL.  When the heap is exhausted one
 * line goes to standard error and the process ends with EXIT_FAILURE (exit
 * handlers run, streams are flushed).  `file` and `line` are ignored. */
PORT_API void *PORT_CALL port_malloc(const char *file, int line, int size);

/* 2: releases a block of port_malloc/port_realloc; NULL does nothing. */
PORT_API void PORT_CALL port_free(void *mem);

/* 26: a recursive mutex, not owned; NULL when the OS refuses one.  Close it
 * with port_mutex_destroy, then release the record with port_free. */
PORT_API PORT_MUTEX *PORT_CALL port_mutex_create(const char *file, int line);

/* 27: closes the OS mutex (the record stays, port_free it); NULL is ignored. */
PORT_API void PORT_CALL port_mutex_destroy(PORT_MUTEX *mutex);

/* 28: waits without limit: 0 held (again, by its holder), -1 NULL, 16 failed. */
PORT_API int PORT_CALL port_mutex_lock(PORT_MUTEX *mutex);

/* 29: 0 (an unlock by a non-holder is refused by the OS and ignored), -1 NULL. */
PORT_API int PORT_CALL port_mutex_unlock(PORT_MUTEX *mutex);

/* 30: a counting semaphore with count `initial`, maximum 2147483647; NULL when
 * the OS refuses.  Close with port_sem_destroy, then port_free the record. */
PORT_API PORT_SEM *PORT_CALL port_sem_create(const char *file, int line, int initial);

/* 31: closes the OS semaphore; NULL is ignored; always 0. */
PORT_API int PORT_CALL port_sem_destroy(PORT_SEM *sem);

/* 32: adds one unit (at the maximum the count stays): 0, or -1 for NULL. */
PORT_API int PORT_CALL port_sem_post(PORT_SEM *sem);

/* 33: takes one unit, waiting without limit: 0, -1 NULL, 16 failed. */
PORT_API int PORT_CALL port_sem_wait(PORT_SEM *sem);

/* 34: takes one unit only if one is there at once: 0, 16 none, -1 NULL. */
PORT_API int PORT_CALL port_sem_trywait(PORT_SEM *sem);

/* 47 and 313: sleeps usec / 1000 whole milliseconds (truncated); below 1000
 * it only yields the rest of the time slice. */
PORT_API void PORT_CALL port_usleep(int usec);

/* 302: resizes a block like realloc: NULL when it cannot (the old block is
 * unchanged and still owned by the caller); the process goes on. */
PORT_API void *PORT_CALL port_realloc(void *mem, int size);

/* 315: sets `len` bytes at `buf` to the low byte of `fill`; always 0. */
PORT_API int PORT_CALL port_memset(void *buf, int fill, int len);

/* ========================================================================
 * Socket wrappers (results are those of the system call)
 * ====================================================================== */

/* 3: socket(); on -1 writes "bind error!: <reason>" through perror. */
PORT_API int PORT_CALL port_socket(int af, int type, int protocol);

/* 4: bind(). */
PORT_API int PORT_CALL port_bind(int s, const void *addr, int addrlen);

/* 5: closes the socket. */
PORT_API int PORT_CALL port_closesocket(int s);

/* 6: send() without flags; never raises SIGPIPE on a closed peer. */
PORT_API int PORT_CALL port_send(int s, const void *buf, int len);

/* 7: sendto() with the same arguments; never raises SIGPIPE. */
PORT_API int PORT_CALL port_sendto(int s, const void *buf, int len, int flags,
                                   const void *to, int tolen);

/* 8: recvfrom() with the same arguments. */
PORT_API int PORT_CALL port_recvfrom(int s, void *buf, int len, int flags, void *from,
                                     int *fromlen);

/* 9: starts the sockets layer: 0 (POSIX needs no start-up). */
PORT_API int PORT_CALL port_net_startup(void);

/* 10: releases the sockets layer: 0 (nothing to do on POSIX). */
PORT_API int PORT_CALL port_net_cleanup(void);

/* ========================================================================
 * Threads and processes
 * ====================================================================== */

/* 35: starts start(arg) on a new thread.  `reserved` is ignored.  With a NULL
 * `thread` a record is allocated (the caller port_frees it after the join).
 * Returns the filled record, thread_id already set; NULL (and "Error while
 * creating a new thread\n" on standard output) when no thread starts. */
PORT_API PORT_THREAD *PORT_CALL port_thread_create(int reserved, PORT_THREAD *thread,
                                                   PORT_THREAD_START start, void *arg);

/* 36: waits until the thread ends and releases its handle: 0; -1 for NULL
 * or a failed wait (the record is then untouched).  Never frees the record. */
PORT_API int PORT_CALL port_thread_join(PORT_THREAD *thread);

/* 38: ends the calling thread with exit code 0; does not return. */
PORT_API void PORT_CALL port_thread_exit(void);

/* 320: starts the program named by the first token of the writable command
 * line `cmdline`, found on PATH, with the rest split into arguments by the
 * Windows command-line rules (blanks separate, double quotes group, 2n
 * backslashes before a quote give n backslashes).  Never through a shell.
 * The child runs in a new session of its own.  0 started (and
 * "\r\nport_process_create OK! hProc = %u" on standard output), -2 for a NULL
 * argument (nothing printed), -3 when the OS refuses ("\r\nErr = %d" with the
 * error number). */
PORT_API int PORT_CALL port_process_create(char *cmdline, PORT_PROCESS_INFO *info);

/* 321: ends the process at once (POSIX: SIGKILL; `exit_code` cannot be passed
 * on there and is ignored).  0 when the OS accepted, -1 when it refused.
 * Does not wait for the end. */
PORT_API int PORT_CALL port_process_terminate(uintptr_t process, unsigned int exit_code);

#ifdef __cplusplus
}
#endif

#endif /* VANTREL_H */
