// port_net_socks5.cpp - connections through a SOCKS5 proxy (RFC 1928, with
// the username/password method of RFC 1929, IPv4 only).
//
// The open negotiates on the control connection and then claims a slot like
// a direct open; CONNECT runs inside port_net_connect.  Every step of the
// exchange (the connect to the proxy, each request sent, each answer) runs
// on a non-blocking socket with a bounded wait, so a proxy that does not
// take the connection, the bytes or the turn to answer fails the step
// after the proxy time limit instead of blocking the caller; UDP
// endpoints carry the proxy's 10-byte header on every datagram to and from
// the relay.  The connection manager reaches this file only through the
// seam at the end of port_net_internal.h.  No retries, no other address
// types than IPv4 in requests, no fragmented datagrams.
//
// Map: step time limit / judging answers / the exchange on the control
//      connection / open / CONNECT / relayed datagrams and close.
#include <atomic>
#include <cstring>

#include "port_net_internal.h"

namespace {

constexpr uint8_t kSocks5Version = 0x05;
constexpr uint8_t kSocks5MethodNone = 0x00;
constexpr uint8_t kSocks5MethodUserPass = 0x02;
constexpr uint8_t kSocks5AuthVersion = 0x01;  // version of the username/password sub-negotiation
constexpr uint8_t kSocks5CmdConnect = 0x01;
constexpr uint8_t kSocks5CmdAssociate = 0x03;
constexpr uint8_t kSocks5AtypIpv4 = 0x01;
constexpr uint8_t kSocks5AtypDomain = 0x03;
constexpr uint8_t kSocks5AtypIpv6 = 0x04;
constexpr int kSocks5RequestSize = 10;                  // CONNECT and UDP ASSOCIATE with an IPv4 address
constexpr int kSocks5TextMax = 255;                     // a one-byte length field
constexpr int kSocks5UdpBuf = kNetProxyHeader + 32768;  // relay header and the largest frame

// Limit of each step of the exchange, in milliseconds.
std::atomic<int> step_timeout_ms{PORT_SOCKS5_TIMEOUT_MS};

}  // namespace

// ------------------------------------------------------ step time limit ----

int port_net_set_proxy_timeout(int ms) {
  if (ms <= 0) return -1;
  step_timeout_ms.store(ms, std::memory_order_relaxed);
  return 0;
}

// ----------------------------------------------------- judging answers ----

int socks5_answer_length(int step, const uint8_t *answer, int got) {
  switch (step) {
    case kSocks5StepMethod:
    case kSocks5StepAuth:
      return 2;
    case kSocks5StepAssociate:
      return 10;
    case kSocks5StepConnect:
      // The reply is read to its exact end, whatever its address type, so
      // that bytes the target sends right after it stay in the stream.
      if (got < 4) return 4;
      switch (answer[3]) {
        case kSocks5AtypIpv4:
          return 4 + 4 + 2;
        case kSocks5AtypIpv6:
          return 4 + 16 + 2;
        case kSocks5AtypDomain:
          return got < 5 ? 5 : 4 + 1 + answer[4] + 2;
        default:
          return 4;  // unknown: nothing more can be taken safely
      }
    default:
      return 0;
  }
}

bool socks5_judge(int step, const uint8_t *answer, int got, uint32_t proxy_addr, socks5_verdict *out) {
  *out = socks5_verdict{};
  // Bytes the proxy never sent are zeros in the cleared buffer and would
  // read as "succeeded": the answer must be whole.
  if (got < socks5_answer_length(step, answer, got)) return false;
  switch (step) {
    case kSocks5StepMethod:
      if (answer[0] != kSocks5Version) return false;
      if (answer[1] != kSocks5MethodNone && answer[1] != kSocks5MethodUserPass) return false;
      out->method = answer[1];
      return true;
    case kSocks5StepAuth:
      return answer[0] == kSocks5AuthVersion && answer[1] == 0x00;
    case kSocks5StepConnect:
      return answer[0] == kSocks5Version && answer[1] == 0x00 &&
             (answer[3] == kSocks5AtypIpv4 || answer[3] == kSocks5AtypIpv6 || answer[3] == kSocks5AtypDomain);
    case kSocks5StepAssociate: {
      // Only an IPv4 relay can be used; its port must be a real one.
      if (answer[0] != kSocks5Version || answer[1] != 0x00 || answer[3] != kSocks5AtypIpv4) return false;
      net_get_addr(answer + 4, &out->relay_addr, &out->relay_port);
      if (out->relay_port == 0) return false;
      // 0.0.0.0 is the usual way of saying "my own address".
      if (out->relay_addr == 0) out->relay_addr = proxy_addr;
      return true;
    }
    default:
      return false;
  }
}

// ---------------------------------- the exchange on the control connection ----

