// socks_dante.h - a real SOCKS5 proxy for the tests: dante's danted on a
// free loopback port, with username/password authentication against a
// throwaway system user.  Running it needs root (the user is created with
// useradd/chpasswd and danted checks passwords in the system database);
// otherwise nothing starts and skip_reason() says why.  The destructor stops
// danted by its process id and removes the user, whatever the test did; a
// watchdog process does both should the test process die first.
#ifndef VANTREL_SOCKS_DANTE_H
#define VANTREL_SOCKS_DANTE_H

#include <netinet/in.h>
#include <sys/types.h>

#include <memory>
#include <string>

#include "test_support.h"

namespace vt {

class DanteProxy {
 public:
  DanteProxy();
  ~DanteProxy();
  DanteProxy(const DanteProxy &) = delete;
  DanteProxy &operator=(const DanteProxy &) = delete;

  // True when danted runs and accepts connections.
  bool running() const { return pid_ > 0; }
  // Non-empty when the cases are to be skipped (not root), with the reason.
  const std::string &skip_reason() const { return skip_reason_; }
  // Non-empty when danted should have run and did not, with what went wrong.
  const std::string &failure() const { return failure_; }

  sockaddr_in address() const { return address_; }
  const std::string &user() const { return user_; }
  const std::string &password() const { return password_; }
  // danted's own log, for failure messages.
  std::string log() const;

 private:
  bool create_user();
  void remove_user();
  bool start();
  void stop();

  std::unique_ptr<TempDir> dir_;  // configuration, pid file and log
  sockaddr_in address_{};
  std::string user_;
  std::string password_;
  bool user_created_ = false;
  pid_t pid_ = -1;        // danted, leader of its own process group
  pid_t guard_pid_ = -1;  // the watchdog (socks_dante.cpp)
  int guard_write_ = -1;  // write end of the watchdog's pipe
  std::string skip_reason_;
  std::string failure_;
};

}  // namespace vt

#endif  // VANTREL_SOCKS_DANTE_H
