// bench_net_echo.cpp - runs the network echo benchmark and prints its tables.
//
// Three echo servers, each a process of its own on free loopback ports: the
// library's (net_echo_vantrel, a real waiting host: one thread per channel,
// asleep in port_net_wait while its channel is empty), the libuv reference
// (net_echo_libuv, one loop on one thread per library channel, spread alike)
// and the kernel's own (net_echo_raw: a thread per TCP connection, a
// recvmmsg/sendmmsg thread per UDP port), the last showing how far the load
// client itself goes.  Every run starts its server afresh, drives it with
// net_load_client (also a process of its own) and reaps it with wait4, whose
// resource usage gives the server's CPU time and context switches per round
// trip.  The idle case holds 1000 connections open without traffic and reads
// the server's processor time from /proc at both ends of its window; the
// wait case runs net_wait_latency (in-process: two hosts on one channel).
// Runs interleave servers, cases and repeats so that drift of this shared
// machine hits all alike; the tables give medians with min-max.  With --pin
// the servers and the client run on fixed, separate processors.  The
// programs are looked for beside this one.  Servers are stopped however the
// run ends.
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <functional>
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

// What a case measures: echoes under load, the processor time of idle
// connections, or the wait of an event beside a busy host.
enum CaseKind { kEcho, kIdle, kWaitLatency };

struct Case {
  const char *name;   // for --case
  const char *title;  // the row's label
  CaseKind kind;
  bool udp;
  int conns;           // TCP connections or UDP peers
  int size;            // payload bytes
  int inflight;        // messages in flight per connection or peer
  int channels;        // library: channels with a host thread each (UDP: endpoints); libuv: loops; all: UDP ports
  int client_threads;  // threads of the load client
  int raw_udp_threads;  // raw server: threads (sockets sharing the port) per UDP port
};

// The rows of the goal table.  The client threads of the spread cases are
// what took the raw servers furthest on this 15-processor machine (more
// only took processors from the servers).
const Case kCases[] = {
    {"pingpong", "tcp  1 conn     64 B  1 in flight", kEcho, false, 1, 64, 1, 1, 1, 1},
    {"1c-64", "tcp  1 conn     64 B 16 in flight", kEcho, false, 1, 64, 16, 1, 1, 1},
    {"1c-4k", "tcp  1 conn   4096 B 16 in flight", kEcho, false, 1, 4096, 16, 1, 1, 1},
    {"64c-64", "tcp 64 conns    64 B 16 in flight", kEcho, false, 64, 64, 16, 1, 4, 1},
    {"64c-4k", "tcp 64 conns  4096 B 16 in flight", kEcho, false, 64, 4096, 16, 1, 4, 1},
    {"64c-64-4ch", "tcp 64 conns    64 B 16, 4 chans", kEcho, false, 64, 64, 16, 4, 6, 1},
    {"udp", "udp 64 peers    64 B 16, 1 port", kEcho, true, 64, 64, 16, 1, 4, 4},
    {"udp-8ch", "udp 64 peers    64 B 16, 8 ports", kEcho, true, 64, 64, 16, 8, 8, 1},
    {"idle", "tcp 1000 conns idle, hosts waiting", kIdle, false, 1000, 0, 0, 1, 1, 1},
    {"wait", "2 hosts on 1 channel, 1 busy, bursts", kWaitLatency, false, 0, 0, 0, 1, 0, 1},
};

enum ServerKind { kLibuv, kVantrel, kRaw, kServerKinds };
const char *const kServerNames[kServerKinds] = {"libuv", "vantrel", "raw"};

// The idle case: seconds measured after the accepts have settled (the
// client holds its connections for one settling time more), and the
// library's connection slots (the thousand, the listener, the UDP endpoint).
constexpr double kIdleSeconds = 3.0, kIdleSettle = 0.5;
constexpr int kIdleSlots = 1024;
// The wait case: seconds of bursts; its processors with --pin (two hosts,
// the I/O thread, the peer).
constexpr double kWaitSeconds = 3.0;
constexpr int kWaitCpus = 4;

// Who runs a case: the raw server only under load (a thousand idle threads
// say nothing), the wait case only in the library (it is one program).
bool runs_on(const Case &c, ServerKind kind) {
  if (c.kind == kWaitLatency) return kind == kVantrel;
  return c.kind == kEcho || kind != kRaw;
}

