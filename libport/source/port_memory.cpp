// port_memory.cpp - the heap calls, port_memset and port_usleep.
//
// port_malloc never returns null: on exhaustion the platform's
// out-of-memory handler writes one line and ends the process with
// EXIT_FAILURE, so callers use the block without testing it.  The start
// calls that can report failure allocate through heap_try_alloc instead.
#include "port_internal.h"
#include "port_os.h"

#include <cstdlib>
#include <cstring>

void *port_malloc(const char * /*file*/, int /*line*/, int size) {
  // The size goes to the heap as given; a negative int becomes a huge
  // size_t, which the heap refuses like any other exhausted request.
  const size_t bytes = static_cast<size_t>(size);
  void *mem = std::malloc(bytes);
  if (mem == nullptr) os_out_of_memory(bytes);
  return mem;
}

void *heap_try_alloc(uint64_t size, bool zeroed) {
  if (size > kMaxBlock) return nullptr;
  return os_heap_alloc(static_cast<size_t>(size), zeroed);
}

void *port_realloc(void *mem, int size) { return std::realloc(mem, static_cast<size_t>(size)); }

void port_free(void *mem) { std::free(mem); }

int port_memset(void *buf, int fill, int len) {
  // A negative count fills nothing: as a size_t it would run far past buf.
  if (len > 0) std::memset(buf, fill & 0xFF, static_cast<size_t>(len));
  return 0;
}

void port_usleep(int usec) {
  // Truncated to whole milliseconds; a negative value sleeps 0 ms.
  os_sleep_ms(usec > 0 ? static_cast<uint32_t>(usec / 1000) : 0u);
}
