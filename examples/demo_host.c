/* demo_host.c - a small host module that uses vantrel the way the
 * conferencing server's modules do: it binds to the library, runs each
 * facility's demo step in turn and prints what happens.  The command line
 * is checked before any step runs; see usage() for what it takes. */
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

/* Exit status for a command line the demo does not understand. */
#define DEMO_USAGE_STATUS 2

static void usage(FILE *out, const char *exe) {
    fprintf(out,
            "usage: %s [--socks5 ADDRESS:PORT USER PASSWORD]\n"
            "\n"
            "Runs every demo step (platform, containers, trace, net, socks5, crypto) and\n"
            "prints what each call does; the exit status is 0 when every step passed.\n"
            "\n"
            "  --socks5 ADDRESS:PORT USER PASSWORD\n"
            "              run the SOCKS5 step through this proxy (IPv4 address and port,\n"
            "              username/password authentication); without it the step is skipped\n"
            "  -h, --help  print this text and exit\n",
            exe);
}

void demo_heading(const char *title) { printf("\n=== %s ===\n", title); }

int demo_failed(const char *call, int result, const char *meaning) {
    printf("  FAILED: %s gave %d: %s\n", call, result, meaning);
    return 1;
}

static int bad_usage(const char *exe, const char *problem, const char *what) {
    fprintf(stderr, "%s: %s%s\n", exe, problem, what);
    fprintf(stderr, "Try '%s --help'.\n", exe);
    return DEMO_USAGE_STATUS;
}

/* Fills `opt` from the command line; -1 after printing the usage (asked
 * for), a usage status after printing the problem, 0 to run the steps. */
static int parse_options(int argc, char **argv, demo_options *opt) {
    int i;
    memset(opt, 0, sizeof *opt);
    opt->exe_path = argv[0];
    for (i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
            usage(stdout, argv[0]);
            return -1;
        }
        if (strcmp(argv[i], "--socks5") != 0) return bad_usage(argv[0], "unknown argument: ", argv[i]);
        if (i + 3 >= argc)
            return bad_usage(argv[0], "--socks5 needs three arguments: ", "ADDRESS:PORT USER PASSWORD");
        if (demo_socks5_check_address(argv[i + 1]) != 0)
            return bad_usage(argv[0], "--socks5 wants an IPv4 address and a port, not ", argv[i + 1]);
        opt->socks5_address = argv[i + 1];
        opt->socks5_user = argv[i + 2];
        opt->socks5_password = argv[i + 3];
        i += 3;
    }
    return 0;
}

int main(int argc, char **argv) {
    demo_options opt;
    size_t i;
    int failures = 0, parsed;

    if (argc > 1 && strcmp(argv[1], "child") == 0) {
        printf("child process: hello from pid-owned child, arguments:");
        for (i = 2; i < (size_t)argc; ++i) printf(" [%s]", argv[i]);
        printf("\n");
        return 0;
    }
    parsed = parse_options(argc, argv, &opt);
    if (parsed != 0) return parsed < 0 ? 0 : parsed;
    printf("vantrel demo host, library version %s\n", VANTREL_VERSION_STRING);
    for (i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        int rc = steps[i].run(&opt);
        printf("--> %s: %s\n", steps[i].name, rc == 0 ? "ok" : "FAILED");
        failures += rc != 0;
    }
    printf("\n%d step(s) failed\n", failures);
    return failures == 0 ? 0 : 1;
}
