// bench_net_echo.cpp - runs the network echo benchmark and prints its table.
//
// Starts each echo server (net_echo_libuv, net_echo_vantrel) as a process of
// its own on free loopback ports, drives both with the same load client
// (net_load_client, also a process of its own) through every case, and
// prints one table with the two side by side and their ratio, then the goals
// the library's echo is held to.  The three programs are looked for beside
// this one.  Servers are stopped however the run ends.  With --pin the
// servers share two processors and the client has four others, so that the
// scheduler's placement does not move the ratios from run to run.
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

struct Case {
  bool udp;
  int conns;
  int size;
  int inflight;
};

struct Server {
  std::string name;
  std::string path;
  pid_t pid = -1;
  int tcp_port = 0;
  int udp_port = 0;
};

using Result = std::map<std::string, double>;  // the client's RESULT fields

std::vector<Server> *running = nullptr;  // for the signal handler

// Processors of the servers and of the client with --pin (empty: unpinned).
struct Placement {
  cpu_set_t server, client;
  bool pinned = false;
};
Placement placement;

// Pins the servers to processors 1 and 2 and the client to 3 to 6: false
// when the machine has fewer than seven.
bool make_placement() {
  if (std::thread::hardware_concurrency() < 7) return false;
  CPU_ZERO(&placement.server);
  CPU_ZERO(&placement.client);
  for (int cpu = 1; cpu <= 2; ++cpu) CPU_SET(cpu, &placement.server);
  for (int cpu = 3; cpu <= 6; ++cpu) CPU_SET(cpu, &placement.client);
  placement.pinned = true;
  return true;
}

void stop_servers() {
  if (!running) return;
  for (Server &s : *running)
    if (s.pid > 0) kill(s.pid, SIGTERM);
  for (Server &s : *running) {
    if (s.pid <= 0) continue;
    for (int i = 0; i < 300; ++i) {
      if (waitpid(s.pid, nullptr, WNOHANG) == s.pid) {
        s.pid = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (s.pid > 0) {
      kill(s.pid, SIGKILL);
      waitpid(s.pid, nullptr, 0);
      s.pid = -1;
    }
  }
}

void on_signal(int sig) {
  if (running)
    for (Server &s : *running)
      if (s.pid > 0) kill(s.pid, SIGKILL);
  signal(sig, SIG_DFL);
  raise(sig);
}

std::string own_dir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = 0;
  std::string p(buf);
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

// Starts `argv` with its standard output on a pipe, on the processors in
// `cpus` when it is not null; returns the pid and the pipe's read end, or -1.
pid_t spawn_piped(const std::vector<std::string> &args, const cpu_set_t *cpus, int *out_fd) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addclose(&fa, fds[1]);
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  // A child starts with its parent's processor set, so this process takes
  // the child's set for the moment of the spawn.
  cpu_set_t own;
  const bool pin = cpus != nullptr && sched_getaffinity(0, sizeof own, &own) == 0;
  if (pin) sched_setaffinity(0, sizeof *cpus, cpus);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  if (pin) sched_setaffinity(0, sizeof own, &own);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return -1;
  }
  *out_fd = fds[0];
  return pid;
}

// Reads one line from `fd`, waiting at most `timeout_ms`; empty on timeout or EOF.
std::string read_line(int fd, int timeout_ms) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) return {};
    char c;
    if (read(fd, &c, 1) != 1) return {};
    if (c == '\n') return line;
    line += c;
  }
}

Result parse_fields(const std::string &line) {
  Result r;
  size_t at = 0;
  while (at < line.size()) {
    size_t end = line.find(' ', at);
    if (end == std::string::npos) end = line.size();
    std::string tok = line.substr(at, end - at);
    size_t eq = tok.find('=');
    if (eq != std::string::npos) r[tok.substr(0, eq)] = std::atof(tok.c_str() + eq + 1);
    at = end + 1;
  }
  return r;
}

bool start_server(Server &s) {
  int fd = -1;
  s.pid = spawn_piped({s.path}, placement.pinned ? &placement.server : nullptr, &fd);
  if (s.pid < 0) return false;
  std::string line = read_line(fd, 10000);
  close(fd);
  Result r = parse_fields(line);
  s.tcp_port = static_cast<int>(r["tcp_port"]);
  s.udp_port = static_cast<int>(r["udp_port"]);
  return line.rfind("READY", 0) == 0 && s.tcp_port > 0 && s.udp_port > 0;
}

