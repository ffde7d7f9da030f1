// socks_scripted.cpp - the scripted proxy of socks_scripted.h.
//
// Blocking sockets from net_peer.h on one thread, which waits for each read
// together with a wakeup of the platform layer; the destructor signals the
// wakeup, so a library that stops half-way never leaves the thread behind.
// The same file serves Linux and Windows.
#include "socks_scripted.h"

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "net_peer.h"
#include "port_os.h"

namespace vt {

std::string socks_addr_bytes(const sockaddr_in &a) {
  std::string out(6, '\0');
  std::memcpy(out.data(), &a.sin_addr.s_addr, 4);
  std::memcpy(out.data() + 4, &a.sin_port, 2);
  return out;
}

ScriptedProxy::ScriptedProxy(std::vector<ScriptStep> script, bool close_after_script)
    : script_(std::move(script)), close_after_script_(close_after_script) {
  uint16_t port = 0;
  listener_ = raw_tcp_listen(&port);
  if (listener_ < 0) throw std::runtime_error("scripted proxy: cannot listen on loopback");
  stop_ = os_wakeup_create();
  if (stop_ == nullptr) {
    raw_close(listener_);
    throw std::runtime_error("scripted proxy: no wakeup object");
  }
  address_ = loopback(port);
  thread_ = std::thread([this] { run(); });
}

ScriptedProxy::~ScriptedProxy() {
  os_wakeup_signal(stop_);
  thread_.join();
  raw_close(conn_);
  raw_close(listener_);
  os_wakeup_destroy(stop_);
}

// The real wait, not the hook: a case may make the library's waits fail.
bool ScriptedProxy::wait_readable(int s) {
  os_pollfd fds[2] = {{s, OS_POLL_IN, 0}, {os_wakeup_socket(stop_), OS_POLL_IN, 0}};
  for (;;) {
    if (os_default_hooks.poll(fds, 2, -1) < 0 || fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

std::string ScriptedProxy::read_exactly(int s, size_t want, bool *closed) {
  std::string got;
  *closed = false;
  char buf[1024];
  while (got.size() < want && wait_readable(s)) {
    // A close with unread answer bytes arrives as a reset: either way the
    // client has gone.
    const int n = raw_recv(s, buf, std::min(sizeof buf, want - got.size()));
    if (n <= 0) {
      *closed = true;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

void ScriptedProxy::mark_script_done() {
  std::lock_guard<std::mutex> lock(mutex_);
  script_done_ = true;
  changed_.notify_all();
}

void ScriptedProxy::run() {
  if (wait_readable(listener_)) conn_ = raw_accept(listener_, 0);
  const int s = conn_;
  if (s < 0) {
    mark_script_done();
    return;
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
    if (!step.answer.empty() && !raw_send_all(s, step.answer.data(), step.answer.size())) break;
  }
  mark_script_done();
  if (close_after_script_) {
    raw_shutdown(s);
    return;
  }
  // Hold the connection until the client closes it; a byte or two more
  // (a CONNECT the script did not expect) is simply skipped.
  char sink[256];
  while (!closed) {
    if (!wait_readable(s)) return;
    closed = raw_recv(s, sink, sizeof sink) <= 0;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  client_closed_ = true;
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

}  // namespace vt
