// net_peer.cpp - the POSIX part of the connection manager's test fixtures
// (net_peer.h) that the platform layer does not offer: ending a connection
// both ways and counting the process's sockets.  The peers themselves are
// in net_peer_sockets.cpp.
#include "net_peer.h"

#include <sys/socket.h>

#include <filesystem>

namespace vt {

void raw_shutdown(int s) { ::shutdown(s, SHUT_RDWR); }

int open_socket_count() {
  int count = 0;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string().rfind("socket:", 0) == 0) ++count;
  }
  return count;
}

}  // namespace vt
