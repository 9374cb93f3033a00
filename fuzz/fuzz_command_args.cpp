// The dispatcher's reading of a call: the input's first line is the command name, the rest its
// arguments (JSON; anything that is not JSON arrives as a raw-bytes payload). Against a real vault
// database: a call is taken exactly when the name is one of the fourteen, every taken call is
// answered exactly once, an argument error names the key and the command as sent, and the database
// lock is free and the connection usable after every call.
//
// The three commands whose arguments are outside paths (import, export, restore) would read and
// write wherever the fuzzer points them; their argument reading is exercised through the same
// reader, without running the bodies.
#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

#include "db/database.hpp"
#include "fuzz_support.hpp"
#include "lib/command_args.hpp"
#include "lib/dispatcher.hpp"

using quorvel::fuzz::require;

namespace {

class QuietShell final : public quorvel::Shell {
 public:
  bool window_exists(const std::string&) override { return false; }
  quorvel::Status show_window(const std::string&) override { return {}; }
  quorvel::Status focus_window(const std::string&) override { return {}; }
  quorvel::Status create_window(const quorvel::WindowSpec&) override { return {}; }
};

const std::set<std::string> kCommands = {
    "get_documents",          "import_document",        "delete_document",      "get_document_blocks",
    "update_document_block",  "search_document_blocks", "get_timeline_records", "add_timeline_record",
    "update_timeline_record", "delete_timeline_record", "export_backup",        "import_backup",
    "open_main_window",       "open_document_window"};

struct Fixture {
  quorvel::fuzz::ScratchFolder root{"quorvel-fuzz-dispatch"};
  QuietShell shell;
  std::unique_ptr<quorvel::AppState> state;
  std::unique_ptr<quorvel::Dispatcher> dispatcher;

  Fixture() {
    quorvel::SecureBytes key(quorvel::security::kKeySize);
    require(RAND_bytes(key.data(), static_cast<int>(key.size())) == 1, "random key");
    const auto data_dir = root.path() / "app.quorvel.vault";
    auto db = quorvel::db::init_db(data_dir, quorvel::security::KeyView(key.data(), key.size()));
    require(db.ok(), "vault database opened");
    state = std::make_unique<quorvel::AppState>(data_dir, std::move(*db), std::move(key));
    dispatcher = std::make_unique<quorvel::Dispatcher>(shell, 2);
    dispatcher->manage(*state);
  }
  ~Fixture() { dispatcher.reset(); }
};

Fixture* fixture = nullptr;

// What an argument error must look like for the command as sent.
void check_error(const std::string& name, const std::string& error) {
  const std::string prefix = "invalid args `";
  if (!error.starts_with(prefix)) return;  // the body's own error
  const auto key_end = error.find('`', prefix.size());
  require(key_end != std::string::npos, "argument error names a key", error);
  const std::string key = error.substr(prefix.size(), key_end - prefix.size());
  const std::string head = prefix + key + "` for command `" + name + "`: ";
  require(error.starts_with(head), "argument error names the command as sent", error);
  const std::string reason = error.substr(head.size());
  require(!reason.empty(), "argument error carries a reason", error);
}

void read_outside_path_arguments(const std::string& name, const nlohmann::json& args) {
  quorvel::CommandArgs reader(name, args);
  const std::vector<std::string> keys = name == "import_document" ? std::vector<std::string>{"sourcePath"}
                                        : name == "export_backup"
                                            ? std::vector<std::string>{"password", "destDir"}
                                            : std::vector<std::string>{"archivePath", "password"};
  for (const std::string& key : keys) {
    auto value = reader.text(key);
    if (!value) {
      check_error(name, value.error());
      require(value.error().starts_with("invalid args `" + key + "`"), "the failing key is named",
              value.error());
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return quorvel::fuzz::make_fixture(fixture); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = quorvel::fuzz::as_view(data, size);
  const auto line_end = input.find('\n');
  const std::string name(input.substr(0, line_end));
  const std::string_view rest =
      line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);
  nlohmann::json args = nlohmann::json::parse(rest, nullptr, /*allow_exceptions=*/false);
  if (args.is_discarded()) args = nlohmann::json::binary(std::vector<std::uint8_t>(rest.begin(), rest.end()));

  if (name == "import_document" || name == "export_backup" || name == "import_backup") {
    read_outside_path_arguments(name, args);
    return 0;
  }

  std::mutex mutex;
  std::condition_variable answered_cv;
  int answers = 0;
  std::string error;
  bool taken = fixture->dispatcher->dispatch_command(name, args, [&](quorvel::Result<std::string> result) {
    std::lock_guard lock(mutex);
    ++answers;
    if (!result) error = result.error();
    answered_cv.notify_all();
  });
  require(taken == kCommands.contains(name), "taken exactly for the fourteen names", name);
  if (!taken) return 0;
  {
    std::unique_lock lock(mutex);
    require(answered_cv.wait_for(lock, std::chrono::seconds(30), [&] { return answers > 0; }),
            "call answered", name);
  }
  {
    std::lock_guard lock(mutex);
    require(answers == 1, "answered exactly once", name);
  }
  check_error(name, error);
  auto locked = fixture->state->lock();
  require(locked.db().execute("SELECT count(*) FROM documents").ok(), "database usable after the call", name);
  return 0;
}
