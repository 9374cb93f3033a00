// Import of a 12-page PDF made from the sample scans (the two-page lease, the passport and the
// receipt, three times over) through the real OCR adapter, which renders and reads the pages side by
// side, beside the same 12 pages, rendered beforehand by pdftoppm as the adapter used to store them,
// read one after another by the same `tesseract` command in the same run. The import also pays for
// rendering, storing (grey pages as grey) and sealing every page. Every import must still find, for
// each copy of each sample, the words and dates its expected.json lists.
//
// Beside it, the peak memory of the adapter and everything it runs while it imports a small PDF of
// large pages (three 70-inch squares, a 200-inch one and two letter pages): the sum of the resident
// sets of this program's child processes, sampled every few milliseconds.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "commands/child_process.hpp"
#include "commands/document_import.hpp"
#include "commands/document_queries.hpp"
#include "db/database.hpp"
#include "ratio_report.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;

const fs::path kSourceDir = QUORVEL_SOURCE_DIR;
const fs::path kScans = kSourceDir / "tests" / "fixtures" / "samples" / "scans";
const fs::path kAdapter = kSourceDir / "ocr-adapter";

// The samples in the order their pages follow each other, and how many pages each has.
const std::vector<std::pair<std::string, int>> kSamples = {
    {"lease.pdf", 2}, {"passport.png", 1}, {"receipt.jpg", 1}};
constexpr int kCopies = 3;
constexpr int kPages = 12;

std::string run_tool(const std::vector<std::string>& argv) {
  auto done = commands::run_process(argv);
  if (!done) bench::die(argv[0] + ": " + done.error());
  if (!done->success) bench::die(argv[0] + " failed: " + done->err);
  return done->out;
}

