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

/* IPv4 socket addresses (struct sockaddr_in) in the connection manager's
 * records and calls. */
#if defined(_WIN32)
#  include <winsock2.h>
#else
#  include <netinet/in.h>
#endif

/* ------------------------------------------------------------------------
 * Version, export and calling-convention macros (decided once, here).
 * ---------------------------------------------------------------------- */
#define VANTREL_VERSION_MAJOR 1
#define VANTREL_VERSION_MINOR 0
#define VANTREL_VERSION_PATCH 0
#define VANTREL_VERSION_TWEAK 1
#define VANTREL_VERSION_STRING "1.0.0.1"
/* The four parts in one number, a byte each (1.0.0.1 is 0x01000001), so
 * that versions compare as numbers; port_version gives the loaded one. */
#define VANTREL_VERSION_NUMBER                                                         \
    ((VANTREL_VERSION_MAJOR << 24) | (VANTREL_VERSION_MINOR << 16) |                   \
     (VANTREL_VERSION_PATCH << 8) | VANTREL_VERSION_TWEAK)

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

/* The version of the library a host has loaded (port_version), which may
 * differ from the header the host was built with. */
typedef struct PORT_VERSION {
    uint32_t number;  /* VANTREL_VERSION_NUMBER of the library's own build */
    const char *text; /* VANTREL_VERSION_STRING of the library's own build */
} PORT_VERSION;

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

/* ---- Byte ring buffer ---- */

/* A circular byte area with one reader and one writer position.  The record
 * is the caller's; the area belongs to the ring (port_ring_init allocates
 * it, port_ring_free releases it).  One byte always stays free, so a ring of
 * `size` bytes holds at most size - 1.  The ring takes no lock: callers that
 * share one between threads serialise every call. */
typedef struct PORT_RING {
    uint8_t *data;    /* the byte area, `size` bytes */
    int32_t read_pos;  /* index of the next byte to read, 0 <= read_pos < size */
    int32_t write_pos; /* index of the next byte to write, 0 <= write_pos <= size */
    int32_t size;      /* length of the area in bytes */
} PORT_RING;

/* ---- Blocking queue ---- */

#define PORT_QUEUE_MAX_ITEMS 500000 /* a push beyond this many is refused */
#define PORT_QUEUE_STATE_ITEMS 0    /* holds items and has room for more */
#define PORT_QUEUE_STATE_FULL 1     /* holds PORT_QUEUE_MAX_ITEMS items */
#define PORT_QUEUE_STATE_EMPTY 2    /* holds nothing */

/* One queued item.  A push reuses a node that an earlier take kept or
 * allocates one; a take keeps its node until the destroy, so a queue holds
 * as many nodes as it once held items at the same time. */
typedef struct PORT_QUEUE_NODE {
    void *item;                   /* the caller's pointer, stored unchanged */
    struct PORT_QUEUE_NODE *next; /* the following (newer) node, NULL in the newest */
} PORT_QUEUE_NODE;

/* A first-in first-out queue of pointers for any number of producer and
 * consumer threads, in storage the caller provides. */
typedef struct PORT_QUEUE {
    PORT_MUTEX *mutex;     /* guards head, tail, count and state */
    PORT_SEM *sem;         /* its count equals the number of queued items */
    PORT_QUEUE_NODE *head; /* oldest item's node, NULL when empty (mutex) */
    PORT_QUEUE_NODE *tail; /* newest item's node, NULL when empty (mutex) */
    int32_t count;         /* number of queued items (mutex) */
    int32_t state;         /* PORT_QUEUE_STATE_EMPTY, _ITEMS or _FULL (mutex) */
} PORT_QUEUE;

/* ---- Linked list ---- */

/* One list entry; allocated by each insert, released by each remove. */
typedef struct PORT_LIST_NODE {
    struct PORT_LIST_NODE *next; /* the following node; not followed past count */
    void *item;                  /* the caller's pointer, stored unchanged */
} PORT_LIST_NODE;

/* An ordered list of pointers addressed by position (0 is the first), in
 * storage the caller provides.  No lock: the user serialises every call. */
typedef struct PORT_LIST {
    int32_t count;        /* number of items */
    PORT_LIST_NODE *head; /* first node; meaningful only while count > 0 */
} PORT_LIST;

/* Called by port_list_clear_each with each item before it is released. */
typedef void (PORT_CALL *PORT_LIST_ITEM_FN)(void *item);

/* ---- Connection manager ---- */

/* Connection kinds: the kind argument of port_net_open; 7 and 8 arise only
 * from accepting on a kind-1 or kind-2 listener. */
#define PORT_NET_TCP_LISTEN_RAW 1   /* TCP listener, accepted connections raw (kind 7) */
#define PORT_NET_TCP_LISTEN 2       /* TCP listener, accepted connections framed (kind 8) */
#define PORT_NET_TCP_CLIENT 3       /* outgoing framed TCP connection */
#define PORT_NET_UDP_PEER 4         /* UDP endpoint, one peer, answers keepalives */
#define PORT_NET_UDP_SERVER 5       /* UDP endpoint with a peer table, answers with index codes */
#define PORT_NET_UDP_CLIENT 6       /* UDP endpoint, one peer, sends keepalives */
#define PORT_NET_TCP_ACCEPTED_RAW 7 /* accepted by a kind-1 listener: raw bytes */
#define PORT_NET_TCP_ACCEPTED 8     /* accepted by a kind-2 listener: frames */

/* Connection states. */
#define PORT_NET_FREE 0       /* slot free */
#define PORT_NET_CONNECTING 1 /* non-blocking connect under way */
#define PORT_NET_CREATED 2    /* TCP client socket made, not connected */
#define PORT_NET_OPEN 3       /* served: accepts, receives and sends */
#define PORT_NET_BROKEN 4     /* failed, closed by the peer or idle; waits for port_net_close */
#define PORT_NET_CLOSING 5    /* only while port_net_close runs */

/* Event types: byte 0 of every event body; bytes 1 to 4 hold the id of the
 * connection the event is about (for ACCEPT the listener's).  A connection
 * whose ACCEPT event finds no room in the listener's ring, or that finds no
 * free slot or no descriptor, is closed at once and counted in the channel's
 * accepts_refused; the host never hears of it. */
#define PORT_NET_EV_TCP_DATA 1  /* 12 + P: 5-8 int32 P, 9-11 unused, 12.. payload */
#define PORT_NET_EV_UDP_DATA 2  /* 18 + P: 5-8 address, 9-10 port, 11-14 P, 15-17 frame header, 18.. */
#define PORT_NET_EV_CONNECT 3   /* 9: 5-8 int32 result, 0 connected, -1 failed */
#define PORT_NET_EV_ACCEPT 4    /* 15: 5-8 new id, 9-12 peer address, 13-14 peer port */
#define PORT_NET_EV_ADDR 5      /* 14: 5-13 the 9-byte address answer frame */
#define PORT_NET_EV_PEER_LOST 6 /* 11: 5-8 address, 9-10 port of the lost peer */
#define PORT_NET_EV_IDLE 8      /* 9: 5-8 int32 0 */
#define PORT_NET_EV_CLOSED 9    /* 9: 5-8 int32 0 */
#define PORT_NET_EV_ERROR 10    /* 9: 5-8 int32 0 */

