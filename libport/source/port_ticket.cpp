// port_ticket.cpp - the ticket handshake (port_ticket_*): the issuer's
// grant, the client's request, acceptance, authenticators and follow-ups,
// the service's acceptance and reply.  Every message block is one 32-round
// TEA block {word, word} under one key, with no chaining.  The library keeps
// no keys and sends nothing: the host's callback supplies the keys and the
// host carries the messages.  A failed call leaves its record and output
// untouched, except the one documented case of the client's accept.
#include "port_internal.h"
#include "port_os.h"

#include <cstring>

static_assert(sizeof(PORT_TICKET_CLIENT) == 80, "client record layout");
static_assert(sizeof(PORT_TICKET_SERVER) == 52, "service record layout");
static_assert(sizeof(PORT_CIPHER) == 18, "packet cipher record layout");

namespace {

constexpr uint32_t kFlagSet = 0x80000000u;
constexpr uint32_t kClientBits = 0x10;
constexpr uint32_t kServiceBits = 0x20;
constexpr uint32_t kKeyHeld = 0x01;
constexpr uint32_t kSignMark = 0x80000000u;  // first word of the follow-up's second block
constexpr int kTicketBytes = 32;
constexpr int kKeyBytes = 16;

// E_key{a, b} into out (8 bytes).
void seal(const uint8_t *key, uint32_t a, uint32_t b, uint8_t *out) {
  uint8_t plain[8];
  bytes_store_le32(plain, a);
  bytes_store_le32(plain + 4, b);
  port_tea_encrypt_block(plain, out, key);
}

// D_key of the 8 bytes at in, as {a, b}.
void open_block(const uint8_t *key, const uint8_t *in, uint32_t &a, uint32_t &b) {
  uint8_t plain[8];
  port_tea_decrypt_block(in, plain, key);
  a = bytes_load_le32(plain);
  b = bytes_load_le32(plain + 4);
}

// A 16-byte key as two blocks, each one way under `key`.
void seal_key(const uint8_t *key, const uint8_t *k16, uint8_t *out) {
  port_tea_encrypt_block(k16, out, key);
  port_tea_encrypt_block(k16 + 8, out + 8, key);
}
void open_key(const uint8_t *key, const uint8_t *in, uint8_t *k16) {
  port_tea_decrypt_block(in, k16, key);
  port_tea_decrypt_block(in + 8, k16 + 8, key);
}

// Clears key bytes of our own in a way the compiler cannot drop as a dead
// store, so no copy outlives the call on the stack.
void wipe(uint8_t *p, size_t n) {
  volatile uint8_t *v = p;
  while (n-- > 0) *v++ = 0;
}

bool has_bits(uint32_t state, uint32_t bits) { return (state & bits) == bits; }

uint32_t clock_now() { return static_cast<uint32_t>(os_time_now()); }

const uint8_t *bytes(const void *p) { return static_cast<const uint8_t *>(p); }
uint8_t *bytes(void *p) { return static_cast<uint8_t *>(p); }

}  // namespace

int port_ticket_issue(const void *in, int inlen, PORT_TICKET_KEY_FN fn, void *out, int *outlen) {
  if (in == nullptr || out == nullptr || fn == nullptr || outlen == nullptr) return -1;
  if (inlen != PORT_TICKET_REQUEST_SIZE || *outlen < PORT_TICKET_GRANT_SIZE) return -1;
  const uint32_t a = bytes_load_le32(bytes(in));
  const uint32_t b = bytes_load_le32(bytes(in) + 4);
  uint8_t s[kKeyBytes] = {}, c[kKeyBytes] = {}, k[kKeyBytes] = {};
  const int rc = fn(a, b, s, c, k);
  if (rc >= 0) {
    uint8_t *grant = bytes(out);
    seal_key(s, k, grant);
    seal(s, a, b, grant + 16);
    seal(s, clock_now(), PORT_TICKET_LIFETIME, grant + 24);
    seal(c, a, PORT_TICKET_LIFETIME, grant + 32);
    seal_key(c, k, grant + 40);
    *outlen = PORT_TICKET_GRANT_SIZE;
  }
  wipe(s, sizeof s);
  wipe(c, sizeof c);
  wipe(k, sizeof k);
  return rc < 0 ? rc : 0;
}

int port_ticket_client_init(PORT_TICKET_CLIENT *ctx, int flag, uint32_t own_id, uint32_t peer_id) {
  if (ctx == nullptr) return -1;
  std::memset(ctx, 0, sizeof *ctx);
  ctx->own_id = own_id;
  ctx->peer_id = peer_id;
  ctx->next_seq = 1;
  ctx->flags = flag != 0 ? kFlagSet : 0;
  ctx->state = PORT_TICKET_CLIENT_READY;
  return 0;
}

int port_ticket_client_request(PORT_TICKET_CLIENT *ctx, void *out, int *outlen) {
  if (ctx == nullptr || out == nullptr || outlen == nullptr || *outlen < PORT_TICKET_REQUEST_SIZE) return -1;
  if (ctx->state != PORT_TICKET_CLIENT_READY) return -2;
  bytes_store_le32(bytes(out), ctx->own_id);
  bytes_store_le32(bytes(out) + 4, ctx->peer_id);
  *outlen = PORT_TICKET_REQUEST_SIZE;
  return 0;
}