// The server's arguments for a case: how many UDP ports, for libuv as many
// loops on threads of their own, for the library as many channels and host
// threads.
std::vector<std::string> server_args(ServerKind kind, const std::string &path, const Case &c) {
  const std::string n = std::to_string(c.channels);
  std::vector<std::string> args = {path};
  if (kind == kVantrel) args.insert(args.end(), {"--channels", n});
  else args.insert(args.end(), {"--udp-ports", n});
  if (kind == kLibuv) args.insert(args.end(), {"--loops", n});
  if (kind == kRaw && c.raw_udp_threads > 1)
    args.insert(args.end(), {"--udp-threads", std::to_string(c.raw_udp_threads)});
  if (kind == kVantrel && c.kind == kIdle) args.insert(args.end(), {"--max-conns", std::to_string(kIdleSlots)});
  return args;
}

using Result = std::map<std::string, double>;  // the fields of a "KEY=VALUE ..." line

// One client run against one server (the wait case: one run of its program).
// The echo cases add cpu_us (server CPU time, user + system, per echo) and
// cs (server context switches per echo) to the client's fields.
struct Run {
  Result client;  // its RESULT fields; the idle case adds cpu_pct
  bool ok = false;             // the server started and the client reported without errors
};

pid_t running_server = -1;  // for the signal handler

// Processors of the servers and the client with --pin: the servers from
// processor 1 on (one per host thread and one for the I/O thread, or one
// per raw UDP thread where that is more), the client on one per thread
// right after them, or on as many as are left.
bool pinned = false;

bool place(const Case &c, cpu_set_t *server, cpu_set_t *client) {
  const int cpus = static_cast<int>(std::thread::hardware_concurrency());
  const int server_cpus =
      c.kind == kWaitLatency ? kWaitCpus : std::max(c.channels + 1, c.raw_udp_threads * c.channels);
  const int client_cpus = std::min(c.client_threads, cpus - 1 - server_cpus);
  if (client_cpus < 1 && c.kind != kWaitLatency) return false;
  CPU_ZERO(server);
  CPU_ZERO(client);
  for (int i = 0; i < server_cpus; ++i) CPU_SET(1 + i, server);
  for (int i = 0; i < client_cpus; ++i) CPU_SET(1 + server_cpus + i, client);
  return true;
}

