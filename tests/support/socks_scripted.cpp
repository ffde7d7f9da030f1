// socks_scripted.cpp - the scripted proxy of socks_scripted.h.
//
// Blocking sockets on one thread; the destructor wakes a blocked accept or
// recv with shutdown(), so a library that stops half-way never leaves the
// thread behind.
#include "socks_scripted.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace vt {

namespace {

// Reads until `want` bytes arrived, the peer closed (0) or the read failed
// (-1); returns what came.  *closed tells whether the peer closed.
std::string read_exactly(int s, size_t want, bool *closed) {
  std::string got;
  *closed = false;
  char buf[1024];
  while (got.size() < want) {
    const size_t ask = std::min(sizeof buf, want - got.size());
    const ssize_t n = ::recv(s, buf, ask, 0);
    if (n <= 0) {
      // A close with unread answer bytes arrives as a reset.
      *closed = n == 0 || errno == ECONNRESET;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

}  // namespace

sockaddr_in socks_loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

std::string socks_addr_bytes(const sockaddr_in &a) {
  std::string out(6, '\0');
  std::memcpy(out.data(), &a.sin_addr.s_addr, 4);
  std::memcpy(out.data() + 4, &a.sin_port, 2);
  return out;
}

ScriptedProxy::ScriptedProxy(std::vector<ScriptStep> script, bool close_after_script)
    : script_(std::move(script)), close_after_script_(close_after_script) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = socks_loopback(0);
  socklen_t len = sizeof a;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    if (listener_ >= 0) ::close(listener_);
    throw std::runtime_error("scripted proxy: cannot listen on loopback");
  }
  address_ = a;
  thread_ = std::thread([this] { run(); });
}

ScriptedProxy::~ScriptedProxy() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
  }
  thread_.join();
  if (conn_ >= 0) ::close(conn_);
  ::close(listener_);
}

void ScriptedProxy::run() {
  const int s = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (s < 0 || stopping_) {
      if (s >= 0) ::close(s);
      script_done_ = true;
      changed_.notify_all();
      return;
    }
    conn_ = s;
    accepted_ = true;
    changed_.notify_all();
  }
  bool closed = false;
  for (const ScriptStep &step : script_) {
    std::string got = read_exactly(s, step.expect, &closed);
    const bool complete = got.size() == step.expect;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back(std::move(got));
      changed_.notify_all();
    }
    if (!complete) break;
    if (!step.answer.empty() && ::send(s, step.answer.data(), step.answer.size(), MSG_NOSIGNAL) < 0) break;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    script_done_ = true;
    changed_.notify_all();
  }
  if (close_after_script_) {
    std::lock_guard<std::mutex> lock(mutex_);
    ::shutdown(s, SHUT_RDWR);
    return;
  }
  // Hold the connection until the client closes it; a byte or two more
  // (a CONNECT the script did not expect) is simply skipped.
  char sink[256];
  ssize_t n = 0;
  while (!closed && (n = ::recv(s, sink, sizeof sink, 0)) > 0) {
  }
  const bool reset = n < 0 && errno == ECONNRESET;
  std::lock_guard<std::mutex> lock(mutex_);
  client_closed_ = closed || ((n == 0 || reset) && !stopping_);
  changed_.notify_all();
}

std::vector<std::string> ScriptedProxy::received(int ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return script_done_; });
  return received_;
}

bool ScriptedProxy::client_closed(int ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return client_closed_; });
}

bool ScriptedProxy::accepted() {
  std::lock_guard<std::mutex> lock(mutex_);
  return accepted_;
}

}  // namespace vt
