/* demo_containers.c - the containers and text utilities as a host uses
 * them: length-prefixed records through a small ring, work items handed from
 * a worker thread through the blocking queue, an ordered list of names, a
 * "key=value" line cut into fields, and the random-number calls. */
#include <stdio.h>
#include <string.h>

#include "demo_host.h"
#include "vantrel.h"

#define DEMO_ITEMS 1000

static int demo_ring(void) {
    PORT_RING ring;
    const char *messages[] = {"hello", "ring", "records wrap around the end"};
    char out[64];
    int i, ok = 1;
    port_ring_init(&ring, 48);
    for (i = 0; i < 9; ++i) {
        const char *msg = messages[i % 3];
        unsigned char len = (unsigned char)strlen(msg);
        int n;
        if (port_ring_write(&ring, &len, 1) != 0 || port_ring_write(&ring, msg, len) != 0) ok = 0;
        n = port_ring_read(&ring, &len, 1);
        n += port_ring_read(&ring, out, len);
        out[len] = '\0';
        if (n != len + 1 || strcmp(out, msg) != 0) ok = 0;
    }
    printf("ring: 9 records through a 48-byte ring, now at read %d / write %d, %s\n", (int)ring.read_pos,
           (int)ring.write_pos, port_ring_is_empty(&ring) ? "empty" : "not empty");
    port_ring_free(&ring);
    return ok ? 0 : -1;
}

static uint32_t PORT_CALL producer(void *arg) {
    PORT_QUEUE *q = (PORT_QUEUE *)arg;
    int i;
    for (i = 1; i <= DEMO_ITEMS; ++i) {
        int *item = (int *)port_malloc(__FILE__, __LINE__, sizeof(int));
        *item = i;
        port_queue_push(q, item);
    }
    return 0;
}

static int demo_queue(void) {
    PORT_QUEUE q;
    PORT_THREAD worker;
    long sum = 0;
    int i, in_order = 1;
    port_queue_init(&q);
    if (port_thread_create(0, &worker, producer, &q) == NULL) return -1;
    for (i = 1; i <= DEMO_ITEMS; ++i) {
        int *item = (int *)port_queue_pop(&q); /* waits for the worker */
        in_order &= *item == i;
        sum += *item;
        port_free(item);
    }
    port_thread_join(&worker);
    printf("queue: %d items from a worker thread, sum %ld, %s, %d left\n", DEMO_ITEMS, sum,
           in_order ? "in order" : "OUT OF ORDER", port_queue_count(&q));
    port_queue_destroy(&q);
    return in_order && sum == (long)DEMO_ITEMS * (DEMO_ITEMS + 1) / 2 ? 0 : -1;
}

static int demo_list(void) {
    PORT_LIST list;
    const char *names[] = {"mp", "confapp", "pcp"};
    char joined[64] = "";
    int i;
    port_list_init(&list);
    for (i = 0; i < 3; ++i) port_list_insert(&list, port_str_dup(names[i], __FILE__, __LINE__), -1);
    port_list_insert(&list, port_str_dup("libport", __FILE__, __LINE__), 0);
    for (i = 0; port_list_past_end(&list, i) == 0; ++i) {
        strcat(joined, (const char *)port_list_get(&list, i));
        strcat(joined, " ");
    }
    printf("list: %d modules: %s\n", port_list_count(&list), joined);
    port_list_clear(&list);
    return strcmp(joined, "libport mp confapp pcp ") == 0 ? 0 : -1;
}

static int demo_text(void) {
    char line[] = "  TracePath = \"/var/log/conf \\\"main\\\"\"  \r\n";
    const char *rest = line;
    char *key = NULL, *value, *quote;
    int ok;
    port_str_trim(line);
    if (port_str_token(&key, rest, '=', &rest) != 0) return -1;
    port_str_trim(key);
    port_str_lower(key);
    value = port_str_dup(rest, __FILE__, __LINE__);
    port_str_trim(value);
    quote = port_str_find_quote(value + 1); /* the closing quote, skipping escaped ones */
    printf("text: key [%s], value [%s], closing quote at %d, port_atoi(\" -42kb\") = %d\n", key, value,
           quote ? (int)(quote - value) : -1, port_atoi(" -42kb"));
    ok = strcmp(key, "tracepath") == 0 && quote != NULL && quote[1] == '\0';
    port_free(key);
    port_free(value);
    return ok ? 0 : -1;
}

static int demo_random(void) {
    int a, b;
    port_rand_init();
    a = port_rand_seq();
    b = port_rand_seq();
    printf("random: port_rand_seq gave %d then %d\n", a, b);
    return a > 0 && b > 0 && a != b ? 0 : -1;
}

int demo_containers(const demo_options *opt) {
    int failures = 0;
    (void)opt;
    demo_heading("containers and text utilities");
    failures += demo_ring() != 0;
    failures += demo_queue() != 0;
    failures += demo_list() != 0;
    failures += demo_text() != 0;
    failures += demo_random() != 0;
    return failures;
}
