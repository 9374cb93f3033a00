// The archive reader and writer on their own: every method the restore accepts, the failures it
// must name in its own words, and the exact form of what the writer produces.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "backup_support.hpp"
#include "commands/backup/archive_file.hpp"
#include "commands/backup/archive_reader.hpp"
#include "commands/backup/archive_writer.hpp"
#include "support/files.hpp"

namespace quorvel::commands::backup {
namespace {

namespace fs = std::filesystem;
using testing::bytes_of;
using testing::RawEntry;
using testing::run;
using testing::shell_quote;
using testing::TempDir;

// Reads an entry to its end, which is a read of zero bytes. A failure from opening or from a later
// read is passed on, so damage that shows only after some content was delivered still reaches the
// caller, and the partial text is dropped.
Result<std::string> read_whole(ArchiveReader& reader, std::uint64_t index) {
  auto entry = reader.open_entry(index);
  if (!entry) return entry.failure();
  std::string out;
  std::vector<std::uint8_t> buffer(7);  // small reads cross every internal boundary
  for (;;) {
    auto n = entry->read(buffer);
    if (!n) return n.failure();
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
}

// Gives 50,890 bytes: 2000 lines of 22 fixed characters each, plus 6,890 digits. It repeats enough
// to compress well, and the changing numbers keep the compressed stream long enough to damage in
// the middle.
std::string long_text() {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + " of a page image\n";
  return text;
}

// Writes an archive with Python's zipfile, one entry per (name, method) with the given content.
void python_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries,
                const std::string& content) {
  // The names are pasted between single quotes in the Python source, so they must hold no quote or
  // backslash. The content travels through a file named `content` beside the archive, not through
  // the command line.
  std::string script =
      "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w')\ndata = open(sys.argv[2], 'rb').read()\n";
  for (const auto& [name, method] : entries) {
    script += "z.writestr(zipfile.ZipInfo('" + name + "'), data, compress_type=zipfile." + method + ")\n";
  }
  script += "z.close()\n";
  const fs::path data = path.parent_path() / "content";
  // A failed assertion leaves only this helper, which has to return void for that; the calling
  // test carries on.
  ASSERT_TRUE(write_file_atomic(data, bytes_of(content)));
  int status = 0;
  run("python3 -c " + shell_quote(script) + " " + shell_quote(path.string()) + " " +
          shell_quote(data.string()),
      &status);
  ASSERT_EQ(status, 0);
}

TEST(ArchiveReader, ReadsEveryAcceptedMethodAndChecksTheContent) {
  TempDir dir;
  const std::string text = long_text();
  python_zip(dir / "python.zip",
             {{"stored", "ZIP_STORED"}, {"deflate", "ZIP_DEFLATED"}, {"bzip2", "ZIP_BZIP2"}}, text);
  // The empty entry still has a compressed stream with a frame of its own, so the reader has to
  // run the decoder to find that there is no content.
  testing::write_zip(dir / "zstd.zip",
                     {testing::zstd_entry("zstd", bytes_of(text)), testing::zstd_entry("zstd-empty", {})});

  for (const fs::path& path : {dir / "python.zip", dir / "zstd.zip"}) {
    auto reader = ArchiveReader::open(path);
    ASSERT_TRUE(reader) << reader.error();
    for (std::uint64_t i = 0; i < reader->entry_count(); ++i) {
      auto content = read_whole(*reader, i);
      ASSERT_TRUE(content) << reader->entry_name(i) << ": " << content.error();
      EXPECT_EQ(*content, reader->entry_name(i) == "zstd-empty" ? "" : text) << reader->entry_name(i);
    }
  }
}

TEST(ArchiveReader, DamagedContentIsAnInvalidChecksum) {
  TempDir dir;
  const Bytes content = bytes_of(long_text());

  // Here the data is intact and one bit of the recorded checksum is wrong, so only the comparison
  // with the delivered content can find it.
  RawEntry stored_bad_crc = testing::stored_entry("stored", content);
  stored_bad_crc.crc ^= 1;
  RawEntry zstd_bad_crc = testing::zstd_entry("zstd-crc", content);
  zstd_bad_crc.crc ^= 1;
  // Half of a frame, while the checksum and size still describe the whole content: a stream that
  // stops early must be reported in the same words as a wrong checksum.
  RawEntry zstd_cut = testing::zstd_entry("zstd-cut", content);
  zstd_cut.data.resize(zstd_cut.data.size() / 2);
  RawEntry zstd_garbage = testing::zstd_entry("zstd-garbage", content);
  // The first bytes hold the frame's magic number, so the decoder is given something that no
  // longer looks like Zstandard at all.
  for (std::size_t i = 0; i < 8; ++i) zstd_garbage.data[i] ^= 0x5A;
  testing::write_zip(dir / "bad.zip", {stored_bad_crc, zstd_bad_crc, zstd_cut, zstd_garbage});

  // Deflate data flipped in the middle of the stream.
  python_zip(dir / "deflate.zip", {{"deflate", "ZIP_DEFLATED"}}, long_text());
  auto raw = read_file(dir / "deflate.zip");
  ASSERT_TRUE(raw);
  // The local header takes 30 bytes and the name 7, so bytes 100 to 139 lie inside the compressed
  // data. The headers and the central directory stay as they were, which is why opening the
  // archive below must still succeed.
  for (std::size_t i = 100; i < 140; ++i) (*raw)[i] ^= 0xFF;
  ASSERT_TRUE(write_file_atomic(dir / "deflate.zip", *raw));

  for (const fs::path& path : {dir / "bad.zip", dir / "deflate.zip"}) {
    auto reader = ArchiveReader::open(path);
    ASSERT_TRUE(reader) << reader.error();
    for (std::uint64_t i = 0; i < reader->entry_count(); ++i) {
      auto read = read_whole(*reader, i);
      // Opening succeeded, so the failure has to come from reading the entry. The same text is
      // expected for every kind of damage, whether the decoder or the checksum noticed it.
      ASSERT_FALSE(read) << reader->entry_name(i);
      EXPECT_EQ(read.error(), "Invalid checksum") << reader->entry_name(i);
    }
  }
}

// An entry whose data holds more than its header declares (a Deflate entry declaring 100 bytes once
// wrote 400 MiB) is stopped at the declared size, whatever its method; one that ends short fails too.
TEST(ArchiveReader, ContentIsNeverReadPastTheDeclaredSize) {
  TempDir dir;
  const Bytes content(1 << 20, 'z');
  std::vector<RawEntry> entries;
  // These are ZIP's numbers for stored, Deflate, bzip2 and Zstandard. Each method gets one entry
  // that declares too little and one that declares a byte too much.
  for (const std::uint16_t method :
       {std::uint16_t{0}, std::uint16_t{8}, std::uint16_t{12}, std::uint16_t{93}}) {
    RawEntry longer = testing::compressed_entry("longer-" + std::to_string(method), content, method);
    // Only the declared size changes. The data still unpacks to 1,048,576 bytes, and the
    // compressed size written by `write_zip` comes from the data itself, so the two fields
    // disagree even for the stored method.
    longer.size = 100;
    entries.push_back(longer);
    RawEntry shorter = testing::compressed_entry("shorter-" + std::to_string(method), content, method);
    // Declares 1,048,577 bytes for content that ends after 1,048,576.
    shorter.size += 1;
    entries.push_back(shorter);
  }
  testing::write_zip(dir / "sizes.zip", entries);

  auto reader = ArchiveReader::open(dir / "sizes.zip");
  ASSERT_TRUE(reader) << reader.error();
  for (std::uint64_t i = 0; i < reader->entry_count(); ++i) {
    const std::string name = reader->entry_name(i);
    auto entry = reader->open_entry(i);
    ASSERT_TRUE(entry) << name << ": " << entry.error();
    std::vector<std::uint8_t> buffer(1 << 16);
    std::uint64_t delivered = 0;
    // Starts as a success of zero bytes because a Result with a value type cannot be made empty.
    // After the loop it holds the last answer: a failure when the entry was refused, or a success
    // of zero when it was read to a normal end, which the next assertion rejects.
    Result<std::size_t> n = std::size_t{0};
    while ((n = entry->read(buffer)) && *n > 0) delivered += *n;
    ASSERT_FALSE(n) << name << " was read whole";
    if (name.starts_with("longer")) {
      EXPECT_EQ(n.error(), "invalid Zip archive: an entry holds more than the 100 bytes it declares") << name;
      // Bytes up to the declared size may already have been delivered when the excess is noticed;
      // what matters is that the 101st never is.
      EXPECT_LE(delivered, 100u) << name;
    }
    EXPECT_LE(delivered, content.size()) << name;
  }
}

TEST(ArchiveReader, RefusesEncryptedEntriesAndUnknownMethods) {
  TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir / "secret.txt", bytes_of("top secret")));
  int status = 0;
  // The `-P` option encrypts with the password given on the command line. The single file becomes
  // entry 0, and the archive itself is made by an outside program.
  run("cd " + shell_quote(dir.path().string()) + " && zip -q -P pw encrypted.zip secret.txt", &status);
  ASSERT_EQ(status, 0);
  RawEntry lzma = testing::stored_entry("lzma", bytes_of("x"));
  // Only the method number changes, to the ones ZIP gives LZMA and, below, PPMd. The data is not a
  // real stream of either, which does not matter because the number alone must be enough to refuse
  // the entry.
  lzma.method = 14;
  RawEntry ppmd = testing::stored_entry("ppmd", bytes_of("x"));
  ppmd.method = 98;
  testing::write_zip(dir / "methods.zip", {lzma, ppmd});

