// port_queue.cpp - the blocking pointer queue.
//
// A mutex guards the linked nodes, the count and the state; a counting
// semaphore whose count equals the number of queued items lets consumers
// sleep until a push.  A producer links its node and raises the count while
// it holds the mutex, and wakes a sleeping consumer after the unlock.  A
// consumer first tries for a unit with the mutex held, where the producers
// raise the count, and takes the item in the same hold; only when there is
// none does it leave the mutex, sleep on the semaphore (without a spin: the
// try under the lock has just found it empty) and lock again to take the
// item its unit stands for.  No call holds the mutex while it sleeps or
// makes a system call.  A push to a full queue is refused without the lock.
// Items are never looked at.
// Taken nodes are kept until the destroy and reused oldest first, so that a
// queue allocates only when it holds more items than ever before and no
// thread frees what another allocated: its nodes are as many as it once
// held items at the same time (at most its item limit).  With at most 1024
// kept, a long queue's consumers freed and its producers allocated a node
// per item, and the heap's locks and cold nodes halved the rate of 1 + 1 to
// 8 + 8 threads.
#include "port_internal.h"

#include <atomic>
#include <cstddef>

namespace {

constexpr size_t kCacheLine = 64;

// What q->mutex points to.  The mutex comes first, so the field is a plain
// PORT_MUTEX record to anyone who locks it, and port_free of that record
// releases the whole cell.
//
// Every node the queue owns is on one chain in push order, from oldest to
// newest: the taken ones first, still linked by the next fields they had
// in the queue, then the queued ones from head to tail.  A take therefore
// keeps its node without writing anything but the queue record, and a push
// reuses the oldest node once it is no longer the head.  Pushes link each
// new node after the newest one even when the queue was empty, so the chain
// never breaks.  The fields pushes write often sit on a line of their own.
struct queue_cell {
  PORT_MUTEX mutex;                     // guards the queue and the chain below
  char apart[kCacheLine - sizeof(PORT_MUTEX)];  // the record every locker reads stays off the lines written under it
  PORT_QUEUE_NODE *oldest;              // first node of the chain, null when there is none (mutex)
  PORT_QUEUE_NODE *newest;              // the node pushed last, queued or taken (mutex)
  char apart_count[kCacheLine - 2 * sizeof(PORT_QUEUE_NODE *)];
  int32_t nodes;  // on the chain: queued plus kept; grows on allocation, read by the destroy (mutex)
};
static_assert(offsetof(queue_cell, mutex) == 0, "q->mutex must be the cell's address");

queue_cell *cell_of(PORT_QUEUE *q) { return reinterpret_cast<queue_cell *>(q->mutex); }

// The semaphore is made with the mutex, so that the count a holder raises
// or takes sits on the line of the lock it holds.  Null (and *sem null)
// when the OS refused them.
PORT_MUTEX *make_cell(PORT_SEM **sem) {
  auto *cell = static_cast<queue_cell *>(port_malloc(__FILE__, __LINE__, sizeof(queue_cell)));
  *sem = sync_mutex_init_with_sem(&cell->mutex, 0);
  if (*sem == nullptr) {
    port_free(cell);
    return nullptr;
  }
  cell->oldest = nullptr;
  cell->newest = nullptr;
  cell->nodes = 0;
  return &cell->mutex;
}

// Call with the mutex held.  The oldest node is a taken one unless it is
// the head: taken nodes precede the queued ones on the chain.
PORT_QUEUE_NODE *reuse_or_allocate(PORT_QUEUE *q, queue_cell *cell) {
  PORT_QUEUE_NODE *node = cell->oldest;
  if (node != nullptr && node != q->head) {
    cell->oldest = node->next;
    // The next push writes that one; a consumer read it last.
    if (cell->oldest != q->head) __builtin_prefetch(cell->oldest, 1);
    return node;
  }
  ++cell->nodes;
  return static_cast<PORT_QUEUE_NODE *>(port_malloc(__FILE__, __LINE__, sizeof(PORT_QUEUE_NODE)));
}

// Call with the mutex held: puts the node at the end of the chain.
void chain_append(queue_cell *cell, PORT_QUEUE_NODE *node) {
  node->next = nullptr;
  if (cell->oldest == nullptr) {
    cell->oldest = node;
  } else {
    cell->newest->next = node;
  }
  cell->newest = node;
}

// The kept nodes; the queued ones stay where they are.
void release_kept(PORT_QUEUE *q, queue_cell *cell) {
  PORT_QUEUE_NODE *node = cell->oldest;
  for (int32_t kept = cell->nodes - q->count; kept > 0; --kept) {
    PORT_QUEUE_NODE *next = node->next;
    port_free(node);
    node = next;
  }
  cell->oldest = nullptr;
  cell->newest = nullptr;
  cell->nodes = 0;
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

// Unlinks the oldest node once a semaphore unit has been obtained, with the
// mutex held; the node stays on the chain for a later push.  The null
// results only keep the record consistent: they cannot occur while every
// successful push posts exactly once.
void *take_locked(PORT_QUEUE *q) {
  if (state_of(q) == PORT_QUEUE_STATE_EMPTY) return nullptr;
  void *item = nullptr;
  PORT_QUEUE_NODE *node = q->head;
  if (node == nullptr) {
    q->tail = nullptr;
  } else {
    item = node->item;
    if (node == q->tail) {
      q->head = nullptr;
      q->tail = nullptr;
    } else {
      q->head = node->next;
      // The next takes read these nodes inside the lock; start loading
      // them now, as behind a long queue they have long left the cache.
      // The new head was prefetched by the take before, so its next field
      // is usually at hand.
      __builtin_prefetch(q->head);
      if (q->head != q->tail) __builtin_prefetch(q->head->next);
    }
    --q->count;
  }
  set_state(q, q->count > 0 ? PORT_QUEUE_STATE_ITEMS : PORT_QUEUE_STATE_EMPTY);
  return item;
}

void *take_oldest(PORT_QUEUE *q) {
  port_mutex_lock(q->mutex);
  void *item = take_locked(q);
  port_mutex_unlock(q->mutex);
  return item;
}

// The semaphore is tried under the mutex, where a push raises it, so that
// its count travels with the lock instead of being fought over outside it.
// True with *item set when a unit was there.
bool take_if_counted(PORT_QUEUE *q, void **item) {
  port_mutex_lock(q->mutex);
  const bool counted = port_sem_trywait(q->sem) == 0;
  if (counted) *item = take_locked(q);
  port_mutex_unlock(q->mutex);
  return counted;
}

}  // namespace

void port_queue_init(PORT_QUEUE *q) {
  q->head = nullptr;
  q->tail = nullptr;
  q->count = 0;
  q->state = PORT_QUEUE_STATE_EMPTY;
  // Both or neither: without them pushes are refused and takes find nothing.
  q->mutex = make_cell(&q->sem);
}

void port_queue_destroy(PORT_QUEUE *q) {
  if (q == nullptr) return;
  if (q->mutex != nullptr) release_kept(q, cell_of(q));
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
  queue_cell *cell = cell_of(q);
  PORT_QUEUE_NODE *node = reuse_or_allocate(q, cell);
  node->item = item;
  chain_append(cell, node);  // links it after the tail too, when there is one
  if (q->tail == nullptr) q->head = node;
  q->tail = node;
  ++q->count;
  set_state_after_push(q);
  // The count rises inside the lock, so it matches count whenever the
  // mutex is free; the wake-up call, if a consumer sleeps, comes after.
  // Once the unlock has let go, the consumer may take the item and its host
  // destroy and free the queue, so the call reads nothing of it.
  os_sem *to_wake = sync_sem_raise(q->sem);
  port_mutex_unlock(q->mutex);
  sync_sem_wake(to_wake);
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
  void *item = nullptr;
  if (q->mutex != nullptr && take_if_counted(q, &item)) return item;
  if (sync_sem_sleep(q->sem) != 0) return nullptr;
  return take_oldest(q);
}

void *port_queue_trypop(PORT_QUEUE *q) {
  void *item = nullptr;
  if (q->mutex != nullptr) take_if_counted(q, &item);
  return item;
}
