// test_ticket.cpp - the ticket handshake: a full run between issuer, client
// (A = 17) and service (B = 34) with its sequence numbers, replays, the
// client's usable lifetime on an injected clock, wrong keys and services,
// state refusals, message lengths and the callback's refusal.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "port_internal.h"
#include "test_support.h"
#include "vantrel.h"

namespace {

constexpr uint32_t kClient = 17;
constexpr uint32_t kService = 34;
const uint8_t kServiceKey[16] = {'s', 'e', 'r', 'v', 'i', 'c', 'e', '-', 'k', 'e', 'y', '-', '0', '0', '3', '4'};
const uint8_t kClientKey[16] = {'c', 'l', 'i', 'e', 'n', 't', '-', 'k', 'e', 'y', '-', '0', '0', '0', '1', '7'};
const uint8_t kSessionKey[16] = {0xA5, 0x5A, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};

int64_t g_now = 1000000;  // the injected clock, seconds
int64_t fake_now() { return g_now; }

int PORT_CALL key_lookup(uint32_t a, uint32_t b, uint8_t *s, uint8_t *c, uint8_t *k) {
  if (b != kService) return -5;
  std::memcpy(s, kServiceKey, 16);
  std::memcpy(c, kClientKey, 16);
  std::memcpy(k, kSessionKey, 16);
  return static_cast<int>(a % 3);  // any non-negative result lets the grant go ahead
}

int PORT_CALL refuse_lookup(uint32_t, uint32_t, uint8_t *, uint8_t *, uint8_t *) { return -7; }

uint32_t le(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// {a, b} of an 8-byte message block opened with `key`.
std::pair<uint32_t, uint32_t> opened(const uint8_t *block, const uint8_t *key) {
  uint8_t plain[8];
  port_tea_decrypt_block(block, plain, key);
  return {le(plain), le(plain + 4)};
}

class Handshake : public ::testing::Test {
 protected:
  void SetUp() override {
    os_hooks.time_now = fake_now;
    g_now = 1000000;
    ASSERT_EQ(port_ticket_client_init(&client, 1, kClient, kService), 0);
    ASSERT_EQ(port_ticket_server_init(&service, kService, 0), 0);
  }

  // Request, grant and accept: the client ends in state 17.
  void get_grant() {
    uint8_t request[8];
    int len = sizeof request;
    ASSERT_EQ(port_ticket_client_request(&client, request, &len), 0);
    ASSERT_EQ(len, 8);
    len = sizeof grant;
    ASSERT_EQ(port_ticket_issue(request, 8, key_lookup, grant, &len), 0);
    ASSERT_EQ(len, 56);
    ASSERT_EQ(port_ticket_client_accept(&client, kClientKey, grant, 56), 0);
  }

  std::vector<uint8_t> auth() {
    std::vector<uint8_t> out(40);
    int len = 40;
    EXPECT_EQ(port_ticket_client_auth(&client, out.data(), &len), 0);
    EXPECT_EQ(len, 40);
    return out;
  }

  int serve(const std::vector<uint8_t> &authenticator, uint8_t reply[8]) {
    int len = 8;
    return port_ticket_server_accept(&service, kServiceKey, authenticator.data(), 40, reply, &len);
  }

  vt::HooksGuard hooks;
  PORT_TICKET_CLIENT client;
  PORT_TICKET_SERVER service;
  uint8_t grant[56];
};

TEST_F(Handshake, FullRunWithSequenceNumbers) {
  get_grant();
  EXPECT_EQ(client.state, 17u);
  EXPECT_EQ(client.lifetime, 7200u / 5 * 4);
  EXPECT_EQ(client.accept_time, 1000000u);
  EXPECT_EQ(std::memcmp(client.session_key, kSessionKey, 16), 0);
  EXPECT_EQ(std::memcmp(client.ticket, grant, 32), 0);
  EXPECT_EQ(client.flags, 0x80000000u);

  const auto authenticator = auth();
  EXPECT_EQ(opened(authenticator.data() + 32, kSessionKey), std::make_pair(kClient, 1u));
  uint8_t reply[8];
  ASSERT_EQ(serve(authenticator, reply), 0);
  EXPECT_EQ(opened(reply, kSessionKey), std::make_pair(~kClient, 2u));
  EXPECT_EQ(service.state, 33u);
  EXPECT_EQ(service.client_id, kClient);
  EXPECT_EQ(service.service_id, kService);
  EXPECT_EQ(service.issue_time, 1000000u);
  EXPECT_EQ(service.lifetime, 7200u);
  EXPECT_EQ(service.next_seq, 3u);
  EXPECT_EQ(service.peer_seq, 1u);
  EXPECT_EQ(std::memcmp(service.session_key, kSessionKey, 16), 0);

  ASSERT_EQ(port_ticket_client_verify(&client, reply, 8), 0);
  EXPECT_EQ(client.state, 19u);
  EXPECT_EQ(client.peer_seq, 2u);

  uint8_t follow[24] = {};  // a longer buffer: only the first 16 bytes count
  int len = 16;
  ASSERT_EQ(port_ticket_client_sign(&client, follow, &len), 0);
  EXPECT_EQ(len, 16);
  EXPECT_EQ(opened(follow, kSessionKey), std::make_pair(kClient, 2u));
  EXPECT_EQ(opened(follow + 8, kSessionKey), std::make_pair(0x80000000u, 0u));
  ASSERT_EQ(port_ticket_server_verify(&service, follow, 24), 0);
  EXPECT_EQ(service.peer_seq, 2u);
  EXPECT_EQ(service.state, 33u);
}

TEST_F(Handshake, ReplaysAreRefused) {
  get_grant();
  const auto authenticator = auth();
  uint8_t reply[8];
  ASSERT_EQ(serve(authenticator, reply), 0);
  const PORT_TICKET_SERVER before = service;
  uint8_t again[8] = {};
  EXPECT_EQ(serve(authenticator, again), -4);
  EXPECT_EQ(std::memcmp(&service, &before, sizeof service), 0);

  ASSERT_EQ(port_ticket_client_verify(&client, reply, 8), 0);
  EXPECT_EQ(port_ticket_client_verify(&client, reply, 8), -4);

  uint8_t follow[16];
  int len = 16;
  ASSERT_EQ(port_ticket_client_sign(&client, follow, &len), 0);
  ASSERT_EQ(port_ticket_server_verify(&service, follow, 16), 0);
  EXPECT_EQ(port_ticket_server_verify(&service, follow, 16), -3);

  // The next authenticator continues above the service's reply number.
  const auto next = auth();
  EXPECT_EQ(opened(next.data() + 32, kSessionKey).second, 3u);
  EXPECT_EQ(serve(next, reply), 0);
}

TEST_F(Handshake, UsableLifetimeIsFourFifthsOfTheGrant) {
  get_grant();
  g_now += 7200 / 5 * 4;
  auth();
  g_now += 1;
  uint8_t out[40];
  std::memset(out, 0xEE, sizeof out);
  int len = 40;
  EXPECT_EQ(port_ticket_client_auth(&client, out, &len), -3);
  EXPECT_EQ(len, 40);
  EXPECT_EQ(out[0], 0xEE);
}

TEST_F(Handshake, TicketForAnotherServiceLeavesTheRecordUnchanged) {
  get_grant();
  ASSERT_EQ(port_ticket_server_init(&service, kService + 1, 0), 0);
  const PORT_TICKET_SERVER before = service;
  uint8_t reply[8];
  EXPECT_EQ(serve(auth(), reply), -3);
  EXPECT_EQ(std::memcmp(&service, &before, sizeof service), 0);
}

TEST_F(Handshake, GrantOpenedWithAnotherClientsKey) {
  uint8_t request[8];
  int len = 8;
  ASSERT_EQ(port_ticket_client_request(&client, request, &len), 0);
  len = 56;
  ASSERT_EQ(port_ticket_issue(request, 8, key_lookup, grant, &len), 0);
  uint8_t wrong[16];
  std::memcpy(wrong, kClientKey, 16);
  wrong[15] ^= 1;
  EXPECT_EQ(port_ticket_client_accept(&client, wrong, grant, 56), -3);
  EXPECT_EQ(client.state, 16u);
  EXPECT_EQ(std::memcmp(client.ticket, grant, 32), 0) << "the ticket bytes are copied before the check";
  EXPECT_EQ(client.lifetime, 0u);
}

TEST_F(Handshake, CallsOutOfStateAreRefused) {
  uint8_t buf[64];
  int len = sizeof buf;
  EXPECT_EQ(port_ticket_client_auth(&client, buf, &len), -2);
  EXPECT_EQ(port_ticket_client_verify(&client, buf, 8), -2);
  std::memset(buf, 0, sizeof buf);
  EXPECT_EQ(port_ticket_server_verify(&service, buf, 16), -2);
  get_grant();
  len = sizeof buf;
  EXPECT_EQ(port_ticket_client_request(&client, buf, &len), -2);
  EXPECT_EQ(port_ticket_client_accept(&client, kClientKey, grant, 56), -2);
  PORT_TICKET_SERVER blank = {};
  uint8_t reply[8];
  len = 8;
  EXPECT_EQ(port_ticket_server_accept(&blank, kServiceKey, auth().data(), 40, reply, &len), -2);
}

TEST_F(Handshake, LengthsRoomsAndNullPointers) {
  uint8_t buf[64] = {};
  int small = 7;
  EXPECT_EQ(port_ticket_client_request(&client, buf, &small), -1);
  EXPECT_EQ(small, 7);
  EXPECT_EQ(port_ticket_client_request(nullptr, buf, &small), -1);
  int room = 55;
  EXPECT_EQ(port_ticket_issue(buf, 8, key_lookup, buf, &room), -1);
  room = 56;
  EXPECT_EQ(port_ticket_issue(buf, 9, key_lookup, buf, &room), -1);
  EXPECT_EQ(port_ticket_issue(buf, 8, nullptr, buf, &room), -1);
  EXPECT_EQ(port_ticket_client_accept(&client, kClientKey, buf, 55), -1);
  EXPECT_EQ(port_ticket_client_init(nullptr, 0, 1, 2), -1);
  EXPECT_EQ(port_ticket_server_init(nullptr, 1, 0), -1);
  get_grant();
  room = 39;
  EXPECT_EQ(port_ticket_client_auth(&client, buf, &room), -1);
  room = 15;
  EXPECT_EQ(port_ticket_client_sign(&client, buf, &room), -1);
  EXPECT_EQ(port_ticket_client_verify(&client, buf, 9), -1);
  const auto authenticator = auth();
  std::vector<uint8_t> longer(authenticator);
  longer.push_back(0);
  uint8_t reply[8];
  room = 8;
  EXPECT_EQ(port_ticket_server_accept(&service, kServiceKey, longer.data(), 41, reply, &room), -1);
  room = 7;
  EXPECT_EQ(port_ticket_server_accept(&service, kServiceKey, authenticator.data(), 40, reply, &room), -1);
  ASSERT_EQ(serve(authenticator, reply), 0);
  EXPECT_EQ(port_ticket_server_verify(&service, buf, 15), -1);
}

TEST_F(Handshake, AuthenticatorNotMatchingItsTicketIsRefused) {
  get_grant();
  auto authenticator = auth();
  authenticator[33] ^= 1;  // E_K{A, n} no longer opens to A
  uint8_t reply[8];
  EXPECT_EQ(serve(authenticator, reply), -4);
  EXPECT_EQ(service.state, 32u);
}

TEST_F(Handshake, ClientZeroGetsAnAllOnesReplyWord) {
  ASSERT_EQ(port_ticket_client_init(&client, 0, 0, kService), 0);
  EXPECT_EQ(client.flags, 0u);
  get_grant();
  uint8_t reply[8];
  ASSERT_EQ(serve(auth(), reply), 0);
  EXPECT_EQ(opened(reply, kSessionKey).first, 0xFFFFFFFFu);
  EXPECT_EQ(port_ticket_client_verify(&client, reply, 8), 0);
}

TEST_F(Handshake, RefusingCallbackWritesNothing) {
  uint8_t request[8] = {17, 0, 0, 0, 34, 0, 0, 0};
  uint8_t out[56];
  std::memset(out, 0xEE, sizeof out);
  int len = 56;
  EXPECT_EQ(port_ticket_issue(request, 8, refuse_lookup, out, &len), -7);
  EXPECT_EQ(len, 56);
  for (uint8_t b : out) EXPECT_EQ(b, 0xEE);
}

// A client record started again and granted again counts from 1; a service
// that already accepted higher numbers refuses them until it starts again.
TEST_F(Handshake, NewGrantRestartsSequenceNumbers) {
  get_grant();
  uint8_t reply[8];
  ASSERT_EQ(serve(auth(), reply), 0);
  ASSERT_EQ(serve(auth(), reply), 0);
  ASSERT_EQ(port_ticket_client_init(&client, 0, kClient, kService), 0);
  get_grant();
  const auto first = auth();
  EXPECT_EQ(opened(first.data() + 32, kSessionKey).second, 1u);
  EXPECT_EQ(serve(first, reply), -4);
  ASSERT_EQ(port_ticket_server_init(&service, kService, 0), 0);
  EXPECT_EQ(serve(first, reply), 0);
}

// The follow-up needs no state: before any grant it is sealed under the
// all-zero key the cleared record holds.
TEST_F(Handshake, SignBeforeAGrantUsesTheZeroKey) {
  uint8_t follow[16];
  int len = 16;
  ASSERT_EQ(port_ticket_client_sign(&client, follow, &len), 0);
  const uint8_t zero[16] = {};
  EXPECT_EQ(opened(follow, zero), std::make_pair(kClient, 1u));
  EXPECT_EQ(client.next_seq, 2u);
}

}  // namespace
