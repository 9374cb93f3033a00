#include "security/blob.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "support/fault_point.hpp"
#include "support/files.hpp"
#include "support/read_ahead.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::security {
namespace {

namespace fs = std::filesystem;
using Key = std::array<std::uint8_t, kKeySize>;

Key make_key(std::uint8_t seed) {
  Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i * 7);
  return key;
}

Bytes pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 5);
  return bytes;
}

Bytes to_bytes(const SecureBytes& bytes) { return Bytes(bytes.begin(), bytes.end()); }

TEST(SealedBlob, RoundTripsAtEverySizeWithFixedOverhead) {
  const Key key = make_key(1);
  for (std::size_t size : {0u, 1u, 15u, 16u, 32u, 4097u, 1u << 20}) {
    SCOPED_TRACE(size);
    Bytes plaintext = pattern(size);
    Bytes blob = encrypt_aesgcm(key, plaintext);
    ASSERT_EQ(blob.size(), size + kBlobOverhead);
    auto opened = decrypt_aesgcm(key, blob);
    ASSERT_TRUE(opened.has_value()) << "an empty plaintext opens to an empty buffer, not nothing";
    EXPECT_EQ(to_bytes(*opened), plaintext);
  }
}

TEST(SealedBlob, NoncesAreFreshForEverySeal) {
  const Key key = make_key(2);
  Bytes plaintext = pattern(32);
  Bytes first = encrypt_aesgcm(key, plaintext);
  Bytes second = encrypt_aesgcm(key, plaintext);
  EXPECT_EQ(first.size(), 60u);
  EXPECT_NE(Bytes(first.begin(), first.begin() + kNonceSize),
            Bytes(second.begin(), second.begin() + kNonceSize));
  EXPECT_NE(first, second);
  EXPECT_EQ(to_bytes(*decrypt_aesgcm(key, first)), plaintext);
  EXPECT_EQ(to_bytes(*decrypt_aesgcm(key, second)), plaintext);
}

// Every way a blob can be unusable looks the same to the caller: nothing.
TEST(SealedBlob, DamagedShortOrForeignBlobsOpenToNothing) {
  const Key key = make_key(3);
  const Bytes plaintext = pattern(40);
  const Bytes blob = encrypt_aesgcm(key, plaintext);

  struct Case {
    std::string name;
    Bytes blob;
    Key key;
  };
  std::vector<Case> cases;
  for (std::size_t size = 0; size < kBlobOverhead; ++size) {
    cases.push_back(
        {"short blob of " + std::to_string(size) + " bytes", Bytes(blob.begin(), blob.begin() + size), key});
  }
  for (std::size_t offset : {std::size_t{0}, kNonceSize - 1, kNonceSize, kNonceSize + 39,
                             blob.size() - kTagSize, blob.size() - 1}) {
    Bytes changed = blob;
    changed[offset] ^= 0x01;
    cases.push_back({"byte " + std::to_string(offset) + " changed", changed, key});
  }
  cases.push_back({"truncated by one byte", Bytes(blob.begin(), blob.end() - 1), key});
  cases.push_back({"one byte appended",
                   [&] {
                     Bytes longer = blob;
                     longer.push_back(0);
                     return longer;
                   }(),
                   key});
  cases.push_back({"another key", blob, make_key(4)});

  for (const auto& c : cases) {
    EXPECT_FALSE(decrypt_aesgcm(c.key, c.blob).has_value()) << c.name;
  }
}

TEST(StoredFile, SealsInPlaceAndOpensToTheOldContent) {
  testing::TempDir dir;
  const Key key = make_key(5);
  const auto path = dir / "page-0.png";
  const Bytes image = pattern(5000);
  ASSERT_TRUE(write_file_atomic(path, image).ok());

  auto sealed = encrypt_file_resource(key, path, path);
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  EXPECT_EQ(std::filesystem::file_size(path), image.size() + kBlobOverhead);
  auto opened = decrypt_file_resource(key, path);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(to_bytes(*opened), image);

  // Sealing again wraps the blob once more: one opening gives the first blob, not the image.
  const Bytes first_blob = *read_file(path);
  ASSERT_TRUE(encrypt_file_resource(key, path, path).ok());
  auto once = decrypt_file_resource(key, path);
  ASSERT_TRUE(once.has_value());
  EXPECT_EQ(to_bytes(*once), first_blob);

  // No temporary file is left beside the destination.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(StoredFile, SealedCopyLeavesTheSourceAndReplacesAnExistingDestination) {
  testing::TempDir dir;
  const Key key = make_key(6);
  const Bytes image = pattern(100);
  ASSERT_TRUE(write_file_atomic(dir / "source.jpg", image).ok());
  ASSERT_TRUE(write_file_atomic(dir / "copy.jpg", pattern(9000)).ok());

  ASSERT_TRUE(encrypt_file_resource(key, dir / "source.jpg", dir / "copy.jpg").ok());
  EXPECT_EQ(*read_file(dir / "source.jpg"), image);
  EXPECT_EQ(std::filesystem::file_size(dir / "copy.jpg"), image.size() + kBlobOverhead);
  EXPECT_EQ(to_bytes(*decrypt_file_resource(key, dir / "copy.jpg")), image);
}