/* Frames: the marker, a signed 16-bit little-endian length L, then L
 * payload bytes when L > 0; L <= 0 marks a control frame. */
#define PORT_NET_MARK 0xFE
#define PORT_NET_CTL_KEEPALIVE 0
#define PORT_NET_CTL_ADDR_QUERY (-32768)  /* bytes FE 00 80 */
#define PORT_NET_CTL_ADDR_ANSWER (-32767) /* bytes FE 01 80, 4 address and 2 port bytes */
/* Largest event body port_net_recv hands out; its buffer holds this many bytes. */
#define PORT_NET_MAX_EVENT 32786

/* Proxy settings (port_net_init by value, port_net_set_proxy). */
typedef struct PORT_NET_PROXY {
    struct sockaddr_in addr; /* the SOCKS5 proxy's address */
    int32_t kind;            /* 0 open directly, 1 through the proxy, other: opens fail */
    char user[20];           /* user name, zero-terminated, at most 19 characters */
    char pass[20];           /* password, zero-terminated, at most 19 characters */
} PORT_NET_PROXY;

/* Counters of one channel since it was allocated (port_net_get_stats),
 * which fills all eight (64 bytes): a host built against a header whose
 * record ended earlier (at accepts_refused or peers_lost) must be rebuilt
 * before it calls that. */
typedef struct PORT_NET_STATS {
    uint64_t events_posted;  /* events written into the channel's ring */
    uint64_t events_dropped; /* events lost because the ring had no room */
    uint64_t bytes_received; /* payload and stream bytes received on its connections */
    uint64_t bytes_sent;     /* bytes its connections handed to the sockets */
    uint64_t conns_accepted; /* connections accepted by its listeners */
    uint64_t peers_lost;     /* UDP peers declared lost */
    uint64_t accepts_refused; /* connections its listeners closed at once: no free
                                 slot, no room for the accept event, or no
                                 descriptor left in the process */
    uint64_t sends_failed;   /* datagrams port_net_send had joined and reported sent
                                that the system refused when they left */
} PORT_NET_STATS;

/* ---- SOCKS5 proxy ---- */

/* Default limit, in milliseconds, on each step of the exchange with the proxy
 * (port_net_set_proxy_timeout changes it). */
#define PORT_SOCKS5_TIMEOUT_MS 30000

/* ---- Configuration file ---- */

#define PORT_CONFIG_ENTRIES 50   /* pairs a PORT_CONFIG holds */
#define PORT_CONFIG_TEXT_SIZE 20 /* bytes of a key or value field: 19 characters and a zero */
#define PORT_CONFIG_PATH_SIZE 200 /* bytes of the directory buffer and of directory + file name */

/* One key/value pair, both zero-terminated inside their fields. */
typedef struct PORT_CONFIG_ENTRY {
    char key[PORT_CONFIG_TEXT_SIZE];   /* the line's first token */
    char value[PORT_CONFIG_TEXT_SIZE]; /* its second token; "" when the line had none */
} PORT_CONFIG_ENTRY;

/* The pairs of one configuration file, in file order (port_config_load).
 * The caller owns the record (stack or heap); nothing in it points outside. */
typedef struct PORT_CONFIG {
    int32_t count;                                /* entries filled, 0..PORT_CONFIG_ENTRIES */
    PORT_CONFIG_ENTRY entries[PORT_CONFIG_ENTRIES]; /* entries[0..count-1] hold the pairs */
} PORT_CONFIG;

/* ---- Trace files ----
 *
 * Settings (keys of the configuration file port_trace_init reads, defaults
 * in brackets): trace_file_name [debug-trace.txt] and runtrace_file_name
 * [run-trace.txt], ".log" appended when there is no "." and split at the
 * first "." into base and extension; max_file_size [20000000] bytes;
 * trace_file_max_num [20] numbered files kept; expired_time [30] days.
 * Modules 0..7: libport, mp, confapp, pcp, sprotocol, ccapp, maintain,
 * statics.  Module d's file: `<base>-Module(<name>)<year-month-day><ext>`.
 *
 * About every 30 s the rotation thread records, for each present file, a
 * successor that port_trace_write takes up: past max_file_size the next
 * number before the last "." ((1), (2)...; the file trace_file_max_num
 * numbers back is deleted), and from the next day on the name with today's
 * date (a file that already carries today's date needs none).  A present
 * file created expired_time days ago or more is deleted, except one the
 * library holds open, which is every file it writes into.  Day counts use
 * 365 days a year and 30 a month; a file's creation time is its birth time
 * where the file system keeps one, else its last modification time, and a
 * creation date after today never counts as expired. */

#define PORT_TRACE_MODULES 8     /* module digits 0..7 */
#define PORT_TRACE_NAME_SIZE 128 /* bytes of a trace file name: 127 characters and a zero */

/* ---- Timers ---- */

#define PORT_TIMER_COUNT 10        /* entries of the timer table, positions 0..9 */
#define PORT_TIMER_DATA_SIZE 40    /* caller bytes each timer keeps a copy of */
#define PORT_TIMER_FULL 0xFFFF     /* port_timer_add: all entries are in use */
#define PORT_TIMER_FAULT_STATUS 70 /* exit status after a fault on the timer thread */

/* A timer's callback, run on the timer thread: `index` is the timer's
 * position, `user1` and `user2` the values it was added with, `data` its own
 * PORT_TIMER_DATA_SIZE-byte copy (kept between calls).  The result is not
 * looked at. */
typedef int (PORT_CALL *PORT_TIMER_FN)(int index, int user1, int user2, void *data);

/* What a host hands to port_timer_add, by value. */
typedef struct PORT_TIMER_PARAM {
    int32_t user1;                      /* handed to the callback */
    int32_t interval;                   /* period in seconds, taken as unsigned; 0 fires every tick */
    int32_t spare;                      /* kept with the timer, never read */
    PORT_TIMER_FN callback;             /* may be NULL: the timer then only keeps time */
    int32_t user2;                      /* handed to the callback */
    uint8_t data[PORT_TIMER_DATA_SIZE]; /* copied into the timer */
} PORT_TIMER_PARAM;

/* One entry of the library's timer table.  No call hands one out; the
 * `data` pointer a callback receives points into param.data of its entry. */
