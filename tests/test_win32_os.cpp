// test_win32_os.cpp - the Win32 backend of the platform layer where its
// behaviour is its own: records that hold real kernel handles, an abandoned
// mutex, thread exit codes, processes with the OS's process record, file
// size and creation time, file search, socket sets beyond 1024 sockets, the
// would-block code, the wakeup socket, the completion-port poller (zero-byte
// reads, the accept pool, posted datagram receives, held sends, cancelling
// on close) and
// the timer thread's fault trap.
// Windows only; the portable behaviour is tested by each facility's tests.
#include <winsock2.h>
#include <windows.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "port_internal.h"
#include "port_os.h"
#include "net_peer.h"
#include "test_support.h"
#include "vantrel.h"

namespace {

// ---------------------------------------------------------------- sync ----

uint32_t PORT_CALL lock_and_end(void *arg) {
  port_mutex_lock(static_cast<PORT_MUTEX *>(arg));
  return 0;  // ends holding the mutex: the OS marks it abandoned
}

TEST(Win32Sync, AbandonedMutexIsHeldByTheNextLocker) {
  PORT_MUTEX *m = port_mutex_create(__FILE__, __LINE__);
  ASSERT_NE(m, nullptr);
  PORT_THREAD *t = port_thread_create(0, nullptr, lock_and_end, m);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(port_thread_join(t), 0);
  port_free(t);
  EXPECT_EQ(port_mutex_lock(m), 0);
  EXPECT_EQ(port_mutex_unlock(m), 0);
  // Released for real: another thread takes it at once.
  std::thread([m] {
    EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(m->handle), 0), static_cast<DWORD>(WAIT_OBJECT_0));
    ReleaseMutex(reinterpret_cast<HANDLE>(m->handle));
  }).join();
  port_mutex_destroy(m);
  port_free(m);
}

TEST(Win32Sync, SemaphoreRecordHoldsTheKernelHandle) {
  PORT_SEM *s = port_sem_create(__FILE__, __LINE__, 1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(s->handle), 0), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(port_sem_trywait(s), 16);
  // The maximum count is 2147483647: the kernel takes a count up to it and
  // refuses one more, which port_sem_post ignores.
  EXPECT_TRUE(ReleaseSemaphore(reinterpret_cast<HANDLE>(s->handle), 2147483647, nullptr));
  EXPECT_FALSE(ReleaseSemaphore(reinterpret_cast<HANDLE>(s->handle), 1, nullptr));
  EXPECT_EQ(port_sem_post(s), 0);
  EXPECT_EQ(port_sem_trywait(s), 0);
  EXPECT_EQ(port_sem_destroy(s), 0);
  port_free(s);
}

// ------------------------------------------------------------- threads ----

uint32_t PORT_CALL return_seven(void *) { return 7; }

uint32_t PORT_CALL exit_at_once(void *) {
  port_thread_exit();
  return 9;  // never reached
}

