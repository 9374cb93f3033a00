// The OCR adapter's standard output: the reader yields a document that, written as JSON again,
// reads back to the same document, or an error naming its place as " at line L column C".
#include <nlohmann/json.hpp>
#include <regex>

#include "commands/ocr_output.hpp"
#include "fuzz_support.hpp"

using quorvel::commands::OcrBlock;
using quorvel::commands::PythonOutput;
using quorvel::fuzz::require;

namespace {

nlohmann::json to_json(const PythonOutput& output) {
  nlohmann::json blocks = nlohmann::json::array();
  for (const OcrBlock& block : output.blocks) {
    nlohmann::json item = {
        {"text", block.text}, {"bbox", block.bbox}, {"confidence", block.confidence}, {"page", block.page}};
    item["tag"] = block.tag ? nlohmann::json(*block.tag) : nlohmann::json(nullptr);
    blocks.push_back(std::move(item));
  }
  return {{"images", output.images}, {"blocks", blocks}};
}

bool same(const PythonOutput& a, const PythonOutput& b) {
  if (a.images != b.images || a.blocks.size() != b.blocks.size()) return false;
  for (std::size_t i = 0; i < a.blocks.size(); ++i) {
    const OcrBlock& x = a.blocks[i];
    const OcrBlock& y = b.blocks[i];
    if (x.text != y.text || x.bbox != y.bbox || x.tag != y.tag || x.page != y.page) return false;
    if (!(x.confidence == y.confidence)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = quorvel::fuzz::as_view(data, size);
  auto output = quorvel::commands::parse_python_output(text);
  if (!output) {
    // The quoted text inside a message may hold any character, line breaks included.
    static const std::regex place(" at line [0-9]+ column [0-9]+$");
    require(std::regex_search(output.error(), place), "an error names its place", output.error());
    return 0;
  }
  // The written form of a document that carries text which is not UTF-8 cannot be JSON; everything
  // the adapter can print (the import decodes its output as UTF-8 first) must round-trip.
  std::string written;
  try {
    written = to_json(*output).dump();
  } catch (const nlohmann::json::type_error&) {
    return 0;
  }
  auto again = quorvel::commands::parse_python_output(written);
  require(again.ok(), "written document reads back", written);
  require(same(*output, *again), "written document reads back to the same document", written);
  return 0;
}
