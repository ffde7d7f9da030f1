/*
 * msvc_host.c - a host built with the Microsoft ABI (clang-cl, lld-link,
 * vantrel.lib) that checks vantrel.dll from its side: record layouts
 * against the DLL compiler's view, calls of each family by number, records
 * the library fills, callbacks, and cgiOutStream through its import; with
 * HOST_NAMED_EXPORTS also port_version and port_net_get_stats by name.
 */
/* No C runtime start-up: host_main is the entry point, and the few runtime
 * calls come from msvcrt.dll, the DLL's own runtime.  Each failed check
 * prints a line, the last line counts them; status 0 when all passed. */
#include <limits.h>
#include <stddef.h>
#include <stdint.h>

#include "layout_table.h"
#include "vantrel.h"

/* ---- What the host imports from the system's DLLs, declared as the SDK
 * declares them (import libraries from msvcrt.def and ws2_32.def). ---- */
__declspec(dllimport) int __cdecl printf(const char *format, ...);
__declspec(dllimport) __declspec(noreturn) void __cdecl exit(int status);
__declspec(dllimport) int __cdecl _fileno(FILE *stream);
__declspec(dllimport) int __cdecl memcmp(const void *a, const void *b, size_t n);
__declspec(dllimport) int __cdecl strcmp(const char *a, const char *b);
__declspec(dllimport) int __stdcall getsockname(SOCKET s, struct sockaddr *name, int *namelen);

/* The table of layout_mingw.cpp, built by the DLL's compiler. */
extern const uint32_t vt_layout_mingw[];
extern const uint32_t vt_layout_mingw_count;

#if defined(HOST_NAMED_EXPORTS)
#define HOST_FORM "named exports"
#else
#define HOST_FORM "table only"
#endif

/* ------------------------------------------------------------ checks ---- */

static int checks_run;
static int checks_failed;

/* Counts one check: true when it failed. */
static int failed(int passed) {
    ++checks_run;
    checks_failed += !passed;
    return !passed;
}

static void check(const char *what, long long got, long long want) {
    if (failed(got == want)) printf("FAILED %s: %I64d, expected %I64d\n", what, got, want);
}

static uint32_t le32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static void put_le32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

/* ------------------------------------------------------------ layout ---- */

static const char *const layout_names[] = {VT_LAYOUT_TABLE(VT_LAYOUT_RECORD_NAMES, VT_LAYOUT_FIELD_NAMES)};
static const uint32_t layout_here[] = {VT_LAYOUT_TABLE(VT_LAYOUT_RECORD_VALUES, VT_LAYOUT_FIELD_VALUES)};
enum { kLayoutEntries = sizeof layout_here / sizeof layout_here[0] };

/* Each size, alignment and offset as this compiler sees it, expected to be
 * what the DLL's compiler saw. */
static void check_layouts(void) {
    check("layout entries", kLayoutEntries, vt_layout_mingw_count);
    if (vt_layout_mingw_count != kLayoutEntries) return;
    for (int i = 0; i < kLayoutEntries; ++i) {
        if (failed(layout_here[i] == vt_layout_mingw[i]))
            printf("FAILED layout of %s: %u in this host, %u in vantrel.dll's build\n", layout_names[i],
                   layout_here[i], vt_layout_mingw[i]);
    }
}

/* ------------------------------------------ memory, mutex, queue, list ---- */

static void check_memory(void) {
    unsigned char *block = port_malloc(__FILE__, __LINE__, 64);
    check("port_memset result", port_memset(block, 0x1A5, 64), 0);
    check("port_memset low byte", block[63], 0xA5);
    block = port_realloc(block, 100000);
    check("port_realloc keeps the bytes", block != NULL && block[63] == 0xA5, 1);
    port_free(block);
}

static void check_mutex(void) {
    PORT_MUTEX *mutex = port_mutex_create(__FILE__, __LINE__);
    check("port_mutex_create fills the record", mutex != NULL && mutex->handle != 0, 1);
    check("port_mutex_lock", port_mutex_lock(mutex), 0);
    check("port_mutex_lock again by its holder", port_mutex_lock(mutex), 0);
    check("port_mutex_unlock", port_mutex_unlock(mutex), 0);
    check("port_mutex_unlock the second hold", port_mutex_unlock(mutex), 0);
    check("port_mutex_lock of NULL", port_mutex_lock(NULL), -1);
    port_mutex_destroy(mutex);
    port_free(mutex);
}

