// The road of a page's call before anything runs: the own-page gate for the program's commands, the
// nesting limit on arguments, and the permission table for the shell's services, each checked
// before the call reaches the dispatcher or a service.
#include "lib/page_calls.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/json_depth.hpp"
#include "support/utf8.hpp"

namespace quorvel {
namespace {

using nlohmann::json;

// Records what reaches the shell's services; the program's commands are recorded by the config.
class RecordingAppShell : public AppShell {
 public:
  // Takes a built context and keeps it, since the route reads it through context().
  explicit RecordingAppShell(AppContext context) : context_(std::move(context)) {}

  bool window_exists(const std::string&) override { return true; }
  Status show_window(const std::string&) override { return {}; }
  Status focus_window(const std::string&) override { return {}; }
  Status create_window(const WindowSpec&) override { return {}; }
  Result<std::filesystem::path> app_data_dir() override { return fail("no data folder"); }
  Status create_window_with(const WindowOptions&) override { return {}; }
  Result<bool> is_window_visible(const std::string&) override { return false; }
  Status hide_window(const std::string&) override { return {}; }
  Status move_window(const std::string&, TrayPosition) override { return {}; }
  std::optional<ScreenRect> work_area_at(double, double) override { return std::nullopt; }
  bool set_window_event_handler(const std::string&, WindowEventHandler) override { return true; }
  Status create_tray_icon(const std::string&, std::span<const std::uint8_t>, int, TrayIconHandler) override {
    return {};
  }
  // Records the parent window and answers at once, before returning, with whatever
  // file_dialog_choice holds at that moment. A test must therefore set the choice before it routes
  // the call.
  void show_file_dialog(const std::string& parent, const FileDialogRequest&,
                        std::function<void(json)> done) override {
    services.push_back("file dialog for " + parent);
    done(file_dialog_choice);
  }
  void show_message_dialog(const std::string& parent, const MessageDialogRequest&,
                           std::function<void(bool)> done) override {
    services.push_back("message dialog for " + parent);
    done(true);
  }
  Status open_url_externally(const std::string& url) override {
    services.push_back("open " + url);
    return {};
  }
  void run_while_pages_load(const std::function<void()>& work) override { work(); }
  const AppContext& context() const override { return context_; }
  // The state handed over is destroyed when the call returns, and state() stays null, so no test
  // here can depend on managed state.
  void manage(std::unique_ptr<AppState>) override {}
  AppState* state() override { return nullptr; }
  Dispatcher* dispatcher() override { return nullptr; }

  // One text per service call that got past the checks, in order of arrival. The list grows for as
  // long as the shell lives, so loops over cases clear it before each call.
  std::vector<std::string> services;
  json file_dialog_choice = "/chosen.png";  // what the user picks in the file dialog

 private:
  AppContext context_;
};

class PageCallsTest : public ::testing::Test {
 protected:
  PageCallsTest() {
    // With all three services switched on, a refusal in these tests cannot be put down to a
    // service that is off.
    config_.dialog_service = config_.fs_service = config_.opener_service = true;
    // Stands in for the dispatcher and knows two names. Returning false means the name is unknown,
    // which the route turns into a "not found" error; returning true means the answer has been
    // given. Each accepted call is recorded as its name and its arguments, for example
    // "get_documents {}".
    config_.command_handler = [this](AppShell&, const std::string& name, const json& args,
                                     CommandAnswer answer) {
      if (name != "get_documents" && name != "open_document_window") return false;
      commands_.push_back(name + " " + args.dump());
      answer(std::string("[]"));
      return true;
    };
  }

  // The one answer of a call (the route must answer every call exactly once).
  Result<std::string> route(const std::string& command, json args, const std::string& page_url,
                            const std::string& window = "main") {
    // The callback below writes to these locals by reference, so the answer has to come before
    // route_page_call returns. The count catches a call answered twice as well as one never
    // answered, and the preset error stays in place in the second case.
    int answers = 0;
    Result<std::string> answer = fail("no answer");
    route_page_call(shell_, config_, PageCall{window, page_url, command, std::move(args)},
                    [&](Result<std::string> result) {
                      ++answers;
                      answer = std::move(result);
                    });
    EXPECT_EQ(answers, 1) << command;
    return answer;
  }