  auto encrypted = ArchiveReader::open(dir / "encrypted.zip");
  // An archive with an entry that cannot be read still opens; the refusal comes from `open_entry`,
  // before any content is asked for.
  ASSERT_TRUE(encrypted) << encrypted.error();
  auto opened = encrypted->open_entry(0);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "unsupported Zip archive: Password required to decrypt file");

  auto methods = ArchiveReader::open(dir / "methods.zip");
  ASSERT_TRUE(methods) << methods.error();
  for (std::uint64_t i = 0; i < 2; ++i) {
    auto entry = methods->open_entry(i);
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error(), "unsupported Zip archive: Compression method not supported");
  }
}

TEST(ArchiveReader, NamesAreCodePage437UnlessFlaggedAndNulIsSeen) {
  TempDir dir;
  // In code page 437 the byte 82 is é, and in UTF-8 the same letter is C3 A9. Entries 0 and 1 thus
  // store different bytes and must come out as the same name.
  RawEntry cp437 = testing::stored_entry("documents/caf\x82.jpg", bytes_of("a"));
  RawEntry utf8 = testing::stored_entry("documents/caf\xC3\xA9.jpg", bytes_of("b"));
  // Bit 11 of the flags marks the name as UTF-8. Without it the two bytes C3 A9 would be read as
  // two code page 437 characters.
  utf8.flags = 0x800;
  RawEntry with_nul = testing::stored_entry(std::string("documents/a\0b.jpg", 16), bytes_of("c"));
  // The name stored is the name: a Unicode-path extra field does not replace it.
  RawEntry unicode_path = testing::entry_with_unicode_path("notes.txt", "documents/up.jpg", bytes_of("d"));
  testing::write_zip(dir / "names.zip", {cp437, utf8, with_nul, unicode_path});

  auto reader = ArchiveReader::open(dir / "names.zip");
  ASSERT_TRUE(reader) << reader.error();
  ASSERT_EQ(reader->entry_count(), 4u);
  EXPECT_EQ(reader->entry_name(3), "notes.txt");
  // The name in the extra field must not lead to the entry either, or a lookup and a listing would
  // disagree about what the archive holds.
  EXPECT_FALSE(reader->locate("documents/up.jpg"));
  EXPECT_EQ(reader->entry_name(0), "documents/caf\xC3\xA9.jpg");
  EXPECT_EQ(reader->entry_name(1), "documents/caf\xC3\xA9.jpg");
  EXPECT_FALSE(reader->entry_name_has_nul(0));
  EXPECT_FALSE(reader->entry_name_has_nul(1));
  EXPECT_TRUE(reader->entry_name_has_nul(2));
  EXPECT_FALSE(reader->locate("documents/a b.jpg"));
}