/* The queue record is the host's; the library fills it. */
static void check_queue(void) {
    static int first, second;
    PORT_QUEUE q;
    port_queue_init(&q);
    check("port_queue_push", port_queue_push(&q, &first), 0);
    check("port_queue_push again", port_queue_push(&q, &second), 0);
    check("queue: mutex and semaphore made", q.mutex != NULL && q.sem != NULL, 1);
    check("queue: count", q.count, 2);
    check("queue: state", q.state, PORT_QUEUE_STATE_ITEMS);
    check("queue: head item", q.head != NULL && q.head->item == &first, 1);
    check("queue: head links the tail", q.head != NULL && q.head->next == q.tail, 1);
    check("queue: tail item", q.tail != NULL && q.tail->item == &second && q.tail->next == NULL, 1);
    check("port_queue_count", port_queue_count(&q), 2);
    check("port_queue_trypop", port_queue_trypop(&q) == &first, 1);
    check("port_queue_pop", port_queue_pop(&q) == &second, 1);
    check("queue: emptied", q.count == 0 && q.state == PORT_QUEUE_STATE_EMPTY && q.head == NULL, 1);
    check("port_queue_trypop when empty", port_queue_trypop(&q) == NULL, 1);
    port_queue_destroy(&q);
}

static int cleared_items[2];
static int cleared_count;

/* Called by the library for each item port_list_clear_each removes. */
static void PORT_CALL note_cleared(void *item) {
    if (cleared_count < 2) cleared_items[cleared_count] = *(const int *)item;
    ++cleared_count;
}

static void check_list(void) {
    PORT_LIST list;
    int *first = port_malloc(__FILE__, __LINE__, sizeof *first);
    int *second = port_malloc(__FILE__, __LINE__, sizeof *second);
    *first = 11;
    *second = 22;
    check("port_list_init", port_list_init(&list), 0);
    check("port_list_insert at the end", port_list_insert(&list, first, -1), 1);
    check("port_list_insert at the end again", port_list_insert(&list, second, -1), 2);
    check("list: count", list.count, 2);
    check("list: head item", list.head->item == first, 1);
    check("list: second item", list.head->next->item == second, 1);
    port_list_clear_each(&list, note_cleared);
    check("list: callback calls", cleared_count, 2);
    check("list: callback items in order", cleared_items[0] == 11 && cleared_items[1] == 22, 1);
    check("list: count after the clear", list.count, 0);
}

/* -------------------------------------------------- strings and threads ---- */

static void check_strings(void) {
    char *text = port_str_dup(" \ttrimmed\r\n", __FILE__, __LINE__);
    check("port_str_trim", port_str_trim(text), 0);
    check("port_str_trim text", strcmp(text, "trimmed"), 0);
    port_free(text);
    check("port_atoi", port_atoi("  -42x"), -42);
    check("port_atoi beyond the range", port_atoi("-2147483649"), INT_MIN);
}

static int thread_saw;

static uint32_t PORT_CALL thread_body(void *arg) {
    thread_saw = *(const int *)arg;
    return 0;
}

/* A host function run by the library on a thread of its own, and the
 * thread record the library fills. */
static void check_thread(void) {
    static const int arg = 1234;
    PORT_THREAD thread = {0, 0};
    check("port_thread_create", port_thread_create(0, &thread, thread_body, (void *)&arg) == &thread, 1);
    check("thread: handle and id filled", thread.handle != 0 && thread.thread_id != 0, 1);
    check("port_thread_join", port_thread_join(&thread), 0);
    check("thread: start function ran with its argument", thread_saw, 1234);
}

/* ------------------------------------------------ CRC-32, TEA, hex text ---- */

static void check_crypto(void) {
    static const uint8_t zero_key[16];
    uint8_t block[8] = {0};
    char text[2 * sizeof block + 1];
    check("port_crc32 of 123456789", port_crc32(0, "123456789", 9), 0xCBF43926);
    /* The first published TEA vector: zero block under the zero key. */
    port_tea_encrypt_block(block, block, zero_key);
    check("port_tea_encrypt_block word 0", le32(block), 0x41EA3A0A);
    check("port_tea_encrypt_block word 1", le32(block + 4), 0x94BAA940);
    check("port_hex_encode", port_hex_encode(block, sizeof block, text), 0);
    check("port_hex_encode text", strcmp(text, "0A3AEA4140A9BA94"), 0);
    port_tea_decrypt_block(block, block, zero_key);
    check("port_tea_decrypt_block", le32(block) == 0 && le32(block + 4) == 0, 1);
}

