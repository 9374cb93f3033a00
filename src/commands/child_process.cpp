#include "commands/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <mutex>
#include <optional>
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

// How long output pipes may stay open once the child itself has ended: only something it started
// can still hold them, and it is not waited for beyond this (a worker orphaned by a killed adapter,
// say, would otherwise keep the caller waiting for an end of file that never comes).
constexpr std::chrono::milliseconds kPipeGraceAfterExit{1000};
// How often a child that keeps its pipes open and silent is checked for having ended.
constexpr int kExitCheckMillis = 100;

bool has_ended(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno != EINTR;
  return info.si_pid == pid;
}

void signal_group(pid_t pid, int signal) {
  if (::kill(-pid, signal) != 0) ::kill(pid, signal);
}

// Reads both pipes until both are closed, so neither child stream can fill up and stall the child.
// Once the child has ended, what it left running in its process group gets a grace to let go of
// the pipes, is then killed, and the pipes are closed after a second grace whatever holds them.
// A stream that goes past its limit is cut there, and the child and its group are killed at once.
// Which stream went past its limit, if one did.
ProcessOutput::Stream drain(pid_t pid, Fd& out_fd, Fd& err_fd, std::string& out, std::string& err,
                            OutputLimits limits) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> ended_at;
  bool group_killed = false;
  char buffer[65536];
  while (out_fd.get() >= 0 || err_fd.get() >= 0) {
    if (!ended_at && has_ended(pid)) ended_at = Clock::now();
    if (ended_at && Clock::now() - *ended_at >= kPipeGraceAfterExit) {
      if (group_killed && Clock::now() - *ended_at >= 2 * kPipeGraceAfterExit) break;
      if (!group_killed) signal_group(pid, SIGKILL);  // the child is not reaped yet: the id is still ours
      group_killed = true;
    }
    pollfd fds[2] = {{out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, kExitCheckMillis);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return ProcessOutput::Stream::None;
    }
    Fd* sources[2] = {&out_fd, &err_fd};
    std::string* sinks[2] = {&out, &err};
    const std::size_t caps[2] = {limits.out, limits.err};
    for (int k = 0; k < 2; ++k) {
      if (sources[k]->get() < 0 || fds[k].revents == 0) continue;
      ssize_t n = ::read(sources[k]->get(), buffer, sizeof buffer);
      if (n > 0) {
        const auto got = static_cast<std::size_t>(n);
        const std::size_t room = caps[k] - std::min(caps[k], sinks[k]->size());
        sinks[k]->append(buffer, std::min(got, room));
        if (got > room) {
          // Nothing more is read: the child and what it started are ended (the child is not
          // reaped yet, so the id is still ours) and the pipes closed.
          signal_group(pid, SIGKILL);
          out_fd.reset();
          err_fd.reset();
          return k == 0 ? ProcessOutput::Stream::Out : ProcessOutput::Stream::Err;
        }
      } else if (n == 0 || errno != EINTR) {
        sources[k]->reset();
      }
    }
  }
  out_fd.reset();
  err_fd.reset();
  return ProcessOutput::Stream::None;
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

Result<ProcessOutput> run_process(const std::vector<std::string>& argv, OutputLimits limits) {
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
  result.over_limit = drain(pid, out.read, err.read, result.out, result.err, limits);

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
  result.end_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return result;
}

}  // namespace quorvel::commands