TEST(StoredFile, FailuresNameTheStepAndTheCause) {
  testing::TempDir dir;
  const Key key = make_key(7);
  ASSERT_TRUE(write_file_atomic(dir / "plain.png", pattern(64)).ok());

  auto missing = encrypt_file_resource(key, dir / "missing.png", dir / "out.png");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Failed to read raw asset for encryption: No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(dir / "out.png"));

  auto unwritable = encrypt_file_resource(key, dir / "plain.png", dir / "no-folder" / "out.png");
  ASSERT_FALSE(unwritable.ok());
  EXPECT_EQ(unwritable.error(), "Failed to write encrypted asset: No such file or directory");
  EXPECT_EQ(*read_file(dir / "plain.png"), pattern(64));
}

// Stored files that must open to nothing, whatever the viewer asks for: a file too short for a nonce
// and a tag (cut from a real sealed file at each size around the limits) must never reach the
// decryption with a negative length.
TEST(StoredFile, UnopenableFilesYieldNothing) {
  testing::TempDir dir;
  const Key key = make_key(8);
  const Bytes sealed = encrypt_aesgcm(key, pattern(300));
  struct Case {
    std::string name;
    Bytes content;  // written to "<name>"; nothing written when `written` is false
    bool written = true;
  };
  std::vector<Case> cases = {
      {"missing", {}, false},
      {"plain", pattern(300)},
      {"sealed under another key", encrypt_aesgcm(make_key(9), pattern(300))},
  };
  for (std::size_t size : {0u, 1u, 11u, 12u, 20u, 27u}) {
    cases.push_back(
        {std::to_string(size) + " bytes of a sealed file", Bytes(sealed.begin(), sealed.begin() + size)});
  }
  for (const auto& c : cases) {
    const auto path = dir / c.name;
    if (c.written) {
      ASSERT_TRUE(write_file_atomic(path, c.content).ok()) << c.name;
    }
    EXPECT_FALSE(decrypt_file_resource(key, path).has_value()) << c.name;
    EXPECT_FALSE(decrypt_aesgcm(key, c.content).has_value()) << c.name;
  }
  EXPECT_FALSE(decrypt_file_resource(key, dir.path()).has_value()) << "a folder";
}

// A stored file opens exactly as the same bytes held in memory do: whole blobs of every size to
// their plaintext, damaged, short or foreign ones to nothing.
TEST(StoredFile, OpensExactlyAsTheBlobInMemoryDoes) {
  testing::TempDir dir;
  const Key key = make_key(10);
  const Bytes blob = encrypt_aesgcm(key, pattern(5000));
  std::vector<Bytes> contents;
  // The file is read and opened in slices: lengths whose tag ends a slice, straddles two or starts
  // one, and damage in the last slice, are among them.
  constexpr std::size_t slice = ReadAhead::kSlice;
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{16}, std::size_t{4097}, slice - kTagSize, slice - 8,
        slice, std::size_t{1} << 20, (std::size_t{1} << 20) + 3}) {
    contents.push_back(encrypt_aesgcm(key, pattern(size)));
  }
  const Bytes sliced = encrypt_aesgcm(key, pattern(3 * slice + 5));
  for (std::size_t offset : {kNonceSize + 2 * slice, kNonceSize + 3 * slice + 1, sliced.size() - 1}) {
    Bytes changed = sliced;
    changed[offset] ^= 0x01;
    contents.push_back(changed);
  }
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kBlobOverhead - 1}) {
    contents.emplace_back(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(size));
  }
  for (std::size_t offset : {std::size_t{0}, kNonceSize, std::size_t{4000}, blob.size() - 1}) {
    Bytes changed = blob;
    changed[offset] ^= 0x80;
    contents.push_back(changed);
  }
  contents.emplace_back(blob.begin(), blob.end() - 1);
  contents.push_back(encrypt_aesgcm(make_key(11), pattern(5000)));

  for (std::size_t i = 0; i < contents.size(); ++i) {
    SCOPED_TRACE("content " + std::to_string(i) + " of " + std::to_string(contents[i].size()) + " bytes");
    const auto expected = decrypt_aesgcm(key, contents[i]);
    const auto path = dir / ("page-" + std::to_string(i) + ".png");
    ASSERT_TRUE(write_file_atomic(path, contents[i]).ok());
    const auto opened = decrypt_file_resource(key, path);
    ASSERT_EQ(opened.has_value(), expected.has_value());
    if (opened) {
      EXPECT_EQ(to_bytes(*opened), to_bytes(*expected));
    }
  }
}

