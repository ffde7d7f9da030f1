/* demo_sockets.h - the system's socket headers for the demo steps that
 * build addresses and talk to the connection manager's sockets: Windows
 * Sockets on Windows, the BSD socket headers elsewhere. */
#ifndef DEMO_SOCKETS_H
#define DEMO_SOCKETS_H

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <sys/socket.h>
#endif

#endif
