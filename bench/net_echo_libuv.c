/*
 * net_echo_libuv.c - the reference echo server of the network benchmark,
 * written with libuv: framed TCP (0xFE, 16-bit little-endian length,
 * payload) and UDP (one frame per datagram, on one or more ports), one
 * event loop on one thread, or with --loops N one loop on each of N threads
 * spread as the library's echo host spreads its channels: the first loop
 * listens and hands the accepted connections to the loops in turn (itself
 * first), and UDP port i is served by loop i mod N.
 * Complete data frames go back as they came, several per write when they
 * arrive together; control frames and malformed input are dropped, as the
 * library does.  It prints "READY tcp_port=N udp_port=M udp_port_0=M ..."
 * once listening and runs until SIGTERM or SIGINT.  Not part of the library.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>
#include <uv.h>

enum {
    FRAME_MARK = 0xFE,
    FRAME_HEADER = 3,
    FRAME_MAX_PAYLOAD = 16384,
    RX_CAPACITY = 65536 + FRAME_HEADER + FRAME_MAX_PAYLOAD, /* a full read after a partial frame */
    WRITE_QUEUE_LIMIT = 4 << 20, /* stop reading a connection while this much waits */
    UDP_BUFFER = 1 << 20,        /* room for one recvmmsg batch */
    MAX_UDP_PORTS = 64,
    MAX_LOOPS = 64,
    HANDOFF_CAPACITY = 4096      /* accepted sockets on their way to one loop */
};

/* One event loop and its thread; the first runs on the main thread. */
typedef struct echo_loop {
    uv_loop_t loop;
    uv_thread_t thread;
    uv_async_t wake;             /* sockets handed over, or the stop */
    uv_mutex_t lock;             /* handed, handed_count and stopping */
    int handed[HANDOFF_CAPACITY];
    int handed_count;
    int stopping;
    char udp_buffer[UDP_BUFFER]; /* this loop's datagrams */
} echo_loop;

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

static echo_loop *loops;
static int loop_count = 1;
static int next_loop;            /* where the next accepted connection goes */
static uv_tcp_t listener;
static uv_udp_t udp[MAX_UDP_PORTS];
static uv_signal_t sig_term, sig_int;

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

static echo_conn *new_conn(uv_loop_t *l) {
    echo_conn *c = malloc(sizeof *c);
    c->rx_len = 0;
    c->reading = 1;
    uv_tcp_init(l, &c->handle);
    return c;
}

static void start_reading(echo_conn *c) {
    uv_tcp_nodelay(&c->handle, 1);
    uv_read_start((uv_stream_t *)c, alloc_rx, on_read);
}

static void close_any(uv_handle_t *h, void *arg);

/* A loop's wakeup: serves the sockets handed to it, or closes everything
 * of the loop once the stop is set. */
static void on_wake(uv_async_t *a) {
    echo_loop *l = a->data;
    int fds[HANDOFF_CAPACITY], n, stopping, i;
    uv_mutex_lock(&l->lock);
    n = l->handed_count;
    memcpy(fds, l->handed, (size_t)n * sizeof fds[0]);
    l->handed_count = 0;
    stopping = l->stopping;
    uv_mutex_unlock(&l->lock);
    for (i = 0; i < n; ++i) {
        echo_conn *c = new_conn(&l->loop);
        if (uv_tcp_open(&c->handle, fds[i]) != 0) {
            close(fds[i]);
            uv_close((uv_handle_t *)c, on_closed);
            continue;
        }
        start_reading(c);
    }
    if (stopping) uv_walk(&l->loop, close_any, NULL);
}

/* Hands the socket to another loop's thread: a socket accepted into a
 * handle of the first loop cannot move, so a duplicate of its descriptor
 * does and the handle closes. */
static void hand_over(echo_conn *accepted, echo_loop *to) {
    uv_os_fd_t fd;
    int copy = -1;
    if (uv_fileno((uv_handle_t *)accepted, &fd) == 0) copy = dup(fd);
    uv_close((uv_handle_t *)accepted, on_closed);
    if (copy < 0) return;
    uv_mutex_lock(&to->lock);
    if (to->handed_count < HANDOFF_CAPACITY) {
        to->handed[to->handed_count++] = copy;
        copy = -1;
    }
    uv_mutex_unlock(&to->lock);
    if (copy >= 0) close(copy);
    uv_async_send(&to->wake);
}