int port_ticket_client_accept(PORT_TICKET_CLIENT *ctx, const void *key, const void *in, int inlen) {
  if (ctx == nullptr || key == nullptr || in == nullptr || inlen != PORT_TICKET_GRANT_SIZE) return -1;
  if (ctx->state != PORT_TICKET_CLIENT_READY) return -2;
  const uint8_t *grant = bytes(in);
  std::memcpy(ctx->ticket, grant, kTicketBytes);
  uint32_t a, lifetime;
  open_block(bytes(key), grant + 32, a, lifetime);
  if (a != ctx->own_id) return -3;
  ctx->lifetime = lifetime / 5 * 4;
  ctx->accept_time = clock_now();
  open_key(bytes(key), grant + 40, ctx->session_key);
  ctx->state = PORT_TICKET_CLIENT_GRANTED;
  return 0;
}

int port_ticket_client_auth(PORT_TICKET_CLIENT *ctx, void *out, int *outlen) {
  if (ctx == nullptr || out == nullptr || outlen == nullptr || *outlen < PORT_TICKET_AUTH_SIZE) return -1;
  if (!has_bits(ctx->state, kClientBits | kKeyHeld)) return -2;
  if (clock_now() - ctx->accept_time > ctx->lifetime) return -3;
  uint8_t *auth = bytes(out);
  std::memcpy(auth, ctx->ticket, kTicketBytes);
  if (ctx->next_seq < ctx->peer_seq) ctx->next_seq = ctx->peer_seq;
  const uint32_t n = ctx->next_seq++;
  seal(ctx->session_key, ctx->own_id, n, auth + kTicketBytes);
  *outlen = PORT_TICKET_AUTH_SIZE;
  return 0;
}

int port_ticket_client_verify(PORT_TICKET_CLIENT *ctx, const void *in, int inlen) {
  if (ctx == nullptr || in == nullptr || inlen != PORT_TICKET_REPLY_SIZE) return -1;
  if (!has_bits(ctx->state, kClientBits | kKeyHeld)) return -2;
  uint32_t x, m;
  open_block(ctx->session_key, bytes(in), x, m);
  if (x != ~ctx->own_id) return -3;
  if (m <= ctx->peer_seq) return -4;
  ctx->peer_seq = m;
  ctx->state = PORT_TICKET_CLIENT_VERIFIED;
  return 0;
}

int port_ticket_client_sign(PORT_TICKET_CLIENT *ctx, void *out, int *outlen) {
  if (ctx == nullptr || out == nullptr || outlen == nullptr || *outlen < PORT_TICKET_SIGN_SIZE) return -1;
  const uint32_t n = ctx->next_seq++;
  seal(ctx->session_key, ctx->own_id, n, bytes(out));
  seal(ctx->session_key, kSignMark, 0, bytes(out) + 8);
  *outlen = PORT_TICKET_SIGN_SIZE;
  return 0;
}

int port_ticket_server_init(PORT_TICKET_SERVER *ctx, uint32_t own_id, int flag) {
  if (ctx == nullptr) return -1;
  std::memset(ctx, 0, sizeof *ctx);
  ctx->own_id = own_id;
  ctx->next_seq = 1;
  ctx->flags = flag != 0 ? kFlagSet : 0;
  ctx->state = PORT_TICKET_SERVER_READY;
  return 0;
}

int port_ticket_server_accept(PORT_TICKET_SERVER *ctx, const void *key, const void *in, int inlen, void *out,
                              int *outlen) {
  if (ctx == nullptr || key == nullptr || in == nullptr || out == nullptr || outlen == nullptr) return -1;
  if (inlen != PORT_TICKET_AUTH_SIZE || *outlen < PORT_TICKET_REPLY_SIZE) return -1;
  if (!has_bits(ctx->state, kServiceBits)) return -2;
  const uint8_t *auth = bytes(in);
  uint8_t k[kKeyBytes];
  uint32_t client, service, issued, lifetime;
  open_key(bytes(key), auth, k);
  open_block(bytes(key), auth + 16, client, service);
  open_block(bytes(key), auth + 24, issued, lifetime);
  uint32_t a, n;
  open_block(k, auth + kTicketBytes, a, n);
  if (service != ctx->own_id || a != client || n <= ctx->peer_seq) {
    wipe(k, sizeof k);
    return service != ctx->own_id ? -3 : -4;
  }
  std::memcpy(ctx->session_key, k, sizeof k);
  wipe(k, sizeof k);
  ctx->client_id = client;
  ctx->service_id = service;
  ctx->issue_time = issued;
  ctx->lifetime = lifetime;
  ctx->peer_seq = n;
  const uint32_t m = n + 1;
  ctx->next_seq = m + 1;
  seal(ctx->session_key, ~ctx->client_id, m, bytes(out));
  *outlen = PORT_TICKET_REPLY_SIZE;
  ctx->state = PORT_TICKET_SERVER_ACCEPTED;
  return 0;
}

int port_ticket_server_verify(PORT_TICKET_SERVER *ctx, const void *in, int inlen) {
  if (ctx == nullptr || in == nullptr || inlen < PORT_TICKET_SIGN_SIZE) return -1;
  if (!has_bits(ctx->state, kServiceBits | kKeyHeld)) return -2;
  uint32_t a, n;
  open_block(ctx->session_key, bytes(in), a, n);
  if (a != ctx->client_id || n <= ctx->peer_seq) return -3;
  ctx->peer_seq = n;
  return 0;
}