void on_signal(int sig) {
  if (running_server > 0) kill(running_server, SIGKILL);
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

// Starts `args` with its standard output on a pipe, on the processors in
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

// The ports the client is pointed at: the TCP port, or every UDP port.
std::string client_ports(const Result &ready, const Case &c) {
  if (!c.udp) return std::to_string(static_cast<int>(ready.at("tcp_port")));
  std::string ports;
  for (int i = 0; i < c.channels; ++i) {
    auto it = ready.find("udp_port_" + std::to_string(i));
    if (it == ready.end() || it->second <= 0) return {};
    ports += (i ? "," : "") + std::to_string(static_cast<int>(it->second));
  }
  return ports;
}

// Runs `args` to its end and returns the fields of its RESULT line, with
// "exit"; `on_line` sees every line as it comes.
Result run_program(const std::vector<std::string> &args, double seconds, const cpu_set_t *cpus,
                   const std::function<void(const std::string &)> &on_line = {}) {
  int fd = -1;
  pid_t pid = spawn_piped(args, cpus, &fd);
  if (pid < 0) return {};
  Result r;
  int timeout_ms = static_cast<int>(seconds * 1000) + 15000;
  for (std::string line; !(line = read_line(fd, timeout_ms)).empty();) {
    if (on_line) on_line(line);
    if (line.rfind("RESULT", 0) == 0) r = parse_fields(line);
  }
  close(fd);
  int status = 0;
  waitpid(pid, &status, 0);
  r["exit"] = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  return r;
}

std::vector<std::string> client_args(const std::string &client, const std::string &ports, const Case &c,
                                     double duration, double warmup) {
  std::vector<std::string> args = {client, "--port", ports, "--conns", std::to_string(c.conns),
                                   "--threads", std::to_string(c.client_threads)};
  if (c.kind == kIdle) {
    args.insert(args.end(), {"--idle-only", "--duration", std::to_string(kIdleSeconds + kIdleSettle), "--warmup",
                             std::to_string(kIdleSettle)});
    return args;
  }
  args.insert(args.end(), {"--size", std::to_string(c.size), "--inflight", std::to_string(c.inflight), "--duration",
                           std::to_string(duration), "--warmup", std::to_string(warmup)});
  if (c.udp) args.push_back("--udp");
  return args;
}

// Processor time of every thread of process `pid` so far, in seconds (the
// scheduler's nanosecond count; NaN when it cannot be read).
double process_cpu_seconds(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR *dir = opendir(tasks.c_str());
  if (dir == nullptr) return NAN;
  double total = 0;
  while (const dirent *e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream stat(tasks + "/" + e->d_name + "/schedstat");
    double ns = 0;
    if (stat >> ns) total += ns / 1e9;
  }
  closedir(dir);
  return total;
}

// The idle case's client: the server's processor time over the window that
// begins when the client announces it (IDLE_FROM), as a percentage of one
// processor.  The client holds its connections for a margin beyond the
// window, so that their closing falls outside it.
Result run_idle_client(const std::vector<std::string> &args, pid_t server, const cpu_set_t *cpus) {
  double cpu_pct = NAN;
  Result r = run_program(args, kIdleSeconds + 2 * kIdleSettle, cpus, [&](const std::string &line) {
    if (line != "IDLE_FROM") return;
    const double cpu_from = process_cpu_seconds(server);
    const auto from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(kIdleSeconds));
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - from;
    cpu_pct = (process_cpu_seconds(server) - cpu_from) / wall.count() * 100;
  });
  r["cpu_pct"] = cpu_pct;
  return r;
}

