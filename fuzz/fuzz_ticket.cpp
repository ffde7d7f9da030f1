// fuzz_ticket.cpp - the four ticket readers on arbitrary messages: the
// client's grant and reply checks, the service's authenticator and
// follow-up checks, each on a record in the state where it reads the
// message.  No crash, no read past the message, no write past the reply's
// room, and a refusal changes nothing (apart from the documented ticket
// copy of the grant check).  Input: one selector byte, then the message.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vantrel.h"

namespace {

const uint8_t kServiceKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kClientKey[16] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

int PORT_CALL keys(uint32_t, uint32_t, uint8_t *s, uint8_t *c, uint8_t *k) {
  std::memcpy(s, kServiceKey, 16);
  std::memcpy(c, kClientKey, 16);
  std::memset(k, 0x5C, 16);
  return 0;
}

// A client that holds a grant and a service that accepted its
// authenticator: the states in which the readers have work to do.
void handshake(PORT_TICKET_CLIENT *client, PORT_TICKET_SERVER *service) {
  port_ticket_client_init(client, 0, 17, 34);
  port_ticket_server_init(service, 34, 0);
  uint8_t request[8], grant[56], auth[40], reply[8];
  int len = 8;
  port_ticket_client_request(client, request, &len);
  len = 56;
  if (port_ticket_issue(request, 8, keys, grant, &len) != 0) std::abort();
  if (port_ticket_client_accept(client, kClientKey, grant, 56) != 0) std::abort();
  len = 40;
  if (port_ticket_client_auth(client, auth, &len) != 0) std::abort();
  len = 8;
  if (port_ticket_server_accept(service, kServiceKey, auth, 40, reply, &len) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  // The message in a heap block of exactly its length.
  const std::vector<uint8_t> msg(data + 1, data + size);
  const int len = static_cast<int>(msg.size());
  PORT_TICKET_CLIENT client;
  PORT_TICKET_SERVER service;
  handshake(&client, &service);
  const PORT_TICKET_CLIENT client_before = client;
  const PORT_TICKET_SERVER service_before = service;

  switch (data[0] % 4) {
    case 0: {
      PORT_TICKET_CLIENT fresh;
      port_ticket_client_init(&fresh, 0, 17, 34);
      const PORT_TICKET_CLIENT before = fresh;
      const int rc = port_ticket_client_accept(&fresh, kClientKey, msg.data(), len);
      if (rc == -1 && std::memcmp(&fresh, &before, sizeof fresh) != 0) std::abort();
      if (rc == -3 && fresh.state != 16) std::abort();
      break;
    }
    case 1: {
      std::vector<uint8_t> reply(8);
      int room = 8;
      const int rc = port_ticket_server_accept(&service, kServiceKey, msg.data(), len, reply.data(), &room);
      if (rc != 0 && (room != 8 || std::memcmp(&service, &service_before, sizeof service) != 0)) std::abort();
      break;
    }
    case 2: {
      const int rc = port_ticket_client_verify(&client, msg.data(), len);
      if (rc != 0 && std::memcmp(&client, &client_before, sizeof client) != 0) std::abort();
      break;
    }
    default: {
      const int rc = port_ticket_server_verify(&service, msg.data(), len);
      if (rc != 0 && std::memcmp(&service, &service_before, sizeof service) != 0) std::abort();
      break;
    }
  }
  return 0;
}
