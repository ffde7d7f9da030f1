// net_echo_frame.h - what the programs of the network benchmark share: the
// frame they exchange (0xFE, 16-bit little-endian length, payload; a length
// of 0 or less is a control frame), the loopback address they meet on, and
// the open-file limit raised for a thousand connections.  Header-only, for
// the benchmark's own programs; the library has its own.
#pragma once

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#endif

#include <cstdint>

namespace net_echo {

constexpr uint8_t kMark = 0xFE;
constexpr int kHeader = 3;

inline int frame_length(const uint8_t *frame) { return static_cast<int16_t>(frame[1] | (frame[2] << 8)); }

inline void put_frame_header(uint8_t *frame, int payload) {
  frame[0] = kMark;
  frame[1] = static_cast<uint8_t>(payload & 0xFF);
  frame[2] = static_cast<uint8_t>(payload >> 8);
}

inline sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// The idle case holds a thousand connections, one descriptor each on both
// sides: the soft limit goes up to the hard one (a failure leaves it, and
// opening fails visibly later).
inline void raise_open_file_limit() {
#if !defined(_WIN32)  // Windows has no such limit on sockets
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
#endif
}

}  // namespace net_echo
