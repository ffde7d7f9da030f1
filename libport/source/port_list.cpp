// port_list.cpp - the singly linked list of caller pointers.
//
// Items are addressed by position; every walk is bounded by count, so the
// last node's next is never followed.  The list owns its nodes, not its
// items, except that the two clear calls port_free every item.  No lock:
// the user serialises every call.
#include "port_internal.h"

namespace {

// The node at `index` (0 <= index < count); walks index steps from head.
PORT_LIST_NODE *node_at(const PORT_LIST *list, int index) {
  PORT_LIST_NODE *node = list->head;
  for (int i = 0; i < index; ++i) node = node->next;
  return node;
}

PORT_LIST_NODE *new_node(void *item) {
  auto *node = static_cast<PORT_LIST_NODE *>(port_malloc(__FILE__, __LINE__, sizeof(PORT_LIST_NODE)));
  node->next = nullptr;
  node->item = item;
  return node;
}

void link_after(PORT_LIST_NODE *prev, PORT_LIST_NODE *node) {
  node->next = prev->next;
  prev->next = node;
}

bool index_valid(const PORT_LIST *list, int index) { return index >= 0 && index < list->count; }

}  // namespace

int port_list_init(PORT_LIST *list) {
  list->count = 0;
  return 0;
}

int port_list_insert(PORT_LIST *list, void *item, int pos) {
  PORT_LIST_NODE *node = new_node(item);
  const int count = list->count;
  if (count == 0) {
    list->head = node;
  } else if (pos == -1 || pos >= count) {
    link_after(node_at(list, count - 1), node);
  } else if (pos == 0) {
    node->next = list->head;
    list->head = node;
  } else if (pos > 0) {
    link_after(node_at(list, pos - 1), node);
  } else {
    // Any other negative position puts the item second.
    link_after(list->head, node);
  }
  return ++list->count;
}

void *port_list_get(const PORT_LIST *list, int index) {
  if (!index_valid(list, index)) return nullptr;
  return node_at(list, index)->item;
}

int port_list_remove(PORT_LIST *list, int index) {
  if (!index_valid(list, index)) return -1;
  PORT_LIST_NODE *node;
  if (index == 0) {
    node = list->head;
    list->head = node->next;
  } else {
    PORT_LIST_NODE *prev = node_at(list, index - 1);
    node = prev->next;
    prev->next = node->next;
  }
  port_free(node);
  return --list->count;
}

int port_list_count(const PORT_LIST *list) { return list == nullptr ? -1 : list->count; }

int port_list_past_end(const PORT_LIST *list, int index) { return index >= list->count ? 1 : 0; }

void port_list_clear_each(PORT_LIST *list, PORT_LIST_ITEM_FN fn) {
  if (list == nullptr) return;
  while (port_list_past_end(list, 0) == 0) {
    void *item = port_list_get(list, 0);
    port_list_remove(list, 0);
    if (fn != nullptr) fn(item);
    port_free(item);
  }
}

void port_list_clear(PORT_LIST *list) { port_list_clear_each(list, nullptr); }
