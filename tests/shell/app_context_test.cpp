/*
 * Pins down the fixed data the shell starts from, and the parsing of what reaches it as text. The
 * context is built from an empty asset table and its identity, single window and icon are compared
 * with literal values. The later tests call free functions for code-created windows, versions,
 * page addresses and dialog arguments. The tests share no state, so their order does not matter.
 */
#include "lib/app_context.hpp"

#include <gtest/gtest.h>

#include "lib/page_calls.hpp"

namespace quorvel {
namespace {

TEST(AppContext, IdentityWindowsAndIcon) {
  auto context = build_app_context(AssetTable{});
  // Has to stop the test on failure, because the lines below dereference the result.
  ASSERT_TRUE(context.ok()) << context.error();
  EXPECT_EQ(context->product_name, "Quorvel Vault");
  EXPECT_EQ(context->version, "0.1.0");
  EXPECT_EQ(context->identifier, "app.quorvel.vault");
  EXPECT_EQ(context->package.name, "Quorvel Vault");
  EXPECT_EQ(context->package.package_name, "quorvel_vault");
  EXPECT_EQ(context->package.version.minor, 1);
  EXPECT_FALSE(context->publish_global_api);
  EXPECT_FALSE(context->local_file_protocol);

  ASSERT_EQ(context->windows.size(), 1u);  // `main` is the only window the shell creates by itself
  const WindowOptions& main_window = context->windows.front();
  EXPECT_EQ(main_window.label, "main");
  EXPECT_EQ(main_window.url, "index.html");
  EXPECT_EQ(main_window.title, "Quorvel Vault");
  EXPECT_EQ(main_window.width, 800.0);
  EXPECT_EQ(main_window.height, 600.0);
  EXPECT_TRUE(main_window.visible && main_window.focused && main_window.resizable && main_window.decorations);
  EXPECT_FALSE(main_window.transparent || main_window.always_on_top);

  // 32 x 32 pixels of 4 bytes each make 4096. Byte 3 of a pixel is its alpha, so index 3 belongs
  // to the top-left corner, and (16 * 32 + 16) * 4 + 3 = 2115 to row 16, column 16.
  EXPECT_EQ(context->default_window_icon.size(), 4096u);
  // The icon is opaque inside its rounded square and see-through in the corners.
  EXPECT_EQ(context->default_window_icon[3], 0);
  EXPECT_EQ(context->default_window_icon[(16 * 32 + 16) * 4 + 3], 255);
}

TEST(AppContext, WindowsCreatedByCode) {
  const WindowOptions tray = tray_window_options();
  EXPECT_EQ(tray.label, "tray");
  EXPECT_EQ(tray.url, "/#/tray");
  EXPECT_EQ(tray.title, "Search Dropdown");
  EXPECT_EQ(tray.width, 360.0);
  EXPECT_EQ(tray.height, 520.0);
  EXPECT_FALSE(tray.visible);
  EXPECT_FALSE(tray.decorations);
  EXPECT_TRUE(tray.transparent && tray.always_on_top);

  // The negative id shows that the sign is kept in both strings: -3 gives "document_-3" and
  // "/#/document/-3".
  for (const auto& [id, text] : {std::pair<std::int64_t, const char*>{7, "7"}, {-3, "-3"}}) {
    const WindowOptions viewer = document_window_options(id);
    EXPECT_EQ(viewer.label, std::string("document_") + text);
    EXPECT_EQ(viewer.url, std::string("/#/document/") + text);
    EXPECT_EQ(viewer.title, "Document Viewer");
    EXPECT_EQ(viewer.width, 1000.0);
    EXPECT_EQ(viewer.height, 800.0);
    EXPECT_TRUE(viewer.visible && viewer.decorations);
  }
}

TEST(AppContext, SemanticVersionText) {
  EXPECT_TRUE(parse_semantic_version("0.1.0").ok());
  // In turn: no text, too few parts, too many, a leading zero, a part that is no number and an
  // empty part.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1..2"}) {
    EXPECT_FALSE(parse_semantic_version(bad).ok()) << bad;
  }
}

TEST(PageCalls, OnlyTheAppsOwnPagesAreLocal) {
  EXPECT_TRUE(is_local_page("quorvel://localhost/index.html"));
  EXPECT_TRUE(is_local_page("quorvel://localhost/#/tray"));
  // The host has to match in full, so one that merely begins with "localhost" is refused. The next
  // line keeps the host and changes the scheme.
  EXPECT_FALSE(is_local_page("quorvel://localhost.evil.example/"));
  EXPECT_FALSE(is_local_page("https://localhost/"));
  EXPECT_FALSE(is_local_page(""));
}

TEST(PageCalls, DialogOptionsInTheUsualShape) {
  const auto open =
      parse_file_dialog_options(nlohmann::json::parse(R"({"options":{"multiple":true,"directory":false,
        "filters":[{"name":"Scans","extensions":["png","jpg","pdf"]}],"title":"Pick"}})"),
                                false);
  EXPECT_TRUE(open.multiple);
  EXPECT_FALSE(open.directory);
  EXPECT_EQ(open.title, "Pick");
  ASSERT_EQ(open.filters.size(), 1u);
  EXPECT_EQ(open.filters[0].name, "Scans");
  EXPECT_EQ(open.filters[0].extensions, (std::vector<std::string>{"png", "jpg", "pdf"}));

  const auto folder =
      parse_file_dialog_options(nlohmann::json::parse(R"({"options":{"directory":true}})"), false);
  EXPECT_TRUE(folder.directory);
  EXPECT_FALSE(folder.multiple);
  // Shapes the page never sends leave the defaults.
  const auto odd =
      parse_file_dialog_options(nlohmann::json::parse(R"({"options":{"filters":"x","multiple":1}})"), false);
  // The number 1 does not count as true, and a string in place of the filter array gives an empty
  // list.
  EXPECT_FALSE(odd.multiple);
  EXPECT_TRUE(odd.filters.empty());

  // Message arguments sit at the top level, without the "options" wrapper used above. The JSON
  // "kind" ends up in `level`, while the dialog kind is passed separately.
  const auto ask = parse_message_dialog_args(
      nlohmann::json::parse(R"({"message":"Delete?","kind":"warning"})"), MessageDialogKind::Confirm);
  EXPECT_EQ(ask.message, "Delete?");
  EXPECT_EQ(ask.level, "warning");
}

}  // namespace
}  // namespace quorvel
