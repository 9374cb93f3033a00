#include "support/read_ahead.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace quorvel {
namespace {

constexpr std::size_t kSlice = ReadAhead::kSlice;

Bytes pattern(std::size_t size, unsigned seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + seed + (i >> 17));
  return bytes;
}

struct OpenFile {
  explicit OpenFile(const std::filesystem::path& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

// Every byte arrives, whatever the length, the offset and the steps the caller waits in, also while
// several threads read at once and the one helper can serve only one of them.
TEST(ReadAhead, EveryByteArrivesWhateverTheLengthAndTheStepsWaitedIn) {
  testing::TempDir dir;
  const Bytes file = pattern(6 * kSlice + 40, 3);
  const auto path = dir / "stretch.bin";
  ASSERT_TRUE(write_file_atomic(path, file).ok());

  struct Case {
    std::size_t length;
    off_t offset;
    std::size_t step;  // 0: the whole length at once
  };
  const std::vector<Case> cases = {
      {0, 0, 0},
      {1, 0, 0},
      {kSlice - 1, 12, 0},
      {kSlice, 0, 0},
      {kSlice + 1, 7, 0},
      {5 * kSlice + 9, 12, 0},
      {5 * kSlice + 9, 12, kSlice},
      {5 * kSlice + 9, 12, 3000},
      {6 * kSlice + 40, 0, 2 * kSlice + 1},
  };
  auto read_all = [&](unsigned round) {
    for (const Case& c : cases) {
      OpenFile open(path);
      ASSERT_GE(open.fd, 0);
      std::vector<std::uint8_t> out(c.length + 1, 0xEE);
      {
        ReadAhead reads(open.fd, out.data(), c.length, c.offset);
        const std::size_t step = c.step == 0 ? c.length : c.step;
        for (std::size_t end = step; end < c.length; end += step) ASSERT_TRUE(reads.wait_for(end));
        ASSERT_TRUE(reads.wait_for(c.length));
      }
      const auto from = file.begin() + c.offset;
      ASSERT_TRUE(std::equal(from, from + static_cast<std::ptrdiff_t>(c.length), out.begin()))
          << "length " << c.length << ", offset " << c.offset << ", round " << round;
      EXPECT_EQ(out.back(), 0xEE) << "a byte past the stretch was written";
    }
  };
  std::vector<std::thread> readers;
  for (unsigned t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      for (unsigned round = 0; round < 20; ++round) read_all(t * 100 + round);
    });
  }
  for (auto& reader : readers) reader.join();
}

// A stretch that runs past the end of the file fails; the slices before the end are not enough.
TEST(ReadAhead, AStretchPastTheEndOfTheFileFails) {
  testing::TempDir dir;
  const auto path = dir / "short.bin";
  ASSERT_TRUE(write_file_atomic(path, pattern(3 * kSlice + 5, 9)).ok());
  for (std::size_t asked : {3 * kSlice + 6, 4 * kSlice, 9 * kSlice}) {
    OpenFile open(path);
    std::vector<std::uint8_t> out(asked);
    ReadAhead reads(open.fd, out.data(), asked, 0);
    EXPECT_FALSE(reads.wait_for(asked)) << "asked for " << asked << " bytes";
  }
}

// A caller that gives up early (its cipher failed, say) frees its buffer and closes its file right
// after: nothing may be read into either once the reader is gone. Under the address sanitizer a
// late read shows as a write into freed memory; the next reader must still be served.
TEST(ReadAhead, NothingIsReadIntoTheBufferOnceTheReaderIsGone) {
  testing::TempDir dir;
  const auto path = dir / "long.bin";
  const Bytes file = pattern(16 * kSlice, 5);
  ASSERT_TRUE(write_file_atomic(path, file).ok());
  for (int round = 0; round < 100; ++round) {
    OpenFile open(path);
    std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[file.size()]);
    {
      ReadAhead reads(open.fd, out.get(), file.size(), 0);
      ASSERT_TRUE(reads.wait_for(round % 3 == 0 ? 0 : 1));
    }
    out.reset();
  }
  OpenFile open(path);
  Bytes out(file.size());
  ReadAhead reads(open.fd, out.data(), out.size(), 0);
  ASSERT_TRUE(reads.wait_for(out.size()));
  EXPECT_EQ(out, file);
}

}  // namespace
}  // namespace quorvel
