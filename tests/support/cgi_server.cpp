// cgi_server.cpp - the lighttpd harness and the raw HTTP client of
// cgi_server.h.  The server runs in the foreground (-D) as a child of the
// test, so its pid is known from the fork and nothing is left behind.
#include "cgi_server.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "net_peer.h"

namespace vt {
namespace {

using namespace std::chrono_literals;

// A port the OS has just handed out and taken back; lighttpd binds it a
// moment later (a start that loses the race is retried with a new one).
int free_port() {
  uint16_t port = 0;
  raw_close(raw_tcp_listen(&port));
  return port;
}

bool executable(const std::string &path) { return access(path.c_str(), X_OK) == 0; }

// True once the child has ended (and is reaped), waiting up to `limit`.
bool reaped_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(5ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

}  // namespace

HttpResponse http_exchange(int port, const std::string &request) {
  HttpResponse response;
  const int s = raw_tcp_connect(static_cast<uint16_t>(port));
  if (s < 0) return response;
  timeval limit{10, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = send(s, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[4096];
  ssize_t n;
  while ((n = recv(s, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<size_t>(n));
  close(s);

  const size_t end_of_headers = raw.find("\r\n\r\n");
  response.headers = raw.substr(0, end_of_headers);
  if (end_of_headers != std::string::npos) response.body = raw.substr(end_of_headers + 4);
  if (raw.rfind("HTTP/1.", 0) == 0 && raw.size() > 12) response.status = std::atoi(raw.c_str() + 9);
  return response;
}

std::string CgiServer::find_lighttpd() {
  std::string dirs = getenv("PATH") != nullptr ? getenv("PATH") : "";
  dirs += ":/usr/sbin:/usr/local/sbin:/sbin";  // sbin is often missing from a user's PATH
  std::istringstream in(dirs);
  std::string dir;
  while (std::getline(in, dir, ':')) {
    if (!dir.empty() && executable(dir + "/lighttpd")) return dir + "/lighttpd";
  }
  return "";
}

CgiServer::CgiServer() {
  std::filesystem::create_directories(cgi_bin());
  const std::string lighttpd = find_lighttpd();
  if (lighttpd.empty()) {
    failure_ = "lighttpd is not installed (fix: apt-get install -y lighttpd)";
    return;
  }
  for (int attempt = 0; attempt < 5 && !started(); ++attempt) {
    if (!start_once(lighttpd)) stop();
  }
}

CgiServer::~CgiServer() { stop(); }

bool CgiServer::start_once(const std::string &lighttpd) {
  port_ = free_port();
  const std::string conf = dir_.file("lighttpd.conf");
  write_file(conf, "server.document-root = \"" + dir_.file("www") +
                       "\"\n"
                       "server.bind = \"127.0.0.1\"\n"
                       "server.port = " +
                       std::to_string(port_) +
                       "\n"
                       "server.errorlog = \"" +
                       dir_.file("error.log") +
                       "\"\n"
                       "server.modules += ( \"mod_cgi\" )\n"
                       "$HTTP[\"url\"] =~ \"^/cgi-bin/\" { cgi.assign = ( \"\" => \"\" ) }\n");
  const char *argv[] = {lighttpd.c_str(), "-D", "-f", conf.c_str(), nullptr};
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // Should the test process die without running the destructor (a crash),
    // the kernel ends the server too.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    execv(lighttpd.c_str(), const_cast<char **>(argv));
    _exit(127);
  }
  if (pid < 0) {
    failure_ = "could not start " + lighttpd;
    return false;
  }
  pid_ = pid;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;  // ended at once: the port was taken, or the configuration refused
      failure_ = "lighttpd ended at start: " + error_log();
      return false;
    }
    // Our own log says so only once our server holds the port; a connect
    // alone could reach another test's server that took the port first.
    if (error_log().find("server started") != std::string::npos) return true;
    std::this_thread::sleep_for(5ms);
  }
  failure_ = "lighttpd did not start within 5 s: " + error_log();
  return false;
}

void CgiServer::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  if (!reaped_within(pid_, 3000ms)) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

void CgiServer::install(const std::string &program, const std::string &relative_path) const {
  const std::filesystem::path target = std::filesystem::path(cgi_bin()) / relative_path;
  std::filesystem::create_directories(target.parent_path());
  std::filesystem::copy_file(program, target, std::filesystem::copy_options::overwrite_existing);
}

void CgiServer::install_script(const std::string &text, const std::string &relative_path) const {
  const std::filesystem::path target = std::filesystem::path(cgi_bin()) / relative_path;
  std::filesystem::create_directories(target.parent_path());
  write_file(target.string(), text);
  std::filesystem::permissions(target, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec);
}

}  // namespace vt
