#include "files.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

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
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool file_exists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

bool holds_only_a_start_of(const std::string& block, const std::string& offered) {
  std::size_t written = 0;
  while (written < block.size() && written < offered.size() && block[written] == offered[written]) ++written;
  return block.find_first_not_of('\0', written) == std::string::npos;
}

}  // namespace testsupport