TEST(Win32Thread, RecordCarriesTheKernelHandleIdAndExitCode) {
  const struct {
    PORT_THREAD_START start;
    DWORD code;
  } cases[] = {{return_seven, 7}, {exit_at_once, 0}};
  for (const auto &c : cases) {
    PORT_THREAD record{};
    ASSERT_EQ(port_thread_create(0, &record, c.start, nullptr), &record);
    const HANDLE h = reinterpret_cast<HANDLE>(record.handle);
    EXPECT_EQ(GetThreadId(h), record.thread_id);
    ASSERT_EQ(WaitForSingleObject(h, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD code = 12345;
    EXPECT_TRUE(GetExitCodeThread(h, &code));
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(port_thread_join(&record), 0);
  }
}

// ----------------------------------------------------------- processes ----

std::string this_program() {
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  return std::string(path, n);
}

// The child of the process tests: this program, running only the case below.
std::string child_command(const char *test) {
  return "\"" + this_program() + "\" --gtest_also_run_disabled_tests --gtest_filter=Win32Child." + test;
}

TEST(Win32Child, DISABLED_EndWithThree) { std::exit(3); }

TEST(Win32Child, DISABLED_WaitLong) { Sleep(30000); }

struct Started {
  int rc;
  std::string console;
  PORT_PROCESS_INFO info;
};

Started start(std::string cmdline) {
  Started s{};
  testing::internal::CaptureStdout();
  s.rc = port_process_create(cmdline.data(), &s.info);
  s.console = testing::internal::GetCapturedStdout();
  return s;
}

DWORD wait_exit_code(const PORT_PROCESS_INFO &info) {
  const HANDLE h = reinterpret_cast<HANDLE>(info.process);
  EXPECT_EQ(WaitForSingleObject(h, 20000), static_cast<DWORD>(WAIT_OBJECT_0));
  DWORD code = 12345;
  GetExitCodeProcess(h, &code);
  CloseHandle(h);
  CloseHandle(reinterpret_cast<HANDLE>(info.thread));
  return code;
}

TEST(Win32Process, InfoIsTheOsProcessRecord) {
  const Started s = start(child_command("DISABLED_EndWithThree"));
  ASSERT_EQ(s.rc, 0) << s.console;
  EXPECT_EQ(s.console, "\r\nport_process_create OK! hProc = " + std::to_string(s.info.process));
  EXPECT_EQ(GetProcessId(reinterpret_cast<HANDLE>(s.info.process)), s.info.process_id);
  EXPECT_EQ(GetThreadId(reinterpret_cast<HANDLE>(s.info.thread)), s.info.thread_id);
  EXPECT_EQ(wait_exit_code(s.info), 3u);
}

TEST(Win32Process, TerminateHandsTheExitCodeOn) {
  const Started s = start(child_command("DISABLED_WaitLong"));
  ASSERT_EQ(s.rc, 0) << s.console;
  EXPECT_EQ(port_process_terminate(s.info.process, 9), 0);
  EXPECT_EQ(wait_exit_code(s.info), 9u);
}

TEST(Win32Process, UnknownProgramGivesTheSystemErrorCode) {
  const Started s = start("vantrel-no-such-program.exe --flag");
  EXPECT_EQ(s.rc, -3);
  EXPECT_EQ(s.console, "\r\nErr = " + std::to_string(ERROR_FILE_NOT_FOUND));
}

// --------------------------------------------------------------- files ----

TEST(Win32Files, ExePathIsThisProgramAndRefusesASmallBuffer) {
  char path[MAX_PATH];
  ASSERT_TRUE(os_exe_path(path, sizeof path));
  EXPECT_EQ(path, this_program());
  char small[4];
  EXPECT_FALSE(os_exe_path(small, sizeof small));
  EXPECT_EQ(os_path_separator, '\\');
}

TEST(Win32Files, InfoReadsSizeAndCreationTimeOfAFileOpenForWriting) {
  vt::TempDir dir;
  const std::string path = dir.file("trace.txt");
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  const HANDLE writer = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  const std::string bytes(1234, 'x');
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(writer, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
  os_file_info info{};
  EXPECT_TRUE(os_file_info_get(path.c_str(), &info));
  CloseHandle(writer);
  EXPECT_EQ(info.size, 1234);
  EXPECT_GE(info.created, before - 2);
  EXPECT_LE(info.created, static_cast<int64_t>(std::time(nullptr)) + 2);
  EXPECT_TRUE(os_file_delete(path.c_str()));
  EXPECT_FALSE(os_file_info_get(path.c_str(), &info));
  EXPECT_FALSE(os_file_delete(path.c_str()));
}

void collect(const char *name, void *ctx) { static_cast<std::vector<std::string> *>(ctx)->push_back(name); }

TEST(Win32Files, FindVisitsTheMatchingNames) {
  vt::TempDir dir;
  for (const char *name : {"mp_1.txt", "mp_22.txt", "mp_1.log", "other.txt"}) vt::write_file(dir.file(name), "x");
  CreateDirectoryA(dir.file("mp_dir").c_str(), nullptr);
  const struct {
    const char *pattern;
    int count;
    std::vector<std::string> names;
  } cases[] = {
      {"mp_*.txt", 2, {"mp_1.txt", "mp_22.txt"}},
      {"mp_?.*", 2, {"mp_1.log", "mp_1.txt"}},
      {"none*", 0, {}},
  };
  for (const auto &c : cases) {
    std::vector<std::string> seen;
    const std::string pattern = dir.path() + "\\" + c.pattern;
    EXPECT_EQ(os_dir_find(pattern.c_str(), collect, &seen), c.count) << c.pattern;
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, c.names) << c.pattern;
  }
  std::vector<std::string> seen;
  EXPECT_EQ(os_dir_find((dir.path() + "\\missing\\*").c_str(), collect, &seen), -1);
}

// ------------------------------------------------------------- sockets ----

// The process's use of the sockets layer, for the socket cases.
struct Sockets : ::testing::Test {
  void SetUp() override { ASSERT_EQ(port_net_startup(), 0); }
  void TearDown() override {
    for (int s : open) port_closesocket(s);
    EXPECT_EQ(port_net_cleanup(), 0);
  }
  int udp_on_loopback(sockaddr_in *addr) {
    const int s = port_socket(AF_INET, SOCK_DGRAM, 0);
    open.push_back(s);
    *addr = sockaddr_in{};
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof *addr;
    EXPECT_EQ(port_bind(s, addr, sizeof *addr), 0);
    EXPECT_EQ(getsockname(static_cast<SOCKET>(s), reinterpret_cast<sockaddr *>(addr), &len), 0);
    return s;
  }
  std::vector<int> open;
};

TEST_F(Sockets, EmptyNonBlockingReceiveReportsCode10035) {
  sockaddr_in addr;
  const int s = udp_on_loopback(&addr);
  ASSERT_EQ(port_set_nonblocking(s), 0);
  char buf[8];
  sockaddr_in from{};
  int fromlen = sizeof from;
  EXPECT_EQ(port_recvfrom(s, buf, sizeof buf, 0, &from, &fromlen), -1);
  const int err = os_sock_last_error();
  EXPECT_EQ(err, 10035);
  EXPECT_TRUE(os_sock_error_would_block(err));
}

// 1100 sockets, more than one FD_SETSIZE set holds: only the one that got
// a datagram is reported.
TEST_F(Sockets, PollCoversMoreSocketsThanOneSet) {
  constexpr int kSockets = 1100;
  std::vector<os_pollfd> fds;
  sockaddr_in last{};
  for (int i = 0; i < kSockets; ++i) {
    sockaddr_in addr;
    const int s = udp_on_loopback(&addr);
    ASSERT_NE(s, -1) << i;
    fds.push_back({s, OS_POLL_IN, 0});
    last = addr;
  }
  EXPECT_EQ(os_poll(fds.data(), fds.size(), 0), 0);
  sockaddr_in sender_addr;
  const int sender = udp_on_loopback(&sender_addr);
  ASSERT_EQ(port_sendto(sender, "x", 1, 0, &last, sizeof last), 1);
  ASSERT_EQ(os_poll(fds.data(), fds.size(), 2000), 1);
  EXPECT_EQ(fds.back().revents, OS_POLL_IN);
  for (int i = 0; i + 1 < kSockets; ++i) ASSERT_EQ(fds[i].revents, 0) << i;
}

TEST_F(Sockets, RefusedConnectShowsAsAnError) {
  sockaddr_in addr;
  udp_on_loopback(&addr);  // a loopback port with no TCP listener
  const int s = port_socket(AF_INET, SOCK_STREAM, 0);
  open.push_back(s);
  ASSERT_EQ(port_set_nonblocking(s), 0);
  ASSERT_EQ(os_sock_connect(s, &addr, sizeof addr), -1);
  EXPECT_TRUE(os_sock_error_in_progress(os_sock_last_error()));
  os_pollfd fd{s, OS_POLL_OUT, 0};
  ASSERT_EQ(os_poll(&fd, 1, 5000), 1);
  EXPECT_NE(fd.revents & OS_POLL_ERR, 0);
  EXPECT_EQ(os_sock_pending_error(s), WSAECONNREFUSED);
}

TEST(Win32Wakeup, SignalMakesTheSocketReadableUntilDrained) {
  os_wakeup *w = os_wakeup_create();
  ASSERT_NE(w, nullptr);
  os_pollfd fd{os_wakeup_socket(w), OS_POLL_IN, 0};
  EXPECT_EQ(os_poll(&fd, 1, 0), 0);
  os_wakeup_signal(w);
  os_wakeup_signal(w);
  EXPECT_EQ(os_poll(&fd, 1, 2000), 1);
  EXPECT_EQ(fd.revents, OS_POLL_IN);
  os_wakeup_drain(w);
  EXPECT_EQ(os_poll(&fd, 1, 20), 0);
  // A wait on nothing is a plain sleep.
  EXPECT_EQ(os_poll(nullptr, 0, 5), 0);
  os_wakeup_destroy(w);
}

// -------------------------------------------------------------- poller ----

// A completion-port poller and loopback sockets around it.  The poller goes
// before the sockets, as the connection manager destroys it.
struct Win32Poller : Sockets {
  void SetUp() override {
    Sockets::SetUp();
    poller = os_poller_create(64);
    ASSERT_NE(poller, nullptr);
  }
  void TearDown() override {
    if (poller != nullptr) os_poller_destroy(poller);
    Sockets::TearDown();
  }
  int tcp() {
    const int s = port_socket(AF_INET, SOCK_STREAM, 0);
    open.push_back(s);
    return s;
  }
  int listening(sockaddr_in *addr) {
    const int s = tcp();
    *addr = sockaddr_in{};
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof *addr;
    EXPECT_EQ(port_bind(s, addr, sizeof *addr), 0);
    EXPECT_EQ(os_sock_listen(s, 5), 0);
    EXPECT_EQ(os_sock_getsockname(s, addr, &len), 0);
    EXPECT_EQ(port_set_nonblocking(s), 0);
    return s;
  }
  // A blocking client connected to `addr`.
  int client_of(const sockaddr_in &addr) {
    const int s = tcp();
    EXPECT_EQ(os_sock_connect(s, &addr, sizeof addr), 0);
    return s;
  }
  // A connected pair with a non-blocking server end.
  void connected_pair(int *client, int *server) {
    sockaddr_in addr;
    const int l = listening(&addr);
    ASSERT_EQ(os_sock_set_blocking(l), 0);
    *client = client_of(addr);
    *server = os_sock_accept(l, nullptr, nullptr);
    ASSERT_GE(*server, 0);
    open.push_back(*server);
    ASSERT_EQ(port_set_nonblocking(*server), 0);
  }
  // A connected pair whose server end is in the poller under `key`; the
  // listener was never in it.
  void stream_pair(int *client, int *server, uint64_t key) {
    connected_pair(client, server);
    ASSERT_EQ(os_poller_set(poller, *server, OS_POLL_IN, key), 0);
  }
  // A non-blocking datagram socket on loopback, in `in` under `key`.
  int udp_in(os_poller *in, uint64_t key, sockaddr_in *addr) {
    const int s = udp_on_loopback(addr);
    EXPECT_EQ(port_set_nonblocking(s), 0);
    EXPECT_EQ(os_poller_set(in, s, OS_POLL_IN, key), 0);
    return s;
  }
  // One wait's events.
  std::vector<os_poller_event> wait(int ms) {
    os_poller_event ev[16];
    const int n = os_poller_wait(poller, ev, 16, ms);
    EXPECT_GE(n, 0);
    return std::vector<os_poller_event>(ev, ev + std::max(n, 0));
  }
  os_poller *poller = nullptr;
};

// Datagrams "d0", "d1"... from `sender` to `addr`; false when one was refused.
bool send_numbered(int sender, const sockaddr_in &addr, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string text = "d" + std::to_string(i);
    if (port_sendto(sender, text.data(), static_cast<int>(text.size()), 0, &addr, sizeof addr) !=
        static_cast<int>(text.size()))
      return false;
  }
  return true;
}

bool reports(const std::vector<os_poller_event> &events, uint64_t key, short what) {
  return std::any_of(events.begin(), events.end(),
                     [&](const os_poller_event &e) { return e.key == key && (e.revents & what) == what; });
}

// Readiness is level-triggered: a stream left with bytes is reported again
// at the next wait, one drained to would-block is not, and the peer's close
// shows as readable with a receive of 0.
TEST_F(Win32Poller, ZeroByteReadReportsUntilTheStreamIsDrained) {
  int client = -1, server = -1;
  stream_pair(&client, &server, 5);
  EXPECT_TRUE(wait(0).empty());
  ASSERT_EQ(port_send(client, "0123456789", 10), 10);
  EXPECT_TRUE(reports(wait(2000), 5, OS_POLL_IN));
  char buf[16];
  ASSERT_EQ(os_sock_recv(server, buf, 4, 0), 4);
  EXPECT_TRUE(reports(wait(2000), 5, OS_POLL_IN));
  ASSERT_EQ(os_sock_recv(server, buf, sizeof buf, 0), 6);
  EXPECT_EQ(os_sock_recv(server, buf, sizeof buf, 0), -1);
  EXPECT_TRUE(os_sock_error_would_block(os_sock_last_error()));
  EXPECT_TRUE(wait(30).empty());
  os_poller_remove(poller, server);
  ASSERT_EQ(port_send(client, "x", 1), 1);
  EXPECT_TRUE(wait(30).empty());  // taken out: not reported, the bytes wait
  ASSERT_EQ(os_poller_set(poller, server, OS_POLL_IN, 6), 0);
  EXPECT_TRUE(reports(wait(2000), 6, OS_POLL_IN));
  ASSERT_EQ(os_sock_recv(server, buf, sizeof buf, 0), 1);
  port_closesocket(client);
  open.erase(std::find(open.begin(), open.end(), client));
  EXPECT_TRUE(reports(wait(2000), 6, OS_POLL_IN));
  EXPECT_EQ(os_sock_recv(server, buf, sizeof buf, 0), 0);
}

// More clients than the AcceptEx pool holds: each is handed out once, with
// its own address, and the pool is posted again as they are taken.
TEST_F(Win32Poller, AcceptPoolIsRefilledAsConnectionsAreTaken) {
  sockaddr_in addr;
  const int l = listening(&addr);
  ASSERT_EQ(os_poller_set(poller, l, OS_POLL_IN, 1), 0);
  sockaddr_in peer{};
  int peer_len = sizeof peer;
  EXPECT_EQ(os_sock_accept(l, &peer, &peer_len), -1);
  EXPECT_TRUE(os_sock_error_would_block(os_sock_last_error()));
  // Rounds of clients fewer than the pool and the backlog hold together,
  // taken before the next round connects.
  constexpr int kRounds = 4, kPerRound = 10, kClients = kRounds * kPerRound;
  std::vector<uint16_t> client_ports;
  int taken = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kPerRound; ++i) {
      const int c = client_of(addr);
      sockaddr_in local{};
      int len = sizeof local;
      ASSERT_EQ(os_sock_getsockname(c, &local, &len), 0);
      client_ports.push_back(local.sin_port);
    }
    for (int looks = 0; taken < static_cast<int>(client_ports.size()) && looks < 50; ++looks) {
      if (!reports(wait(2000), 1, OS_POLL_IN)) continue;
      for (;;) {
        peer_len = sizeof peer;
        const int s = os_sock_accept(l, &peer, &peer_len);
        if (s == -1) break;
        open.push_back(s);
        ++taken;
        EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
        EXPECT_NE(std::find(client_ports.begin(), client_ports.end(), peer.sin_port), client_ports.end());
      }
      EXPECT_TRUE(os_sock_error_would_block(os_sock_last_error()));
    }
  }
  EXPECT_EQ(taken, kClients);
  EXPECT_TRUE(wait(30).empty());
}

