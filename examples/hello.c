/* hello.c - the smallest program that uses the library: the CRC-32 check
 * value and a hexadecimal text, the program the README shows. */
#include <stdio.h>
#include <vantrel.h>

int main(void) {
    char hex[2 * 7 + 1];
    uint32_t crc = port_crc32(0, "123456789", 9); /* the check value: CBF43926 */
    port_hex_encode("vantrel", 7, hex);
    printf("vantrel %s: CRC-32 %08X, hex %s\n", VANTREL_VERSION_STRING, (unsigned)crc, hex);
    return crc == 0xCBF43926u ? 0 : 1;
}