/* ---------------------------------------------- connection manager ---- */

static const char kPayload[] = "from a Microsoft-ABI host";
enum {
    kPayloadLen = sizeof kPayload - 1,
    kFrameLen = 3 + kPayloadLen, /* marker, 16-bit length, payload */
    kPollMs = 3000,
};

/* One event body; static, as it is larger than a stack page. */
static uint8_t event[PORT_NET_MAX_EVENT];

/* Waits up to kPollMs for the next event of `chan` into `event`: its
 * length, 0 when none came. */
static int next_event(int chan) {
    for (int waited = 0; waited < kPollMs; ++waited) {
        const int len = port_net_recv(chan, event);
        if (len != 0) return len;
        port_usleep(1000);
    }
    return 0;
}

static struct sockaddr_in loopback(uint16_t port_net_order) {
    struct sockaddr_in addr = {0};
    addr.sin_family = AF_INET;
    addr.sin_port = port_net_order;
    addr.sin_addr.s_addr = 0x0100007F; /* 127.0.0.1 in network byte order */
    return addr;
}

/* Port (network byte order) a connection's socket is bound to. */
static uint16_t bound_port(int conn) {
    struct sockaddr_in addr = {0};
    int len = sizeof addr;
    if (getsockname((SOCKET)port_net_get_socket(conn), (struct sockaddr *)&addr, &len) != 0) return 0;
    return addr.sin_port;
}

/* Checks the event in `event` (`len` bytes) as a data event of `conn`
 * carrying kPayload. */
static void check_data_event(const char *side, int len, int conn) {
    printf("  %s: data event of %d bytes\n", side, len);
    check("data event: length", len, 12 + kPayloadLen);
    check("data event: type", event[0], PORT_NET_EV_TCP_DATA);
    check("data event: connection", le32(event + 1), conn);
    check("data event: payload length", le32(event + 5), kPayloadLen);
    check("data event: payload", memcmp(event + 12, kPayload, kPayloadLen), 0);
}

#if defined(HOST_NAMED_EXPORTS)
/* The counters of `chan` as the library fills them, in a record followed
 * by bytes it must leave alone. */
static void check_stats(const char *side, int chan, uint64_t posted, uint64_t accepted) {
    struct {
        PORT_NET_STATS stats;
        uint8_t after[16];
    } out;
    int untouched = 1;
    for (size_t i = 0; i < sizeof out.after; ++i) out.after[i] = 0xA5;
    printf("  %s: counters\n", side);
    check("port_net_get_stats", port_net_get_stats(chan, &out.stats), 0);
    for (size_t i = 0; i < sizeof out.after; ++i) untouched &= out.after[i] == 0xA5;
    check("stats: nothing written past the record", untouched, 1);
    check("stats: events_posted", (long long)out.stats.events_posted, (long long)posted);
    check("stats: events_dropped", (long long)out.stats.events_dropped, 0);
    check("stats: bytes_received", (long long)out.stats.bytes_received, kFrameLen);
    check("stats: bytes_sent", (long long)out.stats.bytes_sent, kFrameLen);
    check("stats: conns_accepted", (long long)out.stats.conns_accepted, (long long)accepted);
    check("stats: peers_lost", (long long)out.stats.peers_lost, 0);
    check("stats: accepts_refused", (long long)out.stats.accepts_refused, 0);
    check("stats: sends_failed", (long long)out.stats.sends_failed, 0);
}
#endif

/* A framed TCP echo between a listener and a client of this host's own
 * manager: the connect, the accept and both data events read back field
 * by field, then (named exports) both channels' counters. */
