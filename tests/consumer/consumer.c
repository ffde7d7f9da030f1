/* consumer.c - a host that includes the installed header and calls a few
 * entry points by name and by number. */
#include <stdio.h>
#include <string.h>

#include <vantrel.h>

int main(void) {
    PORT_SEM *sem = port_sem_create(__FILE__, __LINE__, 1);
    char *block = (char *)port_malloc(__FILE__, __LINE__, 16);
    int ok = 1;
    port_memset(block, 0x141, 16);
    ok &= block[15] == 0x41;
    ok &= port_sem_trywait(sem) == 0 && port_sem_trywait(sem) == 16;
    ok &= port_ordinal_lookup(37) != NULL && port_ordinal_lookup(13) == NULL;
    ok &= port_stub_zero() == 0;
    port_sem_destroy(sem);
    port_free(sem);
    port_free(block);
    printf("consumer %s, vantrel %s\n", ok ? "ok" : "FAILED", VANTREL_VERSION_STRING);
    return ok ? 0 : 1;
}