// Datagrams beyond the posted receives wait in the socket and come out in
// order, none lost, each with its sender.
TEST_F(Win32Poller, DatagramsComeOutInBatchesInOrder) {
  sockaddr_in addr, from_addr;
  const int s = udp_in(poller, 3, &addr);
  const int sender = udp_on_loopback(&from_addr);
  constexpr int kDatagrams = 40;
  ASSERT_TRUE(send_numbered(sender, addr, kDatagrams));
  char room[OS_RECV_BATCH_MAX][8];
  os_dgram dgrams[OS_RECV_BATCH_MAX];
  int got = 0;
  for (int round = 0; got < kDatagrams && round < 200; ++round) {
    if (!reports(wait(2000), 3, OS_POLL_IN)) continue;
    for (int i = 0; i < OS_RECV_BATCH_MAX; ++i) dgrams[i] = os_dgram{room[i], sizeof room[i], 0, 0, 0};
    const int n = os_sock_recv_batch(s, dgrams, OS_RECV_BATCH_MAX);
    for (int i = 0; i < n; ++i, ++got) {
      EXPECT_EQ(std::string(room[i], static_cast<size_t>(dgrams[i].len)), "d" + std::to_string(got));
      EXPECT_EQ(dgrams[i].port, from_addr.sin_port);
    }
  }
  EXPECT_EQ(got, kDatagrams);
  EXPECT_EQ(os_sock_recv_batch(s, dgrams, 1), -1);
  EXPECT_TRUE(os_sock_error_would_block(os_sock_last_error()));
  // One longer than its room comes out cut to it.
  ASSERT_EQ(port_sendto(sender, "0123456789", 10, 0, &addr, sizeof addr), 10);
  ASSERT_TRUE(reports(wait(2000), 3, OS_POLL_IN));
  dgrams[0] = os_dgram{room[0], 4, 0, 0, 0};
  ASSERT_EQ(os_sock_recv_batch(s, dgrams, 1), 1);
  EXPECT_EQ(std::string(room[0], static_cast<size_t>(dgrams[0].len)), "0123");
}

