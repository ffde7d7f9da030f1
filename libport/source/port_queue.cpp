// port_queue.cpp - the blocking pointer queue.
//
// A mutex guards the linked nodes, the count and the state; a counting
// semaphore whose count equals the number of queued items lets consumers
// sleep until a push.  A producer links its node and posts while it holds
// the mutex; a consumer takes a semaphore unit first and only then locks,
// so no call holds the mutex while it waits.  Items are never looked at.
#include "port_internal.h"

namespace {

void set_state_after_push(PORT_QUEUE *q) {
  q->state = q->count >= PORT_QUEUE_MAX_ITEMS ? PORT_QUEUE_STATE_FULL : PORT_QUEUE_STATE_ITEMS;
}

// Unlinks the oldest node once a semaphore unit has been obtained.  The
// null results only keep the record consistent: they cannot occur while
// every successful push posts exactly once.  The node is released after the
// unlock: the heap has a lock of its own, which must not lengthen ours.
void *take_oldest(PORT_QUEUE *q) {
  void *item = nullptr;
  PORT_QUEUE_NODE *node = nullptr;
  port_mutex_lock(q->mutex);
  if (q->state != PORT_QUEUE_STATE_EMPTY) {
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
      }
      --q->count;
    }
    q->state = q->count > 0 ? PORT_QUEUE_STATE_ITEMS : PORT_QUEUE_STATE_EMPTY;
  }
  port_mutex_unlock(q->mutex);
  port_free(node);
  return item;
}

}  // namespace

void port_queue_init(PORT_QUEUE *q) {
  q->head = nullptr;
  q->tail = nullptr;
  q->count = 0;
  q->state = PORT_QUEUE_STATE_EMPTY;
  q->mutex = port_mutex_create(__FILE__, __LINE__);
  q->sem = port_sem_create(__FILE__, __LINE__, 0);
  if (q->mutex == nullptr || q->sem == nullptr) {
    // Half a queue would let pushes run unguarded: keep neither object, so
    // pushes are refused and takes find nothing.
    port_queue_destroy(q);
  }
}

void port_queue_destroy(PORT_QUEUE *q) {
  if (q == nullptr) return;
  port_mutex_destroy(q->mutex);
  port_free(q->mutex);
  q->mutex = nullptr;
  port_sem_destroy(q->sem);
  port_free(q->sem);
  q->sem = nullptr;
}

int port_queue_push(PORT_QUEUE *q, void *item) {
  if (q->mutex == nullptr) return -1;
  // Allocated before the lock is taken, for the same reason the take
  // releases after the unlock; a refused push gives the node back.
  auto *node = static_cast<PORT_QUEUE_NODE *>(port_malloc(__FILE__, __LINE__, sizeof(PORT_QUEUE_NODE)));
  node->item = item;
  node->next = nullptr;
  port_mutex_lock(q->mutex);
  if (q->state == PORT_QUEUE_STATE_FULL) {
    port_mutex_unlock(q->mutex);
    port_free(node);
    return -1;
  }
  if (q->tail == nullptr) {
    q->head = node;
  } else {
    q->tail->next = node;
  }
  q->tail = node;
  ++q->count;
  set_state_after_push(q);
  port_sem_post(q->sem);
  port_mutex_unlock(q->mutex);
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
