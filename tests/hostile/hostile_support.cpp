/*
 * Starts the vault driver as a child process, optionally with a fault point set, and afterwards
 * opens the vault it left to see which documents and pages are still readable. run_driver sends
 * the driver's output to files in a scratch folder, waits for it and returns how it ended. The
 * checks then go through open_like_start_up, whose AppState feeds document_rows, and
 * unopenable_pages tries to decrypt each page that document_rows lists. Failures of the harness
 * itself are reported to GoogleTest, while a driver that crashes or exits with an error is a plain
 * result for the test to judge.
 */
#include "hostile_support.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include "commands/backup/backup.hpp"
#include "db/database.hpp"
#include "lib/vault_open.hpp"
#include "security/blob.hpp"
#include "security/vault_key.hpp"
#include "support/test_settings.hpp"

namespace quorvel::testing {

namespace fs = std::filesystem;

namespace {
// These tests are about what survives a crash or what leaks, not about the cost of a key: this
// program and every driver it starts derive keys at the smallest cost (the same on both sides, so
// that each opens the other's vaults), which keeps the many starts of a crash test cheap.
[[maybe_unused]] const bool cheap_keys = [] {
  use_cheap_key_derivation();
  return true;
}();
}  // namespace

void write_text(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

DriverRun run_driver(const std::vector<std::string>& args, const std::string& fault,
                     const fs::path& adapter_dir, const fs::path& scratch, const DriverExtras& extras) {
  fs::create_directories(scratch);
  const fs::path out = scratch / "driver.out";
  const fs::path err = scratch / "driver.err";
  std::vector<std::string> argv_text{extras.program.empty() ? std::string(QUORVEL_VAULT_DRIVER)
                                                            : extras.program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // These pointers lead into the strings of argv_text, so that vector must not change between here
  // and execv. The closing null pointer marks the end of the list for execv.
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int unread[2] = {-1, -1};
  // O_CLOEXEC closes both original ends in the driver at execv. Only the copy that dup2 puts on
  // descriptor 1 lives on, because dup2 does not carry the flag over.
  if (extras.unread_stdout && ::pipe2(unread, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipe for the driver's output";
    return {};
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out_fd =
        extras.unread_stdout ? unread[1] : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // _exit leaves without running the test program's exit handlers or flushing its copied
    // buffers. The caller sees 125 when the output could not be opened and 126 when execv failed.
    if (out_fd < 0 || err_fd < 0) ::_exit(125);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    // The child inherits the test's environment, so an empty fault has to remove a variable that
    // may already be set there.
    if (fault.empty()) {
      ::unsetenv("QUORVEL_FAULT_AT");
    } else {
      ::setenv("QUORVEL_FAULT_AT", fault.c_str(), 1);
    }
    if (!adapter_dir.empty()) ::setenv("QUORVEL_OCR_ADAPTER_DIR", adapter_dir.c_str(), 1);
    ::setenv("QUORVEL_CHEAP_KEY_DERIVATION", "1", 1);
    // Set last, so a test can override the variables set above.
    for (const auto& [name, value] : extras.env) ::setenv(name.c_str(), value.c_str(), 1);
    ::execv(argv[0], argv.data());
    ::_exit(126);
  }
  // The parent gives up its writing end so that a reader sees end of file once the driver is gone.
  // The reading end stays open until the wait is over, since without a reader the driver's writes
  // would raise SIGPIPE.
  if (extras.unread_stdout) ::close(unread[1]);
  DriverRun run;
  if (pid < 0) {
    ADD_FAILURE() << "the driver did not start";
    return run;
  }
  if (extras.on_start) extras.on_start(pid, unread[0]);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + extras.limit;
  for (;;) {
    // Without a limit this blocks until the driver ends, and the deadline is never reached. With a
    // limit it returns 0 while the driver runs, and the loop looks again after 20 ms.
    const pid_t done = ::waitpid(pid, &status, extras.limit.count() > 0 ? WNOHANG : 0);
    if (done == pid) break;
    if (done < 0) {
      ADD_FAILURE() << "the driver could not be waited for";
      return run;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      run.timed_out = true;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (extras.unread_stdout) ::close(unread[0]);
  run.exited = WIFEXITED(status);
  run.exit_code = run.exited ? WEXITSTATUS(status) : -1;
  run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  run.out = extras.unread_stdout ? std::string() : read_text(out);
  run.err = read_text(err);
  return run;
}

std::string fault_point_test_name(const ::testing::TestParamInfo<const char*>& param) {
  std::string name = param.param;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

OpenedVault open_like_start_up(const fs::path& data_dir) {
  OpenedVault vault;
  auto state = open_vault(data_dir);
  if (!state) {
    vault.error = state.error();
    return vault;
  }
  vault.key = (*state)->master_key_copy();
  vault.state = std::move(*state);
  return vault;
}

std::vector<DocumentRow> document_rows(AppState& state) {
  std::vector<DocumentRow> rows;
  auto locked = state.lock();
  auto statement = locked.db().prepare(
      "SELECT filename, file_path, (SELECT count(*) FROM document_blocks b WHERE b.document_id = d.id) "
      "FROM documents d ORDER BY id");
  if (!statement) {
    ADD_FAILURE() << statement.error();
    return rows;
  }
  while (true) {
    auto step = statement->step();
    if (!step || !*step) break;
    DocumentRow row;
    row.filename = statement->column_text(0);
    const std::string file_path = statement->column_text(1);
    // With exceptions turned off, text that is not JSON gives a discarded value, which is not an
    // array, so a plain path takes the else branch.
    auto parsed = nlohmann::json::parse(file_path, nullptr, false);
    if (parsed.is_array()) {
      for (const auto& page : parsed) row.pages.push_back(page.get<std::string>());
    } else {
      row.pages.push_back(file_path);
    }
    row.blocks = statement->column_int64(2);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<std::string> unopenable_pages(AppState& state) {
  std::vector<std::string> failing;
  const SecureBytes key = state.master_key_copy();
  for (const auto& row : document_rows(state)) {
    for (const auto& page : row.pages) {
      if (!security::decrypt_file_resource(security::KeyView(key.data(), security::kKeySize), page)) {
        failing.push_back(page);
      }
    }
  }
  return failing;
}

void copy_folder(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::remove_all(to, ec);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  // ASSERT_FALSE returns from this function only, so a caller that must stop as well has to check
  // for a fatal failure itself.
  ASSERT_FALSE(ec) << ec.message();
}

}  // namespace quorvel::testing
