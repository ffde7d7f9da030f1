/* demo_crypto.c - the ticket handshake between an issuer, a client and a
 * service, each message wrapped in the packet cipher on its way.
 *
 * The three parties run in this process; their messages travel over framed
 * TCP connections on the loopback (client to issuer, client to service)
 * through the connection manager, or are handed over in memory when the
 * connection manager cannot start.  Each step prints what went where, its
 * hexadecimal text and CRC-32, and what the receiver made of it.  The keys
 * below are demonstration values; a real host takes them from its own key
 * store. */
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 200809L
#endif

#include <stdio.h>
#include <string.h>

#include "demo_sockets.h"

#include "demo_host.h"
#include "vantrel.h"

#define DEMO_CLIENT_ID 17u
#define DEMO_SERVICE_ID 34u
#define DEMO_EVENT_WAIT_MS 3000
#define DEMO_MAX_TEXT 128 /* largest packet cipher text of these messages */

enum { LINK_ISSUER, LINK_SERVICE, LINK_COUNT };
static const char *const link_names[LINK_COUNT] = {"issuer", "service"};

static const uint8_t service_key[16] = "service-34-key!";  /* S: the service and the issuer */
static const uint8_t client_key[16] = "client-17-key!!";   /* C: the client and the issuer */
static const uint8_t session_key[16] = "session-key-0001"; /* K: chosen by the issuer's host */
static const uint8_t link_keys[LINK_COUNT][16] = {"link-to-issuer!", "link-to-service"};

/* How messages travel: over the connection manager or in memory. */
typedef struct carrier {
    int tcp;                   /* 1 over framed TCP, 0 in memory */
    int chan;                  /* the channel every connection is attached to */
    int ends[LINK_COUNT][2];   /* per link: [0] client side, [1] server side */
    int listeners[LINK_COUNT]; /* the issuer's and the service's listeners */
    PORT_CIPHER ciphers[LINK_COUNT];
} carrier;

static unsigned char event_buf[PORT_NET_MAX_EVENT];

