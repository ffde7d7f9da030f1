/* demo_net.c - the connection manager as a host module uses it.
 *
 * A framed TCP server and a client exchange a few messages; then a UDP
 * server with a peer table and a UDP client do the keepalive code exchange
 * (the server tells the client its index code) and an address query.  Both
 * ends live in this process and share one channel; each event is printed
 * as it arrives, and the calls wait with port_net_wait instead of polling. */
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 200809L
#endif

#include <stdio.h>
#include <string.h>

#include "demo_sockets.h"

#include "demo_host.h"
#include "vantrel.h"

#define NET_WAIT_MS 3000

static unsigned char net_event[PORT_NET_MAX_EVENT];
static unsigned char net_record[64];

static int32_t net_i32(const unsigned char *p) {
    return (int32_t)((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24);
}

static void net_put_i32(unsigned char *p, int32_t v) {
    uint32_t u = (uint32_t)v;
    p[0] = (unsigned char)u;
    p[1] = (unsigned char)(u >> 8);
    p[2] = (unsigned char)(u >> 16);
    p[3] = (unsigned char)(u >> 24);
}

static struct sockaddr_in net_loopback(unsigned short port) {
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

static unsigned short net_port_of(int conn) {
    struct sockaddr_in a;
    socklen_t len = sizeof a;
    if (getsockname(port_net_get_socket(conn), (struct sockaddr *)&a, &len) != 0) return 0;
    return ntohs(a.sin_port);
}

/* Prints the next event of `chan` (waiting up to `wait_ms`) and returns its
 * type, or 0 when none came. */
static int net_show_event_within(int chan, int wait_ms) {
    int n = port_net_recv(chan, net_event);
    const unsigned char *e = net_event;
    if (n == 0 && port_net_wait(chan, wait_ms) == 1) n = port_net_recv(chan, net_event);
    if (n <= 0) {
        printf("  (no event)\n");
        return 0;
    }
    printf("  event type %d on connection %d: ", e[0], (int)net_i32(e + 1));
    switch (e[0]) {
    case PORT_NET_EV_TCP_DATA:
        printf("TCP data \"%.*s\"\n", (int)net_i32(e + 5), (const char *)e + 12);
        break;
    case PORT_NET_EV_UDP_DATA:
        printf("UDP data \"%.*s\" from port %u\n", (int)net_i32(e + 11), (const char *)e + 18,
               (unsigned)(e[9] << 8 | e[10]));
        break;
    case PORT_NET_EV_CONNECT:
        printf("connect result %d\n", (int)net_i32(e + 5));
        break;
    case PORT_NET_EV_ACCEPT:
        printf("accepted connection %d from port %u\n", (int)net_i32(e + 5), (unsigned)(e[13] << 8 | e[14]));
        break;
    case PORT_NET_EV_ADDR:
        printf("my address as the peer sees it: %u.%u.%u.%u port %u\n", e[8], e[9], e[10], e[11],
               (unsigned)(e[12] << 8 | e[13]));
        break;
    case PORT_NET_EV_CLOSED:
        printf("closed by the peer\n");
        break;
    default:
        printf("%d bytes\n", n);
        break;
    }
    return e[0];
}

static int net_show_event(int chan) { return net_show_event_within(chan, NET_WAIT_MS); }

/* Sends `text` as one framed message on TCP connection `conn`. */
static int net_send_tcp(int conn, const char *text) {
    int32_t len = (int32_t)strlen(text);
    memset(net_record, 0, sizeof net_record);
    net_put_i32(net_record + 1, conn);
    net_put_i32(net_record + 5, len);
    memcpy(net_record + 12, text, (size_t)len);
    return port_net_send(net_record);
}

/* Sends `text` as one UDP frame from `conn` to `to`. */
static int net_send_udp(int conn, const struct sockaddr_in *to, const char *text) {
    int32_t len = (int32_t)strlen(text);
    memset(net_record, 0, sizeof net_record);
    net_put_i32(net_record + 1, conn);
    memcpy(net_record + 5, &to->sin_addr.s_addr, 4);
    memcpy(net_record + 9, &to->sin_port, 2);
    net_put_i32(net_record + 11, len);
    memcpy(net_record + 18, text, (size_t)len);
    return port_net_send(net_record);
}

static int net_tcp_part(int chan) {
    struct sockaddr_in any = net_loopback(0);
    struct sockaddr_in to;
    int listener, client, server_side = 0, r, i, failures = 0;
    static const char *const lines[] = {"hello, server", "a second message", "bye"};

    printf("framed TCP: a listener and a client on channel %d\n", chan);
    listener = port_net_open(PORT_NET_TCP_LISTEN, &any);
    if (listener <= 0) return demo_failed("port_net_open(PORT_NET_TCP_LISTEN)", listener, "no free slot or no socket");
    if ((r = port_net_attach(listener, chan)) != 0) return demo_failed("port_net_attach", r, "bad id or channel");
    to = net_loopback(net_port_of(listener));
    client = port_net_open(PORT_NET_TCP_CLIENT, NULL);
    if (client <= 0) return demo_failed("port_net_open(PORT_NET_TCP_CLIENT)", client, "no free slot or no socket");
    if ((r = port_net_attach(client, chan)) != 0) return demo_failed("port_net_attach", r, "bad id or channel");
    r = port_net_connect(client, &to);
    printf("  port_net_connect -> %d\n", r);
    if (r < 0) return demo_failed("port_net_connect", r, "the connect failed at once");
    /* The accept and (for a connect under way) the connect result. */
    for (i = 0; i < (r == 0 ? 2 : 1); ++i) {
        if (net_show_event(chan) == PORT_NET_EV_ACCEPT) server_side = (int)net_i32(net_event + 5);
    }
    if (server_side == 0) return demo_failed("waiting for the accept", 0, "the listener reported no connection");
    for (i = 0; i < 3; ++i) {
        failures += net_send_tcp(client, lines[i]) != 0;
        failures += net_show_event(chan) != PORT_NET_EV_TCP_DATA;
        /* The server sends the body straight back: it has a send record's layout. */
        failures += port_net_send(net_event) != 0;
        failures += net_show_event(chan) != PORT_NET_EV_TCP_DATA;
    }
    port_net_close(client);
    failures += net_show_event(chan) != PORT_NET_EV_CLOSED;
    port_net_close(server_side);
    port_net_close(listener);
    return failures;
}

static int net_udp_part(int chan) {
    struct sockaddr_in any = net_loopback(0);
    struct sockaddr_in server_addr, client_addr;
    int server, client, i, answered, failures = 0;

    printf("UDP: a server with a peer table and a client sending keepalives every second\n");
    server = port_net_open(PORT_NET_UDP_SERVER, &any);
    client = port_net_open(PORT_NET_UDP_CLIENT, &any);
    if (server <= 0 || client <= 0) return demo_failed("port_net_open (UDP)", 0, "no free slot or no socket");
    if (port_net_attach(server, chan) != 0 || port_net_attach(client, chan) != 0)
        return demo_failed("port_net_attach", -1, "bad id or channel");
    server_addr = net_loopback(net_port_of(server));
    client_addr = net_loopback(net_port_of(client));
    /* Two other peers first, so that the client gets entry 2 and code -3. */
    {
        struct sockaddr_in other = net_loopback(1);
        port_net_add_peer(server, &other);
        other = net_loopback(2);
        port_net_add_peer(server, &other);
    }
    failures += port_net_add_peer(server, &client_addr) != 0;
    failures += port_net_add_peer(client, &server_addr) != 0;
    /* Within a second the client sends its first keepalive with code 0; the
     * server finds it in entry 2 and answers -3, which the client sends in
     * every later keepalive.  None of this makes an event. */
    printf("  letting the keepalives run for two seconds...\n");
    for (i = 0; i < 20; ++i) port_usleep(100000);
    printf("  %s\n", port_net_wait(chan, 0) == 0 ? "no event: the peers keep each other alive" : "unexpected event");
    failures += net_send_udp(client, &server_addr, "ping over UDP") <= 0;
    failures += net_show_event(chan) != PORT_NET_EV_UDP_DATA;
    /* The query and its answer are datagrams, which a network may lose (so
     * may wine, when a send meets the error of an earlier keepalive to the
     * absent peers): like any host, ask again when no answer came. */
    for (i = 0, answered = 0; i < 3 && !answered; ++i) {
        failures += port_net_query_addr(client, &server_addr) != 0;
        answered = net_show_event_within(chan, NET_WAIT_MS / 3) == PORT_NET_EV_ADDR;
    }
    failures += !answered;
    port_net_close(client);
    port_net_close(server);
    return failures;
}

int demo_net(const demo_options *opt) {
    PORT_NET_PROXY direct;
    PORT_NET_STATS stats;
    int chan, failures;
    (void)opt;

    demo_heading("connection manager");
    memset(&direct, 0, sizeof direct);
    /* 16 slots (the first 2 with peer tables of 4 entries), 2 channels of
     * 1 MiB, UDP keepalive 1 s, TCP keepalive 3 s. */
    failures = port_net_init(16, 2, 2, 4, 1 << 20, 1, 3, 0, 0, direct);
    if (failures != 0)
        return demo_failed("port_net_init", failures, "bad sizes, no sockets layer or no I/O thread");
    chan = port_net_channel_alloc();
    if (chan == 0) {
        port_net_shutdown();
        return demo_failed("port_net_channel_alloc", 0, "no free channel");
    }
    failures = net_tcp_part(chan);
    failures += net_udp_part(chan);
    if (port_net_get_stats(chan, &stats) == 0)
        printf("channel %d: %lu events posted, %lu dropped, %lu bytes received, %lu sent\n", chan,
               (unsigned long)stats.events_posted, (unsigned long)stats.events_dropped,
               (unsigned long)stats.bytes_received, (unsigned long)stats.bytes_sent);
    port_net_channel_free(chan);
    port_net_shutdown();
    return failures == 0 ? 0 : 1;
}
