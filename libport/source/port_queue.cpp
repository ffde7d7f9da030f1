// port_queue.cpp - the blocking pointer queue.
//
// A mutex guards the linked nodes, the count and the state; a counting
// semaphore whose count equals the number of queued items lets consumers
// sleep until a push.  A producer links its node and raises the count while
// it holds the mutex, and wakes a sleeping consumer after the unlock; a
// consumer takes a semaphore unit first and only then locks, so no call
// holds the mutex while it waits or makes a system call.  A push to a full
// queue is refused without the lock.  Items are never looked at.
// Taken nodes are kept, up to a bound, and reused oldest first, so that a
// steady stream allocates nothing and no thread frees what another allocated.
#include "port_internal.h"

#include <atomic>
#include <cstddef>

namespace {

// Spare nodes kept for later pushes; beyond this many a taken node goes back
// to the heap, so an emptied burst does not hold its memory for ever.
constexpr int32_t PORT_QUEUE_SPARE_MAX = 1024;

// What q->mutex points to.  The mutex comes first, so the field is a plain
// PORT_MUTEX record to anyone who locks it, and port_free of that record
// releases the whole cell.
//
// The spare nodes are reused in the order they were taken, and they stay
// chained by the next fields they had in the queue: a take adds its node
// without writing to it.  A push reuses a node that the consumers have only
// read since, and consecutive pushes reuse neighbouring nodes.  (Reusing the
// newest spare first, with its next rewritten by the consumer, handed every
// producer a cache line just written on another core, inside the critical
// section.)
struct queue_cell {
  PORT_MUTEX mutex;                     // guards the queue and the spare chain below
  char apart[64 - sizeof(PORT_MUTEX)];  // the record every locker reads stays off the lines written under it
  PORT_QUEUE_NODE *spare_first;  // oldest spare, reused first (mutex)
  PORT_QUEUE_NODE *spare_last;   // newest spare; its next is not part of the chain (mutex)
  int32_t spare_count;           // nodes on the chain; first and last are stale at 0 (mutex)
};
static_assert(offsetof(queue_cell, mutex) == 0, "q->mutex must be the cell's address");

queue_cell *cell_of(PORT_QUEUE *q) { return reinterpret_cast<queue_cell *>(q->mutex); }

// Null when the OS refused the mutex.
PORT_MUTEX *make_cell() {
  auto *cell = static_cast<queue_cell *>(port_malloc(__FILE__, __LINE__, sizeof(queue_cell)));
  if (!sync_mutex_init(&cell->mutex)) {
    port_free(cell);
    return nullptr;
  }
  cell->spare_first = nullptr;
  cell->spare_last = nullptr;
  cell->spare_count = 0;
  return &cell->mutex;
}

// Call with the mutex held.  Every spare but the last links to the next one.
PORT_QUEUE_NODE *take_spare_or_allocate(queue_cell *cell) {
  if (cell->spare_count == 0) {
    return static_cast<PORT_QUEUE_NODE *>(port_malloc(__FILE__, __LINE__, sizeof(PORT_QUEUE_NODE)));
  }
  PORT_QUEUE_NODE *node = cell->spare_first;
  if (--cell->spare_count > 0) cell->spare_first = node->next;
  return node;
}

// Call with the mutex held, with the node just unlinked from the head.  Its
// predecessor on the chain was the head before it, whose next still points
// at it, unless the queue ran empty in between or the predecessor went back
// to the heap.  Returns the node when the chain is full: the caller releases
// it after the unlock, as the heap has a lock of its own that must not
// lengthen ours.
PORT_QUEUE_NODE *keep_spare(queue_cell *cell, PORT_QUEUE_NODE *node) {
  if (node == nullptr || cell->spare_count >= PORT_QUEUE_SPARE_MAX) return node;
  if (cell->spare_count == 0) {
    cell->spare_first = node;
  } else if (cell->spare_last->next != node) {
    cell->spare_last->next = node;
  }
  cell->spare_last = node;
  ++cell->spare_count;
  return nullptr;
}

void release_spares(queue_cell *cell) {
  PORT_QUEUE_NODE *node = cell->spare_first;
  for (int32_t left = cell->spare_count; left > 0; --left) {
    PORT_QUEUE_NODE *next = node->next;
    port_free(node);
    node = next;
  }
  cell->spare_first = nullptr;
  cell->spare_last = nullptr;
  cell->spare_count = 0;
}

// state is written under the mutex, but a push reads it first without the
// mutex, so that producers of a full queue are refused without taking the
// lock from the consumers that make room; both go through atomic accesses.
int32_t state_of(PORT_QUEUE *q) { return std::atomic_ref<int32_t>(q->state).load(std::memory_order_relaxed); }

void set_state(PORT_QUEUE *q, int32_t state) {
  std::atomic_ref<int32_t>(q->state).store(state, std::memory_order_relaxed);
}

void set_state_after_push(PORT_QUEUE *q) {
  set_state(q, q->count >= PORT_QUEUE_MAX_ITEMS ? PORT_QUEUE_STATE_FULL : PORT_QUEUE_STATE_ITEMS);
}

// Unlinks the oldest node once a semaphore unit has been obtained.  The
// null results only keep the record consistent: they cannot occur while
// every successful push posts exactly once.
void *take_oldest(PORT_QUEUE *q) {
  void *item = nullptr;
  PORT_QUEUE_NODE *node = nullptr;
  port_mutex_lock(q->mutex);
  if (state_of(q) != PORT_QUEUE_STATE_EMPTY) {
    node = q->head;
    if (node == nullptr) {
      q->tail = nullptr;
    } else {
      item = node->item;
      if (node == q->tail) {
        q->head = nullptr;
        q->tail = nullptr;
      } else {
        q->head = node->next;
        // The next take reads this node inside the lock; start loading it
        // now, as behind a long queue it has long left the cache.
        __builtin_prefetch(q->head);
      }
      --q->count;
    }
    set_state(q, q->count > 0 ? PORT_QUEUE_STATE_ITEMS : PORT_QUEUE_STATE_EMPTY);
  }
  PORT_QUEUE_NODE *surplus = keep_spare(cell_of(q), node);
  port_mutex_unlock(q->mutex);
  port_free(surplus);
  return item;
}

}  // namespace

