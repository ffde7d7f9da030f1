// bench_net_echo.cpp - runs the network echo benchmark and prints its table.
//
// Three echo servers, each a process of its own on free loopback ports: the
// library's (net_echo_vantrel, a real waiting host: one thread per channel,
// asleep in port_net_wait while its channel is empty), the libuv reference
// (net_echo_libuv, one loop on one thread) and the kernel's own
// (net_echo_raw: a thread per TCP connection, a recvmmsg/sendmmsg thread per
// UDP port), the last showing how far the load client itself goes.  Every
// run starts its server afresh, drives it with net_load_client (also a
// process of its own) and reaps it with wait4, whose resource usage gives the
// server's CPU time and context switches per round trip.  Runs interleave
// servers, cases and repeats so that drift of this shared machine hits all
// alike; the table gives medians with min-max.  With --pin the servers and
// the client run on fixed, separate processors.  The three programs are
// looked for beside this one.  Servers are stopped however the run ends.
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
  const char *name;   // for --case
  const char *title;  // the row's label
  bool udp;
  int conns;           // TCP connections or UDP peers
  int size;            // payload bytes
  int inflight;        // messages in flight per connection or peer
  int channels;        // library: channels with a host thread each (UDP: endpoints); others: UDP ports
  int client_threads;  // threads of the load client
  int raw_udp_threads;  // raw server: threads (sockets sharing the port) per UDP port
};

// The rows of the goal table.  The client threads of the spread cases are
// what took the raw servers furthest on this 15-processor machine (more
// only took processors from the servers).
const Case kCases[] = {
    {"pingpong", "tcp  1 conn     64 B  1 in flight", false, 1, 64, 1, 1, 1, 1},
    {"1c-64", "tcp  1 conn     64 B 16 in flight", false, 1, 64, 16, 1, 1, 1},
    {"1c-4k", "tcp  1 conn   4096 B 16 in flight", false, 1, 4096, 16, 1, 1, 1},
    {"64c-64", "tcp 64 conns    64 B 16 in flight", false, 64, 64, 16, 1, 4, 1},
    {"64c-4k", "tcp 64 conns  4096 B 16 in flight", false, 64, 4096, 16, 1, 4, 1},
    {"64c-64-4ch", "tcp 64 conns    64 B 16, 4 chans", false, 64, 64, 16, 4, 6, 1},
    {"udp", "udp 64 peers    64 B 16, 1 port", true, 64, 64, 16, 1, 4, 4},
    {"udp-8ch", "udp 64 peers    64 B 16, 8 ports", true, 64, 64, 16, 8, 8, 1},
};
constexpr size_t kCaseCount = sizeof kCases / sizeof kCases[0];

enum ServerKind { kLibuv, kVantrel, kRaw, kServerKinds };
const char *const kServerNames[kServerKinds] = {"libuv", "vantrel", "raw"};

// The server's arguments for a case: how many UDP ports, or for the library
// how many channels and host threads.
std::vector<std::string> server_args(ServerKind kind, const std::string &path, const Case &c) {
  const char *option = kind == kVantrel ? "--channels" : "--udp-ports";
  std::vector<std::string> args = {path, option, std::to_string(c.channels)};
  if (kind == kRaw && c.raw_udp_threads > 1)
    args.insert(args.end(), {"--udp-threads", std::to_string(c.raw_udp_threads)});
  return args;
}

using Result = std::map<std::string, double>;  // the fields of a "KEY=VALUE ..." line

