// The vault URL scheme over real sealed files: what is served, and the many ways to get a 404.
#include "lib/vault_scheme.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>

#include "support/document_vault.hpp"
#include "support/fault_point.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// The page's encoding of a path: everything but the unreserved characters, "/" included.
std::string encode_component(const std::string& text) {
  // Works byte by byte, so each UTF-8 byte gets its own escape: "/" (0x2F) gives the digits 2 and
  // 15, "%2F", and "ü" becomes "%C3%BC". The unsigned loop variable keeps bytes above 0x7F from
  // indexing the digits with a negative number.
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) ||
        std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// GoogleTest builds a new fixture for each test, so swapped files or a state that has begun
// quitting do not carry over to the next one.
class VaultSchemeTest : public ::testing::Test {
 protected:
  // A failed assertion here returns from seal() only; the calling test goes on with its next line.
  void seal(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    fs::path plain = vault_.root() / "plain.tmp";
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before the encryption reads it.
    std::ofstream(plain, std::ios::binary) << content;
    ASSERT_TRUE(security::encrypt_file_resource(vault_.key(), plain, path));
  }
  VaultResponse get(const std::string& url) { return handle_vault_request(vault_.state(), url); }

  // Must stay declared before the two paths, whose initialisers call it.
  testing::DocumentVault vault_;
  fs::path folder_ = vault_.documents_dir() / "6f1c2a4e-9d7b-4c1e-8f00-123456789abc";
  fs::path page_ = folder_ / "page 0 (ü).png";
};

TEST_F(VaultSchemeTest, ServesTheDecryptedBytesWithTheTwoHeaders) {
  // The length is given because the text holds a NUL: 8 signature bytes, the NUL, 6 letters and
  // the literal's own terminator make 16. Without it the string would end after the signature.
  std::string png("\x89PNG\r\n\x1a\n\0binary", 16);
  seal(page_, png);
  for (const std::string& url :
       {"vault://localhost/" + encode_component(page_.string()),
        "vault://" + encode_component(page_.string()), "vault://localhost/" + page_.string()}) {
    auto response = get(url);
    ASSERT_EQ(response.status, 200) << url;
    EXPECT_EQ(response.headers, (std::vector<std::pair<std::string, std::string>>{
                                    {"Access-Control-Allow-Origin", "*"}, {"Content-Type", "image/jpeg"}}));
    EXPECT_EQ(std::string(response.body.begin(), response.body.end()), png);
  }
}

TEST_F(VaultSchemeTest, AnswersNotFoundForEverythingElse) {
  seal(page_, "page");
  seal(vault_.data_dir() / "sealed-outside.png", "secret");  // opens under the key, but outside documents/
  fs::create_symlink(vault_.data_dir() / "sealed-outside.png", folder_ / "link-out.png");
  std::ofstream(folder_ / "plain.png") << "not sealed";
  std::ofstream(folder_ / "short.png") << "tiny";
  {
    // Only the key comes from the second vault. The file itself lies in this vault's documents
    // folder, so its path is acceptable and the key alone is wrong.
    testing::DocumentVault other;
    std::ofstream(vault_.root() / "f.tmp") << "foreign";
    ASSERT_TRUE(
        security::encrypt_file_resource(other.key(), vault_.root() / "f.tmp", folder_ / "foreign.png"));
  }
  auto url = [](const fs::path& p) { return "vault://localhost/" + encode_component(p.string()); };
  // Several cases start from the valid page, so that only the altered part can cause the refusal.
  // With "%00%2F..%2Fother.png", a C call would stop at the NUL and open the real page.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"outside documents", url(vault_.data_dir() / "sealed-outside.png")},
      {"through ..", url(folder_ / ".." / ".." / "sealed-outside.png")},
      {"through a symbolic link", url(folder_ / "link-out.png")},
      {"the keystore", url(vault_.data_dir() / ".keystore")},
      {"the database", url(vault_.data_dir() / "documents.db")},
      {"a plain file", url(folder_ / "plain.png")},
      {"shorter than a nonce", url(folder_ / "short.png")},
      {"sealed under another key", url(folder_ / "foreign.png")},
      {"a missing file", url(folder_ / "page-9.png")},
      {"the documents folder", url(vault_.documents_dir())},
      {"a document folder", url(folder_)},
      {"a query suffix", url(page_) + "?v=2"},
      {"a relative path",
       "vault://localhost/" + encode_component(fs::relative(page_, vault_.root()).string())},
      {"not UTF-8 once decoded", url(page_) + "%FF"},
      {"a NUL that would cut the path short", url(page_) + "%00%2F..%2Fother.png"},
      {"empty", ""},
  };
  for (const auto& [name, request] : cases) {
    auto response = get(request);
    EXPECT_EQ(response.status, 404) << name;
    EXPECT_TRUE(response.headers.empty()) << name;
    EXPECT_TRUE(response.body.empty()) << name;
  }
}

