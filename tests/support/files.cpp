#include "files.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

ScratchDirectory::ScratchDirectory() : ScratchDirectory(std::string()) {}

ScratchDirectory::ScratchDirectory(const std::string& base) {
  const char* temporary = std::getenv("TMPDIR");
  std::string under = !base.empty() ? base : temporary != nullptr && *temporary != '\0' ? temporary : "/tmp";
  std::string pattern = under + "/test-XXXXXX";
  char* made = ::mkdtemp(pattern.data());
  if (made != nullptr) {
    path_ = made;
    // Other users may pass through: some tests run the program as an unprivileged user.
    ::chmod(made, 0755);
  }
}

ScratchDirectory::~ScratchDirectory() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const std::string& path) {
  // Read with the system's calls: a stream throws where a read fails, as one of /proc/PID does
  // once the process has ended, and what was read so far is all there is then.
  std::string bytes;
  int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return bytes;
  char piece[65536];
  for (;;) {
    ssize_t got = ::read(descriptor, piece, sizeof piece);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    bytes.append(piece, static_cast<std::size_t>(got));
  }
  ::close(descriptor);
  return bytes;
}

bool file_exists(const std::string& path) {
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

bool holds_only_a_start_of(const std::string& block, const std::string& offered) {
  std::size_t written = 0;
  while (written < block.size() && written < offered.size() && block[written] == offered[written]) ++written;
  // With offered "abcd", the block "ab\0\0" matches for 2 bytes and passes, while "ab\0d" fails on
  // its last byte.
  return block.find_first_not_of('\0', written) == std::string::npos;
}

}  // namespace testsupport
