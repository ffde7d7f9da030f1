// socks_scripted.h - a SOCKS5 proxy that follows a script, for the cases a
// real proxy will not produce (odd methods, refusals, short answers,
// silence).  One thread on a loopback port accepts one connection, reads
// exactly the bytes each step expects, records them and writes the step's
// answer.  It knows nothing of the protocol: the test writes every byte.
#ifndef VANTREL_SOCKS_SCRIPTED_H
#define VANTREL_SOCKS_SCRIPTED_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vantrel.h"

struct os_wakeup;

namespace vt {

struct ScriptStep {
  size_t expect;       // bytes to read from the client before answering (0: answer at once)
  std::string answer;  // bytes written back after them; empty writes nothing
};

class ScriptedProxy {
 public:
  // Starts listening on 127.0.0.1 with a port from the OS.  After the last
  // step the connection is held open until the client closes it (or, with
  // `close_after_script`, shut down by the proxy at once; the socket itself
  // stays open until the destructor).
  explicit ScriptedProxy(std::vector<ScriptStep> script, bool close_after_script = false);
  ~ScriptedProxy();  // ends the thread whatever state it is in
  ScriptedProxy(const ScriptedProxy &) = delete;
  ScriptedProxy &operator=(const ScriptedProxy &) = delete;

  sockaddr_in address() const { return address_; }

  // Waits (up to `ms`) until the thread has run every step, and returns
  // what the client sent in each step that ran (fewer entries when the
  // client stopped or closed early; an entry can then be short).
  std::vector<std::string> received(int ms = 5000);
  // Waits (up to `ms`) for the client to close the connection; true when it did.
  bool client_closed(int ms = 5000);

 private:
  void run();
  // Waits until `s` has something to read (bytes, a close, a connection);
  // false once the destructor asks the thread to end.
  bool wait_readable(int s);
  // Reads until `want` bytes came, the client closed (*closed) or the
  // thread is asked to end; returns what came.
  std::string read_exactly(int s, size_t want, bool *closed);
  void mark_script_done();

  std::vector<ScriptStep> script_;
  bool close_after_script_;
  sockaddr_in address_{};
  int listener_ = -1;
  int conn_ = -1;              // the accepted connection; set by the thread, closed after it ends
  os_wakeup *stop_ = nullptr;  // signalled once by the destructor
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> received_;  // guarded by mutex_
  bool script_done_ = false;           // every step ran, or the client stopped; guarded by mutex_
  bool client_closed_ = false;         // the client closed its end; guarded by mutex_
  std::thread thread_;
};

// The 4-byte IPv4 address of `a` followed by its 2-byte port, both in
// network byte order, as SOCKS5 requests and answers carry them.
std::string socks_addr_bytes(const sockaddr_in &a);

}  // namespace vt

#endif  // VANTREL_SOCKS_SCRIPTED_H
