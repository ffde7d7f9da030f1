/*
 * winsock2.h - stand-in for the SDK header in the Microsoft-ABI host test,
 * built without an SDK: only what vantrel.h and the host take from it, the
 * IPv4 address records as the SDK lays them out (sockaddr_in: 16 bytes,
 * port and address in network byte order) and the socket handle type.
 */
#ifndef _WINSOCK2API_
#define _WINSOCK2API_

typedef unsigned int SOCKET; /* UINT_PTR: 32 bits on x86 */

typedef struct in_addr {
    union {
        struct {
            unsigned char s_b1, s_b2, s_b3, s_b4;
        } S_un_b;
        struct {
            unsigned short s_w1, s_w2;
        } S_un_w;
        unsigned long S_addr;
    } S_un;
} IN_ADDR;
#define s_addr S_un.S_addr /* the address as one 32-bit word */

struct sockaddr {
    unsigned short sa_family; /* ADDRESS_FAMILY */
    char sa_data[14];
};

typedef struct sockaddr_in {
    unsigned short sin_family; /* ADDRESS_FAMILY: AF_INET */
    unsigned short sin_port;   /* network byte order */
    struct in_addr sin_addr;   /* network byte order */
    char sin_zero[8];
} SOCKADDR_IN;

#define AF_INET 2

#endif /* _WINSOCK2API_ */
