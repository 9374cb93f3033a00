/*
 * Runs the current test again as a child process in a session of its own and drives the credential
 * store through command-line tools. in_private_keyring builds one shell command from a temporary
 * home, a bus setting and a filter for the running test, then judges the child by exit status and
 * output. An environment variable marks the child, so the same call there lets the test body run.
 * All commands pass through a shell, so paths and secrets must go through quoted first.
 */
#include "private_keyring.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "support/temp_dir.hpp"

namespace quorvel::testing {

namespace {

constexpr const char* kChildMarker = "QUORVEL_PRIVATE_KEYRING";

// Within single quotes the shell takes everything literally except the quote itself, which is
// written by closing, escaping and reopening: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Gives -1 both when the command could not be run and when a signal ended it, so neither passes
// for exit status 0.
int exit_status(int raw) { return raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; }

}  // namespace

int shell(const std::string& command) { return exit_status(std::system(command.c_str())); }

std::string shell_output(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    if (status != nullptr) *status = -1;
    return out;
  }
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // Called after reading to the end of output; pclose waits for the command and is the only source
  // of its status.
  int raw = ::pclose(pipe);
  if (status != nullptr) *status = exit_status(raw);
  return out;
}

std::string keyring_lookup(const std::filesystem::path& data_dir, int* status) {
  return shell_output("secret-tool lookup service app.quorvel.vault account hardware_seed vault " +
                          quoted(data_dir.string()) + " 2>/dev/null",
                      status);
}

void keyring_clear(const std::filesystem::path& data_dir) {
  shell("secret-tool clear service app.quorvel.vault account hardware_seed vault " +
        quoted(data_dir.string()) + " 2>/dev/null");
}

// printf '%s' adds no line end, so the secret is stored exactly. ASSERT_EQ leaves only this
// function; the calling test continues.
void keyring_store(const std::string& secret) {
  ASSERT_EQ(shell("printf '%s' " + quoted(secret) +
                  " | secret-tool store --label=seed service app.quorvel.vault account hardware_seed"),
            0);
}

// With --print-reply the client waits for the answer, so a refused call shows in its exit status.
void keyring_lock() {
  ASSERT_EQ(
      shell("dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
            "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login "
            ">/dev/null"),
      0);
}

bool in_private_keyring(Keyring keyring) {
  // The marker does not say which session was asked for: in the child every call returns true,
  // whatever its argument. A test that loops over several kinds must therefore return after
  // running its body once.
  if (std::getenv(kChildMarker) != nullptr) return true;

  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  // Resolved here, because inside the child's shell /proc/self/exe would name the shell.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  TempDir home("quorvel-keyring");
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);

  // No display: a keyring that wants to ask the user fails at once instead of waiting for an answer.
  std::string command = "env -u DISPLAY HOME=" + quoted(home.path().string()) +
                        " XDG_RUNTIME_DIR=" + quoted((home / "run").string()) +
                        " XDG_DATA_HOME=" + quoted((home / "share").string()) + " " + kChildMarker + "=1 ";
  const std::string run_test = quoted(self) + " --gtest_filter=" + quoted(filter) + " --gtest_color=no";
  switch (keyring) {
    case Keyring::Unlocked:
      // The test command is quoted a second time as part of the script, one layer for each shell.
      // exec makes the test's exit status that of the session.
      command +=
          "dbus-run-session -- sh -c " +
          quoted("printf '\\n' | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec " +
                 run_test);
      break;
    case Keyring::NoService:
      command +=
          "DBUS_SESSION_BUS_ADDRESS=" + quoted("unix:path=" + (home / "no-bus").string()) + " " + run_test;
      break;
  }
  int status = 0;
  std::string output = shell_output(command + " 2>&1", &status);
  EXPECT_EQ(status, 0) << "the test failed in its private session:\n" << output;
  // A filter that matches no test can also exit with 0, so the output must show that one test
  // passed.
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  return false;
}

}  // namespace quorvel::testing
