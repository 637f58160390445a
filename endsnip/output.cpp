#include "output.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace endsnip {
namespace {

constexpr std::string_view kPlaceholder = "%s";
// Largest single write: the Windows C runtime counts the bytes of a write in 32 bits.
constexpr unsigned kLargestWrite = 1u << 30;

ssize_t write_some(int descriptor, const char* bytes, std::size_t length) {
  ssize_t written;
  const auto ask = static_cast<unsigned>(std::min<std::size_t>(length, kLargestWrite));
  do written = ::write(descriptor, bytes, ask); while (written < 0 && errno == EINTR);
  return written;
}

void append_text_mode(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
}

}  // namespace

std::string format_message(std::string_view format, std::string_view argument) {
  std::string out;
  out.reserve(format.size() + argument.size() + 8);
  std::size_t at = format.find(kPlaceholder);
  if (at == std::string_view::npos) {
    append_text_mode(out, format);
    return out;
  }
  append_text_mode(out, format.substr(0, at));
  append_text_mode(out, argument);
  append_text_mode(out, format.substr(at + kPlaceholder.size()));
  return out;
}

int write_message(std::string_view format, std::string_view argument) {
  std::string bytes = format_message(format, argument);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t written = write_some(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (written <= 0) return -1;
    done += static_cast<std::size_t>(written);
  }
  return 0;
}

int fail(std::string_view format, std::string_view argument) {
  // A standard output nobody reads any more changes nothing: the status still says it.
  write_message(format, argument);
  return -1;
}

}  // namespace endsnip
