#pragma once
// Importing one file: a new document folder, the OCR adapter run on a copy of the file, every page
// image sealed in place, then, under the database lock, the document and block rows written in one
// transaction.
#include <filesystem>
#include <string>

#include "commands/document_records.hpp"
#include "lib/app_state.hpp"
#include "support/result.hpp"

namespace quorvel::commands {

inline constexpr const char* kOcrAdapterDirVariable = "QUORVEL_OCR_ADAPTER_DIR";

// The OCR adapter's folder: $QUORVEL_OCR_ADAPTER_DIR when set and not empty, else the folder fixed
// when the program was built. The adapter is "<folder>/venv_arm64/bin/python <folder>/ocr_adapter.py".
std::filesystem::path ocr_adapter_dir();

// The new document's row. On a failure before the rows are committed the document folder is removed
// again, so no plain copy of the user's file stays in the vault; once the program has begun to quit
// no rows are written ("The program is quitting").
Result<DocumentRecord> import_document(AppState& state, const std::string& source_path,
                                       const std::filesystem::path& adapter_dir);

}  // namespace quorvel::commands
