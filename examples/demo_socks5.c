/* demo_socks5.c - the connection manager through a SOCKS5 proxy.
 *
 * Given "--socks5 ADDRESS:PORT USER PASSWORD" on the command line, it runs a
 * framed TCP exchange (a client opened through the proxy, a server of its
 * own) and a UDP exchange (an endpoint behind the proxy's relay, a direct
 * one answering it), printing each event.  Without a proxy it skips.
 * The proxy must be able to reach this machine's loopback address. */
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 200809L
#endif

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "demo_sockets.h"

#include "demo_host.h"
#include "vantrel.h"

#define DEMO_EVENT_WAIT_MS 3000
/* Limit on each wait for an answer of the proxy in this demo. */
#define DEMO_PROXY_TIMEOUT_MS 5000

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

/* Reads "ADDRESS:PORT" (an IPv4 address in dotted form, a port 1..65535);
 * 0 when it is well formed. */
static int parse_address(const char *text, struct sockaddr_in *addr) {
    char host[64];
    const char *colon = strchr(text, ':');
    char *end;
    long port;
    size_t len;
    if (colon == NULL) return -1;
    len = (size_t)(colon - text);
    if (len == 0 || len >= sizeof host) return -1;
    memcpy(host, text, len);
    host[len] = '\0';
    port = strtol(colon + 1, &end, 10);
    if (*end != '\0' || end == colon + 1 || port < 1 || port > 65535) return -1;
    memset(addr, 0, sizeof *addr);
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = inet_addr(host);
    /* inet_addr's failure value is also the broadcast address, which is no proxy. */
    if (addr->sin_addr.s_addr == INADDR_NONE) return -1;
    addr->sin_port = htons((unsigned short)port);
    return 0;
}

int demo_socks5_check_address(const char *text) {
    struct sockaddr_in addr;
    return parse_address(text, &addr);
}

static struct sockaddr_in loopback_any_port(void) {
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    return a;
}

static struct sockaddr_in bound_address(int conn) {
    struct sockaddr_in a;
    socklen_t len = sizeof a;
    memset(&a, 0, sizeof a);
    getsockname(port_net_get_socket(conn), (struct sockaddr *)&a, &len);
    return a;
}

/* Waits for the next event of `type` and returns its length (0: none came). */
static int wait_event(int chan, int type) {
    int waited;
    for (waited = 0; waited < DEMO_EVENT_WAIT_MS; waited += 50) {
        int n;
        while ((n = port_net_recv(chan, event_buf)) > 0) {
            printf("  event %d on connection %d (%d bytes)\n", event_buf[0], (int)get_i32(event_buf + 1), n);
            if (event_buf[0] == type) return n;
        }
        port_net_wait(chan, 50);
    }
    printf("  FAILED: no event of type %d within %d ms (the proxy or the peer did not pass the data on)\n", type,
           DEMO_EVENT_WAIT_MS);
    return 0;
}

static int send_tcp(int conn, const char *text) {
    unsigned char msg[12 + 64];
    int len = (int)strlen(text);
    memset(msg, 0, sizeof msg);
    put_i32(msg + 1, conn);
    put_i32(msg + 5, len);
    memcpy(msg + 12, text, (size_t)len);
    return port_net_send(msg);
}

static int send_udp(int conn, const unsigned char *to_addr, const unsigned char *to_port, const char *text) {
    unsigned char msg[18 + 64];
    int len = (int)strlen(text);
    memset(msg, 0, sizeof msg);
    put_i32(msg + 1, conn);
    memcpy(msg + 5, to_addr, 4);
    memcpy(msg + 9, to_port, 2);
    put_i32(msg + 11, len);
    memcpy(msg + 18, text, (size_t)len);
    return port_net_send(msg);
}

/* What a 0 from an open through the proxy (or a -1 from its CONNECT) means:
 * the library gives no reason, but a wait cut off by the time limit shows
 * in how long the call took. */
static const char *proxy_failure(time_t started) {
    if (difftime(time(NULL), started) * 1000 >= DEMO_PROXY_TIMEOUT_MS - 1000)
        return "the proxy did not answer within the time limit (port_net_set_proxy_timeout)";
    return "the proxy refused (wrong user or password, no acceptable method, the request denied), "
           "closed the connection, or could not be reached at all";
}