TEST_F(VaultSchemeTest, ALinkThatStaysInsideDocumentsIsServed) {
  seal(page_, "page");
  // Counterpart of link-out.png above: what counts is where the link ends, not that it is a link.
  fs::create_symlink(page_, vault_.documents_dir() / "alias.png");
  EXPECT_EQ(
      get("vault://localhost/" + encode_component((vault_.documents_dir() / "alias.png").string())).status,
      200);
}

// A page put out of reach between the request's path check and its open: a FIFO nobody writes to,
// a link to /dev/zero, a sparse file of 4 TiB. Each is answered not found at once; none holds the
// worker, reads without end or asks for a buffer of its size.
TEST_F(VaultSchemeTest, APageSwappedAfterItsPathWasCheckedIsNotFoundAtOnce) {
  seal(page_, "page");
  const std::string url = "vault://localhost/" + encode_component(page_.string());
  const fs::path fifo = vault_.root() / "fifo";
  const std::vector<std::pair<std::string, std::function<void()>>> swaps = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(page_.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", page_); }},
      {"a sparse file of 4 TiB",
       [&] {
         std::ofstream(page_).close();
         // Growing an empty file by truncate stores no data, so the 4 TiB (4 × 2^40 bytes) take
         // next to no disk space. The shift is done in off_t because it would overflow an int.
         ASSERT_EQ(::truncate(page_.c_str(), off_t{4} << 40), 0);
       }},
  };
  for (const auto& [name, swap] : swaps) {
    on_test_event([&, swap = swap](std::string_view event) {
      if (event != "vault_request.resolved") return;
      // The sealed page has to go first: mkfifo and create_symlink fail on an existing name.
      fs::remove(page_);
      swap();
    });
    // Runs on a thread of its own so that a stuck request shows up as a timeout here.
    auto answered = std::async(std::launch::async, [&] { return get(url); });
    if (answered.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
      ADD_FAILURE() << name << ": no answer after two minutes";
      // Opening the write end frees a reader blocked on the FIFO, and closing it gives that reader
      // end of file; otherwise get() below could wait forever. O_NONBLOCK makes this open fail at
      // once if nobody is reading.
      const int writer = ::open(page_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    }
    EXPECT_EQ(answered.get().status, 404) << name;
    // Cleared only after get() has returned, when the request is over, and before the page is
    // sealed again for the next swap.
    on_test_event(nullptr);
    fs::remove(page_);
    seal(page_, "page");
  }
}

TEST_F(VaultSchemeTest, NoPageAndNoKeyOnceQuittingHasBegun) {
  seal(page_, "page");
  const std::string url = "vault://localhost/" + encode_component(page_.string());
  // Shows that the page can be served, so the 404 below comes from quitting and not from a bad
  // path or file.
  ASSERT_EQ(get(url).status, 200);
  vault_.state().begin_quitting();
  EXPECT_TRUE(vault_.state().master_key_copy().empty());
  auto response = get(url);
  EXPECT_EQ(response.status, 404);
  EXPECT_TRUE(response.body.empty());
}

TEST(VaultUrlPathTest, DecodesPercentEscapesOnlyWhereTheyAreWhole) {
  // An escape needs two hex digits of either case; "%zz", "%2" and a lone "%" stay as written, and
  // "+" does not become a space. In the last case the prefix is removed from the middle of the
  // text, leaving "x" and "%2Fa", hence "x/a".
  const std::pair<std::string, std::string> cases[] = {
      {"vault://localhost/%2Fa%2Fb.png", "/a/b.png"},
      {"vault://%2fa%2Fb", "/a/b"},
      {"vault://localhost/%2Fa%zzb", "/a%zzb"},
      {"vault://localhost/%2Fa+b", "/a+b"},
      {"vault://localhost/%2Fa%2", "/a%2"},
      {"vault://localhost/%2Fa%", "/a%"},
      {"vault://localhost/%2F%C3%BC", "/\xC3\xBC"},
      {"vault://localhost/%2Fa%FF", "%2Fa%FF"},  // not UTF-8 once decoded: the undecoded text
      {"/plain/path", "/plain/path"},
      {"xvault://localhost/%2Fa", "x/a"},
  };
  for (const auto& [url, path] : cases) EXPECT_EQ(vault_url_path(url), path) << url;
}

TEST_F(VaultSchemeTest, APercentSignWithoutHexDigitsStaysInTheFileName) {
  fs::path odd = folder_ / "a%zzb.png";
  seal(odd, "odd");
  // The file name is written by hand because encode_component would turn its "%" into "%25". Here
  // "%2F" decodes to the slash while "%zz" stays, which gives the name on disk.
  std::string url = "vault://localhost/" + encode_component(folder_.string()) + "%2Fa%zzb.png";
  EXPECT_EQ(get(url).status, 200);
}

}  // namespace
}  // namespace quorvel