// What is put at a page's path in place of the stored file: each answers at once with nothing,
// never blocking the caller, reading without end or asking for more memory than a page can take.
// A FIFO nobody writes to once held the caller in its open for good; a link to /dev/zero was read
// until memory ran out; a sparse file of 4 TiB asked for a buffer of its size.
TEST(StoredFile, WhatIsNotARegularPageFileOpensToNothingAtOnce) {
  testing::TempDir dir;
  const Key key = make_key(13);
  const auto sealed = dir / "sealed.png";
  ASSERT_TRUE(write_file_atomic(sealed, encrypt_aesgcm(key, pattern(100))).ok());
  ASSERT_TRUE(decrypt_file_resource(key, sealed).has_value());

  const auto fifo = dir / "fifo.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero.png");
  fs::create_symlink(sealed, dir / "link-to-sealed.png");
  const auto sparse = [&](const std::string& name, off_t size) {
    const auto path = dir / name;
    std::ofstream(path).close();
    EXPECT_EQ(::truncate(path.c_str(), size), 0) << name;
    return path;
  };
  const std::vector<std::pair<std::string, fs::path>> cases = {
      {"a FIFO nobody writes to", fifo},
      {"a link to /dev/zero", dir / "zero.png"},
      {"/dev/zero itself", "/dev/zero"},
      {"a link to a sealed file", dir / "link-to-sealed.png"},
      {"a sparse file of 4 TiB", sparse("huge.png", off_t{4} << 40)},
      {"a sparse file one byte over the bound", sparse("over.png", static_cast<off_t>(kMaxPageFileSize) + 1)},
  };
  for (const auto& [name, path] : cases) {
    auto opening =
        std::async(std::launch::async, [&, path = path] { return decrypt_file_resource(key, path); });
    if (opening.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
      ADD_FAILURE() << name << ": still opening after two minutes";
      // Lets a reader held in the FIFO's open go, so the test can end.
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    }
    EXPECT_FALSE(opening.get().has_value()) << name;
  }
}

// A stored file cut short by another program while it is being read (a restore, a dying disk, a
// network file system): opening it is an ordinary failure, and the program goes on. Each length
// cuts at another place: inside the nonce, the ciphertext, the tag, or just one byte.
TEST(StoredFile, AFileTruncatedWhileItIsReadOpensToNothing) {
  testing::TempDir dir;
  const Key key = make_key(12);
  const Bytes blob = encrypt_aesgcm(key, pattern(std::size_t{3} << 20));
  const fs::path path = dir / "page.png";
  for (std::size_t cut :
       {std::size_t{0}, std::size_t{5}, std::size_t{4096}, std::size_t{1} << 20, blob.size() - 1}) {
    SCOPED_TRACE("cut to " + std::to_string(cut) + " bytes");
    ASSERT_TRUE(write_file_atomic(path, blob).ok());
    int truncated = 0;
    on_test_event([&](std::string_view event) {
      if (event != "decrypt_file_resource.reading") return;
      ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(cut)), 0);
      ++truncated;
    });
    const auto opened = decrypt_file_resource(key, path);
    on_test_event({});
    EXPECT_EQ(truncated, 1) << "the file was not cut while it was read";
    EXPECT_FALSE(opened.has_value());
  }
  ASSERT_TRUE(write_file_atomic(path, blob).ok());
  EXPECT_TRUE(decrypt_file_resource(key, path).has_value()) << "a whole file opens again";
}

}  // namespace
}  // namespace quorvel::security