// Stops the server (SIGTERM, then SIGKILL after 3 s) and returns its usage.
rusage reap_server(pid_t pid) {
  rusage use{};
  kill(pid, SIGTERM);
  for (int i = 0; i < 300; ++i) {
    if (wait4(pid, nullptr, WNOHANG, &use) == pid) return use;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  wait4(pid, nullptr, 0, &use);
  return use;
}

double seconds(const timeval &t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// The wait case: one run of net_wait_latency, on the servers' processors.
Run run_wait_latency(const std::string &dir, const Case &c) {
  cpu_set_t cpus, unused;
  const bool pin = pinned && place(c, &cpus, &unused);
  Run run;
  run.client = run_program({dir + "/net_wait_latency", "--duration", std::to_string(kWaitSeconds)}, kWaitSeconds,
                           pin ? &cpus : nullptr);
  run.ok = run.client.count("max_us") && run.client.at("exit") == 0;
  return run;
}

Run run_once(ServerKind kind, const std::string &dir, const Case &c, double duration, double warmup) {
  if (c.kind == kWaitLatency) return run_wait_latency(dir, c);
  cpu_set_t server_cpus, client_cpus;
  const bool pin = pinned && place(c, &server_cpus, &client_cpus);
  Run run;
  int fd = -1;
  std::string path = dir + "/net_echo_" + kServerNames[kind];
  pid_t pid = spawn_piped(server_args(kind, path, c), pin ? &server_cpus : nullptr, &fd);
  if (pid < 0) return run;
  running_server = pid;
  std::string line = read_line(fd, 10000);
  close(fd);
  Result ready = parse_fields(line);
  std::string ports = line.rfind("READY", 0) == 0 ? client_ports(ready, c) : std::string();
  if (!ports.empty()) {
    std::vector<std::string> args = client_args(dir + "/net_load_client", ports, c, duration, warmup);
    const cpu_set_t *cpus = pin ? &client_cpus : nullptr;
    run.client = c.kind == kIdle ? run_idle_client(args, pid, cpus) : run_program(args, duration + warmup, cpus);
  }
  rusage use = reap_server(pid);
  running_server = -1;
  if (c.kind == kIdle) {
    run.ok = run.client.count("conns") && run.client.at("exit") == 0 && !std::isnan(run.client.at("cpu_pct"));
    return run;
  }
  if (!run.client.count("rate")) return run;
  run.ok = run.client.at("exit") == 0;
  double echoes = run.client.at("received");
  if (echoes > 0) {
    run.client["cpu_us"] = (seconds(use.ru_utime) + seconds(use.ru_stime)) * 1e6 / echoes;
    run.client["cs"] = static_cast<double>(use.ru_nvcsw + use.ru_nivcsw) / echoes;
  }
  return run;
}

// Median, least and greatest of the numbers that are not NaN.
struct Spread {
  double median = NAN, min = NAN, max = NAN;
};

Spread spread(std::vector<double> v) {
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return {n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.front(), v.back()};
}

double field(const Run &r, const char *name) { return r.client.count(name) ? r.client.at(name) : NAN; }
double ratio(double a, double b) { return (std::isnan(a) || std::isnan(b) || b == 0) ? NAN : a / b; }

// What the tables show of one case: per server the runs of every repeat, in
// repeat order, so that ratios are taken within a repeat.
struct CaseRuns {
  std::vector<Run> by_server[kServerKinds];

  std::vector<double> values(ServerKind k, const char *name) const {
    std::vector<double> v;
    for (const Run &r : by_server[k]) v.push_back(field(r, name));
    return v;
  }
  Spread of(ServerKind k, const char *name) const { return spread(values(k, name)); }
  // vantrel's value over `against`'s, run by run.
  Spread ratio_to(ServerKind against, const char *name) const {
    std::vector<double> v;
    for (size_t i = 0; i < by_server[kVantrel].size() && i < by_server[against].size(); ++i)
      v.push_back(ratio(field(by_server[kVantrel][i], name), field(by_server[against][i], name)));
    return spread(v);
  }
  bool failed(ServerKind k) const {
    return std::any_of(by_server[k].begin(), by_server[k].end(), [](const Run &r) { return !r.ok; });
  }
};

// Colour only for a terminal: a file or a pipe gets plain text.
bool use_colour() { return isatty(STDOUT_FILENO) && std::getenv("NO_COLOR") == nullptr; }

std::string verdict(bool met) {
  const char *word = met ? "yes" : "no";
  if (!use_colour()) return word;
  return std::string(met ? "\033[32m" : "\033[31m") + word + "\033[0m";
}

// `v` with `decimals` decimals in `width` columns, or "-" when it was not measured.
std::string number(double v, int decimals, int width = 0) {
  char buf[32];
  if (std::isnan(v)) std::snprintf(buf, sizeof buf, "%*s", width, "-");
  else std::snprintf(buf, sizeof buf, "%*.*f", width, decimals, v);
  return buf;
}

// "median (min-max)", or "-".
std::string spread_text(const Spread &s, int decimals = 2) {
  if (std::isnan(s.median)) return "-";
  return number(s.median, decimals) + " (" + number(s.min, decimals) + "-" + number(s.max, decimals) + ")";
}

std::string rate_text(const CaseRuns &cr, ServerKind k) {
  char buf[32];
  Spread s = cr.of(k, "rate");
  if (std::isnan(s.median)) return "        - ";
  std::snprintf(buf, sizeof buf, "%8.0fk%s", s.median / 1e3, cr.failed(k) ? "!" : " ");
  return buf;
}

// One column group: libuv's and vantrel's medians and vantrel/libuv.
std::string beside_libuv(const CaseRuns &cr, const char *name, int decimals) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s %s %-18s", number(cr.of(kLibuv, name).median, decimals, 7).c_str(),
                number(cr.of(kVantrel, name).median, decimals, 7).c_str(),
                spread_text(cr.ratio_to(kLibuv, name)).c_str());
  return buf;
}