typedef struct PORT_TIMER {
    int32_t in_use;         /* 1 while the entry holds a timer */
    int32_t index;          /* the entry's own position, 0..9 */
    int32_t interval;       /* period in seconds, taken as unsigned */
    int32_t last_fired;     /* clock seconds of the last firing, or of the add */
    PORT_TIMER_PARAM param; /* the block as added */
} PORT_TIMER;

/* ---- Cryptography: packet cipher and ticket handshake ---- */

/* Key and two parameters of the packet cipher, the caller's.  The key comes
 * first, so a pointer to the record serves wherever a key is asked for. */
typedef struct PORT_CIPHER {
    uint8_t key[16]; /* four big-endian key words */
    uint8_t param1;  /* stored for the caller; the library never reads it */
    uint8_t param2;  /* stored for the caller; the library never reads it */
} PORT_CIPHER;

/* The largest payload port_cipher_encrypt takes: its cipher text (payload,
 * 10 bytes and up to 7 pad bytes, a multiple of 8) still fits an int. */
#define PORT_CIPHER_MAX_PAYLOAD 2147483630

/* Ticket record states: 0x10 client, 0x20 service, 0x01 session key held,
 * 0x02 the service's reply verified. */
#define PORT_TICKET_CLIENT_READY 16    /* initialised; may request and accept a grant */
#define PORT_TICKET_CLIENT_GRANTED 17  /* grant accepted: holds the ticket and K */
#define PORT_TICKET_CLIENT_VERIFIED 19 /* the service's reply verified */
#define PORT_TICKET_SERVER_READY 32    /* initialised */
#define PORT_TICKET_SERVER_ACCEPTED 33 /* an authenticator accepted: holds K */
#define PORT_TICKET_LIFETIME 7200      /* seconds granted by port_ticket_issue */
#define PORT_TICKET_REQUEST_SIZE 8     /* {A, B}, not enciphered */
#define PORT_TICKET_GRANT_SIZE 56      /* 32-byte ticket, then the client's part */
#define PORT_TICKET_AUTH_SIZE 40       /* ticket and E_K{A, n} */
#define PORT_TICKET_REPLY_SIZE 8       /* E_K{~A, m} */
#define PORT_TICKET_SIGN_SIZE 16       /* E_K{A, n} and E_K{0x80000000, 0} */

/* The client's record (every word little-endian, no gaps: 80 bytes). */
typedef struct PORT_TICKET_CLIENT {
    uint8_t ticket[32];      /* the ticket as the grant carried it, never opened here */
    uint32_t own_id;         /* A, the client's identity */
    uint32_t peer_id;        /* B, the service asked for */
    uint32_t accept_time;    /* clock (seconds) when the grant was accepted */
    uint32_t lifetime;       /* usable seconds: four fifths of the granted lifetime */
    uint8_t session_key[16]; /* K */
    uint32_t next_seq;       /* next sequence number to send; 1 after init */
    uint32_t peer_seq;       /* highest sequence number accepted from the service */
    uint32_t flags;          /* 0x80000000 when init's flag was non-zero */
    uint32_t state;          /* PORT_TICKET_CLIENT_* */
} PORT_TICKET_CLIENT;

/* The service's record (no gaps: 52 bytes); the first five fields are the
 * opened ticket in the order it seals them. */
typedef struct PORT_TICKET_SERVER {
    uint8_t session_key[16]; /* K from the last accepted ticket */
    uint32_t client_id;      /* A from the ticket */
    uint32_t service_id;     /* B from the ticket */
    uint32_t issue_time;     /* T from the ticket, stored for the caller */
    uint32_t lifetime;       /* L from the ticket, stored for the caller */
    uint32_t own_id;         /* the service's identity */
    uint32_t next_seq;       /* sequence number of the next reply; 1 after init */
    uint32_t peer_seq;       /* highest sequence number accepted from the client */
    uint32_t flags;          /* 0x80000000 when init's flag was non-zero */
    uint32_t state;          /* PORT_TICKET_SERVER_* */
} PORT_TICKET_SERVER;

/* Key lookup of port_ticket_issue, run on its caller's thread: fills S (the
 * key service b shares with the issuer), C (client a's key) and K (the new
 * session key), 16 bytes each.  Negative refuses the grant. */
typedef int (PORT_CALL *PORT_TICKET_KEY_FN)(uint32_t a, uint32_t b, uint8_t *s, uint8_t *c,
                                            uint8_t *k);

/* ========================================================================
 * Library frame (no number of its own)
 * ====================================================================== */

/* Entry point of ordinal `number` (1..346): the function's address, for 342
 * the address of the variable cgiOutStream; NULL for an empty number or one
 * outside the table.  The two numbers of a pair give the same address.
 * Thread-safe; the table is fixed at build time from libport/vantrel.def. */
PORT_API void *PORT_CALL port_ordinal_lookup(int number);

/* The version of the loaded library: a record of the library's own, never
 * NULL, the same for the life of the process; the caller neither changes
 * nor frees it.  A host compares number with the VANTREL_VERSION_NUMBER it
 * was built with to see which library it runs with.  Any thread. */
PORT_API const PORT_VERSION *PORT_CALL port_version(void);

/* 37, 39: returns 0 and does nothing else, whatever it is passed. */
PORT_API int PORT_CALL port_stub_zero(void);

/* 311, 312: does nothing. */
PORT_API void PORT_CALL port_stub_void(void);

/* ========================================================================
 * Memory, synchronisation and sleep
 * ====================================================================== */

/* Freeing what others used last: a mutex may be destroyed and freed as soon
 * as its last user has unlocked it and no other call on it is in progress,
 * even while another thread's unlock is still returning (a counted record
 * that holds its own mutex is freed by the user that drops the last
 * reference, right after its unlock).  A semaphore may be so freed by the
 * waiter whose wait took its last unit, while the post that gave it is still
 * returning, and a queue by the consumer whose pop took its last item, while
 * that push is still returning.  Likewise, once port_net_channel_free (211)
 * has returned, the threads that were waiting on the channel leave without
 * touching its ring or its counters, and leave nothing on it that could end
 * a wait on the channel allocated again.  No call reads or writes the
 * record after the step that lets another thread free it. */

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

/* 315: sets `len` bytes at `buf` to the low byte of `fill` (none when `len`
 * is 0 or negative); always 0. */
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

/* 6: send() without flags; never raises SIGPIPE on a closed peer.  A negative
 * `len` sends nothing and gives -1. */
PORT_API int PORT_CALL port_send(int s, const void *buf, int len);

/* 7: sendto() with the same arguments; never raises SIGPIPE.  A negative
 * `len` sends nothing and gives -1. */
PORT_API int PORT_CALL port_sendto(int s, const void *buf, int len, int flags,
                                   const void *to, int tolen);

/* 8: recvfrom() with the same arguments.  A negative `len` or `*fromlen`
 * receives nothing and gives -1. */
PORT_API int PORT_CALL port_recvfrom(int s, void *buf, int len, int flags, void *from,
                                     int *fromlen);