  // Wraps the number 1 in `depth` arrays: nested(0) is 1 and nested(2) is [[1]]. The number itself
  // adds no array level.
  static json nested(std::size_t depth) {
    json value = 1;
    for (std::size_t k = 0; k < depth; ++k) value = json::array({value});
    return value;
  }

  RecordingAppShell shell_{build_app_context(AssetTable{}).value()};
  ShellConfig config_;
  std::vector<std::string> commands_;
};

// The fragment after # is part of the address the gate sees, and it must not stop the page from
// counting as the program's own.
constexpr const char* kOwnPage = "quorvel://localhost/#/tray";

TEST_F(PageCallsTest, TheProgramsCommandsServeOnlyItsOwnPages) {
  struct Case {
    const char* page_url;
    bool reaches_dispatcher;
  };
  const Case cases[] = {
      {"quorvel://localhost", true},
      {"quorvel://localhost/", true},
      {"quorvel://localhost/#/document/7", true},
      {"quorvel://localhost.example.com/", false},
      {"quorvel://localhostx/", false},
      {"https://localhost/", false},
      {"https://example.com/quorvel://localhost/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const Case& c : cases) {
    // The record outlives a single call, so without this a refused case would see the commands of
    // the cases before it.
    commands_.clear();
    auto answer = route("get_documents", json::object(), c.page_url);
    if (c.reaches_dispatcher) {
      ASSERT_TRUE(answer) << c.page_url << ": " << answer.error();
      EXPECT_EQ(commands_, std::vector<std::string>{"get_documents {}"}) << c.page_url;
    } else {
      ASSERT_FALSE(answer) << c.page_url;
      EXPECT_EQ(answer.error(), "Command get_documents not allowed from this page") << c.page_url;
      EXPECT_TRUE(commands_.empty()) << c.page_url;
    }
  }
  // The page is the program's own, so the call passes the gate and reaches the handler, which
  // compares names case-sensitively and returns false. The error therefore differs from the one a
  // foreign page gets.
  auto unknown = route("get_Documents", json::object(), kOwnPage);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Command get_Documents not found");
}

TEST_F(PageCallsTest, ArgumentsNestedPastTheLimitAreRefusedBeforeAnyCheckOrCommand) {
  // The arguments object counts as a level of its own. If the limit were 3, nested(2) would give
  // {"deep":[[1]]}, which is exactly three levels deep and still passes.
  auto at_limit = route("open_document_window", {{"id", 7}, {"deep", nested(kMaxJsonDepth - 1)}}, kOwnPage);
  EXPECT_TRUE(at_limit) << at_limit.error();
  ASSERT_EQ(commands_.size(), 1u);

  const std::string refusal =
      "invalid IPC message: arguments nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
  // The names take different roads: a program command, a granted service and a service the
  // permission table refuses. All must get the same nesting error; for "plugin:window|close" an
  // ACL error would mean that the table was asked first.
  for (const std::string name : {"open_document_window", "plugin:dialog|open", "plugin:window|close"}) {
    auto answer = route(name, {{"deep", nested(kMaxJsonDepth)}}, kOwnPage);
    ASSERT_FALSE(answer) << name;
    EXPECT_EQ(answer.error(), refusal) << name;
  }
  // The one command is the call at the limit above; the refused calls added nothing.
  EXPECT_EQ(commands_.size(), 1u);
  EXPECT_TRUE(shell_.services.empty());
}

// A granted key reaches the shell only from an own page. A foreign page, a key in the wrong case
// and a key missing from the table all end in the same ACL error, with no service called.
TEST_F(PageCallsTest, TheShellsServicesPassThePermissionTableFirst) {
  struct Case {
    const char* command;
    const char* page_url;
    std::optional<std::string> service;  // what reaches the shell, or nothing when refused
  };
  const Case cases[] = {
      {"plugin:dialog|open", kOwnPage, "file dialog for main"},
      {"plugin:dialog|message", kOwnPage, "message dialog for main"},
      {"plugin:opener|open_url", kOwnPage, "open https://example.com/"},
      {"plugin:dialog|open", "https://example.com/", std::nullopt},  // a foreign page gets no permission
      {"plugin:dialog|Open", kOwnPage, std::nullopt},                // keys compare case-sensitively
      {"plugin:window|close", kOwnPage, std::nullopt},
      {"plugin:fs|write_file", kOwnPage, std::nullopt},
  };
  for (const Case& c : cases) {
    shell_.services.clear();
    // Every case carries the same arguments; the url shows up in the record of the opener case.
    auto answer = route(c.command, {{"url", "https://example.com/"}}, c.page_url);
    if (c.service) {
      EXPECT_TRUE(answer) << c.command << ": " << answer.error();
      EXPECT_EQ(shell_.services, std::vector<std::string>{*c.service}) << c.command;
    } else {
      ASSERT_FALSE(answer) << c.command;
      EXPECT_EQ(answer.error(), std::string("Command ") + c.command + " not allowed by ACL");
      EXPECT_TRUE(shell_.services.empty()) << c.command;
    }
  }
  EXPECT_TRUE(commands_.empty());
}

// The file dialog's answer travels to the page as JSON text, which holds only UTF-8. A file whose
// name is in Latin-1 (as on old disks and archives) gets a clear failure the page shows, where the
// JSON writer would throw inside the GTK callback and end the program; every other answer passes.
TEST_F(PageCallsTest, AFilePickedUnderANameThatIsNotUtf8GetsAMessageInsteadOfEndingTheProgram) {
  // A hex escape in a C++ literal runs on for as long as hex digits follow. Here u, t and the dot
  // end each escape, so each one gives a single byte; a letter from a to f in that place would be
  // swallowed.
  const std::string latin1 = "/home/ann/Scans/re\xe7u-\xe9t\xe9.pdf";  // "reçu-été.pdf" in Latin-1
  struct Case {
    const char* name;
    json choice;
    std::optional<std::string> answer;  // the JSON text, or nothing for the failure
  };
  // One bad name spoils a whole list, and a bad folder name counts as much as a bad file name. A
  // cancelled dialog gives JSON null, which reaches the page as the text null and not as a
  // failure.
  const std::vector<Case> cases = {
      {"one Latin-1 name", latin1, std::nullopt},
      {"a list holding one", json::array({"/home/ann/a.png", latin1}), std::nullopt},
      {"a Latin-1 folder", "/media/old-disk/\xc4rzte/scan.png", std::nullopt},
      {"a UTF-8 name", "/home/ann/re\xc3\xa7u.pdf", "\"/home/ann/re\xc3\xa7u.pdf\""},
      {"a list of UTF-8 names", json::array({"/a.png", "/b.jpg"}), R"(["/a.png","/b.jpg"])"},
      {"cancelled", nullptr, "null"},
  };
  for (const auto& c : cases) {
    shell_.file_dialog_choice = c.choice;
    Result<std::string> answer = fail("not answered");
    // Catching a throw here ties it to the case by name and lets the loop go on. The answer then
    // keeps its preset "not answered", so the checks below fail as well.
    EXPECT_NO_THROW(answer = route("plugin:dialog|open", json::object(), kOwnPage)) << c.name;
    if (c.answer) {
      ASSERT_TRUE(answer.ok()) << c.name << ": " << answer.error();
      EXPECT_EQ(*answer, *c.answer) << c.name;
    } else {
      ASSERT_FALSE(answer.ok()) << c.name << ": " << *answer;
      EXPECT_TRUE(answer.error().starts_with("The name of the chosen file is not valid UTF-8"))
          << answer.error();
      EXPECT_TRUE(is_valid_utf8(answer.error())) << "the message itself must reach the page";
    }
  }
  shell_.file_dialog_choice = latin1;
  auto saved = route("plugin:dialog|save", json::object(), kOwnPage);
  EXPECT_FALSE(saved.ok()) << "a save dialog's answer is checked the same way";
}

}  // namespace
}  // namespace quorvel
