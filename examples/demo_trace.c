/* demo_trace.c - configuration, trace files and timers as a host uses them:
 * a configuration file beside the executable (written when missing), trace
 * started for three modules, lines written through port_trace_write, and a
 * timer that fires every second and traces each firing.
 *
 * The trace files go to the current directory, so the step works in the
 * executable's directory (the build tree) and goes back afterwards. */
#include <stdio.h>
#include <string.h>

#if defined(_WIN32)
#include <direct.h>
#define getcwd _getcwd
#define chdir _chdir
#else
#include <unistd.h>
#endif

#include "demo_host.h"
#include "vantrel.h"

static const char config_name[] = "demo_trace.cfg";
static const char config_text[] =
    "runtrace_file_name = demo-run.txt\n"
    "max_file_size = 1000000\n"
    "trace_file_max_num = 5\n"
    "expired_time = 30\n";

#define DEMO_TIMER_FIRINGS 3

static int firings; /* written by the timer thread, read after port_timer_stop */

/* Writes the configuration file beside the executable unless one is there. */
static int ensure_config(const char *dir) {
    char path[PORT_CONFIG_PATH_SIZE + sizeof config_name];
    FILE *f;
    snprintf(path, sizeof path, "%s%s", dir, config_name);
    f = fopen(path, "r");
    if (f != NULL) {
        fclose(f);
        return 0;
    }
    f = fopen(path, "w");
    if (f == NULL) return -1;
    fputs(config_text, f);
    printf("wrote %s\n", path);
    return fclose(f) == 0 ? 0 : -1;
}

static int PORT_CALL on_timer(int index, int user1, int user2, void *data) {
    unsigned char *count = (unsigned char *)data; /* the timer's own bytes */
    ++count[0];
    firings = count[0];
    printf("  timer %d fired (%d of %d)\n", index, count[0], user1);
    port_trace_write(user2, "timer %d fired, %d time(s)", index, count[0]);
    if (count[0] >= user1) port_timer_remove(index); /* a callback may remove its own timer */
    return 0;
}

static int run_trace_and_timer(void) {
    PORT_CONFIG cfg;
    PORT_TIMER_PARAM param;
    char value[PORT_CONFIG_TEXT_SIZE];
    int index, failures = 0;

    memset(&cfg, 0, sizeof cfg);
    if (port_config_load(config_name, &cfg) != 0 || port_config_get(&cfg, "runtrace_file_name", value) != 0) {
        printf("configuration file %s could not be read\n", config_name);
        return 1;
    }
    printf("configuration: %d pairs, runtrace_file_name = %s\n", cfg.count, value);

    port_trace_init(0, config_name, "012");
    printf("\n");
    failures += port_trace_write(0, "demo host started, library %s", VANTREL_VERSION_STRING) != 0;
    failures += port_trace_write(1, "module mp says hello") != 0;
    failures += port_trace_write(2, "module confapp: %d modules traced", 3) != 0;
    failures += port_trace_write(5, "module ccapp was not started") != -2;

    port_timer_init();
    memset(&param, 0, sizeof param);
    param.user1 = DEMO_TIMER_FIRINGS;
    param.interval = 1;
    param.callback = on_timer;
    param.user2 = 1; /* the module whose trace file gets the firings */
    index = port_timer_add(param);
    port_timer_start();
    port_usleep(DEMO_TIMER_FIRINGS * 1000000 + 1500000);
    failures += port_timer_remove(index) != -1; /* gone already */
    port_timer_stop();
    printf("timer fired %d time(s)\n", firings);
    failures += firings != DEMO_TIMER_FIRINGS;

    printf("closing trace (waits for the rotation thread's sleep to end)\n");
    port_trace_close();
    return failures;
}

int demo_trace(const demo_options *opt) {
    char dir[PORT_CONFIG_PATH_SIZE];
    char previous[4096];
    int rc;

    (void)opt;
    demo_heading("configuration, trace files and timers");
    if (port_get_module_dir(dir) != 0 || ensure_config(dir) != 0) {
        printf("no configuration file beside the executable\n");
        return 1;
    }
    if (getcwd(previous, sizeof previous) == NULL || chdir(dir) != 0) {
        printf("cannot work in %s\n", dir);
        return 1;
    }
    rc = run_trace_and_timer();
    printf("trace files are in %s (demo-run-Module(...)<date>.txt)\n", dir);
    if (chdir(previous) != 0) rc = 1;
    return rc;
}
