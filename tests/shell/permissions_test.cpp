/*
 * Pins down the table of commands that pages may call and the decisions made from it. The fixture
 * builds the table anew for each test; one test checks its contents as a whole, and others put
 * single calls and addresses to the functions that read it. The wildcard matcher is also tested
 * alone, without the table. A change to the granted commands has to be matched here in the total
 * and in the count of its service.
 */
#include "lib/permissions.hpp"

#include <gtest/gtest.h>

#include <set>

namespace quorvel {
namespace {

class PermissionsTest : public ::testing::Test {
 protected:
  PermissionAuthority authority_ = build_permission_authority();
};

TEST_F(PermissionsTest, TableHoldsTheGrantedCommandsOnceEachInByteOrder) {
  ASSERT_EQ(authority_.allowed.size(), 104u);
  std::set<std::string> keys;
  for (std::size_t i = 0; i < authority_.allowed.size(); ++i) {
    const auto& [key, grant] = authority_.allowed[i];
    EXPECT_TRUE(key.starts_with("plugin:")) << key;
    EXPECT_EQ(grant.window_pattern, "*");
    EXPECT_TRUE(grant.local_pages_only);
    if (i > 0) {
      // Strictly rising keys rule out duplicates as well as disorder, since a repeated key would
      // compare equal and fail.
      EXPECT_LT(authority_.allowed[i - 1].first, key);
    }
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), 104u);
  std::map<std::string, int> per_service;
  // The prefix "plugin:" is 7 characters long. In "plugin:fs|read_file" the bar is at index 9, so
  // 9 - 7 = 2 characters are taken, giving "fs".
  for (const std::string& key : keys) ++per_service[key.substr(7, key.find('|') - 7)];
  // These counts add up to the 104 keys checked above.
  const std::map<std::string, int> expected = {{"app", 7},     {"event", 4},     {"image", 5}, {"menu", 22},
                                               {"path", 8},    {"resources", 1}, {"tray", 11}, {"webview", 4},
                                               {"window", 26}, {"dialog", 5},    {"fs", 9},    {"opener", 2}};
  EXPECT_EQ(per_service, expected);
}

// Names without the "plugin:" prefix pass whatever the window or page, even unknown ones, so a
// success here does not mean that the command exists or that the page may run it.
TEST_F(PermissionsTest, DecidesCallsByKeyWindowAndPage) {
  struct Case {
    const char* command;
    const char* window;
    bool local;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin:dialog|open", "main", true, true},
      {"plugin:dialog|open", "tray", true, true},
      {"plugin:dialog|open", "document_7", true, true},
      {"plugin:dialog|confirm", "main", true, true},
      {"plugin:fs|read_file", "main", true, true},  // passes here, meets the empty scope later
      {"plugin:opener|open_url", "main", true, true},
      {"plugin:fs|scope-app-index", "main", true, true},
      {"plugin:window|close", "main", true, false},
      {"plugin:window|set_title", "main", true, false},
      {"plugin:fs|write_file", "main", true, false},
      {"plugin:Dialog|open", "main", true, false},  // case differs
      {"plugin:dialog|Open", "main", true, false},
      {"plugin:dialog|open ", "main", true, false},
      {"plugin:dialog|open", "main", false, false},  // a page from elsewhere
      {"get_documents", "main", true, true},         // the program's own commands are not governed
      {"get_documents", "document_3", false, true},
      {"no_such_command", "tray", true, true},
  };
  for (const Case& c : cases) {
    const Status status = check_command_allowed(authority_, c.command, c.window, c.local);
    EXPECT_EQ(status.ok(), c.allowed) << c.command << " from " << c.window;
    if (!c.allowed) {
      EXPECT_EQ(status.error(), std::string("Command ") + c.command + " not allowed by ACL");
    }
  }
}

TEST_F(PermissionsTest, OpenerScopeTakesOnlyTheFourUrlKinds) {
  EXPECT_EQ(authority_.opener_url_scope,
            (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  EXPECT_TRUE(authority_.fs_allowed_paths.empty());
  for (const char* url :
       {"https://example.com/a?b", "http://localhost:8080", "mailto:me@example.com", "tel:+123"}) {
    EXPECT_TRUE(opener_url_allowed(authority_, url)) << url;
  }
  for (const char* url : {"file:///etc/passwd", "ftp://example.com", "javascript:alert(1)",
                          "vault://localhost/x", "HTTPS://example.com", "https:/example.com"}) {
    EXPECT_FALSE(opener_url_allowed(authority_, url)) << url;
  }
}

// A star may stand for no text at all, and the pattern must cover the whole text: "main" does not
// match "main2", and "a*b*c" fails on "aXXbYY" because no c follows the b.
TEST(WildcardMatch, StarStandsForAnyText) {
  EXPECT_TRUE(wildcard_match("*", ""));
  EXPECT_TRUE(wildcard_match("*", "document_12"));
  EXPECT_TRUE(wildcard_match("a*b*c", "aXXbYYc"));
  EXPECT_FALSE(wildcard_match("a*b*c", "aXXbYY"));
  EXPECT_TRUE(wildcard_match("https://*", "https://"));
  EXPECT_FALSE(wildcard_match("main", "main2"));
}

}  // namespace
}  // namespace quorvel