static int32_t get_i32(const unsigned char *p) {
    return (int32_t)((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24);
}

static void put_i32(unsigned char *p, int32_t v) {
    uint32_t u = (uint32_t)v;
    p[0] = (unsigned char)u;
    p[1] = (unsigned char)(u >> 8);
    p[2] = (unsigned char)(u >> 16);
    p[3] = (unsigned char)(u >> 24);
}

static void print_hex(const char *label, const void *data, int len) {
    char text[2 * DEMO_MAX_TEXT + 1];
    if (len <= 0 || len > DEMO_MAX_TEXT || port_hex_encode(data, (uint16_t)len, text) != 0) return;
    printf("    %s (%d bytes): %s\n", label, len, text);
}

/* Waits for the next event of `type` about connection `conn` (any when 0);
 * the event length, 0 when none came in time.  Other events are shown and
 * passed over, except the accepts, whose new ids go to the carrier. */
static int wait_event(carrier *c, int type, int conn) {
    int waited;
    for (waited = 0; waited < DEMO_EVENT_WAIT_MS; waited += 20) {
        int n;
        while ((n = port_net_recv(c->chan, event_buf)) > 0) {
            int about = (int)get_i32(event_buf + 1);
            if (event_buf[0] == PORT_NET_EV_ACCEPT) {
                int link;
                for (link = 0; link < LINK_COUNT; ++link)
                    if (about == c->listeners[link]) c->ends[link][1] = (int)get_i32(event_buf + 5);
            }
            if (event_buf[0] == type && (conn == 0 || about == conn)) return n;
        }
        port_net_wait(c->chan, 20);
    }
    printf("    no event %d for connection %d within %d ms\n", type, conn, DEMO_EVENT_WAIT_MS);
    return 0;
}

static struct sockaddr_in bound_address(int conn) {
    struct sockaddr_in a;
    socklen_t len = sizeof a;
    memset(&a, 0, sizeof a);
    getsockname(port_net_get_socket(conn), (struct sockaddr *)&a, &len);
    return a;
}

/* Starts the connection manager with a listener for the issuer and one for
 * the service, and connects the client to both; 0 when all four ends are up. */
static int open_tcp(carrier *c) {
    PORT_NET_PROXY none;
    struct sockaddr_in local;
    int link;

    memset(&none, 0, sizeof none);
    if (port_net_init(8, 1, 0, 0, 1 << 16, 5, 30, 0, 0, none) != 0) return -1;
    c->chan = port_net_channel_alloc();
    memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = inet_addr("127.0.0.1");
    for (link = 0; link < LINK_COUNT; ++link) {
        struct sockaddr_in server;
        int rc;
        c->listeners[link] = port_net_open(PORT_NET_TCP_LISTEN, &local);
        c->ends[link][0] = port_net_open(PORT_NET_TCP_CLIENT, NULL);
        if (c->chan <= 0 || c->listeners[link] <= 0 || c->ends[link][0] <= 0) return -1;
        if (port_net_attach(c->listeners[link], c->chan) != 0 || port_net_attach(c->ends[link][0], c->chan) != 0)
            return -1;
        server = bound_address(c->listeners[link]);
        rc = port_net_connect(c->ends[link][0], &server);
        if (rc < 0) return -1;
        if (rc == 0 && wait_event(c, PORT_NET_EV_CONNECT, c->ends[link][0]) == 0) return -1;
        while (c->ends[link][1] <= 0)
            if (wait_event(c, PORT_NET_EV_ACCEPT, c->listeners[link]) == 0) return -1;
        printf("  %s link: client connection %d, %s side %d, 127.0.0.1:%u\n", link_names[link], c->ends[link][0],
               link_names[link], c->ends[link][1], (unsigned)ntohs(server.sin_port));
    }
    c->tcp = 1;
    return 0;
}

static void close_tcp(carrier *c) {
    int link, side;
    for (link = 0; link < LINK_COUNT; ++link) {
        for (side = 0; side < 2; ++side)
            if (c->ends[link][side] > 0) port_net_close(c->ends[link][side]);
        if (c->listeners[link] > 0) port_net_close(c->listeners[link]);
    }
    if (c->chan > 0) port_net_channel_free(c->chan);
    port_net_shutdown();
}

/* Carries `len` bytes over `link` (to the server side when `to_server`):
 * enciphered with the link's packet cipher, sent, received, deciphered into
 * `out` (room *outlen).  0 when the receiver got exactly what was sent. */
static int carry(carrier *c, int link, int to_server, const char *what, const uint8_t *msg, int len, uint8_t *out,
                 int *outlen) {
    unsigned char record[12 + DEMO_MAX_TEXT];
    const unsigned char *received = record + 12;
    int text_len = 0, got, rc;
    uint32_t crc = port_crc32(0, msg, len);

    printf("  client %s %s: %s, CRC-32 %08X\n", to_server ? "->" : "<-", link_names[link], what, (unsigned)crc);
    print_hex("message", msg, len);
    memset(record, 0, sizeof record);
    port_cipher_encrypt(&c->ciphers[link], msg, len, record + 12, &text_len);
    print_hex("packet cipher text", record + 12, text_len);
    if (c->tcp) {
        int from = c->ends[link][to_server ? 0 : 1], to = c->ends[link][to_server ? 1 : 0];
        put_i32(record + 1, from);
        put_i32(record + 5, text_len);
        if (port_net_send(record) != 0 || (got = wait_event(c, PORT_NET_EV_TCP_DATA, to)) == 0) return -1;
        text_len = (int)get_i32(event_buf + 5);
        received = event_buf + 12;
        printf("    framed over TCP from connection %d to %d\n", from, to);
    }
    rc = port_cipher_decrypt(&c->ciphers[link], received, text_len, out, outlen);
    printf("    deciphered: result %d, %d bytes, CRC-32 %s\n", rc, *outlen,
           rc == 0 && port_crc32(0, out, *outlen) == crc ? "matches" : "DIFFERS");
    return rc == 0 && *outlen == len && memcmp(out, msg, (size_t)len) == 0 ? 0 : -1;
}

static int PORT_CALL issuer_keys(uint32_t a, uint32_t b, uint8_t *s, uint8_t *c, uint8_t *k) {
    printf("    issuer: keys asked for client %u and service %u\n", (unsigned)a, (unsigned)b);
    if (a != DEMO_CLIENT_ID || b != DEMO_SERVICE_ID) return -1;
    memcpy(s, service_key, 16);
    memcpy(c, client_key, 16);
    memcpy(k, session_key, 16);
    return 0;
}

static int handshake(carrier *c) {
    PORT_TICKET_CLIENT client;
    PORT_TICKET_SERVER service;
    uint8_t msg[64], got[64], reply[8], auth[40];
    int len, got_len, rc;

    port_ticket_client_init(&client, 0, DEMO_CLIENT_ID, DEMO_SERVICE_ID);
    port_ticket_server_init(&service, DEMO_SERVICE_ID, 0);
    printf("  client %u (state %u) wants service %u (state %u)\n", (unsigned)client.own_id,
           (unsigned)client.state, (unsigned)service.own_id, (unsigned)service.state);

    len = sizeof msg;
    if (port_ticket_client_request(&client, msg, &len) != 0) return -1;
    got_len = sizeof got;
    if (carry(c, LINK_ISSUER, 1, "ticket request", msg, len, got, &got_len) != 0) return -1;
    len = sizeof msg;
    rc = port_ticket_issue(got, got_len, issuer_keys, msg, &len);
    printf("    issuer: grant %d, lifetime %d s\n", rc, PORT_TICKET_LIFETIME);
    if (rc != 0) return -1;
    got_len = sizeof got;
    if (carry(c, LINK_ISSUER, 0, "ticket grant", msg, len, got, &got_len) != 0) return -1;
    rc = port_ticket_client_accept(&client, client_key, got, got_len);
    printf("    client: accept %d, state %u, usable for %u s\n", rc, (unsigned)client.state,
           (unsigned)client.lifetime);
    if (rc != 0) return -1;

    len = sizeof auth;
    if (port_ticket_client_auth(&client, auth, &len) != 0) return -1;
    got_len = sizeof got;
    if (carry(c, LINK_SERVICE, 1, "authenticator", auth, len, got, &got_len) != 0) return -1;
    len = sizeof reply;
    rc = port_ticket_server_accept(&service, service_key, got, got_len, reply, &len);
    printf("    service: accept %d, state %u, client %u, sequence %u\n", rc, (unsigned)service.state,
           (unsigned)service.client_id, (unsigned)service.peer_seq);
    if (rc != 0) return -1;
    got_len = sizeof got;
    if (carry(c, LINK_SERVICE, 0, "authenticator reply", reply, len, got, &got_len) != 0) return -1;
    rc = port_ticket_client_verify(&client, got, got_len);
    printf("    client: verify %d, state %u, service's sequence %u\n", rc, (unsigned)client.state,
           (unsigned)client.peer_seq);
    if (rc != 0) return -1;

    len = sizeof msg;
    if (port_ticket_client_sign(&client, msg, &len) != 0) return -1;
    got_len = sizeof got;
    if (carry(c, LINK_SERVICE, 1, "follow-up", msg, len, got, &got_len) != 0) return -1;
    rc = port_ticket_server_verify(&service, got, got_len);
    printf("    service: follow-up %d, sequence %u\n", rc, (unsigned)service.peer_seq);
    if (rc != 0) return -1;

    got_len = sizeof got;
    if (carry(c, LINK_SERVICE, 1, "the same authenticator again (a replay)", auth, 40, got, &got_len) != 0) return -1;
    len = sizeof reply;
    rc = port_ticket_server_accept(&service, service_key, got, got_len, reply, &len);
    printf("    service: replay refused with %d (expected -4)\n", rc);
    return rc == -4 ? 0 : -1;
}

int demo_crypto(const demo_options *opt) {
    carrier c;
    int link, rc;
    (void)opt;

    demo_heading("cryptography: ticket handshake over the packet cipher");
    memset(&c, 0, sizeof c);
    for (link = 0; link < LINK_COUNT; ++link) port_cipher_init(&c.ciphers[link], link_keys[link], 0, 0);
    if (open_tcp(&c) != 0) {
        printf("  the connection manager did not come up: messages are handed over in memory\n");
        close_tcp(&c);
        memset(&c.ends, 0, sizeof c.ends);
        c.tcp = 0;
    }
    rc = handshake(&c);
    if (c.tcp) close_tcp(&c);
    return rc;
}
