#pragma once
// A console reporter that also prints how much slower one benchmark ran than its baseline in the
// same run, so that a comparison does not depend on the machine. Every comparison ends up as one
// line `ratio A / B = r`, every absolute figure (a time, an amount of memory) as one line
// `figure NAME = VALUE UNIT`; `make bench` reads those lines and sets each beside its goal
// (bench/goals.txt).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::bench {

namespace detail {

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Values a benchmark measured itself, printed once at the end as the median of every run.
struct Noted {
  std::map<std::string, std::vector<double>> ratios;                           // by "A / B"
  std::map<std::string, std::pair<std::string, std::vector<double>>> figures;  // by name: unit, values
};

inline Noted& noted() {
  static Noted values;
  return values;
}

}  // namespace detail

inline void print_ratio(const std::string& name, const std::string& baseline, double ratio) {
  std::printf("ratio %s / %s = %.2f\n", name.c_str(), baseline.c_str(), ratio);
}

inline void print_figure(const std::string& name, double value, const std::string& unit) {
  std::printf("figure %s = %.2f %s\n", name.c_str(), value, unit.c_str());
}

// For a benchmark that times both sides itself (alternating them, say): the ratio it measured.
// Printed by the RatioReporter at the end, the median when the benchmark ran more than once.
inline void note_ratio(const std::string& name, const std::string& baseline, double ratio) {
  detail::noted().ratios[name + " / " + baseline].push_back(ratio);
}

// An absolute figure such as a start-up time or a memory size, printed like note_ratio's.
inline void note_figure(const std::string& name, double value, const std::string& unit) {
  auto& entry = detail::noted().figures[name];
  entry.first = unit;
  entry.second.push_back(value);
}

// Times `ours` and `bare` alternately, so that both see the same machine state, and returns the
// median of the rounds' ratios (ours / bare): a round the shared machine interrupted does not
// decide the figure.
template <class Ours, class Bare>
double alternating_ratio(int rounds, Ours&& ours, Bare&& bare) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> ratios;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    ours();
    const auto t1 = Clock::now();
    bare();
    const auto t2 = Clock::now();
    ratios.push_back(std::chrono::duration<double>(t1 - t0) / std::chrono::duration<double>(t2 - t1));
  }
  return detail::median(std::move(ratios));
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Each pair: (benchmark, baseline), by benchmark name.
  // Colours only on a terminal: the output of `make bench` goes to a file that is read line by line.
  explicit RatioReporter(std::vector<std::pair<std::string, std::string>> pairs)
      : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular), pairs_(std::move(pairs)) {}

  // With --benchmark_repetitions each benchmark runs several times: the ratio uses each side's median.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !run.error_occurred) {
        seconds_[run.benchmark_name()].push_back(run.GetAdjustedRealTime());
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [name, baseline] : pairs_) {
      auto a = seconds_.find(name);
      auto b = seconds_.find(baseline);
      if (a == seconds_.end() || b == seconds_.end()) continue;
      const double bare = detail::median(b->second);
      if (bare > 0) print_ratio(name, baseline, detail::median(a->second) / bare);
    }
    for (const auto& [name, values] : detail::noted().ratios) {
      std::printf("ratio %s = %.2f\n", name.c_str(), detail::median(values));
    }
    for (const auto& [name, entry] : detail::noted().figures) {
      print_figure(name, detail::median(entry.second), entry.first);
    }
    std::fflush(stdout);
  }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
  std::map<std::string, std::vector<double>> seconds_;
};

inline int run_with_ratios(int argc, char** argv,
                           std::vector<std::pair<std::string, std::string>> pairs = {}) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(std::move(pairs));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace quorvel::bench
