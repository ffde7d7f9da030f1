// port_internal.h - hidden declarations shared between facility files.
//
// Nothing here is exported; the public contract is vantrel.h.  Each
// facility adds its cross-file internals under a banner of its own.
#ifndef PORT_INTERNAL_H
#define PORT_INTERNAL_H

#include "vantrel.h"

// --------------------------------------------------------------- memory ----
// Blocks for the calls whose result can report a refused allocation (the
// connection manager's start) instead of ending the process, as port_malloc
// does.  Released with port_free.

// The largest block the library makes: port_malloc counts bytes in an int.
constexpr uint64_t kMaxBlock = 2147483647u;

// `size` bytes, zero-filled when `zeroed` (fresh pages are then not
// touched); nullptr when the heap refuses or `size` exceeds kMaxBlock.
// Sizes are worked out in 64 bits by the caller, so none can wrap.  The
// blocks come from os_heap_alloc, the hook that tests make refuse.
void *heap_try_alloc(uint64_t size, bool zeroed);

// ----------------------------------------------------------------- sync ----

// Makes the platform mutex of a record that the caller placed itself (the
// way port_mutex_create fills its heap record): false when the OS refused,
// the record then untouched.  port_mutex_destroy closes it as usual.
bool sync_mutex_init(PORT_MUTEX *record);
// sync_mutex_init with a semaphore of count `initial` made beside it
// (os_sync_pair), for a caller that raises and takes units with the mutex
// held: returns the semaphore's record from port_malloc, or nullptr (and
// nothing made) when the OS refuses.  Each is destroyed and released as
// port_mutex_create's and port_sem_create's records are.
PORT_SEM *sync_mutex_init_with_sem(PORT_MUTEX *record, int initial);
// One of the library's own locks (os_lock) in a block from heap_try_alloc:
// nullptr when the heap or the OS refuses.  Released with sync_lock_free.
struct os_lock;
os_lock *sync_lock_try_create(void);
void sync_lock_free(os_lock *lock);  // nothing for nullptr

// port_sem_post in two halves, for a caller that posts inside a critical
// section: raise counts the unit there and returns the semaphore to wake
// when a sleeper must be woken (else nullptr), which sync_sem_wake does
// once the caller has unlocked.  The wake reads no record: after the unlock
// a consumer may take the unit and its host free the semaphore.
struct os_sem;
os_sem *sync_sem_raise(PORT_SEM *sem);
void sync_sem_wake(os_sem *to_wake);
// port_sem_wait without a spin before the sleep (os_sem_sleep): 0, 16 when
// the wait failed, -1 for a null record.
int sync_sem_sleep(PORT_SEM *sem);

// The pause of a housekeeping thread (the timer thread, the trace rotation
// thread) between two passes: a timed wait on a signal that the stop call
// raises, so that a stop ends the pause at once instead of waiting it out.
// The rhythm stays that of the pause lengths.  Opened before the thread
// starts and closed after it has been joined.
struct sync_pause {
  os_sem *signal;  // raised by sync_pause_wake; nullptr when the OS refused it
};
// Without a signal (the OS refused one) the pauses are plain sleeps.
void sync_pause_open(sync_pause *p);
void sync_pause_close(sync_pause *p);
// Ends the pause in progress and the next one; any thread.
void sync_pause_wake(sync_pause *p);
// Waits `ms` milliseconds or until woken, through os_pause_wait, the hook
// that tests swap for a shorter or a counting wait.
void sync_pause_wait(sync_pause *p, uint32_t ms);

// Tells the processor that this thread spins on a lock, so that it yields
// the core's shared resources and leaves the lock's cache line alone.
inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// ---------------------------------------------------------- byte order ----
// Multi-byte fields of records, frames and cipher blocks, read and written a
// byte at a time so that neither the host's byte order nor the alignment of
// the buffer matters.  Compilers turn these into single loads and stores.

inline uint32_t bytes_load_le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

inline void bytes_store_le32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

inline uint32_t bytes_load_be32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         static_cast<uint32_t>(p[3]);
}

inline void bytes_store_be32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// ----------------------------------------------------------- ring buffer ----

// port_ring_init for a size of at least 1, reporting a refused area: false
// (the ring then has none, and port_ring_free is harmless) instead of
// ending the process.
bool ring_try_init(PORT_RING *ring, int size);

// ------------------------------------------------------ socket wrappers ----