// Bytes 0, 1, 2... of a long stream, so that order and loss show.
std::string pattern(size_t from, size_t len) {
  std::string s(len, '\0');
  for (size_t i = 0; i < len; ++i) s[i] = static_cast<char>((from + i) % 251);
  return s;
}

// Sends the pattern on `s` until a send would block: the bytes taken.
size_t fill(int s) {
  size_t sent = 0;
  for (;;) {
    const std::string chunk = pattern(sent, 4096);
    const int n = port_send(s, chunk.data(), static_cast<int>(chunk.size()));
    if (n < 0) {
      EXPECT_TRUE(os_sock_error_would_block(os_sock_last_error()));
      return sent;
    }
    sent += static_cast<size_t>(n);
  }
}

// Reads `len` bytes from the blocking socket `s` and checks they are the
// pattern from byte 0.
void expect_pattern(int s, size_t len) {
  std::string got;
  char buf[65536];
  while (got.size() < len) {
    const int n = os_sock_recv(s, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << got.size() << " of " << len;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got.size(), len);
  EXPECT_TRUE(got == pattern(0, len));
}

// A stream in a poller takes what its socket refuses and sends it with an
// overlapped send: a send would block only past what it holds, OS_POLL_OUT
// comes once the held bytes are out, and the peer gets every byte in order.
TEST_F(Win32Poller, RefusedBytesAreSentLaterInOrder) {
  // What a pair like it takes outside a poller: the sockets' buffers.
  int plain_client = -1, plain_server = -1;
  connected_pair(&plain_client, &plain_server);
  ASSERT_EQ(os_sock_set_buffer_sizes(plain_server, 8192, 0), 0);
  const size_t buffered = fill(plain_server);
  int client = -1, server = -1;
  stream_pair(&client, &server, 8);
  ASSERT_EQ(os_sock_set_buffer_sizes(server, 8192, 0), 0);
  const size_t sent = fill(server);
  EXPECT_GE(sent, buffered + 32768);  // the rest is held (by the backend, not the sockets)
  ASSERT_EQ(os_poller_set(poller, server, OS_POLL_IN | OS_POLL_OUT, 8), 0);
  EXPECT_TRUE(wait(30).empty());  // the peer reads nothing: no room
  std::thread reader([&] { expect_pattern(client, sent); });
  std::vector<os_poller_event> events;
  for (int round = 0; !reports(events, 8, OS_POLL_OUT) && round < 50; ++round) events = wait(2000);
  EXPECT_TRUE(reports(events, 8, OS_POLL_OUT));
  reader.join();
}

// Closing a stream that holds bytes closes it once they are out: the peer
// reads all of them, then the end of the stream.
TEST_F(Win32Poller, CloseSendsTheHeldBytesFirst) {
  int client = -1, server = -1;
  stream_pair(&client, &server, 8);
  ASSERT_EQ(os_sock_set_buffer_sizes(server, 8192, 0), 0);
  const size_t sent = fill(server);
  EXPECT_EQ(os_sock_close(server), 0);
  open.erase(std::find(open.begin(), open.end(), server));
  std::atomic<bool> read{false};
  std::thread waiter([&] {
    while (!read.load()) wait(10);  // the completions come back through the port
  });
  expect_pattern(client, sent);
  char byte;
  EXPECT_EQ(os_sock_recv(client, &byte, 1, 0), 0);
  read = true;
  waiter.join();
}

TEST_F(Win32Poller, RefusedConnectIsReportedWritableWithAnError) {
  // A TCP port bound and not listening: no other process can listen there.
  const int bound = tcp();
  sockaddr_in addr = vt::loopback(0);
  int len = sizeof addr;
  ASSERT_EQ(port_bind(bound, &addr, sizeof addr), 0);
  ASSERT_EQ(os_sock_getsockname(bound, &addr, &len), 0);
  const int s = tcp();
  ASSERT_EQ(port_set_nonblocking(s), 0);
  ASSERT_EQ(os_sock_connect(s, &addr, sizeof addr), -1);
  ASSERT_TRUE(os_sock_error_in_progress(os_sock_last_error()));
  ASSERT_EQ(os_poller_set(poller, s, OS_POLL_OUT, 9), 0);
  std::vector<os_poller_event> events;
  for (int round = 0; events.empty() && round < 50; ++round) events = wait(5000);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].key, 9u);
  EXPECT_NE(events[0].revents & OS_POLL_ERR, 0);
  EXPECT_EQ(os_sock_pending_error(s), WSAECONNREFUSED);
}

