// The entry of every test program. Tests create, read and remove the device seed in the credential
// store, so they must never run against the user's own Secret Service: a program started outside
// the private session of scripts/test-session.sh (straight from a shell, or by a bare ctest) starts
// itself again inside one, and refuses to run when it cannot.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kSessionMarker = "QUORVEL_IN_TEST_SESSION";

// Listing the tests (as the build does to register them) runs none and needs no session.
bool only_lists_tests(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--gtest_list_tests") return true;
  }
  return false;
}

int run_in_private_session(int argc, char** argv) {
  const std::string script = std::string(QUORVEL_SOURCE_DIR) + "/scripts/test-session.sh";
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (!ec) {
    std::vector<char*> args = {const_cast<char*>(script.c_str()), const_cast<char*>(self.c_str())};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(script.c_str(), args.data());
  }
  std::fprintf(stderr,
               "%s: refusing to run outside a private test session: it would use your own credential "
               "store. Starting %s failed (%s); run it as `%s %s` or through `make test`.\n",
               argv[0], script.c_str(), ec ? ec.message().c_str() : std::strerror(errno), script.c_str(),
               argv[0]);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv(kSessionMarker) == nullptr && !only_lists_tests(argc, argv)) {
    return run_in_private_session(argc, argv);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
