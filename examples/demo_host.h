/* demo_host.h - the steps of the demo host, one per facility file
 * (examples/demo_<facility>.c).  Each step prints what it does and returns
 * 0 when everything went as expected; when a call fails, it says which
 * call, what it returned and what that means. */
#ifndef DEMO_HOST_H
#define DEMO_HOST_H

typedef struct demo_options {
    const char *exe_path;       /* argv[0]: the demo starts copies of itself */
    const char *socks5_address; /* "ADDRESS:PORT" of the proxy, NULL: no proxy step */
    const char *socks5_user;
    const char *socks5_password;
} demo_options;

int demo_platform(const demo_options *opt);
int demo_containers(const demo_options *opt);
int demo_socks5(const demo_options *opt);
int demo_trace(const demo_options *opt);
int demo_crypto(const demo_options *opt);
int demo_net(const demo_options *opt);

/* 0 when `text` is an IPv4 address with a port ("127.0.0.1:1080"). */
int demo_socks5_check_address(const char *text);

/* Prints a step's heading. */
void demo_heading(const char *title);

/* Prints that `call` gave `result`, and what that means; returns 1, so a
 * step can count it as one failure. */
int demo_failed(const char *call, int result, const char *meaning);

#endif