// Closing sockets whose accepts, zero-byte receive and datagram receives
// are posted cancels them: no socket of the pool is left open, nothing is
// reported for them, and a socket that gets the same number is a new entry.
TEST_F(Win32Poller, CloseCancelsTheOperationsInFlight) {
  const int before = vt::open_socket_count();
  sockaddr_in addr, udp_addr;
  const int l = listening(&addr);
  const int u = udp_on_loopback(&udp_addr);
  ASSERT_EQ(os_poller_set(poller, l, OS_POLL_IN, 1), 0);
  ASSERT_EQ(os_poller_set(poller, u, OS_POLL_IN, 2), 0);
  int client = -1, server = -1;
  stream_pair(&client, &server, 4);
  const int accepted_client = client_of(addr);  // a connection the pool took and nobody accepted
  EXPECT_TRUE(reports(wait(2000), 1, OS_POLL_IN));
  for (int s : {l, u, server}) {
    EXPECT_EQ(os_sock_close(s), 0);
    open.erase(std::find(open.begin(), open.end(), s));
  }
  EXPECT_TRUE(wait(50).empty());
  ASSERT_EQ(port_send(client, "x", 1), 1);
  EXPECT_TRUE(wait(30).empty());
  char byte;
  EXPECT_EQ(os_sock_recv(accepted_client, &byte, 1, 0), 0);  // closed with its listener
  // Left open: the pair's listener and the two clients.
  EXPECT_EQ(vt::open_socket_count(), before + static_cast<int>(open.size()));
}

