// Tests add, read and remove the device seed in the credential store. A test program started
// outside the private session (straight from a shell, or by a bare ctest) starts itself again inside
// a session of its own, so it never reaches the user's own Secret Service.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "private_keyring.hpp"

namespace quorvel::testing {
namespace {

constexpr const char* kMarkerEntry = "service quorvel-test-marker account outer-session";
constexpr const char* kProbe = "QUORVEL_SESSION_PROBE";

TEST(TestSession, AProgramStartedOutsideTheSessionRunsInOneOfItsOwn) {
  if (std::getenv(kProbe) != nullptr) {
    // The program started below: it must run in a session, and not in the one that started it.
    EXPECT_NE(std::getenv("QUORVEL_IN_TEST_SESSION"), nullptr);
    int status = 0;
    const std::string found = shell_output(std::string("secret-tool lookup ") + kMarkerEntry, &status);
    EXPECT_NE(status, 0) << "the outer session's credential store was reached";
    EXPECT_EQ(found, "");
    return;
  }
  // This session's credential store stands for the user's own: the program started without the
  // session marker must not see the entry made here.
  ASSERT_EQ(shell(std::string("printf outer | secret-tool store --label=marker ") + kMarkerEntry), 0);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  int status = 0;
  const std::string output =
      shell_output(std::string("env -u QUORVEL_IN_TEST_SESSION ") + kProbe + "=1 '" + self +
                       "' --gtest_filter=TestSession.AProgramStartedOutsideTheSessionRuns"
                       "InOneOfItsOwn --gtest_color=no 2>&1",
                   &status);
  shell(std::string("secret-tool clear ") + kMarkerEntry);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace
}  // namespace quorvel::testing