void print_echo_tables(const std::vector<const Case *> &cases, const std::vector<CaseRuns> &runs) {
  std::printf("%-34s | %9s  %9s  %9s  | %-18s %-18s | %6s %7s %6s | %-18s %-18s\n", "case", "libuv", "vantrel", "raw",
              "rate v/libuv", "rate v/raw", "libuv", "vantrel", "raw", "CPU v/libuv", "CPU v/raw");
  for (size_t k = 0; k < cases.size(); ++k) {
    if (cases[k]->kind != kEcho) continue;
    const CaseRuns &cr = runs[k];
    std::printf("%-34s | %s %s %s | %-18s %-18s | %s %s %s | %-18s %-18s\n", cases[k]->title,
                rate_text(cr, kLibuv).c_str(), rate_text(cr, kVantrel).c_str(), rate_text(cr, kRaw).c_str(),
                spread_text(cr.ratio_to(kLibuv, "rate")).c_str(), spread_text(cr.ratio_to(kRaw, "rate")).c_str(),
                number(cr.of(kLibuv, "cpu_us").median, 2, 6).c_str(),
                number(cr.of(kVantrel, "cpu_us").median, 2, 7).c_str(),
                number(cr.of(kRaw, "cpu_us").median, 2, 6).c_str(), spread_text(cr.ratio_to(kLibuv, "cpu_us")).c_str(),
                spread_text(cr.ratio_to(kRaw, "cpu_us")).c_str());
  }

  std::printf("\nRound trip as the client saw it (us): p50, p99 and p99.9, libuv, vantrel and vantrel/libuv;\n"
              "loss %% (worst run) and server context switches per round trip, libuv / vantrel / raw\n\n");
  std::printf("%-34s | %-34s | %-34s | %-34s | %-17s | %s\n", "case", "p50   libuv vantrel v/libuv",
              "p99   libuv vantrel v/libuv", "p99.9 libuv vantrel v/libuv", "loss u / v / raw", "cs u / v / raw");
  for (size_t k = 0; k < cases.size(); ++k) {
    if (cases[k]->kind != kEcho) continue;
    const CaseRuns &cr = runs[k];
    std::printf("%-34s | %s | %s | %s | %s %s %s | %s %s %s\n", cases[k]->title, beside_libuv(cr, "p50_us", 1).c_str(),
                beside_libuv(cr, "p99_us", 1).c_str(), beside_libuv(cr, "p999_us", 1).c_str(),
                number(cr.of(kLibuv, "loss_pct").max, 2, 5).c_str(),
                number(cr.of(kVantrel, "loss_pct").max, 2, 5).c_str(),
                number(cr.of(kRaw, "loss_pct").max, 2, 5).c_str(), number(cr.of(kLibuv, "cs").median, 3).c_str(),
                number(cr.of(kVantrel, "cs").median, 3).c_str(), number(cr.of(kRaw, "cs").median, 3).c_str());
  }
}

void print_other_rows(const std::vector<const Case *> &cases, const std::vector<CaseRuns> &runs) {
  for (size_t k = 0; k < cases.size(); ++k) {
    const CaseRuns &cr = runs[k];
    if (cases[k]->kind == kIdle)
      std::printf("\n%s: server CPU, %% of one processor over %.1f s: libuv %s%s, vantrel %s%s\n", cases[k]->title,
                  kIdleSeconds, spread_text(cr.of(kLibuv, "cpu_pct")).c_str(), cr.failed(kLibuv) ? " !" : "",
                  spread_text(cr.of(kVantrel, "cpu_pct")).c_str(), cr.failed(kVantrel) ? " !" : "");
    if (cases[k]->kind == kWaitLatency)
      std::printf("\n%s (net_wait_latency, %.1f s): wait from send to port_net_recv (us): max %s, p99 %s, "
                  "p50 %s%s\n",
                  cases[k]->title, kWaitSeconds, spread_text(cr.of(kVantrel, "max_us"), 0).c_str(),
                  spread_text(cr.of(kVantrel, "p99_us"), 0).c_str(), spread_text(cr.of(kVantrel, "p50_us"), 0).c_str(),
                  cr.failed(kVantrel) ? " !" : "");
  }
}