// A wait that times out reports nothing (wine's completion wait gives a
// count of 1 then); a wakeup in the poller signals through it.
TEST_F(Win32Poller, TimeOutReportsNothingAndAWakeupWakesTheWait) {
  EXPECT_TRUE(wait(20).empty());
  os_wakeup *w = os_wakeup_create();
  ASSERT_NE(w, nullptr);
  os_wakeup_signal(w);  // before it is entered: the entry makes up for it
  ASSERT_EQ(os_poller_set(poller, os_wakeup_socket(w), OS_POLL_IN, 77), 0);
  EXPECT_TRUE(reports(wait(2000), 77, OS_POLL_IN));
  os_wakeup_drain(w);
  EXPECT_TRUE(wait(20).empty());
  std::thread signaller([w] {
    Sleep(20);
    os_wakeup_signal(w);
  });
  EXPECT_TRUE(reports(wait(5000), 77, OS_POLL_IN));
  signaller.join();
  os_wakeup_drain(w);
  os_poller_destroy(poller);
  poller = nullptr;
  os_wakeup_destroy(w);
}

// A poller watched by another is one entry there, ready while a socket of
// its own is, as long as the watcher asks for OS_POLL_IN: its forwarding
// thread takes the completion nobody else waits for.
TEST_F(Win32Poller, WatchedPollerIsReadyInItsWatcherWhileWatched) {
  os_poller *inner = os_poller_create(64);
  ASSERT_NE(inner, nullptr);
  const int handle = os_poller_handle(inner);
  ASSERT_NE(handle, -1);
  int client = -1, server = -1;
  connected_pair(&client, &server);
  ASSERT_EQ(os_poller_set(inner, server, OS_POLL_IN, 5), 0);
  ASSERT_EQ(os_poller_set(poller, handle, OS_POLL_IN, 77), 0);
  char byte = 'x';
  for (const bool watched : {true, false, true}) {
    SCOPED_TRACE(watched ? "watched" : "entered, not watched");
    ASSERT_EQ(os_poller_set(poller, handle, watched ? OS_POLL_IN : 0, 77), 0);
    ASSERT_EQ(os_sock_send(client, &byte, 1, 0), 1);
    EXPECT_EQ(reports(wait(watched ? 2000 : 100), 77, OS_POLL_IN), watched);
    os_poller_event ev[4];
    const int n = os_poller_wait(inner, ev, 4, 2000);
    ASSERT_GE(n, 1);
    EXPECT_TRUE(reports(std::vector<os_poller_event>(ev, ev + n), 5, OS_POLL_IN));
    ASSERT_EQ(os_sock_recv(server, &byte, 1, 0), 1);
  }
  os_poller_destroy(inner);
}