struct Fixture {
  Fixture() : root(bench::make_folder("quorvel-bench-ocr")) {
    // Single-threaded recognition for the adapter's processes and the baseline's alike.
    ::setenv("OMP_THREAD_LIMIT", "1", 1);
    std::ifstream listing(kScans / "expected.json");
    if (!listing) bench::die("no sample scans at " + kScans.string());
    expected = nlohmann::json::parse(listing);

    // The images as one-page PDFs at the resolution the adapter renders PDF pages with.
    std::vector<std::string> unite = {"/usr/bin/pdfunite"};
    std::map<std::string, fs::path> as_pdf;
    for (const auto& [name, pages] : kSamples) {
      as_pdf[name] = kScans / name;
      if (name.ends_with(".pdf")) continue;
      as_pdf[name] = root / (name + ".pdf");
      run_tool(
          {"/usr/bin/python3", "-c",
           "import sys; from PIL import Image; Image.open(sys.argv[1]).save(sys.argv[2], resolution=200)",
           (kScans / name).string(), as_pdf[name].string()});
    }
    for (int copy = 0; copy < kCopies; ++copy) {
      for (const auto& [name, pages] : kSamples) unite.push_back(as_pdf[name].string());
    }
    pdf = root / "statements.pdf";
    unite.push_back(pdf.string());
    run_tool(unite);

    run_tool({"/usr/bin/pdftoppm", "-r", "200", "-png", pdf.string(), (root / "rendered").string()});
    for (const auto& entry : fs::directory_iterator(root)) {
      if (entry.path().filename().string().starts_with("rendered-")) rendered.push_back(entry.path());
    }
    if (rendered.size() != kPages) bench::die("the PDF was not rendered into 12 pages");

    SecureBytes key = bench::random_key();
    auto db = db::init_db(root / "vault", security::KeyView(key.data(), security::kKeySize));
    if (!db) bench::die("init_db: " + db.error());
    vault = std::make_unique<AppState>(root / "vault", std::move(*db), std::move(key));
  }
  ~Fixture() {
    vault.reset();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  // Empty when every copy of every sample shows all its expected words and dates; else what is missing.
  std::string missing_words(std::int64_t document) {
    auto blocks = commands::get_document_blocks(*vault, document);
    if (!blocks) return blocks.error();
    std::vector<std::string> text(kPages);
    for (const auto& b : *blocks) {
      if (b.page < 0 || b.page >= kPages) return "a block on page " + std::to_string(b.page);
      text[static_cast<std::size_t>(b.page)] += b.text + "\n";
    }
    std::string missing;
    int page = 0;
    for (int copy = 0; copy < kCopies; ++copy) {
      for (const auto& [name, pages] : kSamples) {
        std::string sample_text;
        for (int p = 0; p < pages; ++p) sample_text += text[static_cast<std::size_t>(page + p)];
        for (const char* list : {"words", "dates"}) {
          for (const auto& word : expected.at(name).at(list)) {
            if (sample_text.find(word.get<std::string>()) == std::string::npos) {
              missing += word.get<std::string>() + " (page " + std::to_string(page) + ") ";
            }
          }
        }
        page += pages;
      }
    }
    return missing;
  }

  fs::path root;
  nlohmann::json expected;
  fs::path pdf;
  std::vector<fs::path> rendered;
  std::unique_ptr<AppState> vault;
};

Fixture& fixture() { return bench::shared_fixture<Fixture>(); }

void BM_ImportThroughAdapter(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto record = commands::import_document(*f.vault, f.pdf.string(), kAdapter);
    state.PauseTiming();
    if (!record) {
      state.SkipWithError(("import failed: " + record.error()).c_str());
      break;
    }
    if (auto missing = f.missing_words(record->id); !missing.empty()) {
      state.SkipWithError(("words not found: " + missing).c_str());
      break;
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ImportThroughAdapter)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_RecogniseOneAfterAnother(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    for (const auto& page : f.rendered) {
      auto done = commands::run_process({"/usr/bin/tesseract", page.string(), "stdout", "tsv"});
      if (!done || !done->success || done->out.empty()) state.SkipWithError("tesseract failed");
    }
  }
}
BENCHMARK(BM_RecogniseOneAfterAnother)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The resident memory of every process descended from this one, in bytes.
double descendants_resident_bytes() {
  std::map<int, int> parents;
  std::map<int, double> resident;
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    const auto after_name = text.rfind(')');
    if (after_name == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(text.c_str() + after_name + 1, " %c %d", &state, &parent) != 2) continue;
    std::ifstream statm(entry.path() / "statm");
    double size = 0, pages = 0;
    if (!(statm >> size >> pages)) continue;
    parents[std::stoi(name)] = parent;
    resident[std::stoi(name)] = pages * page;
  }
  const int self = ::getpid();
  double total = 0;
  for (const auto& [pid, bytes] : resident) {
    for (int up = parents[pid], hops = 0; up > 1 && hops < 64; up = parents[up], ++hops) {
      if (up == self) {
        total += bytes;
        break;
      }
    }
  }
  return total;
}

void BM_ImportLargePagesPeakMemory(benchmark::State& state) {
  auto& f = fixture();
  const fs::path pdf = f.root / "posters.pdf";
  run_tool({"/usr/bin/python3", (kSourceDir / "tests" / "fixtures" / "text_pdf.py").string(), pdf.string(),
            "QUORVEL", "70x70", "70x70", "70x70", "200x200", "8.5x11", "8.5x11"});
  for (auto _ : state) {
    std::atomic<bool> importing = true;
    double peak = 0;
    std::thread sampler([&] {
      while (importing) {
        peak = std::max(peak, descendants_resident_bytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    auto record = commands::import_document(*f.vault, pdf.string(), kAdapter);
    importing = false;
    sampler.join();
    if (!record) {
      state.SkipWithError(("import failed: " + record.error()).c_str());
      break;
    }
    bench::note_figure("ocr_import_peak_memory_large_pages", peak / (1024.0 * 1024.0), "MiB");
  }
}
BENCHMARK(BM_ImportLargePagesPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return quorvel::bench::run_with_ratios(argc, argv,
                                         {{"BM_ImportThroughAdapter/iterations:3/real_time",
                                           "BM_RecogniseOneAfterAnother/iterations:3/real_time"}});
}