// Switches a socket to non-blocking mode: 0, or -1 when the call failed.
int port_set_nonblocking(int s);

// --------------------------------------------------------------- random ----
// The library's one process-wide pseudo-random generator (port_random.cpp).
// Draws lie in 0 to 32767; any thread may seed or draw at any time.

// Restarts the generator's sequence from `seed`.
void rand_seed(uint32_t seed);
// The next draw of the sequence, 0 to 32767.
int rand_next(void);

// --------------------------------------------------------- cryptography ----
// The CRC-32 and TEA paths behind port_crc32 and port_tea_encrypt/decrypt
// (port_crc_hex.cpp, port_crc_clmul.cpp, port_tea.cpp, port_tea_simd.cpp).
// Every fast path gives exactly the result of the portable one; each is
// chosen at run time and answers "not here" (false, 0 blocks) on a CPU or
// build target without the instructions, so callers need no #if.

// The CRC register (not inverted) after `n` more bytes, by tables only.
uint32_t crc32_table_update(uint32_t reg, const uint8_t *p, size_t n);
// True when this CPU has the folding path.
bool crc32_fold_available();
// The same as crc32_table_update, folding 16-byte lanes with carry-less
// multiplication where crc32_fold_available(), else by the tables.
uint32_t crc32_fold_update(uint32_t reg, const uint8_t *p, size_t n);
// The same on 128-bit lanes only, even where 256-bit lanes exist: the path
// of CPUs without VPCLMULQDQ, reachable for tests on those with it.
uint32_t crc32_fold_narrow_update(uint32_t reg, const uint8_t *p, size_t n);

// One TEA block as two words, `rounds` rounds each way.  The key words are
// loaded by the caller (little-endian for TEA, big-endian for the packet
// cipher), so both share these steps.
constexpr uint32_t kTeaDelta = 0x9E3779B9u;
inline void tea_encipher_words(uint32_t &y, uint32_t &z, const uint32_t k[4], int rounds) {
  uint32_t sum = 0;
  for (int i = 0; i < rounds; ++i) {
    sum += kTeaDelta;
    y += ((z << 4) + k[0]) ^ (z + sum) ^ ((z >> 5) + k[1]);
    z += ((y << 4) + k[2]) ^ (y + sum) ^ ((y >> 5) + k[3]);
  }
}
inline void tea_decipher_words(uint32_t &y, uint32_t &z, const uint32_t k[4], int rounds) {
  uint32_t sum = kTeaDelta * static_cast<uint32_t>(rounds);
  for (int i = 0; i < rounds; ++i) {
    z -= ((y << 4) + k[2]) ^ (y + sum) ^ ((y >> 5) + k[3]);
    y -= ((z << 4) + k[0]) ^ (z + sum) ^ ((z >> 5) + k[1]);
    sum -= kTeaDelta;
  }
}

// `blocks` whole 8-byte blocks of 32-round TEA, little-endian words, from
// src to dst (which may be equal), one at a time.
void tea_blocks_scalar(bool decipher, const uint8_t *src, uint8_t *dst, size_t blocks,
                       const uint32_t k[4]);
// The same in SIMD lanes: each handles the leading blocks it can (a multiple
// of 4 for SSE2, of 8 for AVX2) and returns how many; 0 where the
// instructions are missing.
size_t tea_blocks_sse2(bool decipher, const uint8_t *src, uint8_t *dst, size_t blocks,
                       const uint32_t k[4]);
size_t tea_blocks_avx2(bool decipher, const uint8_t *src, uint8_t *dst, size_t blocks,
                       const uint32_t k[4]);
// True when this CPU runs tea_blocks_avx2.
bool tea_avx2_available();

// --------------------------------------------------------------- SOCKS5 ----
// How the proxy's answers are read and judged (port_net_socks5.cpp), apart
// from the sockets so that the fuzz target can feed answers directly.  Every
// answer lands in a cleared buffer of kSocks5BufSize bytes.

constexpr int kSocks5BufSize = 600;

enum socks5_step : int {
  kSocks5StepMethod,     // answer to the method selection: VER METHOD
  kSocks5StepAuth,       // answer to the username/password request: VER STATUS
  kSocks5StepConnect,    // reply to CONNECT: VER REP RSV ATYP BND.ADDR BND.PORT
  kSocks5StepAssociate,  // reply to UDP ASSOCIATE, the same shape
};