// One client run against one server.
struct Run {
  Result client;
  double cpu_us_per_rt = NAN;  // server CPU time (user + system) per echo
  double cs_per_rt = NAN;      // server context switches per echo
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
  const int server_cpus = std::max(c.channels + 1, c.raw_udp_threads * c.channels);
  const int client_cpus = std::min(c.client_threads, cpus - 1 - server_cpus);
  if (client_cpus < 1) return false;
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

Result run_client(const std::string &client, const std::string &ports, const Case &c, double duration, double warmup,
                  const cpu_set_t *cpus) {
  std::vector<std::string> args = {client,
                                   "--port", ports,
                                   "--conns", std::to_string(c.conns),
                                   "--size", std::to_string(c.size),
                                   "--inflight", std::to_string(c.inflight),
                                   "--threads", std::to_string(c.client_threads),
                                   "--duration", std::to_string(duration),
                                   "--warmup", std::to_string(warmup)};
  if (c.udp) args.push_back("--udp");
  int fd = -1;
  pid_t pid = spawn_piped(args, cpus, &fd);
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

Run run_once(ServerKind kind, const std::string &dir, const Case &c, double duration, double warmup) {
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
  if (!ports.empty()) run.client = run_client(dir + "/net_load_client", ports, c, duration, warmup, pin ? &client_cpus : nullptr);
  rusage use = reap_server(pid);
  running_server = -1;
  if (!run.client.count("rate")) return run;
  run.ok = run.client.at("exit") == 0;
  double echoes = run.client.at("received");
  if (echoes > 0) {
    run.cpu_us_per_rt = (seconds(use.ru_utime) + seconds(use.ru_stime)) * 1e6 / echoes;
    run.cs_per_rt = static_cast<double>(use.ru_nvcsw + use.ru_nivcsw) / echoes;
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

// What the table shows of one case: per server the runs of every repeat, in
// repeat order, so that ratios are taken within a repeat.
struct CaseRuns {
  std::vector<Run> by_server[kServerKinds];

  std::vector<double> values(ServerKind k, const char *name) const {
    std::vector<double> v;
    for (const Run &r : by_server[k]) v.push_back(field(r, name));
    return v;
  }
  std::vector<double> ratios(ServerKind a, ServerKind b, const char *name) const {
    std::vector<double> v;
    for (size_t i = 0; i < by_server[a].size() && i < by_server[b].size(); ++i)
      v.push_back(ratio(field(by_server[a][i], name), field(by_server[b][i], name)));
    return v;
  }
  Spread cost(ServerKind k, double Run::*member) const {
    std::vector<double> v;
    for (const Run &r : by_server[k]) v.push_back(r.*member);
    return spread(v);
  }
  bool failed(ServerKind k) const {
    return std::any_of(by_server[k].begin(), by_server[k].end(), [](const Run &r) { return !r.ok; });
  }
  double worst_loss(ServerKind k) const {
    Spread s = spread(values(k, "loss_pct"));
    return s.max;
  }
};

// Colour only for a terminal: a file or a pipe gets plain text.
bool use_colour() { return isatty(STDOUT_FILENO) && std::getenv("NO_COLOR") == nullptr; }

std::string verdict(bool met) {
  const char *word = met ? "yes" : "no";
  if (!use_colour()) return word;
  return std::string(met ? "\033[32m" : "\033[31m") + word + "\033[0m";
}

std::string rate_text(const CaseRuns &cr, ServerKind k) {
  char buf[32];
  Spread s = spread(cr.values(k, "rate"));
  if (std::isnan(s.median)) return "      -  ";
  std::snprintf(buf, sizeof buf, "%8.0fk%s", s.median / 1e3, cr.failed(k) ? "!" : " ");
  return buf;
}

std::string spread_text(const Spread &s) {
  char buf[40];
  if (std::isnan(s.median)) return "        -         ";
  std::snprintf(buf, sizeof buf, "%5.2f (%4.2f-%4.2f)", s.median, s.min, s.max);
  return buf;
}

// `v` with `decimals` decimals, or "-" when it was not measured.
std::string number(double v, int decimals, const char *suffix = "") {
  char buf[32];
  if (std::isnan(v)) return "-";
  std::snprintf(buf, sizeof buf, "%.*f%s", decimals, v, suffix);
  return buf;
}

void print_tables(const std::vector<const Case *> &cases, const std::vector<CaseRuns> &runs, double duration,
                  double warmup, int repeat) {
  std::printf("\nFramed echo over loopback (%u processors), every server a process of its own, driven by the same\n"
              "client: %.1f s per run after %.1f s warm-up, %d interleaved run(s); medians (min-max).  rate =\n"
              "round trips/s (UDP: datagrams echoed/s), ratios taken within each run; ! = a run reported errors.\n"
              "raw = thread-per-connection TCP and recvmmsg/sendmmsg threads (4 on the one UDP port, sharing\n"
              "it) per UDP port: the client's ceiling.%s\n\n",
              std::thread::hardware_concurrency(), duration, warmup, repeat,
              pinned ? "\nPinned: the servers from processor 1 on, one per host thread and one more, the client on the\n"
                       "processors after them, one per thread as far as there are." : "");
  std::printf("%-34s | %9s %9s %9s | %-18s | %-18s\n", "case", "libuv", "vantrel", "raw", "vantrel/libuv",
              "vantrel/raw");
  for (size_t k = 0; k < cases.size(); ++k)
    std::printf("%-34s | %s %s %s | %s | %s\n", cases[k]->title, rate_text(runs[k], kLibuv).c_str(),
                rate_text(runs[k], kVantrel).c_str(), rate_text(runs[k], kRaw).c_str(),
                spread_text(spread(runs[k].ratios(kVantrel, kLibuv, "rate"))).c_str(),
                spread_text(spread(runs[k].ratios(kVantrel, kRaw, "rate"))).c_str());

  std::printf("\nServer side, medians: p50 round trip (us), loss %% (worst run), CPU time per round trip (us,\n"
              "user + system of the whole server process), context switches per round trip\n\n");
  std::printf("%-34s | %-23s | %-17s | %-17s | %-17s\n", "case", "p50 libuv vantrel ratio", "loss u / v / raw",
              "CPU u / v / raw", "cs u / v / raw");
  for (size_t k = 0; k < cases.size(); ++k) {
    const CaseRuns &cr = runs[k];
    double pu = spread(cr.values(kLibuv, "p50_us")).median, pv = spread(cr.values(kVantrel, "p50_us")).median;
    std::printf("%-34s | %6s %7s %7s  | %5s %5s %5s | %5s %5s %5s | %5s %5s %5s\n", cases[k]->title,
                number(pu, 1).c_str(), number(pv, 1).c_str(),
                number(spread(cr.ratios(kVantrel, kLibuv, "p50_us")).median, 2, "x").c_str(),
                number(cr.worst_loss(kLibuv), 2).c_str(), number(cr.worst_loss(kVantrel), 2).c_str(),
                number(cr.worst_loss(kRaw), 2).c_str(),
                number(cr.cost(kLibuv, &Run::cpu_us_per_rt).median, 2).c_str(),
                number(cr.cost(kVantrel, &Run::cpu_us_per_rt).median, 2).c_str(),
                number(cr.cost(kRaw, &Run::cpu_us_per_rt).median, 2).c_str(),
                number(cr.cost(kLibuv, &Run::cs_per_rt).median, 3).c_str(),
                number(cr.cost(kVantrel, &Run::cs_per_rt).median, 3).c_str(),
                number(cr.cost(kRaw, &Run::cs_per_rt).median, 3).c_str());
  }
}

// The goals, for the cases that ran: each a measured median against its bound.
void print_goals(const std::vector<const Case *> &cases, const std::vector<CaseRuns> &runs) {
  auto find = [&](const char *name) -> const CaseRuns * {
    for (size_t k = 0; k < cases.size(); ++k)
      if (std::strcmp(cases[k]->name, name) == 0) return &runs[k];
    return nullptr;
  };
  auto rate_ratio = [&](const char *name, ServerKind against) {
    const CaseRuns *cr = find(name);
    return cr ? spread(cr->ratios(kVantrel, against, "rate")).median : NAN;
  };
  auto loss = [&](const char *name) {
    const CaseRuns *cr = find(name);
    return cr ? cr->worst_loss(kVantrel) : NAN;
  };
  struct Goal {
    const char *text;
    double measured;
    double bound;
    bool at_most;
  };
  const CaseRuns *pp = find("pingpong");
  const Goal goals[] = {
      {"1 conn 64 B ping-pong: p50, vantrel/libuv", pp ? spread(pp->ratios(kVantrel, kLibuv, "p50_us")).median : NAN,
       1.05, true},
      {"1 conn 64 B 16 in flight: rate", rate_ratio("1c-64", kLibuv), 1.0, false},
      {"1 conn 4 KiB 16 in flight: rate", rate_ratio("1c-4k", kLibuv), 1.0, false},
      {"64 conns 64 B 16 in flight, 1 host thread: rate", rate_ratio("64c-64", kLibuv), 1.0, false},
      {"64 conns 4 KiB 16 in flight, 1 host thread: rate", rate_ratio("64c-4k", kLibuv), 1.0, false},
      {"64 conns 64 B 16 in flight, 4 host threads: rate", rate_ratio("64c-64-4ch", kLibuv), 5.0, false},
      {"UDP 64 peers, 1 endpoint: rate", rate_ratio("udp", kLibuv), 1.5, false},
      {"UDP 64 peers, 1 endpoint: vantrel loss %", loss("udp"), 0.0, true},
      {"UDP 64 peers, 8 endpoints/host threads: rate", rate_ratio("udp-8ch", kLibuv), 6.0, false},
      {"UDP 64 peers, 8 endpoints: rate against raw", rate_ratio("udp-8ch", kRaw), 0.9, false},
      {"UDP 64 peers, 8 endpoints: vantrel loss %", loss("udp-8ch"), 0.0, true},
  };
  std::printf("\nGoals (vantrel against libuv unless said, same runs)   needed     measured   met\n");
  for (const Goal &g : goals) {
    if (std::isnan(g.measured)) continue;
    bool met = g.at_most ? g.measured <= g.bound : g.measured >= g.bound;
    std::printf("%-54s %s %5.2f    %7.3f    %s\n", g.text, g.at_most ? "<=" : ">=", g.bound, g.measured,
                verdict(met).c_str());
  }
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: bench_net_echo [--duration S] [--warmup S] [--repeat N] [--case NAME]... [--pin]\n"
               "Runs net_echo_libuv, net_echo_vantrel and net_echo_raw against net_load_client (all beside\n"
               "this program), every case on every server once per repeat.  Defaults: 1.5 s runs after\n"
               "0.3 s warm-up, 3 repeats: about 2.5 minutes in all (one case: about 20 s).  Cases:\n");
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
  for (const char *program : {"net_load_client", "net_echo_libuv", "net_echo_vantrel", "net_echo_raw"})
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
