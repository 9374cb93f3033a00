#pragma once
// The one JSON document the OCR adapter prints: the page images it wrote and the recognised blocks.
// The reader is strict in the way the adapter contract promises: required keys, no key twice in one
// object, integers without fraction or exponent within 32 bits, nothing after the document. Each
// error names the fault and ends with " at line L column C" of the place in the output.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace quorvel::commands {

struct OcrBlock {
  std::string text;
  std::vector<std::vector<std::int32_t>> bbox;
  double confidence = 0.0;
  std::optional<std::string> tag;
  std::int32_t page = 0;
};

struct PythonOutput {
  std::vector<std::string> images;
  std::vector<OcrBlock> blocks;
};

Result<PythonOutput> parse_python_output(std::string_view text);

}  // namespace quorvel::commands
