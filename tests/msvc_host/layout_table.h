/*
 * layout_table.h - every public record of vantrel.h, and the socket address
 * it embeds, as one list of sizes, alignments and field offsets and sizes.
 * The Microsoft-ABI host test expands it twice: in layout_mingw.cpp, built
 * by the compiler that builds vantrel.dll, and in the host, built by
 * clang-cl; the host compares the two tables entry by entry.  Plain C.
 */
#ifndef VT_LAYOUT_TABLE_H
#define VT_LAYOUT_TABLE_H

/* RECORD(type) for the size and alignment of a record, FIELD(type, field)
 * for the offset and size of one of its fields. */
#define VT_LAYOUT_TABLE(RECORD, FIELD)                                                        \
    RECORD(PORT_VERSION) FIELD(PORT_VERSION, number) FIELD(PORT_VERSION, text)                \
    RECORD(PORT_MUTEX) FIELD(PORT_MUTEX, handle)                                              \
    RECORD(PORT_SEM) FIELD(PORT_SEM, handle)                                                  \
    RECORD(PORT_THREAD) FIELD(PORT_THREAD, handle) FIELD(PORT_THREAD, thread_id)              \
    RECORD(PORT_PROCESS_INFO) FIELD(PORT_PROCESS_INFO, process)                               \
    FIELD(PORT_PROCESS_INFO, thread) FIELD(PORT_PROCESS_INFO, process_id)                     \
    FIELD(PORT_PROCESS_INFO, thread_id)                                                       \
    RECORD(PORT_RING) FIELD(PORT_RING, data) FIELD(PORT_RING, read_pos)                       \
    FIELD(PORT_RING, write_pos) FIELD(PORT_RING, size)                                        \
    RECORD(PORT_QUEUE_NODE) FIELD(PORT_QUEUE_NODE, item) FIELD(PORT_QUEUE_NODE, next)         \
    RECORD(PORT_QUEUE) FIELD(PORT_QUEUE, mutex) FIELD(PORT_QUEUE, sem)                        \
    FIELD(PORT_QUEUE, head) FIELD(PORT_QUEUE, tail) FIELD(PORT_QUEUE, count)                  \
    FIELD(PORT_QUEUE, state)                                                                  \
    RECORD(PORT_LIST_NODE) FIELD(PORT_LIST_NODE, next) FIELD(PORT_LIST_NODE, item)            \
    RECORD(PORT_LIST) FIELD(PORT_LIST, count) FIELD(PORT_LIST, head)                          \
    RECORD(struct sockaddr_in) FIELD(struct sockaddr_in, sin_family)                          \
    FIELD(struct sockaddr_in, sin_port) FIELD(struct sockaddr_in, sin_addr)                   \
    FIELD(struct sockaddr_in, sin_zero)                                                       \
    RECORD(PORT_NET_PROXY) FIELD(PORT_NET_PROXY, addr) FIELD(PORT_NET_PROXY, kind)            \
    FIELD(PORT_NET_PROXY, user) FIELD(PORT_NET_PROXY, pass)                                   \
    RECORD(PORT_NET_STATS) FIELD(PORT_NET_STATS, events_posted)                               \
    FIELD(PORT_NET_STATS, events_dropped) FIELD(PORT_NET_STATS, bytes_received)               \
    FIELD(PORT_NET_STATS, bytes_sent) FIELD(PORT_NET_STATS, conns_accepted)                   \
    FIELD(PORT_NET_STATS, peers_lost) FIELD(PORT_NET_STATS, accepts_refused)                  \
    FIELD(PORT_NET_STATS, sends_failed)                                                       \
    RECORD(PORT_CONFIG_ENTRY) FIELD(PORT_CONFIG_ENTRY, key) FIELD(PORT_CONFIG_ENTRY, value)   \
    RECORD(PORT_CONFIG) FIELD(PORT_CONFIG, count) FIELD(PORT_CONFIG, entries)                 \
    RECORD(PORT_TIMER_PARAM) FIELD(PORT_TIMER_PARAM, user1) FIELD(PORT_TIMER_PARAM, interval) \
    FIELD(PORT_TIMER_PARAM, spare) FIELD(PORT_TIMER_PARAM, callback)                          \
    FIELD(PORT_TIMER_PARAM, user2) FIELD(PORT_TIMER_PARAM, data)                              \
    RECORD(PORT_TIMER) FIELD(PORT_TIMER, in_use) FIELD(PORT_TIMER, index)                     \
    FIELD(PORT_TIMER, interval) FIELD(PORT_TIMER, last_fired) FIELD(PORT_TIMER, param)        \
    RECORD(PORT_CIPHER) FIELD(PORT_CIPHER, key) FIELD(PORT_CIPHER, param1)                    \
    FIELD(PORT_CIPHER, param2)                                                                \
    RECORD(PORT_TICKET_CLIENT) FIELD(PORT_TICKET_CLIENT, ticket)                              \
    FIELD(PORT_TICKET_CLIENT, own_id) FIELD(PORT_TICKET_CLIENT, peer_id)                      \
    FIELD(PORT_TICKET_CLIENT, accept_time) FIELD(PORT_TICKET_CLIENT, lifetime)                \
    FIELD(PORT_TICKET_CLIENT, session_key) FIELD(PORT_TICKET_CLIENT, next_seq)                \
    FIELD(PORT_TICKET_CLIENT, peer_seq) FIELD(PORT_TICKET_CLIENT, flags)                      \
    FIELD(PORT_TICKET_CLIENT, state)                                                          \
    RECORD(PORT_TICKET_SERVER) FIELD(PORT_TICKET_SERVER, session_key)                         \
    FIELD(PORT_TICKET_SERVER, client_id) FIELD(PORT_TICKET_SERVER, service_id)                \
    FIELD(PORT_TICKET_SERVER, issue_time) FIELD(PORT_TICKET_SERVER, lifetime)                 \
    FIELD(PORT_TICKET_SERVER, own_id) FIELD(PORT_TICKET_SERVER, next_seq)                     \
    FIELD(PORT_TICKET_SERVER, peer_seq) FIELD(PORT_TICKET_SERVER, flags)                      \
    FIELD(PORT_TICKET_SERVER, state)

/* Two entries per record and per field, in list order: the values, and
 * the names the host prints beside them. */
#if defined(__cplusplus)
#define VT_ALIGNOF(type) alignof(type)
#else
#define VT_ALIGNOF(type) _Alignof(type)
#endif
#define VT_LAYOUT_RECORD_VALUES(type) sizeof(type), VT_ALIGNOF(type),
#define VT_LAYOUT_FIELD_VALUES(type, field) offsetof(type, field), sizeof(((type *)0)->field),
#define VT_LAYOUT_RECORD_NAMES(type) #type " size", #type " alignment",
#define VT_LAYOUT_FIELD_NAMES(type, field) #type "." #field " offset", #type "." #field " size",

#endif /* VT_LAYOUT_TABLE_H */
