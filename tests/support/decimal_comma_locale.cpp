/*
 * Switches the process to the comma locale in two attempts: first the system's own, then one built
 * by localedef in a temporary folder. A failure is not thrown but left as text in error_, so a
 * test has to look there before relying on the comma.
 */
#include "support/decimal_comma_locale.hpp"

#include <clocale>
#include <cstdlib>
#include <string_view>

#include "commands/child_process.hpp"

namespace quorvel::testing {

namespace {

constexpr const char* kLocale = "de_DE.UTF-8";

bool decimal_comma_in_force() {
  const std::lconv* conventions = std::localeconv();
  return conventions != nullptr && std::string_view(conventions->decimal_point) == ",";
}

}  // namespace

DecimalCommaLocale::DecimalCommaLocale() {
  const char* current = std::setlocale(LC_ALL, nullptr);
  // The text setlocale returns may be overwritten by the next call, so it is copied before the
  // locale changes.
  previous_ = current != nullptr ? current : "C";
  if (std::setlocale(LC_ALL, kLocale) != nullptr && decimal_comma_in_force()) return;

  generated_ = std::make_unique<TempDir>("quorvel-locale");
  const std::string target = (generated_->path() / kLocale).string();
  auto made = commands::run_process({"/usr/bin/localedef", "-i", "de_DE", "-f", "UTF-8", target});
  if (!made || !made->success) {
    error_ = "localedef could not generate " + std::string(kLocale) + ": " +
             (made ? made->err : made.error()) + " (is the Debian package `locales` installed?)";
    return;
  }
  ::setenv("LOCPATH", generated_->path().c_str(), 1);
  // LOCPATH has to be set before this second attempt, or the generated folder would not be
  // searched.
  if (std::setlocale(LC_ALL, kLocale) == nullptr || !decimal_comma_in_force()) {
    error_ = std::string("the generated ") + kLocale + " locale could not be set";
  }
}

DecimalCommaLocale::~DecimalCommaLocale() {
  std::setlocale(LC_ALL, previous_.c_str());
  if (generated_) ::unsetenv("LOCPATH");
}

}  // namespace quorvel::testing