static void on_connection(uv_stream_t *server, int status) {
    echo_loop *to;
    echo_conn *c;
    if (status < 0) return;
    c = new_conn(server->loop);
    if (uv_accept(server, (uv_stream_t *)c) != 0) {
        uv_close((uv_handle_t *)c, on_closed);
        return;
    }
    to = &loops[next_loop++ % loop_count];
    if (&to->loop == server->loop)
        start_reading(c);
    else
        hand_over(c, to);
}

static void alloc_udp(uv_handle_t *h, size_t suggested, uv_buf_t *buf) {
    echo_loop *l = h->loop->data;
    (void)suggested;
    buf->base = l->udp_buffer;
    buf->len = sizeof l->udp_buffer;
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

/* The stop: every other loop is told to close its handles, then the first
 * closes its own. */
static void on_signal(uv_signal_t *s, int signum) {
    int i;
    (void)signum;
    for (i = 1; i < loop_count; ++i) {
        uv_mutex_lock(&loops[i].lock);
        loops[i].stopping = 1;
        uv_mutex_unlock(&loops[i].lock);
        uv_async_send(&loops[i].wake);
    }
    uv_walk(s->loop, close_any, NULL);
}

static void run_loop(void *arg) {
    echo_loop *l = arg;
    uv_run(&l->loop, UV_RUN_DEFAULT);
}

/* The idle case holds a thousand connections: the soft limit on open files
 * goes up to the hard one (a failure leaves it; accepting fails later). */
static void raise_open_file_limit(void) {
    struct rlimit r;
    if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }
}

/* The loops, each with its wakeup; every loop but the first gets its own
 * thread once the sockets are bound (start_loop_threads). */
static void make_loops(void) {
    int i;
    loops = calloc((size_t)loop_count, sizeof *loops);
    for (i = 0; i < loop_count; ++i) {
        uv_loop_init(&loops[i].loop);
        loops[i].loop.data = &loops[i];
        uv_mutex_init(&loops[i].lock);
        uv_async_init(&loops[i].loop, &loops[i].wake, on_wake);
        loops[i].wake.data = &loops[i];
    }
}

static void start_loop_threads(void) {
    int i;
    for (i = 1; i < loop_count; ++i) uv_thread_create(&loops[i].thread, run_loop, &loops[i]);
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
    uv_loop_t *loop;
    int tcp_port = 0, udp_port = 0, udp_ports = 1, mmsg = 0, i, rc;
    struct sockaddr_in addr;
    for (i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--port") == 0 && i + 1 < argc) tcp_port = atoi(argv[++i]);
        else if (strcmp(argv[i], "--udp-port") == 0 && i + 1 < argc) udp_port = atoi(argv[++i]);
        else if (strcmp(argv[i], "--udp-ports") == 0 && i + 1 < argc) udp_ports = atoi(argv[++i]);
        else if (strcmp(argv[i], "--loops") == 0 && i + 1 < argc) loop_count = atoi(argv[++i]);
        else if (strcmp(argv[i], "--mmsg") == 0) mmsg = 1;
        else udp_ports = 0;
        if (udp_ports < 1 || udp_ports > MAX_UDP_PORTS || loop_count < 1 || loop_count > MAX_LOOPS) {
            fprintf(stderr,
                    "usage: net_echo_libuv [--port P] [--udp-port P] [--udp-ports 1..%d] [--loops 1..%d] [--mmsg]\n",
                    MAX_UDP_PORTS, MAX_LOOPS);
            return 2;
        }
    }
    raise_open_file_limit();
    make_loops();
    loop = &loops[0].loop;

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
        uv_udp_init_ex(&loops[i % loop_count].loop, &udp[i], AF_INET | (mmsg ? UV_UDP_RECVMMSG : 0));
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
    start_loop_threads();
    uv_run(loop, UV_RUN_DEFAULT);
    for (i = 1; i < loop_count; ++i) uv_thread_join(&loops[i].thread);
    return 0;
}