/* 9: starts the sockets layer: 0 (POSIX needs no start-up). */
PORT_API int PORT_CALL port_net_startup(void);

/* 10: releases the sockets layer: 0 (nothing to do on POSIX). */
PORT_API int PORT_CALL port_net_cleanup(void);

/* ========================================================================
 * Blocking queue (any number of threads may push and take at once)
 * ====================================================================== */

/* 11: makes the queue's mutex and semaphore (count 0) and empties it.  When
 * the OS refuses either one, both fields stay NULL: every push is then
 * refused (-1) and every take, count and destroy is harmless. */
PORT_API void PORT_CALL port_queue_init(PORT_QUEUE *q);

/* 12: closes and port_frees the mutex and the semaphore, and releases the
 * nodes kept for reuse; NULL does nothing.  Nodes and items still queued
 * are not released.  No other call may run on the queue during or after
 * it; the record stays the caller's. */
PORT_API void PORT_CALL port_queue_destroy(PORT_QUEUE *q);

/* 14: appends `item` (NULL allowed): 0 queued; -1 refused because
 * PORT_QUEUE_MAX_ITEMS are queued (the caller keeps the item).  Waits only
 * for the mutex. */
PORT_API int PORT_CALL port_queue_push(PORT_QUEUE *q, void *item);

/* 15: the number of queued items (read under the mutex). */
PORT_API int PORT_CALL port_queue_count(PORT_QUEUE *q);

/* 16: the oldest item, waiting as long as it takes for one to arrive; NULL
 * when the wait failed (a NULL item pushed also comes back as NULL). */
PORT_API void *PORT_CALL port_queue_pop(PORT_QUEUE *q);

/* 17: the oldest item if one is queued, else NULL at once; waits only for
 * the mutex. */
PORT_API void *PORT_CALL port_queue_trypop(PORT_QUEUE *q);

/* ========================================================================
 * Linked list (no lock and no call blocks: the user serialises every call)
 * ====================================================================== */

/* 18: empties the list (count 0; head is left as it is): always 0. */
PORT_API int PORT_CALL port_list_init(PORT_LIST *list);

/* 19: removes every item from the front and hands each, in list order, to
 * `fn` (if not NULL) and then to port_free; NULL list does nothing.  The list
 * must hold only port_malloc'ed items. */
PORT_API void PORT_CALL port_list_clear_each(PORT_LIST *list, PORT_LIST_ITEM_FN fn);

/* 20: removes every item and port_frees each; NULL list does nothing.  The
 * list must hold only port_malloc'ed items. */
PORT_API void PORT_CALL port_list_clear(PORT_LIST *list);

/* 21: the number of items, or -1 for a NULL list. */
PORT_API int PORT_CALL port_list_count(const PORT_LIST *list);

/* 22: 1 when `index` >= count (past the last item), else 0; every negative
 * index gives 0. */
PORT_API int PORT_CALL port_list_past_end(const PORT_LIST *list, int index);

/* 23: inserts `item` and returns the new count.  Position rules, in order:
 * `pos` -1 or >= count appends; in an empty list the item is the only one;
 * 0 puts it first; 1..count-1 before the item that held that position; any
 * other negative pos right after the first item (second place). */
PORT_API int PORT_CALL port_list_insert(PORT_LIST *list, void *item, int pos);

/* 24: the item at `index`, or NULL when index < 0 or >= count. */
PORT_API void *PORT_CALL port_list_get(const PORT_LIST *list, int index);

/* 25: unlinks and releases the node at `index` (the item stays the caller's):
 * the new count, or -1 (nothing changes) when index < 0 or >= count. */
PORT_API int PORT_CALL port_list_remove(PORT_LIST *list, int index);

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

/* ========================================================================
 * Trace files (the host's thread calls init once and close once; the
 * rotation thread runs in between)
 * ====================================================================== */

/* 40: reads the five trace settings from the configuration file
 * `config_name` (as port_config_load takes it; missing keys take their
 * defaults), opens one empty run-trace file in the current directory for
 * each module digit 0..7 in `modules` (other characters are skipped; NULL
 * counts as none), named `<base>-Module(<name>)<y-m-d><ext>` and numbered
 * (1), (2)... past files that exist, and starts the rotation thread.  Prints
 * its start and open lines on standard output.  A file that cannot be opened
 * falls back to standard output.  `reserved` is ignored.  Names longer than
 * 127 characters are cut. */
PORT_API void PORT_CALL port_trace_init(int reserved, const char *config_name, const char *modules);

/* 346: stops the rotation thread (its 5-second pause ends at once; waits
 * only for a work pass in progress), closes the trace files the library opened (never
 * standard output) and releases the slots' locks.  Names and settings stay.
 * No port_trace_write may run or follow. */
PORT_API void PORT_CALL port_trace_close(void);

/* ========================================================================
 * Trace writing (by name only, no number)
 * ====================================================================== */

/* Appends one line, printf style, to the run-trace file of module `module`
 * (0..7) and flushes it; a line feed is added unless the text ends in one.
 * When the rotation thread has recorded a successor for the file (a size or
 * a date switch), the call first moves to it: it opens the successor for
 * appending, closes the present file and makes the successor the present
 * one; if the successor cannot be opened the line goes to the present file
 * and the move is tried again at the next write.  0 written; -1 module
 * outside 0..7 or NULL format; -2 no trace file for the module (not in
 * port_trace_init's list, before init or after close), or its slot has no
 * lock (the OS refused one at init); -3 the write failed.
 * Any thread, between port_trace_init and port_trace_close; each module's
 * lines are written under its slot's lock, whole. */
