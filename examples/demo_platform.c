/* demo_platform.c - the platform layer as a host uses it: binding by number,
 * a worker thread handing results back through a semaphore, a mutex, a
 * child process and a pair of UDP sockets on the loopback interface. */
#include <stdio.h>
#include <string.h>

#include "demo_sockets.h"
#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/wait.h>
#endif

#include "demo_host.h"
#include "vantrel.h"

/* The one thing the host itself must ask its OS: how a child it started
 * ended.  Waits for the end and gives the exit status, or -1 when the wait
 * failed or the child did not exit normally. */
#if defined(_WIN32)
static int wait_for_child(const PORT_PROCESS_INFO *info) {
    HANDLE process = (HANDLE)info->process;
    DWORD code = 0;
    int status = -1;
    if (WaitForSingleObject(process, INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(process, &code))
        status = (int)code;
    CloseHandle(process);
    CloseHandle((HANDLE)info->thread);
    return status;
}
#else
static int wait_for_child(const PORT_PROCESS_INFO *info) {
    int status = 0;
    if (waitpid((pid_t)info->process_id, &status, 0) < 0 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}
#endif

typedef struct worker_state {
    PORT_SEM *done;
    PORT_MUTEX *lock;
    int counter;
} worker_state;

static uint32_t PORT_CALL worker(void *arg) {
    worker_state *st = (worker_state *)arg;
    int i;
    for (i = 0; i < 1000; ++i) {
        port_mutex_lock(st->lock);
        st->counter++;
        port_mutex_unlock(st->lock);
    }
    port_sem_post(st->done);
    return 0;
}

static int demo_threads(void) {
    worker_state st;
    PORT_THREAD *threads[4];
    int i;
    st.done = port_sem_create(__FILE__, __LINE__, 0);
    st.lock = port_mutex_create(__FILE__, __LINE__);
    st.counter = 0;
    for (i = 0; i < 4; ++i) threads[i] = port_thread_create(0, NULL, worker, &st);
    for (i = 0; i < 4; ++i) port_sem_wait(st.done);
    for (i = 0; i < 4; ++i) {
        port_thread_join(threads[i]);
        port_free(threads[i]);
    }
    printf("4 threads counted to %d under one mutex\n", st.counter);
    port_mutex_destroy(st.lock);
    port_free(st.lock);
    port_sem_destroy(st.done);
    port_free(st.done);
    return st.counter == 4000 ? 0 : -1;
}

static int demo_by_number(void) {
    typedef void *(PORT_CALL * malloc_fn)(const char *, int, int);
    typedef void(PORT_CALL * free_fn)(void *);
    malloc_fn by_number_malloc;
    free_fn by_number_free;
    void *entry;
    void *block;
    /* ISO C has no cast between object and function pointers; copying the
     * bytes is the portable way to take a loader's entry address. */
    entry = port_ordinal_lookup(1);
    memcpy(&by_number_malloc, &entry, sizeof entry);
    entry = port_ordinal_lookup(2);
    memcpy(&by_number_free, &entry, sizeof entry);
    if (by_number_malloc == NULL || by_number_free == NULL) return -1;
    block = by_number_malloc(__FILE__, __LINE__, 64);
    by_number_free(block);
    printf("bound port_malloc and port_free by number (1, 2); number 13 is %s\n",
           port_ordinal_lookup(13) == NULL ? "empty" : "filled?!");
    return 0;
}

static int demo_child(const char *exe) {
    char cmdline[1024];
    PORT_PROCESS_INFO info;
    int status;
    snprintf(cmdline, sizeof cmdline, "\"%s\" child \"two words\" plain", exe);
    status = port_process_create(cmdline, &info);
    if (status != 0) return demo_failed("port_process_create", status, status == -3 ? "the system refused to start the child" : "bad argument");
    printf("\n");
    fflush(stdout);
    status = wait_for_child(&info);
    printf("child %u ended with status %d\n", (unsigned)info.process_id, status);
    return status == 0 ? 0 : -1;
}

static int demo_udp(void) {
    struct sockaddr_in addr;
    socklen_t len = sizeof addr;
    char buf[64];
    int n;
    int a;
    int b;
    /* Windows wants its sockets layer started first; elsewhere this is 0 at once. */
    n = port_net_startup();
    if (n != 0) return demo_failed("port_net_startup", n, "the sockets layer did not start");
    a = port_socket(AF_INET, SOCK_DGRAM, 0);
    b = port_socket(AF_INET, SOCK_DGRAM, 0);
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    port_bind(b, &addr, sizeof addr);
    getsockname(b, (struct sockaddr *)&addr, &len);
    port_sendto(a, "ping", 4, 0, &addr, sizeof addr);
    len = sizeof addr;
    n = port_recvfrom(b, buf, sizeof buf - 1, 0, &addr, (int *)&len);
    if (n > 0) buf[n] = '\0';
    printf("UDP datagram over loopback: %d bytes \"%s\"\n", n, n > 0 ? buf : "");
    port_closesocket(a);
    port_closesocket(b);
    port_net_cleanup();
    return n == 4 ? 0 : -1;
}

int demo_platform(const demo_options *opt) {
    int rc = 0;
    demo_heading("platform layer: numbers, threads, a child process, sockets");
    rc |= demo_by_number();
    rc |= demo_threads();
    rc |= demo_child(opt->exe_path);
    rc |= demo_udp();
    return rc;
}