namespace {

// When the current step of the exchange must be over.
uint64_t step_deadline() {
  return os_monotonic_ms() + static_cast<uint64_t>(step_timeout_ms.load(std::memory_order_relaxed));
}

// Waits until `s` is ready for `events` (or has failed); false when the
// deadline has passed first or the wait itself failed.
bool wait_ready(int s, short events, uint64_t deadline) {
  const uint64_t now = os_monotonic_ms();
  if (now >= deadline) return false;
  os_pollfd p{s, events, 0};
  return os_poll(&p, 1, static_cast<int>(deadline - now)) == 1;
}

// True when a failed call on the non-blocking socket only has to wait.
bool must_wait(int result) { return result < 0 && os_sock_error_would_block(os_sock_last_error()); }

// Sends all `len` bytes on the control connection within the step's time.
bool send_all(int s, const uint8_t *p, int len) {
  const uint64_t deadline = step_deadline();
  while (len > 0) {
    const int n = port_send(s, p, len);
    if (n > 0) {
      p += n;
      len -= n;
    } else if (!must_wait(n) || !wait_ready(s, OS_POLL_OUT, deadline)) {
      return false;
    }
  }
  return true;
}

// Receives the answer to `step` into `buf` (cleared first, kSocks5BufSize
// bytes): reads until the answer is whole, the proxy closes, a receive fails
// or the step's time is up.  Returns the bytes received.
int read_answer(int s, int step, uint8_t *buf) {
  std::memset(buf, 0, kSocks5BufSize);
  const uint64_t deadline = step_deadline();
  int got = 0;
  for (;;) {
    const int want = socks5_answer_length(step, buf, got);
    if (got >= want) return got;
    const int n = os_sock_recv(s, buf + got, want - got, 0);
    if (n > 0) {
      got += n;
    } else if (!must_wait(n) || !wait_ready(s, OS_POLL_IN, deadline)) {
      return got;
    }
  }
}

// Sends `request` and judges the answer to `step`.
bool exchange(int s, const uint8_t *request, int len, int step, uint32_t proxy_addr, socks5_verdict *out) {
  uint8_t answer[kSocks5BufSize];
  if (!send_all(s, request, len)) return false;
  const int got = read_answer(s, step, answer);
  return socks5_judge(step, answer, got, proxy_addr, out);
}

// Opens the TCP control connection to the proxy, non-blocking for the
// exchange: the socket or -1.  A proxy whose listen queue is full never
// answers the connect, so it too ends after the step's time.
int connect_control(const sockaddr_in *proxy) {
  const int s = port_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == -1) return -1;
  const uint64_t deadline = step_deadline();
  if (port_set_nonblocking(s) != 0) {
    port_closesocket(s);
    return -1;
  }
  bool connected = os_sock_connect(s, proxy, sizeof *proxy) == 0;
  if (!connected) {
    const int err = os_sock_last_error();
    connected = (os_sock_error_in_progress(err) || os_sock_error_would_block(err)) &&
                wait_ready(s, OS_POLL_OUT, deadline) && os_sock_pending_error(s) == 0;
  }
  if (!connected) {
    port_closesocket(s);
    return -1;
  }
  return s;
}

// Method selection, then the username/password request when the proxy
// chose that method.
bool negotiate(int s, const char *user, const char *pass) {
  static const uint8_t methods[4] = {kSocks5Version, 2, kSocks5MethodNone, kSocks5MethodUserPass};
  socks5_verdict verdict;
  if (!exchange(s, methods, sizeof methods, kSocks5StepMethod, 0, &verdict)) return false;
  if (verdict.method != kSocks5MethodUserPass) return true;

  const size_t ulen = std::strlen(user);
  const size_t plen = std::strlen(pass);
  if (ulen > kSocks5TextMax || plen > kSocks5TextMax) return false;
  uint8_t request[kSocks5BufSize] = {};
  size_t n = 0;
  request[n++] = kSocks5AuthVersion;
  request[n++] = static_cast<uint8_t>(ulen);
  std::memcpy(request + n, user, ulen);
  n += ulen;
  request[n++] = static_cast<uint8_t>(plen);
  std::memcpy(request + n, pass, plen);
  n += plen;
  return exchange(s, request, static_cast<int>(n), kSocks5StepAuth, 0, &verdict);
}

// A request: version, command, reserved, IPv4, address, port.
void put_request(uint8_t *p, uint8_t command, uint32_t addr, uint16_t port) {
  p[0] = kSocks5Version;
  p[1] = command;
  p[2] = 0x00;
  p[3] = kSocks5AtypIpv4;
  net_put_addr(p + 4, addr, port);
}

// UDP ASSOCIATE for the local UDP socket `udp`: fills *relay on success.
bool associate(int control, int udp, uint32_t proxy_addr, sockaddr_in *relay) {
  // Name the port the socket really has (the bound one, also when the
  // caller asked for port 0): the proxy relays only from the named port.
  sockaddr_in bound{};
  int len = sizeof bound;
  if (os_sock_getsockname(udp, &bound, &len) != 0) return false;
  uint8_t request[kSocks5RequestSize];
  put_request(request, kSocks5CmdAssociate, 0, bound.sin_port);
  socks5_verdict verdict;
  if (!exchange(control, request, sizeof request, kSocks5StepAssociate, proxy_addr, &verdict)) return false;
  *relay = sockaddr_in{};
  relay->sin_family = AF_INET;
  relay->sin_addr.s_addr = verdict.relay_addr;
  relay->sin_port = verdict.relay_port;
  return true;
}

