#pragma once
// OCR adapter folders for tests and benchmarks: laid out as an installed adapter
// (venv_arm64/bin/python and ocr_adapter.py), with Debian's python as the interpreter. Header-only,
// so that the bench programs can use it without the test library.
#include <filesystem>

namespace quorvel::testing {

// The stand-in adapter script in tests/fixtures.
inline std::filesystem::path stand_in_adapter_script() {
  return std::filesystem::path(QUORVEL_SOURCE_DIR) / "tests" / "fixtures" / "stand_in_ocr_adapter.py";
}

// Lays out `where` as an installed adapter that runs `script`; returns `where`.
inline std::filesystem::path make_adapter_folder(
    const std::filesystem::path& where, const std::filesystem::path& script = stand_in_adapter_script()) {
  namespace fs = std::filesystem;
  fs::create_directories(where / "venv_arm64" / "bin");
  fs::create_symlink("/usr/bin/python3", where / "venv_arm64" / "bin" / "python");
  fs::create_symlink(script, where / "ocr_adapter.py");
  return where;
}

}  // namespace quorvel::testing