static int tcp_exchange(int chan) {
    struct sockaddr_in local = loopback_any_port(), server_addr;
    int server, client, accepted = 0, ok = 0, rc;
    time_t started;

    server = port_net_open_direct(PORT_NET_TCP_LISTEN, &local);
    started = time(NULL);
    client = port_net_open(PORT_NET_TCP_CLIENT, NULL);
    printf("framed TCP: server %d (direct), client %d (through the proxy)\n", server, client);
    if (server <= 0) demo_failed("port_net_open_direct(PORT_NET_TCP_LISTEN)", server, "no listener on loopback");
    if (client <= 0) demo_failed("port_net_open(PORT_NET_TCP_CLIENT) through the proxy", client, proxy_failure(started));
    if (server > 0 && client > 0 && port_net_attach(server, chan) == 0 && port_net_attach(client, chan) == 0) {
        server_addr = bound_address(server);
        started = time(NULL);
        rc = port_net_connect(client, &server_addr);
        printf("  connect through the proxy: %d\n", rc);
        if (rc < 0) demo_failed("port_net_connect through the proxy", rc, proxy_failure(started));
        if (rc >= 0 && wait_event(chan, PORT_NET_EV_ACCEPT) > 0) {
            accepted = get_i32(event_buf + 5);
            send_tcp(client, "hello over the proxy");
            if (wait_event(chan, PORT_NET_EV_TCP_DATA) > 0) {
                printf("  server got \"%.*s\"\n", (int)get_i32(event_buf + 5), (const char *)event_buf + 12);
                send_tcp(accepted, "hello back");
                if (wait_event(chan, PORT_NET_EV_TCP_DATA) > 0) {
                    printf("  client got \"%.*s\"\n", (int)get_i32(event_buf + 5), (const char *)event_buf + 12);
                    ok = 1;
                }
            }
        }
    }
    if (accepted > 0) port_net_close(accepted);
    if (client > 0) port_net_close(client);
    if (server > 0) port_net_close(server);
    return ok ? 0 : -1;
}

static int udp_exchange(int chan) {
    struct sockaddr_in local = loopback_any_port(), server_addr;
    unsigned char addr[4], port[2], relay_addr[4], relay_port[2];
    int server, client, ok = 0;
    time_t started;

    server = port_net_open_direct(PORT_NET_UDP_PEER, &local);
    started = time(NULL);
    client = port_net_open(PORT_NET_UDP_CLIENT, &local);
    printf("UDP: endpoint %d (direct), endpoint %d (through the proxy's relay)\n", server, client);
    if (server <= 0) demo_failed("port_net_open_direct(PORT_NET_UDP_PEER)", server, "no UDP endpoint on loopback");
    if (client <= 0)
        demo_failed("port_net_open(PORT_NET_UDP_CLIENT) through the proxy (UDP ASSOCIATE)", client,
                    proxy_failure(started));
    if (server > 0 && client > 0 && port_net_attach(server, chan) == 0 && port_net_attach(client, chan) == 0) {
        server_addr = bound_address(server);
        port_net_add_peer(client, &server_addr);
        memcpy(addr, &server_addr.sin_addr.s_addr, 4);
        memcpy(port, &server_addr.sin_port, 2);
        send_udp(client, addr, port, "datagram over the relay");
        if (wait_event(chan, PORT_NET_EV_UDP_DATA) > 0) {
            /* The direct endpoint sees the relay as the sender and answers it. */
            memcpy(relay_addr, event_buf + 5, 4);
            memcpy(relay_port, event_buf + 9, 2);
            printf("  direct endpoint got \"%.*s\" from the relay\n", (int)get_i32(event_buf + 11),
                   (const char *)event_buf + 18);
            send_udp(server, relay_addr, relay_port, "datagram back");
            if (wait_event(chan, PORT_NET_EV_UDP_DATA) > 0) {
                printf("  relayed endpoint got \"%.*s\", sender named in the relay header: %s\n",
                       (int)get_i32(event_buf + 11), (const char *)event_buf + 18,
                       memcmp(event_buf + 5, addr, 4) == 0 && memcmp(event_buf + 9, port, 2) == 0
                           ? "the direct endpoint"
                           : "someone else");
                ok = 1;
            }
        }
    }
    if (client > 0) port_net_close(client);
    if (server > 0) port_net_close(server);
    return ok ? 0 : -1;
}

int demo_socks5(const demo_options *opt) {
    PORT_NET_PROXY none;
    struct sockaddr_in proxy;
    int chan, rc;

    demo_heading("SOCKS5 proxy");
    if (opt->socks5_address == NULL) {
        printf("no proxy given (--socks5 ADDRESS:PORT USER PASSWORD): skipped\n");
        return 0;
    }
    if (parse_address(opt->socks5_address, &proxy) != 0)
        return demo_failed("reading the proxy's address", -1, opt->socks5_address);
    memset(&none, 0, sizeof none);
    rc = port_net_init(16, 2, 1, 4, 1 << 20, 5, 30, 0, 0, none);
    if (rc != 0) return demo_failed("port_net_init", rc, "the connection manager did not start");
    port_net_set_proxy_timeout(DEMO_PROXY_TIMEOUT_MS);
    port_net_set_proxy(1, proxy, opt->socks5_user, opt->socks5_password);
    printf("proxy %s, user %s, each answer awaited up to %d ms\n", opt->socks5_address, opt->socks5_user,
           DEMO_PROXY_TIMEOUT_MS);
    chan = port_net_channel_alloc();
    rc = tcp_exchange(chan) == 0 && udp_exchange(chan) == 0 ? 0 : -1;
    port_net_set_proxy(0, proxy, "", "");
    port_net_channel_free(chan);
    port_net_shutdown();
    return rc;
}