// A reader that takes the inner poller's completions itself hands out a
// batch; the receives it posts again take the datagrams queued behind it at
// once, which no completion reports, and the watcher still hears of them,
// in time and in order.
TEST_F(Win32Poller, DatagramsTakenAtOnceByAReaderStillReachTheWatcher) {
  os_poller *inner = os_poller_create(64);
  ASSERT_NE(inner, nullptr);
  sockaddr_in addr, from_addr;
  const int s = udp_in(inner, 3, &addr);
  const int sender = udp_on_loopback(&from_addr);
  constexpr int kPosted = 8;      // the receives the poller keeps posted
  constexpr int kDatagrams = 12;  // the rest wait in the socket
  ASSERT_TRUE(send_numbered(sender, addr, kDatagrams));
  Sleep(20);  // the posted receives fill
  os_poller_event ev[4];
  ASSERT_GE(os_poller_wait(inner, ev, 4, 2000), 1);  // the reader takes their completions
  ASSERT_EQ(os_poller_set(poller, os_poller_handle(inner), OS_POLL_IN, 77), 0);
  wait(0);  // what was listed before the watch
  char room[kDatagrams][8];
  os_dgram dgrams[kDatagrams];
  int got = 0, waits_ended_by_time = 0;
  for (int round = 0; got < kDatagrams && round < 10; ++round) {
    if (round > 0) {
      const ULONGLONG start = GetTickCount64();
      const bool reported = reports(wait(2000), 77, OS_POLL_IN);
      if (GetTickCount64() - start >= 1500) ++waits_ended_by_time;
      if (!reported) continue;
    }
    for (int i = 0; i < kDatagrams; ++i) dgrams[i] = os_dgram{room[i], sizeof room[i], 0, 0, 0};
    // A batch of the posted ones: those taken at once stay for the watcher.
    const int n = os_sock_recv_batch(s, dgrams, std::min(kPosted, kDatagrams - got));
    for (int i = 0; i < n; ++i, ++got)
      EXPECT_EQ(std::string(room[i], static_cast<size_t>(dgrams[i].len)), "d" + std::to_string(got));
  }
  EXPECT_EQ(got, kDatagrams);
  EXPECT_EQ(waits_ended_by_time, 0);
  os_poller_destroy(inner);
}