void port_queue_init(PORT_QUEUE *q) {
  q->head = nullptr;
  q->tail = nullptr;
  q->count = 0;
  q->state = PORT_QUEUE_STATE_EMPTY;
  q->mutex = make_cell();
  q->sem = port_sem_create(__FILE__, __LINE__, 0);
  if (q->mutex == nullptr || q->sem == nullptr) {
    // Half a queue would let pushes run unguarded: keep neither object, so
    // pushes are refused and takes find nothing.
    port_queue_destroy(q);
  }
}

void port_queue_destroy(PORT_QUEUE *q) {
  if (q == nullptr) return;
  if (q->mutex != nullptr) release_spares(cell_of(q));
  port_mutex_destroy(q->mutex);
  port_free(q->mutex);
  q->mutex = nullptr;
  port_sem_destroy(q->sem);
  port_free(q->sem);
  q->sem = nullptr;
}

int port_queue_push(PORT_QUEUE *q, void *item) {
  if (q->mutex == nullptr || state_of(q) == PORT_QUEUE_STATE_FULL) return -1;
  port_mutex_lock(q->mutex);
  if (state_of(q) == PORT_QUEUE_STATE_FULL) {
    port_mutex_unlock(q->mutex);
    return -1;
  }
  PORT_QUEUE_NODE *node = take_spare_or_allocate(cell_of(q));
  node->item = item;
  node->next = nullptr;
  if (q->tail == nullptr) {
    q->head = node;
  } else {
    q->tail->next = node;
  }
  q->tail = node;
  ++q->count;
  set_state_after_push(q);
  // The count rises inside the lock, so it matches count whenever the
  // mutex is free; the wake-up call, if a consumer sleeps, comes after.
  const bool wake = sync_sem_raise(q->sem);
  port_mutex_unlock(q->mutex);
  if (wake) sync_sem_wake(q->sem);
  return 0;
}

int port_queue_count(PORT_QUEUE *q) {
  if (q->mutex == nullptr) return 0;
  port_mutex_lock(q->mutex);
  const int count = q->count;
  port_mutex_unlock(q->mutex);
  return count;
}

void *port_queue_pop(PORT_QUEUE *q) {
  if (port_sem_wait(q->sem) != 0) return nullptr;
  return take_oldest(q);
}

void *port_queue_trypop(PORT_QUEUE *q) {
  if (port_sem_trywait(q->sem) != 0) return nullptr;
  return take_oldest(q);
}