void print_tables(const std::vector<const Case *> &cases, const std::vector<CaseRuns> &runs, double duration,
                  double warmup, int repeat) {
  std::printf("\nFramed echo over loopback (%u processors), every server a process of its own, driven by the same\n"
              "client: %.1f s per run after %.1f s warm-up, %d interleaved run(s); medians (min-max).  rate =\n"
              "round trips/s (UDP: datagrams echoed/s), ratios taken within each run; ! = a run reported errors.\n"
              "libuv runs one loop on a thread of its own per library channel (4 chans: 4 loops; 8 ports: 8).\n"
              "raw = thread-per-connection TCP and recvmmsg/sendmmsg threads (4 on the one UDP port, sharing\n"
              "it) per UDP port: the client's ceiling.  CPU = the server's CPU time (user + system of the whole\n"
              "process) per round trip or datagram, us.%s\n\n",
              std::thread::hardware_concurrency(), duration, warmup, repeat,
              pinned ? "\nPinned: the servers from processor 1 on, one per host thread and one more, the client on the\n"
                       "processors after them, one per thread as far as there are." : "");
  if (std::any_of(cases.begin(), cases.end(), [](const Case *c) { return c->kind == kEcho; }))
    print_echo_tables(cases, runs);
  print_other_rows(cases, runs);
}

// The goals, for the cases that ran: each a measured spread against its
// bound, judged on the median (on the worst run where `worst`).
struct Goal {
  std::string text;
  Spread measured;
  double bound;
  bool at_most;
  bool worst = false;
};

void print_goals(const std::vector<const Case *> &cases, const std::vector<CaseRuns> &runs) {
  auto find = [&](const char *name) -> const CaseRuns * {
    for (size_t k = 0; k < cases.size(); ++k)
      if (std::strcmp(cases[k]->name, name) == 0) return &runs[k];
    return nullptr;
  };
  std::vector<Goal> goals;
  auto against = [&](const char *name, ServerKind ref, const char *what, const char *field_name, double bound,
                     bool at_most, const std::string &text) {
    if (const CaseRuns *cr = find(name)) goals.push_back({text + ": " + what, cr->ratio_to(ref, field_name), bound, at_most});
  };
  auto rate_and_cpu = [&](const char *name, ServerKind ref, const std::string &text, double rate_bound) {
    const char *ref_name = kServerNames[ref];
    against(name, ref, (std::string("rate, vantrel/") + ref_name).c_str(), "rate", rate_bound, false, text);
    against(name, ref, (std::string("CPU per echo, vantrel/") + ref_name).c_str(), "cpu_us", 1.1, true, text);
  };
  against("pingpong", kLibuv, "p50, vantrel/libuv", "p50_us", 1.0, true, "1 conn ping-pong 64 B");
  against("pingpong", kLibuv, "p99, vantrel/libuv", "p99_us", 1.0, true, "1 conn ping-pong 64 B");
  rate_and_cpu("1c-64", kLibuv, "1 conn 64 B 16 in flight", 1.0);
  rate_and_cpu("1c-4k", kLibuv, "1 conn 4 KiB 16 in flight", 1.0);
  rate_and_cpu("64c-64", kLibuv, "64 conns 64 B, one host", 1.0);
  rate_and_cpu("64c-4k", kLibuv, "64 conns 4 KiB, one host", 1.0);
  rate_and_cpu("64c-64-4ch", kLibuv, "64 conns 64 B, 4 chans/hosts vs 4 loops", 1.0);
  // Every TCP row's p99 at most libuv's: the row whose median ratio is worst.
  const Case *worst_case = nullptr;
  Spread worst_p99;
  for (size_t k = 0; k < cases.size(); ++k) {
    if (cases[k]->kind != kEcho || cases[k]->udp) continue;
    Spread s = runs[k].ratio_to(kLibuv, "p99_us");
    if (worst_case == nullptr || s.median > worst_p99.median) worst_case = cases[k], worst_p99 = s;
  }
  if (worst_case) goals.push_back({std::string("every TCP row: p99, vantrel/libuv (worst: ") + worst_case->name + ")",
                                   worst_p99, 1.0, true});
  rate_and_cpu("udp", kLibuv, "UDP 64 peers, 1 endpoint", 1.3);
  if (const CaseRuns *cr = find("udp")) goals.push_back({"UDP 64 peers, 1 endpoint: vantrel loss %", cr->of(kVantrel, "loss_pct"), 0, true, true});
  rate_and_cpu("udp-8ch", kRaw, "UDP 8 endpoints/hosts vs 8 raw threads", 0.9);
  if (const CaseRuns *cr = find("udp-8ch")) goals.push_back({"UDP 8 endpoints: vantrel loss %", cr->of(kVantrel, "loss_pct"), 0, true, true});
  if (const CaseRuns *cr = find("idle"))
    goals.push_back({"1000 idle conns, hosts waiting: vantrel CPU % of 1 proc", cr->of(kVantrel, "cpu_pct"), 1.0, true});
  if (const CaseRuns *cr = find("wait"))
    goals.push_back({"longest wait of an event beside a waiting host, us", cr->of(kVantrel, "max_us"), 1000, true});

  std::printf("\nGoals (same runs; medians (min-max), loss judged on the worst run)\n");
  std::printf("%-72s %-10s %-24s %s\n", "goal", "needed", "measured", "met");
  for (const Goal &g : goals) {
    const double judged = g.worst ? g.measured.max : g.measured.median;
    if (std::isnan(judged)) continue;
    const bool met = g.at_most ? judged <= g.bound : judged >= g.bound;
    const int decimals = g.bound >= 100 ? 0 : 2;
    std::printf("%-72s %s %-7s %-24s %s\n", g.text.c_str(), g.at_most ? "<=" : ">=", number(g.bound, decimals).c_str(),
                spread_text(g.measured, decimals).c_str(), verdict(met).c_str());
  }
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: bench_net_echo [--duration S] [--warmup S] [--repeat N] [--case NAME]... [--pin]\n"
               "Runs net_echo_libuv, net_echo_vantrel and net_echo_raw against net_load_client, and\n"
               "net_wait_latency (all beside this program), every case on every server once per repeat.\n"
               "Defaults: 1.5 s runs after 0.3 s warm-up (idle and wait: 3 s each), 3 repeats: about\n"
               "3 minutes in all (one case: about 20 s).  Cases:\n");
  for (const Case &c : kCases) std::fprintf(stderr, "  %-11s %s\n", c.name, c.title);
  std::exit(2);
}

