// net_peer_win32.cpp - the Windows form of net_peer.cpp: ending a
// connection both ways and counting the process's sockets over Windows
// Sockets.  The peers themselves are in net_peer_sockets.cpp.
#if !defined(_WIN32)
#error "net_peer_win32.cpp is the Windows form of net_peer.cpp"
#endif

#include "net_peer.h"

#include <winsock2.h>

#include <cstdint>

namespace vt {

void raw_shutdown(int s) { ::shutdown(static_cast<SOCKET>(static_cast<unsigned>(s)), SD_BOTH); }

// Windows lists no handles to a process, and wine does not count them:
// every handle value up to far beyond what a test program holds is asked
// for its socket type, which only a socket has (and which, unlike the
// pending error, asking leaves as it is).  Values are multiples of 4.
int open_socket_count() {
  constexpr uintptr_t kHandleValuesAsked = 0x10000;
  int count = 0;
  for (uintptr_t h = 4; h < kHandleValuesAsked; h += 4) {
    int type = 0;
    int len = sizeof type;
    if (::getsockopt(static_cast<SOCKET>(h), SOL_SOCKET, SO_TYPE, reinterpret_cast<char *>(&type), &len) == 0) ++count;
  }
  return count;
}

}  // namespace vt