Result run_client(const std::string &client, const Server &s, const Case &c, double duration, double warmup) {
  std::vector<std::string> args = {client,
                                   "--port", std::to_string(c.udp ? s.udp_port : s.tcp_port),
                                   "--conns", std::to_string(c.conns),
                                   "--size", std::to_string(c.size),
                                   "--inflight", std::to_string(c.inflight),
                                   "--duration", std::to_string(duration),
                                   "--warmup", std::to_string(warmup)};
  if (c.udp) args.push_back("--udp");
  int fd = -1;
  pid_t pid = spawn_piped(args, placement.pinned ? &placement.client : nullptr, &fd);
  if (pid < 0) return {};
  Result r;
  int timeout_ms = static_cast<int>((duration + warmup) * 1000) + 15000;
  for (std::string line; !(line = read_line(fd, timeout_ms)).empty();)
    if (line.rfind("RESULT", 0) == 0) r = parse_fields(line);
  close(fd);
  int status = 0;
  waitpid(pid, &status, 0);
  r["exit"] = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  return r;
}

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Medians over the repeats of one case on one server (loss: the worst run).
struct Cell {
  double rate = NAN, mbps = NAN, p50 = NAN, p99 = NAN, loss = NAN;
  bool failed = false;
};

Cell summarise(const std::vector<Result> &runs) {
  Cell c;
  std::vector<double> rate, mbps, p50, p99;
  for (const Result &r : runs) {
    if (!r.count("rate") || r.at("exit") != 0) c.failed = true;
    if (!r.count("rate")) continue;
    rate.push_back(r.at("rate"));
    mbps.push_back(r.at("mbps"));
    p50.push_back(r.at("p50_us"));
    p99.push_back(r.at("p99_us"));
    c.loss = std::isnan(c.loss) ? r.at("loss_pct") : std::max(c.loss, r.at("loss_pct"));
  }
  c.rate = median(rate);
  c.mbps = median(mbps);
  c.p50 = median(p50);
  c.p99 = median(p99);
  return c;
}

std::string label(const Case &c) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s %2d %-5s %5d B %2d in flight", c.udp ? "udp" : "tcp", c.conns,
                c.udp ? "peers" : (c.conns == 1 ? "conn" : "conns"), c.size, c.inflight);
  return buf;
}