void close_if_open(int s) {
  if (s != -1) port_closesocket(s);
}

}  // namespace

// ---------------------------------------------------------------- open ----

int port_net_open_proxy(int kind, const sockaddr_in *local, const sockaddr_in *proxy, const char *user,
                        const char *pass) {
  if (net.ref_count == 0) return 0;
  if (kind < PORT_NET_TCP_LISTEN_RAW || kind > PORT_NET_UDP_CLIENT) return 0;
  if (proxy == nullptr || user == nullptr || pass == nullptr) return 0;
  if (kind != PORT_NET_TCP_CLIENT && local == nullptr) return 0;

  const int control = connect_control(proxy);
  if (control == -1) return 0;
  int sock = -1;  // the connection's own socket; the control connection itself for kind 3
  sockaddr_in relay{};
  bool ok = negotiate(control, user, pass);
  if (ok) {
    if (kind == PORT_NET_TCP_CLIENT) {
      sock = control;
    } else if (kind == PORT_NET_TCP_LISTEN_RAW || kind == PORT_NET_TCP_LISTEN) {
      // A local listener; the proxy takes no part in its connections.
      sock = net_make_listener(local);
      ok = sock != -1;
    } else {
      // Connected to the relay, the socket takes datagrams from the relay
      // only: anyone else could otherwise forge a header naming any sender.
      sock = net_make_udp(local);
      ok = sock != -1 && associate(control, sock, proxy->sin_addr.s_addr, &relay) &&
           os_sock_connect(sock, &relay, sizeof relay) == 0;
    }
  }

  // The control connection is handed over blocking, as the connection's
  // socket of kind 3 was always documented to be until its CONNECT.
  if (ok) os_sock_set_blocking(control);
  const int id =
      ok ? net_open_slot(
               {.kind = kind, .sock = sock, .proxy_mode = kNetProxySocks5, .proxy_sock = control, .relay = relay})
         : 0;
  if (id == 0) {
    if (sock != control) close_if_open(sock);
    port_closesocket(control);
  }
  return id;
}

// ------------------------------------------------------------- CONNECT ----

int net_socks5_connect(int conn, const sockaddr_in *target) {
  PORT_NET_CONN *c = net_conn(conn);
  if (c == nullptr) return -1;
  const int s = c->sock.load();
  uint8_t request[kSocks5RequestSize];
  put_request(request, kSocks5CmdConnect, target->sin_addr.s_addr, target->sin_port);
  socks5_verdict verdict;
  if (s != -1 && port_set_nonblocking(s) == 0 &&
      exchange(s, request, sizeof request, kSocks5StepConnect, 0, &verdict)) {
    c->state.store(PORT_NET_OPEN);
    net_post_result(conn, PORT_NET_EV_CONNECT, 0);
    net_wake_io();
    return 1;
  }
  // The slot stays PORT_NET_CREATED with no socket; port_net_close frees it.
  const int old = c->sock.exchange(-1);
  close_if_open(old);
  c->proxy_sock = -1;
  return -1;
}

// ------------------------------------------- relayed datagrams and close ----

int net_socks5_udp_send(PORT_NET_CONN *c, uint32_t addr, uint16_t port, const uint8_t *frame, int len) {
  if (len < 0 || len > kSocks5UdpBuf - kNetProxyHeader) return -1;
  uint8_t dgram[kSocks5UdpBuf];
  dgram[0] = 0x00;  // RSV
  dgram[1] = 0x00;
  dgram[2] = 0x00;  // FRAG: a whole datagram
  dgram[3] = kSocks5AtypIpv4;
  net_put_addr(dgram + 4, addr, port);
  std::memcpy(dgram + kNetProxyHeader, frame, static_cast<size_t>(len));
  return port_sendto(c->sock.load(), dgram, kNetProxyHeader + len, 0, &c->relay, sizeof c->relay);
}

int net_socks5_udp_unwrap(const uint8_t *dgram, int len, uint32_t *addr, uint16_t *port) {
  if (len < kNetProxyHeader + kNetFrameHeader) return -1;
  // A fragment is only a piece of a frame, and another address type moves
  // the frame: neither can be taken (RFC 1928 lets a client drop fragments).
  if (dgram[2] != 0x00 || dgram[3] != kSocks5AtypIpv4) return -1;
  net_get_addr(dgram + 4, addr, port);
  return kNetProxyHeader;
}

void net_socks5_close_control(PORT_NET_CONN *c) {
  if (c->kind.load() == PORT_NET_TCP_CLIENT) return;  // its control connection is `sock`
  close_if_open(c->proxy_sock);
  c->proxy_sock = -1;
}
