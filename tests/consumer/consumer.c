/* consumer.c - a host that includes the installed header and calls a few
 * entry points by name, and the calls beyond the numbered table: the number
 * lookup and the loaded library's version.  Built with CONSUMER_TABLE_ONLY
 * it calls numbered entry points only, as a host of the default vantrel.dll
 * must (that DLL exports nothing else). */
#include <stdio.h>
#include <string.h>

#include <vantrel.h>

#if defined(CONSUMER_TABLE_ONLY)
static int beyond_table_ok(void) { return 1; }
static const char *loaded_version(void) { return VANTREL_VERSION_STRING; }
#else
static int beyond_table_ok(void) {
    const PORT_VERSION *version = port_version();
    return port_ordinal_lookup(37) != NULL && port_ordinal_lookup(13) == NULL &&
           version->number == (uint32_t)VANTREL_VERSION_NUMBER && strcmp(version->text, VANTREL_VERSION_STRING) == 0;
}
static const char *loaded_version(void) { return port_version()->text; }
#endif

int main(void) {
    PORT_SEM *sem = port_sem_create(__FILE__, __LINE__, 1);
    char *block = (char *)port_malloc(__FILE__, __LINE__, 16);
    int ok = 1;
    port_memset(block, 0x141, 16);
    ok &= block[15] == 0x41;
    ok &= port_sem_trywait(sem) == 0 && port_sem_trywait(sem) == 16;
    ok &= port_stub_zero() == 0;
    ok &= beyond_table_ok();
    port_sem_destroy(sem);
    port_free(sem);
    port_free(block);
    printf("consumer %s, vantrel %s\n", ok ? "ok" : "FAILED", loaded_version());
    return ok ? 0 : 1;
}
