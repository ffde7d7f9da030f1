/*
 * net_echo_libuv.c - the reference echo server of the network benchmark,
 * written with libuv: framed TCP (0xFE, 16-bit little-endian length,
 * payload) and UDP (one frame per datagram, on one or more ports), one
 * event loop on one thread.
 * Complete data frames go back as they came, several per write when they
 * arrive together; control frames and malformed input are dropped, as the
 * library does.  It prints "READY tcp_port=N udp_port=M udp_port_0=M ..."
 * once listening and runs until SIGTERM or SIGINT.  Not part of the library.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <uv.h>

enum {
    FRAME_MARK = 0xFE,
    FRAME_HEADER = 3,
    FRAME_MAX_PAYLOAD = 16384,
    RX_CAPACITY = 65536 + FRAME_HEADER + FRAME_MAX_PAYLOAD, /* a full read after a partial frame */
    WRITE_QUEUE_LIMIT = 4 << 20, /* stop reading a connection while this much waits */
    UDP_BUFFER = 1 << 20,        /* room for one recvmmsg batch */
    MAX_UDP_PORTS = 64
};

typedef struct echo_conn {
    uv_tcp_t handle;              /* first: the handle's address is the connection's */
    size_t rx_len;                /* bytes held in rx */
    int reading;                  /* 1 while uv_read_start is in force */
    uint8_t rx[RX_CAPACITY];      /* received bytes; frames are cut at the front */
} echo_conn;

typedef struct echo_write {
    uv_write_t req;
    char data[];                  /* the copied bytes (libuv keeps its own buffer list) */
} echo_write;

typedef struct echo_udp_send {
    uv_udp_send_t req;
    char data[];                  /* the copied datagram */
} echo_udp_send;

static uv_loop_t *loop;
static uv_tcp_t listener;
static uv_udp_t udp[MAX_UDP_PORTS];
static uv_signal_t sig_term, sig_int;
static char udp_buffer[UDP_BUFFER];

static int frame_length(const uint8_t *f) { return (int16_t)(f[1] | (f[2] << 8)); }

static void on_closed(uv_handle_t *h) { free(h); }

static void alloc_rx(uv_handle_t *h, size_t suggested, uv_buf_t *buf) {
    echo_conn *c = (echo_conn *)h;
    (void)suggested;
    buf->base = (char *)c->rx + c->rx_len;
    buf->len = RX_CAPACITY - c->rx_len;
}

static void on_read(uv_stream_t *s, ssize_t nread, const uv_buf_t *buf);

static void on_written(uv_write_t *req, int status) {
    echo_write *w = (echo_write *)req;
    echo_conn *c = (echo_conn *)req->handle;
    (void)status;
    free(w);
    if (!c->reading && uv_stream_get_write_queue_size((uv_stream_t *)c) == 0 &&
        !uv_is_closing((uv_handle_t *)c)) {
        c->reading = 1;
        uv_read_start((uv_stream_t *)c, alloc_rx, on_read);
    }
}

/* Sends the runs of data frames; what the socket does not take at once is
 * copied and queued, so the receive buffer can be reused right away. */
static void echo_runs(echo_conn *c, uv_buf_t *runs, unsigned n) {
    size_t total = 0, done;
    int put;
    unsigned i;
    for (i = 0; i < n; ++i) total += runs[i].len;
    put = uv_try_write((uv_stream_t *)c, runs, n);
    done = put > 0 ? (size_t)put : 0;
    if (done < total) {
        echo_write *w = malloc(sizeof *w + (total - done));
        size_t skip = done, at = 0;
        uv_buf_t rest;
        for (i = 0; i < n; ++i) {
            size_t len = runs[i].len;
            if (skip >= len) { skip -= len; continue; }
            memcpy(w->data + at, runs[i].base + skip, len - skip);
            at += len - skip;
            skip = 0;
        }
        rest = uv_buf_init(w->data, (unsigned)at);
        uv_write(&w->req, (uv_stream_t *)c, &rest, 1, on_written);
        if (uv_stream_get_write_queue_size((uv_stream_t *)c) > WRITE_QUEUE_LIMIT) {
            c->reading = 0;
            uv_read_stop((uv_stream_t *)c);
        }
    }
}

static void on_read(uv_stream_t *s, ssize_t nread, const uv_buf_t *buf) {
    echo_conn *c = (echo_conn *)s;
    uv_buf_t runs[64];
    unsigned nruns = 0;
    size_t off = 0, run_start = 0;
    (void)buf;
    if (nread < 0) {
        uv_close((uv_handle_t *)s, on_closed);
        return;
    }
    c->rx_len += (size_t)nread;
    while (c->rx_len - off >= FRAME_HEADER) {
        const uint8_t *f = c->rx + off;
        int len = frame_length(f);
        if (f[0] != FRAME_MARK || len > FRAME_MAX_PAYLOAD) {
            /* garbage: everything held is dropped, the stream goes on */
            c->rx_len = off = run_start = 0;
            break;
        }
        if (len <= 0) { /* control frame: not echoed */
            if (off > run_start) {
                if (nruns == sizeof runs / sizeof runs[0]) {
                    echo_runs(c, runs, nruns);
                    nruns = 0;
                }
                runs[nruns++] = uv_buf_init((char *)c->rx + run_start, (unsigned)(off - run_start));
            }
            off += FRAME_HEADER;
            run_start = off;
            continue;
        }
        if (c->rx_len - off < (size_t)len + FRAME_HEADER) break;
        off += (size_t)len + FRAME_HEADER;
    }
    if (off > run_start) runs[nruns++] = uv_buf_init((char *)c->rx + run_start, (unsigned)(off - run_start));
    if (nruns > 0) echo_runs(c, runs, nruns);
    if (off > 0) {
        memmove(c->rx, c->rx + off, c->rx_len - off);
        c->rx_len -= off;
    }
}

