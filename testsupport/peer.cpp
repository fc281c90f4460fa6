#include "testsupport/peer.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <random>
#include <signal.h>
#include <spawn.h>
#include <thread>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "internal/fsutil/files.h"

// POSIX leaves this declaration to the program.
extern char** environ;

namespace testsupport {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool binds(int type, int port) {
  // The socket closes on return, so a true answer holds for that moment only.
  fsutil::Fd s(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopback(port);
  return s && ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

std::string logText(const std::string& path) {
  if (path.empty()) return "";
  auto text = fsutil::ReadFile(path);
  return text.ok() ? *text : "";
}

std::vector<char*> cstrings(std::vector<std::string>& v) {
  // The pointers lead into v's strings: v must outlive them unchanged. The null ends the list for
  // posix_spawn.
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

int FreePort() {
  std::mt19937 gen(std::random_device{}());
  // Linux hands out 32768 and up to outgoing connections.
  std::uniform_int_distribution<int> pick(20001, 32767);
  for (int i = 0; i < 200; ++i) {
    int port = pick(gen);
    if (binds(SOCK_STREAM, port) && binds(SOCK_DGRAM, port)) return port;
  }
  return 0;
}

bool Accepts(int port) {
  // A real connection, closed without a byte sent: the program at the port sees it.
  fsutil::Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopback(port);
  return s && ::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

base::Result<fsutil::Fd> ListenLoopback(int& port) {
  port = FreePort();
  if (port == 0) return base::Error::New("no free port above 20000 on 127.0.0.1");
  fsutil::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Error::FromErrno(errno, "socket");
  sockaddr_in a = loopback(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return base::Error::FromErrno(errno, "bind");
  if (::listen(fd.get(), 16) != 0) return base::Error::FromErrno(errno, "listen");
  return fd;
}

base::Result<pid_t> Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const SpawnIO& io) {
  if (argv.empty()) return base::Error::New("no program to start");
  // Copies, because posix_spawn takes pointers to non-const char.
  std::vector<std::string> args = argv, vars = env;
  auto argp = cstrings(args);
  auto envp = cstrings(vars);
  const int out = io.stdoutToo ? 1 : 2;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, out, io.log.empty() ? "/dev/null" : io.log.c_str(),
                                   O_WRONLY | O_CREAT | (io.append ? O_APPEND : O_TRUNC), 0600);
  // Runs after the open: both descriptors then share one file offset, so neither stream overwrites
  // the other.
  if (io.stdoutToo) posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  // args[0] is a path; PATH is not searched. The error number is returned, not left in errno.
  int err = posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (err != 0) return base::Error::FromErrno(err, "start " + args[0]);
  return pid;
}

base::Result<std::unique_ptr<Process>> Process::Start(const Options& o) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), o.env.begin(), o.env.end());
  auto pid = Spawn(o.argv, env, SpawnIO{o.log, true, true});
  if (!pid) return pid.error();
  std::unique_ptr<Process> p(new Process());
  p->pid_ = *pid;
  const auto deadline = std::chrono::steady_clock::now() + o.ready;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(*pid, &status, WNOHANG) == *pid) {
      // Reaped, so the kernel may give the id to another process; Stop must not signal it.
      p->pid_ = -1;
      return base::Fail("{} exited at start: {}", o.argv[0], logText(o.log));
    }
    if (Accepts(o.port) && std::all_of(o.alsoPorts.begin(), o.alsoPorts.end(), Accepts)) return p;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Stopped before the log is read, so the text includes what the program writes while ending.
  p->Stop();
  return base::Fail("{} did not listen on port {}{}: {}", o.argv[0], o.port,
                    o.alsoPorts.empty() ? "" : fmt::format(" and {}", fmt::join(o.alsoPorts, ", ")),
                    logText(o.log));
}

void Process::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // 250 waits of 20 ms make the five seconds.
  for (int i = 0; i < 250; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  // SIGKILL cannot be caught, so this wait ends; a signal to this process only restarts it.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

Process::~Process() { Stop(); }

}  // namespace testsupport
