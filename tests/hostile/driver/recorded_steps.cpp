// A program of a few file steps, for testing the file-call recorder and the disk model on their
// own: each argument group is one step, done in order.
//
//   write <path> <text>   make (or empty) the file and write the text, without a flush
//   flush <path>          fsync of the file or folder
//   rename <from> <to>    rename
//   mkdir <path>          make a folder
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    const auto needs = [&](int count) {
      if (i + count >= argc) {
        std::fprintf(stderr, "%s needs %d arguments\n", step.c_str(), count);
        std::_Exit(64);
      }
    };
    bool ok = true;
    if (step == "write") {
      needs(2);
      const int fd = ::open(argv[i + 1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      const std::size_t size = std::strlen(argv[i + 2]);
      ok = fd >= 0 && ::write(fd, argv[i + 2], size) == static_cast<ssize_t>(size) && ::close(fd) == 0;
      i += 2;
    } else if (step == "flush") {
      needs(1);
      const int fd = ::open(argv[i + 1], O_RDONLY | O_CLOEXEC);
      ok = fd >= 0 && ::fsync(fd) == 0 && ::close(fd) == 0;
      i += 1;
    } else if (step == "rename") {
      needs(2);
      ok = ::rename(argv[i + 1], argv[i + 2]) == 0;
      i += 2;
    } else if (step == "mkdir") {
      needs(1);
      ok = ::mkdir(argv[i + 1], 0700) == 0;
      i += 1;
    } else {
      std::fprintf(stderr, "unknown step %s\n", step.c_str());
      return 64;
    }
    if (!ok) {
      std::perror(step.c_str());
      return 1;
    }
  }
  return 0;
}