static void on_connection(uv_stream_t *server, int status) {
    echo_conn *c;
    if (status < 0) return;
    c = malloc(sizeof *c);
    c->rx_len = 0;
    c->reading = 1;
    uv_tcp_init(loop, &c->handle);
    if (uv_accept(server, (uv_stream_t *)c) != 0) {
        uv_close((uv_handle_t *)c, on_closed);
        return;
    }
    uv_tcp_nodelay(&c->handle, 1);
    uv_read_start((uv_stream_t *)c, alloc_rx, on_read);
}

static void alloc_udp(uv_handle_t *h, size_t suggested, uv_buf_t *buf) {
    (void)h;
    (void)suggested;
    buf->base = udp_buffer;
    buf->len = sizeof udp_buffer;
}

static void on_udp_sent(uv_udp_send_t *req, int status) {
    (void)status;
    free(req);
}

/* One datagram, one frame: a data frame whose size matches goes back to its
 * sender; anything else is dropped. */
static void on_udp(uv_udp_t *h, ssize_t nread, const uv_buf_t *buf, const struct sockaddr *from, unsigned flags) {
    const uint8_t *f = (const uint8_t *)buf->base;
    uv_buf_t out;
    int len;
    (void)flags;
    if (nread < FRAME_HEADER || from == NULL) return;
    len = frame_length(f);
    if (f[0] != FRAME_MARK || len <= 0 || nread != len + FRAME_HEADER) return;
    out = uv_buf_init(buf->base, (unsigned)nread);
    if (uv_udp_try_send(h, &out, 1, from) == UV_EAGAIN) {
        echo_udp_send *s = malloc(sizeof *s + (size_t)nread);
        memcpy(s->data, buf->base, (size_t)nread);
        out = uv_buf_init(s->data, (unsigned)nread);
        uv_udp_send(&s->req, h, &out, 1, from, on_udp_sent);
    }
}

static void close_any(uv_handle_t *h, void *arg) {
    (void)arg;
    if (!uv_is_closing(h)) uv_close(h, h->type == UV_TCP && h != (uv_handle_t *)&listener ? on_closed : NULL);
}

static void on_signal(uv_signal_t *s, int signum) {
    (void)signum;
    uv_walk(s->loop, close_any, NULL);
}

static int bound_port(const uv_handle_t *h) {
    struct sockaddr_in a;
    int len = sizeof a;
    if (h->type == UV_TCP)
        uv_tcp_getsockname((const uv_tcp_t *)h, (struct sockaddr *)&a, &len);
    else
        uv_udp_getsockname((const uv_udp_t *)h, (struct sockaddr *)&a, &len);
    return ntohs(a.sin_port);
}

int main(int argc, char **argv) {
    int tcp_port = 0, udp_port = 0, udp_ports = 1, mmsg = 0, i, rc;
    struct sockaddr_in addr;
    for (i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--port") == 0 && i + 1 < argc) tcp_port = atoi(argv[++i]);
        else if (strcmp(argv[i], "--udp-port") == 0 && i + 1 < argc) udp_port = atoi(argv[++i]);
        else if (strcmp(argv[i], "--udp-ports") == 0 && i + 1 < argc) udp_ports = atoi(argv[++i]);
        else if (strcmp(argv[i], "--mmsg") == 0) mmsg = 1;
        else udp_ports = 0;
        if (udp_ports < 1 || udp_ports > MAX_UDP_PORTS) {
            fprintf(stderr, "usage: net_echo_libuv [--port P] [--udp-port P] [--udp-ports 1..%d] [--mmsg]\n",
                    MAX_UDP_PORTS);
            return 2;
        }
    }
    loop = uv_default_loop();

    uv_ip4_addr("127.0.0.1", tcp_port, &addr);
    uv_tcp_init(loop, &listener);
    rc = uv_tcp_bind(&listener, (const struct sockaddr *)&addr, 0);
    if (rc == 0) rc = uv_listen((uv_stream_t *)&listener, 511, on_connection);
    if (rc != 0) {
        fprintf(stderr, "net_echo_libuv: TCP listen: %s\n", uv_strerror(rc));
        return 1;
    }

    for (i = 0; i < udp_ports; ++i) {
        uv_ip4_addr("127.0.0.1", udp_port ? udp_port + i : 0, &addr);
        uv_udp_init_ex(loop, &udp[i], AF_INET | (mmsg ? UV_UDP_RECVMMSG : 0));
        rc = uv_udp_bind(&udp[i], (const struct sockaddr *)&addr, 0);
        if (rc == 0) rc = uv_udp_recv_start(&udp[i], alloc_udp, on_udp);
        if (rc != 0) {
            fprintf(stderr, "net_echo_libuv: UDP bind: %s\n", uv_strerror(rc));
            return 1;
        }
    }

    uv_signal_init(loop, &sig_term);
    uv_signal_start(&sig_term, on_signal, SIGTERM);
    uv_signal_init(loop, &sig_int);
    uv_signal_start(&sig_int, on_signal, SIGINT);

    printf("READY tcp_port=%d udp_port=%d", bound_port((uv_handle_t *)&listener), bound_port((uv_handle_t *)&udp[0]));
    for (i = 0; i < udp_ports; ++i) printf(" udp_port_%d=%d", i, bound_port((uv_handle_t *)&udp[i]));
    printf("\n");
    fflush(stdout);
    uv_run(loop, UV_RUN_DEFAULT);
    uv_loop_close(loop);
    return 0;
}
