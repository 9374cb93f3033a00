#pragma once
// Runs one test body inside a desktop session of its own, so tests that add, remove or lock the
// credential-store entry never disturb one another or the surrounding session.
#include <filesystem>
#include <string>

namespace quorvel::testing {

enum class Keyring {
  Unlocked,   // a private bus with gnome-keyring and an unlocked login collection
  NoService,  // no Secret Service at all: the session bus address leads nowhere
};

// In the test process: runs the current test again in a child process inside the requested
// session, reports the child's failures as this test's, and returns false. In that child: true.
//   TEST(Suite, Name) { if (!in_private_keyring(Keyring::Unlocked)) return; ...body... }
bool in_private_keyring(Keyring keyring);

// Runs a shell command in the current session; its exit status.
int shell(const std::string& command);
// Its standard output, and the exit status through `status`.
std::string shell_output(const std::string& command, int* status = nullptr);

// The credential-store entries of device seeds, through the secret-tool client: the entry of the
// vault in `data_dir`, and the unnamed entry of earlier versions (stored by service and account).
std::string keyring_lookup(const std::filesystem::path& data_dir, int* status = nullptr);
void keyring_clear(const std::filesystem::path& data_dir);
void keyring_store(const std::string& secret);  // the unnamed entry
void keyring_lock();

}  // namespace quorvel::testing
