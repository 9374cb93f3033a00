#include "commands/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <mutex>
#include <set>
#include <thread>

#include "support/files.hpp"

extern char** environ;

namespace quorvel::commands {
namespace {

class Fd {
 public:
  Fd() = default;
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

Status make_pipe(Pipe& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  pipe.read.reset(fds[0]);
  pipe.write.reset(fds[1]);
  return {};
}

// Reads both pipes until both are closed, so neither child stream can fill up and stall the child.
void drain(Fd& out_fd, Fd& err_fd, std::string& out, std::string& err) {
  char buffer[65536];
  while (out_fd.get() >= 0 || err_fd.get() >= 0) {
    pollfd fds[2] = {{out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    Fd* sources[2] = {&out_fd, &err_fd};
    std::string* sinks[2] = {&out, &err};
    for (int k = 0; k < 2; ++k) {
      if (sources[k]->get() < 0 || fds[k].revents == 0) continue;
      ssize_t n = ::read(sources[k]->get(), buffer, sizeof buffer);
      if (n > 0) {
        sinks[k]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        sources[k]->reset();
      }
    }
  }
}

// The children that are running now, by process id (each leads a process group of its own, so that
// stopping it also stops what it started). A child leaves the set before it is reaped, so an id in
// the set always names our child and never a process that reused the id.
struct RunningChildren {
  std::mutex mutex;
  std::set<pid_t> pids;
  bool stopping = false;
};

RunningChildren& running_children() {
  static RunningChildren children;
  return children;
}

void signal_group(pid_t pid, int signal) {
  if (::kill(-pid, signal) != 0) ::kill(pid, signal);
}

bool any_running() {
  RunningChildren& children = running_children();
  std::lock_guard lock(children.mutex);
  return !children.pids.empty();
}

bool wait_until_none_running(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (any_running()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void signal_every_child(int signal) {
  RunningChildren& children = running_children();
  std::lock_guard lock(children.mutex);
  for (pid_t pid : children.pids) signal_group(pid, signal);
}

}  // namespace

void stop_child_processes(std::chrono::milliseconds grace) {
  {
    RunningChildren& children = running_children();
    std::lock_guard lock(children.mutex);
    children.stopping = true;
  }
  signal_every_child(SIGTERM);
  if (wait_until_none_running(grace)) return;
  signal_every_child(SIGKILL);
  (void)wait_until_none_running(grace);
}

Result<ProcessOutput> run_process(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail(os_error_text(EINVAL));
  Pipe in, out, err;
  for (Pipe* p : {&in, &out, &err}) {
    if (auto st = make_pipe(*p); !st) return st.failure();
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);

  RunningChildren& children = running_children();
  pid_t pid = 0;
  int rc = 0;
  {
    // Spawned and registered in one step, so that a stop never misses a child that is starting.
    std::lock_guard lock(children.mutex);
    if (children.stopping) {
      rc = ECANCELED;
    } else {
      rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, args.data(), environ);
      if (rc == 0) children.pids.insert(pid);
    }
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(os_error_text(rc));

  // The child's standard input is empty: its write end closes at once.
  in.write.reset();
  in.read.reset();
  out.write.reset();
  err.write.reset();

  ProcessOutput result;
  drain(out.read, err.read, result.out, result.err);

  // Wait for the end without reaping, leave the running set, then reap.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(children.mutex);
    children.pids.erase(pid);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(os_error_text(errno));
  }
  result.success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

}  // namespace quorvel::commands