static void check_net_echo(void) {
    static uint8_t record[12 + kPayloadLen];
    const PORT_NET_PROXY direct = {0};
    check("port_net_init", port_net_init(16, 4, 0, 0, 1 << 16, 30, 30, 0, 0, direct), 0);
    const struct sockaddr_in any_port = loopback(0);
    /* Proxy kind 2 refuses opens; kind 0 opens directly: the record by value
     * and the texts after it reach the library as passed. */
    port_net_set_proxy(2, any_port, "user", "pass");
    check("port_net_open refused by the proxy kind", port_net_open(PORT_NET_TCP_LISTEN, &any_port), -1);
    port_net_set_proxy(0, any_port, "user", "pass");

    const int server_chan = port_net_channel_alloc();
    const int client_chan = port_net_channel_alloc();
    const int listener = port_net_open(PORT_NET_TCP_LISTEN, &any_port);
    const int client = port_net_open(PORT_NET_TCP_CLIENT, &any_port);
    check("channels allocated", server_chan > 0 && client_chan > 0, 1);
    check("listener and client opened", listener > 0 && client > 0, 1);
    check("port_net_attach listener", port_net_attach(listener, server_chan), 0);
    check("port_net_attach client", port_net_attach(client, client_chan), 0);
    const struct sockaddr_in to = loopback(bound_port(listener));
    const int connected = port_net_connect(client, &to);
    check("port_net_connect", connected == 0 || connected == 1, 1);
    if (connected == 0) {
        const int len = next_event(client_chan);
        check("connect event: length", len, 9);
        check("connect event: type", event[0], PORT_NET_EV_CONNECT);
        check("connect event: connection", le32(event + 1), client);
        check("connect event: result", (int32_t)le32(event + 5), 0);
    }

    int len = next_event(server_chan);
    const int accepted = (int)le32(event + 5);
    const uint16_t client_port = bound_port(client);
    check("accept event: length", len, 15);
    check("accept event: type", event[0], PORT_NET_EV_ACCEPT);
    check("accept event: listener", le32(event + 1), listener);
    check("accept event: new connection", accepted > 0 && accepted != listener && accepted != client, 1);
    check("accept event: peer address", memcmp(event + 9, "\x7F\x00\x00\x01", 4), 0);
    check("accept event: peer port", memcmp(event + 13, &client_port, 2), 0);

    record[0] = PORT_NET_EV_TCP_DATA;
    put_le32(record + 1, (uint32_t)client);
    put_le32(record + 5, kPayloadLen);
    for (int i = 0; i < kPayloadLen; ++i) record[12 + i] = (uint8_t)kPayload[i];
    check("port_net_send from the client", port_net_send(record), 0);
    len = next_event(server_chan);
    check_data_event("server", len, accepted);
    /* The event body has the layout of a send record: back as it came. */
    check("port_net_send of the event back", port_net_send(event), 0);
    len = next_event(client_chan);
    check_data_event("client", len, client);

#if defined(HOST_NAMED_EXPORTS)
    check_stats("server", server_chan, 2, 1);
    check_stats("client", client_chan, connected == 0 ? 2 : 1, 0);
#endif
    check("port_net_close client", port_net_close(client), 0);
    len = next_event(server_chan);
    check("closed event: length", len, 9);
    check("closed event: type and connection", event[0] == PORT_NET_EV_CLOSED && le32(event + 1) == (uint32_t)accepted, 1);
    check("port_net_close accepted", port_net_close(accepted), 0);
    check("port_net_close listener", port_net_close(listener), 0);
    check("port_net_channel_free", port_net_channel_free(server_chan) | port_net_channel_free(client_chan), 0);
    port_net_shutdown();
    check("port_net_ref_count after the shutdown", port_net_ref_count(), 0);
}

/* ------------------------------------------------ cgiOutStream, version ---- */

/* The data item through its import: NULL before cgiInit, then the DLL's
 * standard output, a stream of msvcrt.dll that this host's runtime calls
 * take; a store by the host is what the library then writes to. */
static void check_cgi_stream(void) {
    check("cgiOutStream before cgiInit", cgiOutStream == NULL, 1);
    check("cgiInit without a request", cgiInit(), 0);
    FILE *const out = cgiOutStream;
    check("cgiOutStream is standard output", out != NULL && _fileno(out) == 1, 1);
    cgiOutStream = NULL;
    check("cgiPrintContentType sees the host's store", cgiPrintContentType("text/plain") < 0, 1);
    cgiOutStream = out;
    check("cgiUninit", cgiUninit(), 0);
}

#if defined(HOST_NAMED_EXPORTS)
static void check_version(void) {
    const PORT_VERSION *version = port_version();
    check("port_version number", version->number, VANTREL_VERSION_NUMBER);
    check("port_version text", strcmp(version->text, VANTREL_VERSION_STRING), 0);
}
#endif

/* ------------------------------------------------------ entry point ---- */

void __cdecl host_main(void) {
    check_layouts();
    check_memory();
    check_mutex();
    check_queue();
    check_list();
    check_strings();
    check_thread();
    check_crypto();
    check_net_echo();
    check_cgi_stream();
#if defined(HOST_NAMED_EXPORTS)
    check_version();
#endif
    printf("Microsoft-ABI host (%s): %d checks, %d failed\n", HOST_FORM, checks_run, checks_failed);
    exit(checks_failed == 0 ? 0 : 1);
}
