/* demo_host.h - the steps of the demo host, one per facility file
 * (examples/demo_<facility>.c).  Each step prints what it does and returns
 * 0 when everything went as expected. */
#ifndef DEMO_HOST_H
#define DEMO_HOST_H

typedef struct demo_options {
    int argc;
    char **argv;
    const char *exe_path; /* argv[0]: the demo starts copies of itself */
} demo_options;

int demo_platform(const demo_options *opt);
int demo_containers(const demo_options *opt);
int demo_socks5(const demo_options *opt);
int demo_trace(const demo_options *opt);
int demo_crypto(const demo_options *opt);
int demo_net(const demo_options *opt);

/* Prints a step's heading. */
void demo_heading(const char *title);

#endif