std::string cell_text(const Cell &c) {
  char buf[96];
  if (std::isnan(c.rate)) return "(not run)                                 ";
  std::snprintf(buf, sizeof buf, "%9.0f %8.1f %7.1f %7.1f %6.2f%s", c.rate, c.mbps, c.p50, c.p99, c.loss,
                c.failed ? "!" : " ");
  return buf;
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: bench_net_echo [--duration S] [--warmup S] [--repeat N] [--only libuv|vantrel] [--pin]\n"
               "Runs net_echo_libuv and net_echo_vantrel against net_load_client (all beside this program).\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char **argv) {
  double duration = 2.0, warmup = 0.3;
  int repeat = 1;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--pin") {
      if (!make_placement()) {
        std::fprintf(stderr, "bench_net_echo: --pin needs at least 7 processors\n");
        return 1;
      }
      continue;
    }
    if (i + 1 >= argc) usage();
    if (a == "--duration") duration = std::atof(argv[++i]);
    else if (a == "--warmup") warmup = std::atof(argv[++i]);
    else if (a == "--repeat") repeat = std::max(1, std::atoi(argv[++i]));
    else if (a == "--only") only = argv[++i];
    else usage();
  }
  std::string dir = own_dir(), client = dir + "/net_load_client";
  std::vector<Server> servers;
  for (const char *name : {"libuv", "vantrel"}) {
    std::string path = dir + "/net_echo_" + name;
    if ((only.empty() || only == name) && access(path.c_str(), X_OK) == 0) servers.push_back({name, path});
  }
  if (servers.empty() || access(client.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "bench_net_echo: net_load_client or the echo servers are missing in %s\n", dir.c_str());
    return 1;
  }
  running = &servers;
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  for (Server &s : servers)
    if (!start_server(s)) {
      std::fprintf(stderr, "bench_net_echo: %s did not start\n", s.name.c_str());
      stop_servers();
      return 1;
    }

  std::vector<Case> cases;
  for (int conns : {1, 64})
    for (int size : {64, 4096})
      for (int inflight : {1, 16}) cases.push_back({false, conns, size, inflight});
  cases.push_back({true, 64, 64, 1});
  cases.push_back({true, 64, 64, 16});

  // Repeats and servers interleave, so that drift of the machine hits both alike.
  std::vector<std::map<std::string, Cell>> cells(cases.size());
  for (size_t k = 0; k < cases.size(); ++k) {
    std::map<std::string, std::vector<Result>> runs;
    for (int r = 0; r < repeat; ++r)
      for (const Server &s : servers) runs[s.name].push_back(run_client(client, s, cases[k], duration, warmup));
    for (const Server &s : servers) cells[k][s.name] = summarise(runs[s.name]);
    std::fprintf(stderr, "  done: %s\n", label(cases[k]).c_str());
  }
  stop_servers();

  unsigned cores = std::thread::hardware_concurrency();
  std::printf("\nFramed echo over loopback (%u cores): each server its own process, driven by the same client;\n"
              "%.1f s per cell after %.1f s warm-up, median of %d run(s).  rate = round trips/s (UDP: datagrams\n"
              "echoed/s); MB/s = payload each way; p50/p99 = round-trip latency in microseconds; loss %% of\n"
              "datagrams sent (worst run); ! = a run reported errors.%s\n\n",
              cores, duration, warmup, repeat,
              placement.pinned ? "\nPinned: the servers on processors 1-2, the client on 3-6." : "");
  std::printf("%-33s | %-42s | %-42s | vantrel/libuv\n", "", "libuv", "vantrel");
  std::printf("%-33s |", "case");
  for (int i = 0; i < 2; ++i) std::printf(" %9s %8s %7s %7s %6s  |", "rate", "MB/s", "p50", "p99", "loss%");
  std::printf(" %6s %6s\n", "rate", "p50");
  auto ratio = [](double a, double b) { return (std::isnan(a) || std::isnan(b) || b == 0) ? NAN : a / b; };
  for (size_t k = 0; k < cases.size(); ++k) {
    Cell u = cells[k].count("libuv") ? cells[k]["libuv"] : Cell{};
    Cell v = cells[k].count("vantrel") ? cells[k]["vantrel"] : Cell{};
    std::printf("%-33s | %s | %s | %6.2f %6.2f\n", label(cases[k]).c_str(), cell_text(u).c_str(), cell_text(v).c_str(),
                ratio(v.rate, u.rate), ratio(v.p50, u.p50));
  }

  if (cells[0].count("libuv") == 0 || cells[0].count("vantrel") == 0) return 0;
  auto at = [&](bool udp, int conns, int size, int inflight) -> std::pair<Cell, Cell> {
    for (size_t k = 0; k < cases.size(); ++k) {
      const Case &c = cases[k];
      if (c.udp == udp && c.conns == conns && c.size == size && c.inflight == inflight)
        return {cells[k]["libuv"], cells[k]["vantrel"]};
    }
    return {};
  };
  auto min_ratio = [&](std::vector<std::pair<Cell, Cell>> rows) {
    double m = INFINITY;
    for (auto &[u, v] : rows) m = std::min(m, ratio(v.rate, u.rate));
    return m;
  };
  double many = min_ratio({at(false, 64, 64, 1), at(false, 64, 64, 16), at(false, 64, 4096, 1), at(false, 64, 4096, 16)});
  double piped = min_ratio({at(false, 1, 64, 16), at(false, 1, 4096, 16)});
  auto pp = at(false, 1, 64, 1);
  double pp_ratio = ratio(pp.second.p50, pp.first.p50);
  auto dg = at(true, 64, 64, 16);
  double dg_ratio = ratio(dg.second.rate, dg.first.rate);
  std::printf("\nGoals (vantrel against libuv, same run)          needed     measured   met\n");
  std::printf("64 connections, round trips and MB/s (worst row)  >= 1.00    %6.2f     %s\n", many,
              many >= 1.0 ? "yes" : "no");
  std::printf("1 connection, 16 in flight (worst size)           >= 0.90    %6.2f     %s\n", piped,
              piped >= 0.9 ? "yes" : "no");
  std::printf("ping-pong p50 (1 conn, 64 B, 1 in flight)         <= 1.20x   %6.2fx    %s\n", pp_ratio,
              pp_ratio <= 1.2 ? "yes" : "no");
  std::printf("UDP 64 peers, 16 in flight: datagrams/s           >= 1.00    %6.2f     %s\n", dg_ratio,
              dg_ratio >= 1.0 ? "yes" : "no");
  std::printf("UDP 64 peers, 16 in flight: vantrel loss          0 %%        %6.2f %%   %s\n", dg.second.loss,
              dg.second.loss == 0 ? "yes" : "no");
  return 0;
}
