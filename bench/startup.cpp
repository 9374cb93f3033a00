// Start-up of the desktop program, from process start to serving (the vault open and the search window
// created), split into the KEK derivation, the database key derivation and everything else; and the
// peak memory of the running program (its own process plus its web and network processes) with
// `main` and `tray` loaded. It runs the real program on an existing vault, so it needs a display, a
// D-Bus session and a keyring: run it inside scripts/test-session.sh. The time from launch to the
// documents listed in the main window, which only the pages see, is measured by bench_gui (bench/gui.py).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/database.hpp"
#include "security/vault_key.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path program_path() {
  if (const char* app = std::getenv("QUORVEL_APP"); app != nullptr && *app != '\0') return app;
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "quorvel_vault";
}

bool search_window_exists() {
  FILE* pipe = ::popen("xdotool search --name '^Search Dropdown$' 2>/dev/null", "r");
  if (pipe == nullptr) return false;
  char buffer[64];
  const bool found = std::fgets(buffer, sizeof buffer, pipe) != nullptr;
  ::pclose(pipe);
  return found;
}

pid_t start_program(const fs::path& data_home) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    const std::string program = program_path().string();
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

void stop_program(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Peak resident memory (VmHWM) of the process and all its descendants, in KiB.
long peak_rss_kib(pid_t root) {
  std::vector<pid_t> family{root};
  for (std::size_t i = 0; i < family.size(); ++i) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state;
      pid_t parent = 0;
      rest >> state >> parent;
      if (parent == family[i]) family.push_back(static_cast<pid_t>(std::stol(entry.path().filename())));
    }
  }
  long total = 0;
  for (pid_t pid : family) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmHWM:", 0) == 0) total += std::stol(line.substr(6));
    }
  }
  return total;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_StartToServing(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr || !fs::exists(program_path())) {
    state.SkipWithError("needs the program and a desktop session: run inside scripts/test-session.sh");
    return;
  }
  char pattern[] = "/tmp/quorvel-bench-start-XXXXXX";
  const fs::path data_home = ::mkdtemp(pattern);
  const fs::path data_dir = data_home / "app.quorvel.vault";

  // A first start creates the vault; the measured starts open it, as every start after the first does.
  const pid_t first = start_program(data_home);
  while (!search_window_exists()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop_program(first);
  while (search_window_exists()) std::this_thread::sleep_for(std::chrono::milliseconds(20));

  double kek = 0, database = 0, total = 0;
  long rss = 0;
  for (auto _ : state) {
    // The two derivations as the start-up runs them, measured in this process on the same vault.
    std::array<std::uint8_t, quorvel::security::kSaltSize> salt{};
    auto started = Clock::now();
    auto derived = quorvel::security::derive_hardware_kek(salt, data_dir);
    kek += seconds_since(started);
    benchmark::DoNotOptimize(derived.ok());
    auto key = quorvel::security::initialize_master_key(data_dir);
    if (!key) {
      state.SkipWithError(key.error().c_str());
      break;
    }
    started = Clock::now();
    {
      auto connection = quorvel::db::init_db(data_dir, quorvel::security::KeyView(key->data(), 32));
      if (!connection) {
        state.SkipWithError(connection.error().c_str());
        break;
      }
    }
    database += seconds_since(started);

    started = Clock::now();
    const pid_t pid = start_program(data_home);
    while (!search_window_exists()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double elapsed = seconds_since(started);
    total += elapsed;
    state.SetIterationTime(elapsed);
    // Let both pages finish loading: wait until the memory stops growing (at most 20 s).
    long last = 0;
    for (int quiet = 0, rounds = 0; quiet < 10 && rounds < 200; ++rounds) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const long now = peak_rss_kib(pid);
      quiet = now == last ? quiet + 1 : 0;
      last = now;
    }
    rss = std::max(rss, last);
    stop_program(pid);
    while (search_window_exists()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double n = static_cast<double>(state.iterations());
  if (n > 0) {
    state.counters["kek_derivation_ms"] = kek / n * 1000;
    state.counters["database_key_ms"] = database / n * 1000;
    state.counters["everything_else_ms"] = (total - kek - database) / n * 1000;
    state.counters["peak_rss_MiB"] = static_cast<double>(rss) / 1024.0;
  }
  fs::remove_all(data_home);
}

BENCHMARK(BM_StartToServing)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