PORT_API int PORT_CALL port_trace_write(int module, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

/* ========================================================================
 * Timers (one process-wide table of PORT_TIMER_COUNT periodic timers; the
 * timer thread ticks every 500 ms and runs due callbacks one at a time)
 * ====================================================================== */

/* 41: removes every timer and clears the table, the thread record and the
 * stop flag: always 0.  Not while the timer thread runs. */
PORT_API int PORT_CALL port_timer_init(void);

/* 42: starts the timer thread: always 0 (when no thread starts, the thread
 * call has printed its message and no timer fires).  Once per
 * port_timer_init.  A processor fault on the timer thread, in a callback
 * included, ends the process at once with exit status
 * PORT_TIMER_FAULT_STATUS; faults on other threads keep their handling. */
PORT_API int PORT_CALL port_timer_start(void);

/* 43: stops the timer thread and waits for it (its 500 ms pause ends at
 * once; waits only for the tick in progress): always 0.  Never from a
 * callback. */
PORT_API int PORT_CALL port_timer_stop(void);

/* 44: adds a timer in the lowest free position and returns it (0..9), or
 * PORT_TIMER_FULL when all are in use.  It first fires on the first tick at
 * least `interval` clock seconds after the add, then likewise after each
 * firing.  Any thread, callbacks included. */
PORT_API int PORT_CALL port_timer_add(PORT_TIMER_PARAM param);

/* 45: removes the timer at `index`: 0, or -1 when none is there (or it is
 * being removed).  If its callback is running, waits until it returns, so
 * its data is no longer in use; a callback removing its own timer does not
 * wait, and the entry is freed once it returns.  Any thread. */
PORT_API int PORT_CALL port_timer_remove(int index);

/* 46: removes every timer as port_timer_remove does: always 0. */
PORT_API int PORT_CALL port_timer_remove_all(void);

/* ========================================================================
 * Packet cipher (no call allocates, blocks or keeps state; any thread, on
 * buffers no other thread writes meanwhile)
 * ====================================================================== */

/* 48: enciphers `inlen` (>= 0) payload bytes into `out`, which must have room
 * for inlen + 17 bytes, and stores the cipher text length (a multiple of 8,
 * at least 16) in *outlen.  `in` must not be NULL even for inlen 0.  A
 * NULL pointer, a negative inlen or one above PORT_CIPHER_MAX_PAYLOAD (the
 * cipher text would not fit an int) returns at once with nothing written. */
PORT_API void PORT_CALL port_cipher_encrypt(const void *key, const void *in, int inlen, void *out,
                                            int *outlen);

/* 49: deciphers `inlen` bytes; *outlen is the room in `out` on entry.  0 and
 * the payload length in *outlen; -1 inlen not a multiple of 8, below 16 or a
 * NULL pointer, -2 payload longer than the room or negative (for both,
 * nothing written, *outlen unchanged); -3 a trailing byte not zero (wrong
 * key or damaged text: the payload bytes are written and counted). */
PORT_API int PORT_CALL port_cipher_decrypt(const void *key, const void *in, int inlen, void *out,
                                           int *outlen);

/* 50: copies 16 key bytes and the two parameters into `ctx`, and seeds the
 * library's generator from the clock.  Checks no pointer. */
PORT_API void PORT_CALL port_cipher_init(PORT_CIPHER *ctx, const void *key, uint8_t param1,
                                         uint8_t param2);

/* 51: replaces the key when keylen is exactly 16; else does nothing. */
PORT_API void PORT_CALL port_cipher_set_key(PORT_CIPHER *ctx, const void *key, int keylen);

/* 52: stores the two parameters. */
PORT_API void PORT_CALL port_cipher_set_params(PORT_CIPHER *ctx, uint8_t param1, uint8_t param2);

/* ========================================================================
 * Byte ring buffer (no call blocks; the caller serialises calls on one ring)
 * ====================================================================== */

/* 100: gives the ring a zero-filled area of `size` bytes and empties it; as
 * with port_malloc, the process ends when the heap refuses the area.
 * Whatever the record held is overwritten, so initialising a ring that
 * still owns an area leaks it.  A `size` of 0 or less gives a ring
 * without an area (data NULL, size 0) on which reads and writes return -2. */
PORT_API void PORT_CALL port_ring_init(PORT_RING *ring, int size);

/* 101: releases the area with port_free and changes nothing else; the ring
 * must be initialised again before any other call uses it. */
PORT_API void PORT_CALL port_ring_free(PORT_RING *ring);

/* 102: appends all `len` bytes of `src` or none: 0 written; -1 `src` NULL or
 * `len` <= 0; -2 positions out of range (an uninitialised, zeroed record);
 * -3 not enough free room.  A refused write changes nothing. */
PORT_API int PORT_CALL port_ring_write(PORT_RING *ring, const void *src, int len);

/* 103: moves up to `len` held bytes, oldest first, into `dst` (at least `len`
 * bytes): the count moved (0 when empty); -1 `dst` NULL or `len` <= 0; -2
 * positions out of range. */
PORT_API int PORT_CALL port_ring_read(PORT_RING *ring, void *dst, int len);

/* 104: 1 when the two positions are equal (nothing held), else 0.  Compares
 * the positions only; the record is not checked. */
PORT_API int PORT_CALL port_ring_is_empty(const PORT_RING *ring);

/* 105: 1 when the two positions differ (bytes held), else 0; the exact
 * opposite of port_ring_is_empty. */
PORT_API int PORT_CALL port_ring_has_data(const PORT_RING *ring);

/* 106: empties the ring (both positions 0) without touching the area. */
PORT_API void PORT_CALL port_ring_reset(PORT_RING *ring);

/* ========================================================================
 * Connection manager (ids are 1-based; everything that happens on the
 * network reaches the host as events in channel rings; any thread may call,
 * but the host serialises its own use of one connection, and calls init and
 * shutdown from one thread)
 * ====================================================================== */

/* 201: starts the manager and its I/O thread, or only counts a further start
 * (the arguments are then not read).  max_conns 1..1024 slots, the first
 * table_slots of them peer-table slots (kind 5) of table_peers entries;
 * ring_size bytes per channel ring; keepalive periods in seconds.  The
 * manager holds one spare descriptor while it runs (for refusing
 * connections when the process has none left).  0 started;
 * -1 for impossible sizes (among them a channel table or a slot record past
 * 2147483647 bytes: max_channels or table_peers too large), when an
 * allocation or OS object is refused (the process is not ended), or when the
 * sockets layer or the thread does not start; nothing is then left behind
 * and the count stays 0. */
PORT_API int PORT_CALL port_net_init(int max_conns, int max_channels, int table_slots,
                                     int table_peers, int ring_size, int udp_keepalive,
                                     int tcp_keepalive, int reserved1, int reserved2,
                                     PORT_NET_PROXY proxy);

/* 202: opens a connection of `kind` (1..6) bound to `local` (not read for
 * kind 3), directly or through the proxy as the proxy settings say.  The new
 * id (not attached yet), 0 when the open fails, -1 for a proxy kind other
 * than 0 and 1.  May block while a proxy answers. */
PORT_API int PORT_CALL port_net_open(int kind, const struct sockaddr_in *local);

/* 203: a newly allocated channel with an empty ring, or 0 when all are in use.
 * On POSIX a channel's first allocation also makes its own readiness set
 * and wakeup (two descriptors), which it keeps until port_net_shutdown. */
PORT_API int PORT_CALL port_net_channel_alloc(void);

/* 204: attaches connection `conn` to channel `chan`; from then on the I/O
 * thread serves it (or, on POSIX, a thread waiting on the channel in
 * port_net_wait).  0, or -1 for a bad id, a free slot or a free channel. */
PORT_API int PORT_CALL port_net_attach(int conn, int chan);

/* 205: the connection's socket, or -1 for a bad id or a free slot. */
PORT_API int PORT_CALL port_net_get_socket(int conn);

/* 206: connects an attached kind-3 connection to `addr`.  1 connected now
 * (through the proxy also with a PORT_NET_EV_CONNECT event), 0 under way (the
 * event follows), -1 failed or not allowed (close it and start again). */
PORT_API int PORT_CALL port_net_connect(int conn, const struct sockaddr_in *addr);

/* 207: copies the oldest event body of channel `chan` into `buf` (at least
 * PORT_NET_MAX_EVENT bytes).  The body length; 0 no event (never waits
 * beyond the channel's lock); -1 bad channel or NULL buf; -2 ring positions
 * out of range; -3 damaged record. */
PORT_API int PORT_CALL port_net_recv(int chan, void *buf);

/* 208: sends the message of send record `msg` (writable: the frame header is
 * written into it).  TCP: 0 sent or queued, -2 bytes the socket refused
 * earlier still wait (nothing sent; try again later; the rest of a kind-3
 * keepalive the socket took in part counts as such bytes); UDP: the datagram
 * send's result; -1 bad record, a connection that cannot send, or a payload
 * too large (framed above 16381, raw above 16384, UDP above 32764 bytes).
 * A thread that took an event of the connection's channel with
 * port_net_recv (207) joins the TCP messages it sends there while more
 * events wait; they leave together with its first message sent while none
 * waits, when port_net_recv gives it 0, when it waits (port_net_wait) or
 * takes an event of another channel, at the latest two I/O cycles later, or
 * at once, behind them, when a message would take the joined bytes past
 * 69632.  Other threads' messages leave at once.  On POSIX, datagrams of an
 * endpoint opened directly are joined the same way (64 at most) and leave
 * with one system call; a joined datagram gives the result its own send
 * would have given on success, and one the system refuses when the batch
 * leaves is counted in the channel's sends_failed (port_net_get_stats). */
PORT_API int PORT_CALL port_net_send(void *msg);

/* 209: sends an address query from UDP endpoint `conn` to `to`; the answer
 * arrives as PORT_NET_EV_ADDR.  0, or -1 for a bad id, kind or state. */
PORT_API int PORT_CALL port_net_query_addr(int conn, const struct sockaddr_in *to);

/* 210: closes the connection and frees its slot (events already posted stay
 * in the channel).  0, or -1 for a bad id or a free slot.  Must not run
 * while another thread sends on the same connection. */
PORT_API int PORT_CALL port_net_close(int conn);

/* 211: frees channel `chan` and empties its ring.  0, or -1 for a bad id or a
 * free channel.  Close or re-attach its connections first.  Every thread
 * inside port_net_wait on the channel returns 0. */
PORT_API int PORT_CALL port_net_channel_free(int chan);

/* 212: TCP kinds: switches the keepalive and idle checks on (peer not read).
 * UDP: adds `peer` (an open, attached endpoint).  0 (also when the peer is
 * there already, or a kind-4/6 endpoint has a peer), -1 bad id, state, kind
 * or NULL peer, -2 peer table full. */
PORT_API int PORT_CALL port_net_add_peer(int conn, const struct sockaddr_in *peer);

/* 213: UDP: removes `peer`; TCP: switches the checks off.  0; -1 bad id,
 * state or NULL peer; -2 kind 5 does not hold it; -3 kind 4/6 does not hold
 * it, or a listener. */
PORT_API int PORT_CALL port_net_remove_peer(int conn, const struct sockaddr_in *peer);

/* 214: takes back one start; the last stops the I/O thread, closes every
 * connection and releases everything.  Without a start it does nothing. */
PORT_API void PORT_CALL port_net_shutdown(void);

/* 215: port_net_open without the proxy: the new id, or 0 (nothing left open). */
PORT_API int PORT_CALL port_net_open_direct(int kind, const struct sockaddr_in *local);

/* 216: port_net_open through the SOCKS5 proxy at `proxy` with `user` and
 * `pass` (at most 255 bytes each): the new id, or 0 with every socket of the
 * attempt closed (also for NULL pointers and when the manager is stopped).
 * Blocks until the proxy has answered each step; the connect to the proxy,
 * each request sent and each answer are limited by port_net_set_proxy_timeout.
 * UDP kinds take datagrams from the relay only. */
PORT_API int PORT_CALL port_net_open_proxy(int kind, const struct sockaddr_in *local,
                                           const struct sockaddr_in *proxy, const char *user,
                                           const char *pass);

/* 217: the number of starts not yet matched by a stop. */
PORT_API int PORT_CALL port_net_ref_count(void);

/* 218: stores the proxy settings that later opens use (before or after
 * port_net_init); texts longer than 19 characters are cut to 19. */
PORT_API void PORT_CALL port_net_set_proxy(int kind, struct sockaddr_in addr, const char *user,
                                           const char *pass);

/* 316: stores `value`; nothing reads it.  Always 0. */
PORT_API int PORT_CALL port_net_set_flag(int value);

/* ========================================================================
 * Connection manager: waiting and counters (by name only, no number)
 * ====================================================================== */

/* Waits until channel `chan` holds an event or `timeout_ms` milliseconds
 * have passed (0 only looks).  1 an event is there (read it with
 * port_net_recv), 0 timeout (also when the channel is freed meanwhile), -1
 * bad or free channel.  Sends first what the calling thread has joined (see
 * 208).  On POSIX one thread waiting on the channel receives for its
 * connections itself; the others, and every waiter on Windows, sleep until
 * events come, as many woken as there are events for them, and one of them
 * takes over the receiving when the first leaves.  Once no thread has
 * waited on the channel for 1 to 2 ms, the I/O thread receives for it again
 * until the next wait.  Any thread. */
PORT_API int PORT_CALL port_net_wait(int chan, int timeout_ms);

/* Fills `out` with the counters of channel `chan` since its allocation
 * (kept without a lock, so they are a recent snapshot).  0, or -1 for a bad
 * or free channel or NULL out. */
PORT_API int PORT_CALL port_net_get_stats(int chan, PORT_NET_STATS *out);

/* ========================================================================
 * SOCKS5 proxy: time limit (by name only, no number)
 * ====================================================================== */

/* Sets the limit on each step of a proxy open (port_net_open_proxy) and of
 * the CONNECT of port_net_connect: the TCP connect to the proxy, each request
 * sent and each answer awaited, `ms` > 0 milliseconds, PORT_SOCKS5_TIMEOUT_MS
 * until changed.  A proxy that does not take the connection, the request or
 * answer within that time fails the open (0) or the connect (-1) like a refusal.
 * 0, or -1 (nothing changes) for ms <= 0.  Any thread; later exchanges use it. */
PORT_API int PORT_CALL port_net_set_proxy_timeout(int ms);

/* ========================================================================
 * Strings, numbers and random numbers (texts are zero-terminated bytes;
 * texts made for the caller come from port_malloc and are the caller's)
 * ====================================================================== */

/* 300: removes leading and trailing blanks, tabs, line feeds and carriage
 * returns in place (the kept part moves to the start): 0, -1 for NULL. */
PORT_API int PORT_CALL port_str_trim(char *str);

/* 301: copies exactly `n` bytes of `src` (zero bytes included) to `dst` and
 * writes a zero at dst[n]; `dst` holds n + 1 bytes.  A negative `n` copies
 * nothing and leaves "" in dst.  Returns dst. */
PORT_API char *PORT_CALL port_str_ncopy(char *dst, const char *src, int n);

/* 303: a port_malloc'ed copy of `str` (`file`, `line` passed on to
 * port_malloc), or NULL for a NULL or empty `str`, or one of INT_MAX bytes
 * or more (its copy cannot be counted in an int).  The caller port_frees it. */
PORT_API char *PORT_CALL port_str_dup(const char *str, const char *file, int line);

/* 304: the first double quote in `str` (not NULL) preceded by an even number
 * (zero included) of backslashes, or NULL when there is none.  The result
 * points into `str`. */
PORT_API char *PORT_CALL port_str_find_quote(const char *str);

/* 305: turns A..Z into a..z in place and leaves every other byte (the
 * default C locale, whatever locale the host set): always 0. */
PORT_API int PORT_CALL port_str_lower(char *str);

/* 306: the decimal number at the start of `str` after leading whitespace
 * (blank, `\t` `\n` `\v` `\f` `\r`) and an optional sign; 0 when no digit follows.
 * Values beyond the int range give INT_MAX or INT_MIN.  Any thread. */
PORT_API int PORT_CALL port_atoi(const char *str);

/* 307: cuts the bytes of `src` before the first byte equal to the low byte
 * of `delim` into a new port_malloc'ed text stored at *token, and stores the
 * address after the delimiter at *next: 0.  -1 (nothing at *token, NULL at
 * *next) when the token is empty or a zero byte, or a carriage return or
 * line feed that is not the delimiter, comes first, or the token has INT_MAX
 * bytes or more. */
PORT_API int PORT_CALL port_str_token(char **token, const char *src, int delim, const char **next);

/* 308: copies `text` and its zero to `pos` inside `buf`, which holds `size`
 * characters before its terminating zero; when it would not fit, first
 * port_reallocs buf to size + strlen(text) + 10 bytes (the caller works out
 * the new start and size).  Returns the address of the new terminating zero;
 * NULL when the buffer cannot grow or `size` is negative (buf is then
 * unchanged and still owned by the caller). */
PORT_API char *PORT_CALL port_str_append(char *buf, int size, char *pos, const char *text);

/* 309: a number that differs from call to call: the call counter (shared by
 * all threads, raised atomically, never reset) + 5 + 4 * (r * 20000000 /
 * 32768), r being the first draw after seeding the library's generator with
 * the clock's whole seconds.  Calls within one second share r.  The
 * generator (draws 0..32767) is not the C runtime's rand.  Not for secrets. */
PORT_API int PORT_CALL port_rand_seq(void);

/* 310: a new port_malloc'ed text: `str` without its first and last byte when
 * it starts with a double quote ("" for a lone quote), else a copy of `str`;
 * NULL when that text would have INT_MAX bytes or more.  The caller
 * port_frees it. */
PORT_API char *PORT_CALL port_str_unquote(const char *str);

/* 314: seeds the library's generator with the clock's whole seconds and
 * takes three draws, so the next draw is the fourth of that sequence.
 * Any thread. */
PORT_API void PORT_CALL port_rand_init(void);

/* ========================================================================
 * Configuration file (no shared state: any thread, one record per thread)
 * ====================================================================== */

/* 317: the directory of the running executable (not of the library), with
 * its final separator, into `buf` (PORT_CONFIG_PATH_SIZE bytes): 0; -1 with
 * "" in buf when the OS gives no path or the path has 200 bytes or more.  A
 * path whose last separator stands at position 0 or 1, or that has none,
 * gives "C:\\". */
PORT_API int PORT_CALL port_get_module_dir(char *buf);

/* 318: reads the file `name` in the executable's directory (relative to the
 * current directory when that is unknown) into the caller's `cfg`, which is
 * cleared first.  Each line: key, delimiters (" =\r\t\n"), value, and
 * anything after is ignored; lines are read 99 characters at a time (the
 * rest of a longer line reads as a line of its own; a line of exactly 99
 * characters is one line).  Keys and values are cut to 19 characters; lines
 * past the 50th are read but not stored.  0 whole file read; -2 `name` or
 * `cfg` NULL or `name` "" (cfg untouched); -3 the file cannot be opened or
 * read (a directory, say) or directory + name exceed 199 characters (cfg
 * untouched), or a line held no key: reading stopped there and the pairs
 * before it are kept. */
PORT_API int PORT_CALL port_config_load(const char *name, PORT_CONFIG *cfg);

/* 319: copies the value of the first entry whose key equals `key` (byte for
 * byte, letter case counts) with its zero into `value` (20 bytes): 0; -1 no
 * such key (value untouched); -2 an argument is NULL. */
PORT_API int PORT_CALL port_config_get(const PORT_CONFIG *cfg, const char *key, char *value);

/* ========================================================================
 * CRC-32, TEA and hexadecimal text (pure functions: no state, no
 * allocation; any thread, on buffers no other thread writes meanwhile)
 * ====================================================================== */

/* 322: the standard CRC-32 (reflected 0xEDB88320, as in ZIP) of all bytes
 * so far: pass 0 to start, then each result with the next piece.  `crc`
 * comes back unchanged when `data` is NULL or `len` is not positive. */
PORT_API uint32_t PORT_CALL port_crc32(uint32_t crc, const void *data, int len);

/* 323: enciphers one 8-byte block (two little-endian words) under the
 * 16-byte key with 32-round TEA.  `in` may equal `out`; no pointer is
 * checked. */
PORT_API void PORT_CALL port_tea_encrypt_block(const void *in, void *out, const void *key);

/* 324: deciphers one block, the inverse of 323; `in` may equal `out`. */
PORT_API void PORT_CALL port_tea_decrypt_block(const void *in, void *out, const void *key);

/* 325: enciphers `len` bytes as independent 8-byte blocks (no chaining); the
 * last len % 8 bytes are XORed with the first key bytes.  `dst` (len bytes)
 * may equal `src`.  0, or -1 (nothing written) when `src` is NULL. */
PORT_API int PORT_CALL port_tea_encrypt(const void *src, uint16_t len, void *dst, const void *key);

/* 326: deciphers what 325 produced with the same key and length: 0, or -1
 * when `src` is NULL. */
PORT_API int PORT_CALL port_tea_decrypt(const void *src, uint16_t len, void *dst, const void *key);

/* 327: writes 2 * len uppercase hexadecimal digits and a NUL to `out`
 * (2 * len + 1 chars).  0, or -1 (nothing written) when `data` or `out` is
 * NULL or len is 0. */
PORT_API int PORT_CALL port_hex_encode(const void *data, uint16_t len, char *out);

/* 328: clears size / 2 bytes of `out`, then converts the NUL-terminated
 * `text` pair by pair (each pair read as strtoul base 16 reads two
 * characters) into them; text beyond `size` characters is not read, so
 * nothing past size / 2 bytes is written.  0, or -1 (nothing written) for an
 * odd size.  Neither pointer is checked. */
PORT_API int PORT_CALL port_hex_decode(const char *text, uint16_t size, void *out);

/* ========================================================================
 * Ticket handshake (the caller owns the records and carries the messages;
 * no call allocates or blocks; one thread at a time per record)
 * ====================================================================== */

/* For the builders *outlen is the room on entry and the message length on
 * success; a failed builder writes neither `out` nor *outlen.  A failed
 * reader leaves its record unchanged (except 333's -3, see there). */

/* 329: the service opens the ticket of a 40-byte authenticator with its key
 * S and answers it with an 8-byte reply.  0; -1 NULL pointer, inlen not 40 or
 * room below 8; -2 record not initialised; -3 ticket for another service;
 * -4 identity differs from the ticket's or sequence number not newer. */
PORT_API int PORT_CALL port_ticket_server_accept(PORT_TICKET_SERVER *ctx, const void *key,
                                                 const void *in, int inlen, void *out,
                                                 int *outlen);

/* 330: clears the record and makes it a service `own_id`, state 32: 0, or -1
 * for NULL. */
PORT_API int PORT_CALL port_ticket_server_init(PORT_TICKET_SERVER *ctx, uint32_t own_id, int flag);

/* 331: checks a follow-up (its first 16 bytes; inlen may be larger).  0; -1
 * NULL pointer or inlen below 16; -2 no authenticator accepted; -3 identity
 * differs or sequence number not newer. */
PORT_API int PORT_CALL port_ticket_server_verify(PORT_TICKET_SERVER *ctx, const void *in, int inlen);

/* 332: builds a 40-byte authenticator with the next sequence number.  0; -1
 * NULL pointer or room below 40; -2 no grant accepted; -3 the ticket's usable
 * lifetime has passed on the clock. */
PORT_API int PORT_CALL port_ticket_client_auth(PORT_TICKET_CLIENT *ctx, void *out, int *outlen);

/* 333: opens the 56-byte grant with the client's key C, keeps the ticket and
 * the session key.  0; -1 NULL pointer or inlen not 56; -2 state not 16; -3
 * not for this client or wrong key (the ticket bytes are copied, the state
 * stays 16). */
PORT_API int PORT_CALL port_ticket_client_accept(PORT_TICKET_CLIENT *ctx, const void *key,
                                                 const void *in, int inlen);

/* 334: the issuer: from an 8-byte request {A, B} asks `fn` for the keys and
 * writes the 56-byte grant (lifetime PORT_TICKET_LIFETIME, issued now).  0;
 * -1 NULL pointer, inlen not 8 or room below 56; the callback's own negative
 * result (nothing written). */
PORT_API int PORT_CALL port_ticket_issue(const void *in, int inlen, PORT_TICKET_KEY_FN fn, void *out,
                                         int *outlen);

/* 335: builds the 8-byte request {own_id, peer_id}.  0; -1 NULL pointer or
 * room below 8; -2 state not 16. */
PORT_API int PORT_CALL port_ticket_client_request(PORT_TICKET_CLIENT *ctx, void *out, int *outlen);

/* 336: clears the record and makes it client `own_id` asking for service
 * `peer_id`, state 16: 0, or -1 for NULL. */
PORT_API int PORT_CALL port_ticket_client_init(PORT_TICKET_CLIENT *ctx, int flag, uint32_t own_id,
                                               uint32_t peer_id);

/* 337: builds a 16-byte follow-up with the next sequence number under the
 * session key held (all zero before a grant).  0; -1 NULL pointer or room
 * below 16. */
PORT_API int PORT_CALL port_ticket_client_sign(PORT_TICKET_CLIENT *ctx, void *out, int *outlen);

/* 339: checks the service's 8-byte reply.  0 (state 19); -1 NULL pointer or
 * inlen not 8; -2 no grant accepted; -3 the reply does not carry ~A; -4 its
 * sequence number is not newer. */
PORT_API int PORT_CALL port_ticket_client_verify(PORT_TICKET_CLIENT *ctx, const void *in, int inlen);

/* ========================================================================
 * CGI support (for a host run as a CGI program: one request per process,
 * process-wide state, no lock; one thread makes every call, in the order
 * cgiInit, cgiGetField..., one header line and the body, cgiUninit).
 * The debug log "cgidebug.txt" in the current directory is always on; its
 * query-string line keeps the field names and shows every value as ***
 * (user=***&pw=***), so no form value reaches the file; control bytes of a
 * name are shown as form escapes (a line feed as %0A).
 * ====================================================================== */

/* 340: copies the value of the first field called `name` (letter case
 * counts) into `dst` of `size` bytes, CR and LF left out, always
 * zero-terminated: 0 copied whole; 1 dst full at size - 1 characters (also
 * when the value has exactly that many); 3 the value is empty or only CR/LF;
 * 4 no such field (dst ""). A `size` below 1 writes nothing and gives 1. */
PORT_API int PORT_CALL cgiGetField(const char *name, char *dst, int size);

/* 341: logs, releases every field, flushes standard output, pauses 1 ms and
 * logs "End of Cgi processing": 0, or -1 when that last log line could not
 * be written (the file did not open or its close failed). */
PORT_API int PORT_CALL cgiUninit(void);

/* 342: the stream the header calls write to; NULL until cgiInit sets it to
 * standard output.  The host may store another stream in it after cgiInit. */
PORT_DATA_API FILE *cgiOutStream;

/* 343: writes "Content-type: <type>" and two line feeds (LF LF, which end the
 * header block) to cgiOutStream: the number of characters written, negative
 * on a write error or while cgiOutStream is NULL. */
PORT_API int PORT_CALL cgiPrintContentType(const char *type);

/* 344: writes "Location: <url>" and two line feeds, as 343. */
PORT_API int PORT_CALL cgiPrintLocation(const char *url);

/* 345: reads the request (REQUEST_METHOD, CONTENT_TYPE, CONTENT_LENGTH,
 * QUERY_STRING) and decodes its form fields: the query string of a GET, or
 * the CONTENT_LENGTH bytes of a POST read from standard input when the type
 * is exactly application/x-www-form-urlencoded.  0 (other methods and types
 * give no fields), or -1 when the body was short, the length negative or an
 * allocation failed; no fields are kept then.  Allocates with the C runtime
 * (never ends the process); a huge CONTENT_LENGTH costs only what arrives. */
PORT_API int PORT_CALL cgiInit(void);

#ifdef __cplusplus
}
#endif

#endif /* VANTREL_H */
