#pragma once
// Runs a test under a locale whose decimal separator is a comma (de_DE.UTF-8), set for the whole
// process with setlocale the way GTK's start-up sets it from the environment. When the system has
// no such locale compiled, one is generated into a private folder with localedef and found through
// LOCPATH. The previous locale comes back when the guard ends.
#include <memory>
#include <string>

#include "support/temp_dir.hpp"

namespace quorvel::testing {

class DecimalCommaLocale {
 public:
  DecimalCommaLocale();
  ~DecimalCommaLocale();
  DecimalCommaLocale(const DecimalCommaLocale&) = delete;
  DecimalCommaLocale& operator=(const DecimalCommaLocale&) = delete;

  // Empty when the locale is in force; otherwise why it could not be set.
  const std::string& error() const { return error_; }

 private:
  std::string previous_;
  std::unique_ptr<TempDir> generated_;
  std::string error_;
};

}  // namespace quorvel::testing
