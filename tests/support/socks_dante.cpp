// socks_dante.cpp - starts and stops danted for socks_dante.h.
//
// danted runs in a process group of its own, so that stopping it by its
// process id also ends the children it forks; a watchdog child does the
// same should the test process die first.  Concurrent test processes
// each get their own user, port and directory; useradd and userdel are
// retried while another process holds the password file's lock.
#include "socks_dante.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

extern char **environ;

namespace vt {

namespace {

constexpr int kStartTries = 3;      // fresh ports when danted cannot bind its port
constexpr int kReadyWaitMs = 5000;  // until danted accepts connections
constexpr int kStopWaitMs = 2000;   // SIGTERM, then SIGKILL
constexpr int kAccountTries = 100;  // useradd/userdel against a locked password file
constexpr int kPollMs = 10;

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The system tools live in the superuser's directories, which a test
// runner's PATH may lack.
std::string find_tool(const std::string &name) {
  for (const char *dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    const std::string path = dir + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// Spawns a tool with standard input from `stdin_path` (or /dev/null) and
// its output thrown away.  Returns the pid, or -1.
pid_t spawn(const std::vector<std::string> &argv, const std::string &stdin_path) {
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, stdin_path.empty() ? "/dev/null" : stdin_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Starts danted in a process group of its own, output into `out_path`.
// Returns the pid, or -1.
pid_t spawn_danted(const std::vector<std::string> &argv, const std::string &out_path) {
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  const char *out_name = out_path.c_str();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Child: only async-signal-safe calls until exec.
  ::setpgid(0, 0);
  const int in = ::open("/dev/null", O_RDONLY);
  const int out = ::open(out_name, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (in < 0 || out < 0) ::_exit(127);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(out, 2);
  ::execv(args[0], args.data());
  ::_exit(127);
}

// A watchdog for what the destructor does, should the test process die
// first (a crash, a runner's timeout): a child in a process group of its
// own waits on a pipe whose write end only the test process holds.  The
// byte written by a normal stop lets it go; end of file without it makes
// it stop danted's process group and remove the user.  Returns the
// watchdog's pid (or -1) and the write end in *write_end.
pid_t start_guard(pid_t danted_group, const std::string &userdel, const std::string &user, int *write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  const long open_max = std::min(::sysconf(_SC_OPEN_MAX), 65536L);
  char *const args[] = {const_cast<char *>(userdel.c_str()), const_cast<char *>(user.c_str()), nullptr};
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls.  It keeps nothing of the test's
    // (sockets the tests count included) but the read end.
    ::setpgid(0, 0);
    for (int fd = 0; fd < open_max; ++fd) {
      if (fd != fds[0]) ::close(fd);
    }
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    char byte;
    ssize_t n;
    do {
      n = ::read(fds[0], &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1) ::_exit(0);
    ::kill(-danted_group, SIGTERM);
    ::execv(args[0], args);
    ::_exit(0);
  }
  ::close(fds[0]);
  *write_end = fds[1];
  return pid;
}

// Runs a tool to its end; its exit status, or -1 when it did not run.
int run_tool(const std::vector<std::string> &argv, const std::string &stdin_path = "") {
  const pid_t pid = spawn(argv, stdin_path);
  if (pid < 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a tool until it succeeds or `tries` runs have failed.
bool run_tool_retrying(const std::vector<std::string> &argv, const std::string &stdin_path = "") {
  for (int i = 0; i < kAccountTries; ++i) {
    if (run_tool(argv, stdin_path) == 0) return true;
    pause_ms(kPollMs);
  }
  return false;
}

// A port that was free on loopback a moment ago.
uint16_t free_loopback_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (s >= 0) ::close(s);
  return port;
}

bool accepts_connections(const sockaddr_in &a) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok = s >= 0 && ::connect(s, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0;
  if (s >= 0) ::close(s);
  return ok;
}

std::string random_hex(size_t digits) {
  std::random_device rd;
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < digits; ++i) out += hex[rd() % 16];
  return out;
}

}  // namespace

DanteProxy::DanteProxy() {
  if (::geteuid() != 0) {
    skip_reason_ =
        "the SOCKS5 cases against danted need root: they create a throwaway system user for its "
        "username method (run the tests as root, as CI does)";
    return;
  }
  dir_ = std::make_unique<TempDir>();
  if (find_tool("danted").empty()) {
    failure_ = "danted is not installed; fix: scripts/install-deps.sh";
    return;
  }
  if (!create_user()) {
    failure_ = "cannot create the test user " + user_ + " with useradd/chpasswd";
    return;
  }
  if (!start()) {
    failure_ = "danted did not start; its output:\n" + read_file(dir_->file("danted.out")) + log();
    return;
  }
  guard_pid_ = start_guard(pid_, find_tool("userdel"), user_, &guard_write_);
}

DanteProxy::~DanteProxy() {
  stop();
  remove_user();
  if (guard_pid_ > 0) {
    const char stopped = 1;
    [[maybe_unused]] const ssize_t n = ::write(guard_write_, &stopped, 1);
    ::close(guard_write_);
    int status = 0;
    ::waitpid(guard_pid_, &status, 0);
  }
}

std::string DanteProxy::log() const { return dir_ ? read_file(dir_->file("danted.log")) : ""; }

bool DanteProxy::create_user() {
  // At most 19 characters each, the room the proxy settings have.
  user_ = "vtsocks" + std::to_string(::getpid());
  password_ = "pw" + random_hex(12);
  const std::string useradd = find_tool("useradd");
  const std::string chpasswd = find_tool("chpasswd");
  if (useradd.empty() || chpasswd.empty()) return false;
  // A user left behind by a crashed run with the same pid is taken over.
  const int rc = run_tool({useradd, "-M", "-s", "/usr/sbin/nologin", "-c", "vantrel SOCKS5 test", user_});
  if (rc != 0 && rc != 9 &&
      !run_tool_retrying({useradd, "-M", "-s", "/usr/sbin/nologin", "-c", "vantrel SOCKS5 test", user_}))
    return false;
  user_created_ = true;
  const std::string pairs = dir_->file("chpasswd.in");
  write_file(pairs, user_ + ":" + password_ + "\n");
  const bool ok = run_tool_retrying({chpasswd}, pairs);
  ::unlink(pairs.c_str());
  return ok;
}

void DanteProxy::remove_user() {
  if (!user_created_) return;
  const std::string userdel = find_tool("userdel");
  if (!userdel.empty()) run_tool_retrying({userdel, user_});
  user_created_ = false;
}

bool DanteProxy::start() {
  const std::string danted = find_tool("danted");
  for (int attempt = 0; attempt < kStartTries; ++attempt) {
    const uint16_t port = free_loopback_port();
    if (port == 0) continue;
    address_ = sockaddr_in{};
    address_.sin_family = AF_INET;
    address_.sin_port = htons(port);
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string conf = dir_->file("danted.conf");
    // Loopback only.  The username method checks the system's password
    // database, for which danted keeps root as its privileged user.
    std::string config;
    config += "logoutput: " + dir_->file("danted.log") + "\n";
    config += "internal: 127.0.0.1 port = " + std::to_string(port) + "\n";
    config += "external: 127.0.0.1\n";
    config += "socksmethod: username\n";
    config += "clientmethod: none\n";
    config += "user.privileged: root\n";
    config += "user.unprivileged: nobody\n";
    config += "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
    config += "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 command: connect udpassociate udpreply }\n";
    write_file(conf, config);
    pid_ = spawn_danted({danted, "-f", conf, "-p", dir_->file("danted.pid"), "-N", "1"}, dir_->file("danted.out"));
    if (pid_ < 0) return false;
    for (int waited = 0; waited < kReadyWaitMs; waited += kPollMs) {
      if (accepts_connections(address_)) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;  // ended on its own, most likely a port taken meanwhile
        break;
      }
      pause_ms(kPollMs);
    }
    stop();
  }
  return false;
}

void DanteProxy::stop() {
  if (pid_ <= 0) return;
  // The group id is danted's pid: the signal reaches its children too.
  ::kill(-pid_, SIGTERM);
  int status = 0;
  bool ended = false;
  for (int waited = 0; waited < kStopWaitMs && !ended; waited += kPollMs) {
    ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
    if (!ended) pause_ms(kPollMs);
  }
  ::kill(-pid_, SIGKILL);
  if (!ended) ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace vt
