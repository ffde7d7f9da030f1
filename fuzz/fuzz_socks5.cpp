// fuzz_socks5.cpp - the SOCKS5 proxy's answers and relayed datagrams as a
// hostile proxy could send them.
//
// Byte 0 picks the step, byte 1 how the answer arrives in pieces (the
// reader asks for at most the bytes the answer still lacks, as the open
// and connect do); the rest is what the proxy sends.  The same bytes then
// go through the relay header parser.  Checks that nothing is read or
// written past the answer buffer and that an accepted answer is whole.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "port_internal.h"
#include "port_net_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const int step = data[0] % 4;
  const int piece = 1 + data[1] % 16;
  const uint8_t *sent = data + 2;
  const size_t sent_len = size - 2;

  uint8_t answer[PORT_SOCKS5_BUF_SIZE];
  std::memset(answer, 0, sizeof answer);
  int got = 0;
  size_t taken = 0;
  for (;;) {
    const int want = socks5_answer_length(step, answer, got);
    if (want > PORT_SOCKS5_BUF_SIZE) std::abort();
    if (got >= want || taken >= sent_len) break;
    size_t n = static_cast<size_t>(want - got);
    if (n > static_cast<size_t>(piece)) n = static_cast<size_t>(piece);
    if (n > sent_len - taken) n = sent_len - taken;
    std::memcpy(answer + got, sent + taken, n);
    got += static_cast<int>(n);
    taken += n;
  }
  socks5_verdict verdict;
  const uint32_t proxy_addr = 0x0100007f;
  if (socks5_judge(step, answer, got, proxy_addr, &verdict)) {
    if (got < socks5_answer_length(step, answer, got)) std::abort();
    if (step == SOCKS5_STEP_ASSOCIATE && (verdict.relay_addr == 0 || verdict.relay_port == 0)) std::abort();
    if (step == SOCKS5_STEP_METHOD && verdict.method != 0x00 && verdict.method != 0x02) std::abort();
  }

  uint32_t addr = 0;
  uint16_t port = 0;
  const int offset = net_socks5_udp_unwrap(sent, static_cast<int>(sent_len), &addr, &port);
  if (offset != -1 && (offset != PORT_NET_PROXY_HEADER || sent_len < static_cast<size_t>(offset) + 3)) std::abort();
  return 0;
}
