/* demo_host.c - a small host module that uses vantrel the way the
 * conferencing server's modules do: it binds to the library, runs each
 * facility's demo step in turn and prints what happens.
 *
 * Usage: demo_host            run every step
 *        demo_host --socks5 ADDRESS:PORT USER PASSWORD
 *                             every step, the SOCKS5 step through that proxy
 *        demo_host child      (internal) the child process of the platform step */
#include <stdio.h>
#include <string.h>

#include "demo_host.h"
#include "vantrel.h"

typedef struct demo_step {
    const char *name;
    int (*run)(const demo_options *opt);
} demo_step;

static const demo_step steps[] = {
    {"platform", demo_platform},
    {"containers", demo_containers},
    {"trace", demo_trace},
    {"net", demo_net},
    {"socks5", demo_socks5},
    {"crypto", demo_crypto},
};

void demo_heading(const char *title) { printf("\n=== %s ===\n", title); }

int main(int argc, char **argv) {
    demo_options opt = {argc, argv, argv[0]};
    size_t i;
    int failures = 0;

    if (argc > 1 && strcmp(argv[1], "child") == 0) {
        printf("child process: hello from pid-owned child, arguments:");
        for (i = 2; i < (size_t)argc; ++i) printf(" [%s]", argv[i]);
        printf("\n");
        return 0;
    }
    printf("vantrel demo host, library version %s\n", VANTREL_VERSION_STRING);
    for (i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        int rc = steps[i].run(&opt);
        printf("--> %s: %s\n", steps[i].name, rc == 0 ? "ok" : "FAILED");
        failures += rc != 0;
    }
    printf("\n%d step(s) failed\n", failures);
    return failures == 0 ? 0 : 1;
}