TEST(ArchiveReader, OpeningFailuresCarryTheirPrefix) {
  TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir / "text.vault", bytes_of("this is not an archive at all, just text")));
  ASSERT_TRUE(write_file_atomic(dir / "empty.vault", Bytes{}));

  auto missing = ArchiveReader::open(dir / "missing.vault");
  ASSERT_FALSE(missing);
  // The part after the prefix is the system's own text for a file that does not exist.
  EXPECT_EQ(missing.error(), "Failed to open backup archive: No such file or directory");
  for (const char* name : {"text.vault", "empty.vault"}) {
    auto not_zip = ArchiveReader::open(dir / name);
    ASSERT_FALSE(not_zip) << name;
    // Only the prefix is compared, so the reader may give a different reason for the text file and
    // for the empty one.
    EXPECT_TRUE(not_zip.error().starts_with("Failed to read zip: invalid Zip archive: ")) << not_zip.error();
  }
}

TEST(ArchiveWriter, EveryEntryDeflatedWithOneTimeAndModeAndFlaggedNames) {
  TempDir dir;
  const fs::path out = dir / "out.vault";
  const fs::path file = dir / "page.bin";
  ASSERT_TRUE(write_file_atomic(file, bytes_of(long_text())));
  {
    // O_EXCL makes the open fail if the file already exists. The writer is given a bare
    // descriptor, and the test closes it itself once `finish` has succeeded.
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    auto writer = ArchiveWriter::create(fd, dir.path(), 1700000000);  // 2023-11-14 22:13:20 UTC
    ASSERT_TRUE(writer) << writer.error();
    ASSERT_TRUE(writer->add_bytes("migration.json", bytes_of("{}")));
    ASSERT_TRUE(writer->add_folder("documents/"));
    ASSERT_TRUE(writer->add_folder("documents/caf\xC3\xA9/"));
    ASSERT_TRUE(writer->add_file("documents/caf\xC3\xA9/page.bin", file, long_text().size()));
    ASSERT_TRUE(writer->add_bytes("documents/empty", {}));
    ASSERT_TRUE(writer->finish());
    ::close(fd);
  }
  // Python's zipfile reads the result, so a mistake shared by the program's own writer and reader
  // cannot hide. Each entry is printed as a list of eight fields, which the checks below address
  // by position, 0 to 7.
  const std::string script =
      "import sys, json, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "print(json.dumps([[i.filename, i.compress_type, i.flag_bits, i.create_system, i.external_attr >> 16,\n"
      "                   list(i.date_time), i.extra.hex(), i.file_size] for i in z.infolist()]))\n";
  int status = 0;
  const auto listing = nlohmann::json::parse(
      run("python3 -c " + shell_quote(script) + " " + shell_quote(out.string()), &status));
  ASSERT_EQ(status, 0);
  const std::vector<std::string> names = {"migration.json", "documents/", "documents/caf\xC3\xA9/",
                                          "documents/caf\xC3\xA9/page.bin", "documents/empty"};
  ASSERT_EQ(listing.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto& e = listing[i];
    // The lead byte C3 of é is the only non-ASCII lead byte in these names, so looking for it is
    // enough to tell which entries need the UTF-8 flag.
    const bool ascii = names[i].find('\xC3') == std::string::npos;
    EXPECT_EQ(e[0], names[i]);
    EXPECT_EQ(e[1], 8) << names[i];                  // Deflate, empty entries too
    EXPECT_EQ(e[2], ascii ? 0 : 0x800) << names[i];  // no data descriptor, UTF-8 flag
    EXPECT_EQ(e[3], 3) << names[i];                  // made on Unix
    EXPECT_EQ(e[4], 0100644) << names[i];            // folders too
    // ZIP stores seconds in steps of two; the even 20 comes back unchanged, where an odd second
    // would not.
    EXPECT_EQ(e[5], nlohmann::json({2023, 11, 14, 22, 13, 20})) << names[i];
    EXPECT_EQ(e[6], "") << names[i];  // no ZIP64 or time extras
  }
  EXPECT_EQ(listing[3][7], long_text().size());
}

// True when the archive ends in a ZIP64 end record and its locator before the 32-bit end record.
bool ends_in_zip64_records(const fs::path& archive) {
  // Looks only at the locator's signature, and counts on the archive having no comment: the end
  // record is then the last 22 bytes and the locator the 20 before it. In an archive of 1000 bytes
  // the check reads at offset 958. A file that is unreadable or shorter than 42 bytes gives false.
  auto bytes = read_file(archive);
  if (!bytes || bytes->size() < 22 + 20) return false;
  const std::uint8_t* locator = bytes->data() + bytes->size() - 22 - 20;
  return locator[0] == 0x50 && locator[1] == 0x4b && locator[2] == 0x06 && locator[3] == 0x07;
}

// From 65,535 entries on, the 16-bit count of the end record reads as "see the ZIP64 record", so
// the archive ends in the ZIP64 records from there: an archive of exactly that many entries once
// had the 16-bit form alone, and a restore refused it. Around that count every archive opens for a
// restore with all its entries in order, and `unzip` tests it whole. Its central directory is many
// times the writer's buffers.
TEST(ArchiveWriter, ArchivesAroundTheSixteenBitEntryCountOpenForARestore) {
  TempDir dir;
  // One below, exactly at and one above 65,535, the largest value a 16-bit count can hold.
  for (const std::uint64_t entries : {65534u, 65535u, 65536u}) {
    const fs::path out = dir / ("entries-" + std::to_string(entries) + ".vault");
    {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      auto writer = ArchiveWriter::create(fd, dir.path(), 1700000000);
      ASSERT_TRUE(writer) << writer.error();
      ASSERT_TRUE(writer->add_folder("documents/"));
      // The folder is entry 0, so the loop starts at 1 and adds one entry fewer than the total.
      // Each file's name and content are its own index, which lets the checks below spot an entry
      // that moved.
      for (std::uint64_t i = 1; i < entries; ++i) {
        ASSERT_TRUE(writer->add_bytes("documents/" + std::to_string(i), bytes_of(std::to_string(i))));
      }
      ASSERT_TRUE(writer->finish());
      ::close(fd);
    }
    EXPECT_EQ(ends_in_zip64_records(out), entries >= 65535) << entries;
    int status = 0;
    // With `-t`, unzip unpacks every entry and compares its checksum without writing files, so
    // this covers the entries that the samples below leave out.
    run("unzip -tqq " + shell_quote(out.string()), &status);
    EXPECT_EQ(status, 0) << entries;
    auto reader = ArchiveReader::open(out);
    ASSERT_TRUE(reader) << entries << ": " << reader.error();
    ASSERT_EQ(reader->entry_count(), entries);
    // The first file, one in the middle and the last: for 65,535 entries these are 1, 32,767 and
    // 65,534.
    for (const std::uint64_t i : {std::uint64_t{1}, entries / 2, entries - 1}) {
      EXPECT_EQ(reader->entry_name(i), "documents/" + std::to_string(i));
      auto content = read_whole(*reader, i);
      ASSERT_TRUE(content) << content.error();
      EXPECT_EQ(*content, std::to_string(i));
    }
  }
  // Nothing but the archives is left in their folder.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.insert(entry.path().filename().string());
  EXPECT_EQ(names,
            (std::set<std::string>{"entries-65534.vault", "entries-65535.vault", "entries-65536.vault"}));
}

TEST(ArchiveWriter, RefusesOversizedEntriesAndMissingFolders) {
  TempDir dir;
  auto missing = ArchiveFile::create(dir / "nowhere", 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to create backup file: No such file or directory");
  // The failed call must not have created the missing folder on its way.
  EXPECT_FALSE(fs::exists(dir / "nowhere"));

  auto file = ArchiveFile::create(dir.path(), 0);
  ASSERT_TRUE(file) << file.error();
  auto writer = ArchiveWriter::create(file->fd(), dir.path(), 0);
  ASSERT_TRUE(writer);
  // One byte over the limit, and for a file that does not exist: the expected error names the
  // size, so the size has to be judged before the file is opened.
  auto big = writer->add_file("documents/big", dir / "any", kMaxEntrySize + 1);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "Large file option has not been set");
}

}  // namespace
}  // namespace quorvel::commands::backup
