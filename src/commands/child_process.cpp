#include "commands/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace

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

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(os_error_text(rc));

  // The child's standard input is empty: its write end closes at once.
  in.write.reset();
  in.read.reset();
  out.write.reset();
  err.write.reset();

  ProcessOutput result;
  drain(out.read, err.read, result.out, result.err);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(os_error_text(errno));
  }
  result.success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

}  // namespace quorvel::commands