// A socket that moves to another poller keeps its first port: a thread that
// takes its completions there lists them in the new poller and ends the
// wait asleep on it, and the datagrams come out in the order they came.
TEST_F(Win32Poller, MovedSocketIsReportedInItsNewPoller) {
  os_poller *first = os_poller_create(64);
  ASSERT_NE(first, nullptr);
  sockaddr_in addr, from_addr;
  const int s = udp_in(first, 3, &addr);  // its receives are posted through this port
  const int sender = udp_on_loopback(&from_addr);
  os_poller_remove(first, s);
  ASSERT_EQ(os_poller_set(poller, s, OS_POLL_IN, 9), 0);
  std::atomic<bool> stop{false};
  std::thread first_waiter([&] {
    os_poller_event ev[4];
    while (!stop.load()) EXPECT_EQ(os_poller_wait(first, ev, 4, 20), 0);  // nothing is reported there
  });
  constexpr int kDatagrams = 12;
  ASSERT_TRUE(send_numbered(sender, addr, kDatagrams));
  char room[kDatagrams][8];
  os_dgram dgrams[kDatagrams];
  int got = 0, waits_ended_by_time = 0;
  for (int round = 0; got < kDatagrams && round < 10; ++round) {
    const ULONGLONG start = GetTickCount64();
    const bool reported = reports(wait(2000), 9, OS_POLL_IN);
    if (GetTickCount64() - start >= 1500) ++waits_ended_by_time;  // listed while it slept, and nobody woke it
    if (!reported) continue;
    for (int i = 0; i < kDatagrams; ++i) dgrams[i] = os_dgram{room[i], sizeof room[i], 0, 0, 0};
    const int n = os_sock_recv_batch(s, dgrams, kDatagrams - got);
    for (int i = 0; i < n; ++i, ++got)
      EXPECT_EQ(std::string(room[i], static_cast<size_t>(dgrams[i].len)), "d" + std::to_string(got));
  }
  EXPECT_EQ(got, kDatagrams);
  EXPECT_EQ(waits_ended_by_time, 0);
  stop.store(true);
  first_waiter.join();
  os_poller_destroy(poller);  // the socket's record goes first, its port after
  poller = nullptr;
  os_poller_destroy(first);
}

// ------------------------------------------------------------ fault trap ----

// A page with no access at all: writing to it is an access violation.  (Not
// address 0, which a 32-bit process under wine may have mapped.)
void fault_on_a_marked_thread() {
  auto *volatile page = static_cast<int *>(VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_NOACCESS));
  ASSERT_NE(page, nullptr);
  std::thread([page] {
    os_fault_exit_begin(3);
    *page = 1;
  }).join();
}

TEST(Win32FaultDeathTest, FaultOnTheMarkedThreadEndsTheProcess) {
  EXPECT_EXIT(fault_on_a_marked_thread(), ::testing::ExitedWithCode(3), "");
}

constexpr DWORD kSoftwareException = 0xE0000001;
int software_exceptions_seen = 0;

LONG CALLBACK count_software_exception(EXCEPTION_POINTERS *info) {
  if (info->ExceptionRecord->ExceptionCode != kSoftwareException) return EXCEPTION_CONTINUE_SEARCH;
  ++software_exceptions_seen;
  return EXCEPTION_CONTINUE_EXECUTION;
}

TEST(Win32Fault, OtherExceptionsPassToTheNextHandler) {
  os_fault_exit_begin(3);
  // A software exception on the marked thread is not a fault: the handler
  // after the trap (here the one that counts) still gets it.
  PVOID counter = AddVectoredExceptionHandler(0, count_software_exception);
  RaiseException(kSoftwareException, 0, 0, nullptr);
  RemoveVectoredExceptionHandler(counter);
  os_fault_exit_end();
  EXPECT_EQ(software_exceptions_seen, 1);
}

}  // namespace