const Case *case_named(const std::string &name) {
  for (const Case &c : kCases)
    if (name == c.name) return &c;
  return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
  double duration = 1.5, warmup = 0.3;
  int repeat = 3;
  std::vector<const Case *> cases;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--pin") {
      pinned = true;
      continue;
    }
    if (i + 1 >= argc) usage();
    if (a == "--duration") duration = std::atof(argv[++i]);
    else if (a == "--warmup") warmup = std::atof(argv[++i]);
    else if (a == "--repeat") repeat = std::max(1, std::atoi(argv[++i]));
    else if (a == "--case" && case_named(argv[i + 1])) cases.push_back(case_named(argv[++i]));
    else usage();
  }
  if (duration <= 0 || warmup < 0) usage();
  if (cases.empty())
    for (const Case &c : kCases) cases.push_back(&c);
  cpu_set_t unused_server, unused_client;
  for (const Case *c : cases)
    if (pinned && !place(*c, &unused_server, &unused_client)) {
      std::fprintf(stderr, "bench_net_echo: --pin has too few processors for case %s\n", c->name);
      return 1;
    }
  std::string dir = own_dir();
  for (const char *program :
       {"net_load_client", "net_echo_libuv", "net_echo_vantrel", "net_echo_raw", "net_wait_latency"})
    if (access((dir + "/" + program).c_str(), X_OK) != 0) {
      std::fprintf(stderr, "bench_net_echo: %s is missing in %s\n", program, dir.c_str());
      return 1;
    }
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);

  // Repeats outermost, servers innermost: a slow spell of the machine falls
  // on neighbouring runs of all three servers, not on one server's repeats.
  std::vector<CaseRuns> runs(cases.size());
  for (int r = 0; r < repeat; ++r)
    for (size_t k = 0; k < cases.size(); ++k) {
      for (int s = 0; s < kServerKinds; ++s) {
        if (!runs_on(*cases[k], static_cast<ServerKind>(s))) continue;
        Run run = run_once(static_cast<ServerKind>(s), dir, *cases[k], duration, warmup);
        if (!run.ok) std::fprintf(stderr, "  %s on %s: run %d failed\n", cases[k]->name, kServerNames[s], r + 1);
        runs[k].by_server[s].push_back(run);
      }
      std::fprintf(stderr, "  done: repeat %d/%d %s\n", r + 1, repeat, cases[k]->name);
    }
  print_tables(cases, runs, duration, warmup, repeat);
  print_goals(cases, runs);
  return 0;
}