// What an accepted answer tells.
struct socks5_verdict {
  int method;           // kSocks5StepMethod: 0x00 (no authentication) or 0x02 (username/password)
  uint32_t relay_addr;  // kSocks5StepAssociate: relay IPv4 address, network order
  uint16_t relay_port;  // kSocks5StepAssociate: relay port, network order
};

// Length of the whole answer to `step` as far as its first `got` bytes
// (0 <= got <= kSocks5BufSize) tell; the reader reads on while `got`
// is below it.  Never more than kSocks5BufSize.
int socks5_answer_length(int step, const uint8_t *answer, int got);
// Judges the `got` bytes received of the answer to `step`: true when the
// proxy agreed, with what it said in *out.  An answer shorter than the
// bytes the step looks at is refused.  `proxy_addr` (network order) stands
// in for a relay address of 0.0.0.0.
bool socks5_judge(int step, const uint8_t *answer, int got, uint32_t proxy_addr, socks5_verdict *out);

// ------------------------------------------------------------------ cgi ----
// The request parse behind cgiInit (port_cgi.cpp), split out so that tests
// and the fuzz target can feed request values and a body directly.  The
// field list is process-wide and unlocked: one thread drives it.

// One decoded form field; the list keeps the order of the request.
struct CGI_FIELD {
  char *name;       // decoded name, zero-terminated, owned by the record
  char *value;      // decoded value, zero-terminated, owned by the record
  CGI_FIELD *next;  // next field of the request, nullptr after the last
};

// The request values as the environment holds them; nullptr reads as "".
struct cgi_request {
  const char *cgiRequestMethod;        // REQUEST_METHOD
  const char *cgiContentType;          // CONTENT_TYPE
  const char *cgiContentLengthString;  // CONTENT_LENGTH
  const char *cgiQueryString;          // QUERY_STRING
};

// cgiInit on these values, a POST body read from `input`: 0 or -1.  The
// texts are only read during the call.
int cgi_init_request(const cgi_request *request, FILE *input);
// Decodes the pairs of `count` bytes of form text (no terminator needed) and
// appends them to the list: false when an allocation failed, the fields
// appended before it staying in the list.
bool cgi_parse_pairs(const char *bytes, size_t count);
// The first field of the list; nullptr when it is empty.
const CGI_FIELD *cgi_fields();
// Releases every field; the list is empty afterwards.
void cgi_free_fields();

// Seams of the CGI support, real by default.  `reallocate` must behave as
// std::realloc (the blocks are released with std::free); a test makes it
// fail to reach the out-of-memory paths.  A null `log_path` turns the debug
// log off.
struct cgi_hooks_table {
  const char *log_path;                        // "cgidebug.txt", in the current directory
  void *(*reallocate)(void *mem, size_t size);  // every allocation of the CGI support
};
extern cgi_hooks_table cgi_hooks;

// ------------------------------------------------- configuration, trace ----
// Seams of port_config.cpp and port_trace.cpp for the tests: the directory
// rule on a given path, one work pass of the rotation thread run on the
// caller's thread, and a look at one trace slot.  The clock they read is
// os_hooks.time_now.

// Cuts an executable path in place to its directory, final separator kept;
// "C:\\" when the last separator stands at position 0 or 1 or there is
// none.  `path` has room for at least 4 bytes.
void config_cut_to_dir(char *path);

// Size check, then the debug-trace and the run-trace search, exactly as the
// rotation thread does them on its work passes.
void trace_rotation_pass(void);

// The switch a trace slot has pending: the successor its next write moves to.
enum trace_switch : int { kTraceSwitchNone = 0, kTraceSwitchSize = 1, kTraceSwitchDate = 2 };

// A copy of one trace slot (0..15), taken under its lock.
struct trace_slot_view {
  char current_name[PORT_TRACE_NAME_SIZE];  // the slot's present file, "" for none
  char pending_name[PORT_TRACE_NAME_SIZE];  // the successor the rotation recorded
  trace_switch switch_flag;                 // which switch is pending, if any
  bool has_file;                            // the slot holds a file that the library opened
};
// False for a slot outside 0..15.
bool trace_slot_get(int slot, trace_slot_view *out);

// -------------------------------------------------------------- timers ----
// One tick of the timer thread, run on the caller's thread, for the tests.
void timer_tick(void);

#endif  // PORT_INTERNAL_H
