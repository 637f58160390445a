// What a run of ferrit.exe leaves in the caller's section under wine: after a failure, every
// committed byte and every page's state as the caller left them, in a fresh section, one the
// caller reuses, one it has committed only in part, one handed over for reading only and one of
// a file whose disk fills; only when the length word itself cannot be written does the text
// block stay.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "windows_process.h"

namespace {

using testsupport::Background;
using testsupport::beside_test;
using testsupport::ScratchDirectory;
using testsupport::widen;

constexpr DWORD kPipeBytes = 4096;
constexpr DWORD kFerritTimeoutMilliseconds = 60000;
// What the caller's own bytes in its section are; no owner here puts them on the clipboard.
constexpr char kMarker = '#';
// A reply handle value that names nothing open.
constexpr unsigned kUnopenedHandle = 0x7FFFFFF0u;

std::wstring ferrit_path() { return beside_test(L"" FERRIT_PATH); }
std::wstring owner_path() { return beside_test(L"" CLIPBOARD_OWNER_PATH); }

// A clipboard owner that has put its data on the clipboard and keeps it there; `text`, when
// given, is handed to it through a file.
class Owner {
 public:
  Owner(const std::wstring& mode, const std::string& text = {}) : file_(directory_.file(L"text")) {
    std::vector<std::wstring> arguments = {mode};
    if (mode == L"unicode" || mode == L"ansi") {
      testsupport::write_file(file_, text);
      arguments.push_back(file_);
    } else if (!text.empty()) {
      arguments.push_back(widen(text));
    }
    process_ = std::make_unique<Background>(owner_path(), arguments);
    ready_ = process_->wait_ready();
  }
  bool ready() const { return ready_; }

 private:
  ScratchDirectory directory_;
  std::wstring file_;
  std::unique_ptr<Background> process_;
  bool ready_ = false;
};

enum class SectionKind {
  fresh,           // committed whole, nothing written: zeros
  filled,          // committed whole, the marker in every byte, as a caller that reuses it
  half_committed,  // reserved, its first half committed and filled with the marker
  read_only,       // committed whole, the marker in every byte, and no view of it may write
};

struct KindCase {
  const char* name;
  SectionKind kind;
};
const KindCase kSectionKinds[] = {
    {"a fresh section", SectionKind::fresh},
    {"a reused section", SectionKind::filled},
    {"a section committed in part", SectionKind::half_committed},
    {"a read-only section", SectionKind::read_only},
};

// Every page of a section as a view shows it: its regions' states and the committed bytes.
struct SectionSnapshot {
  std::vector<std::uint64_t> regions;  // size and state of each region in turn
  std::string bytes;                   // the committed bytes, region after region
};

SectionSnapshot snapshot_of(HANDLE section) {
  SectionSnapshot snapshot;
  const auto* view = static_cast<const char*>(MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0));
  if (view == nullptr) return snapshot;
  MEMORY_BASIC_INFORMATION region{};
  std::uint64_t at = 0;
  while (VirtualQuery(view + at, &region, sizeof region) == sizeof region && region.AllocationBase == view &&
         region.State != MEM_FREE) {
    snapshot.regions.push_back(region.RegionSize);
    snapshot.regions.push_back(region.State);
    if (region.State == MEM_COMMIT) snapshot.bytes.append(view + at, region.RegionSize);
    at += region.RegionSize;
  }
  UnmapViewOfFile(view);
  return snapshot;
}

HANDLE make_section(SectionKind kind, std::uint64_t room) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  DWORD commit = kind == SectionKind::half_committed ? SEC_RESERVE : SEC_COMMIT;
  if (kind == SectionKind::read_only) {
    // Filled through a section of its own, then handed over as a handle that maps for reading only.
    HANDLE writable = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE | SEC_COMMIT,
                                         static_cast<DWORD>(room >> 32), static_cast<DWORD>(room), nullptr);
    if (writable == nullptr) return nullptr;
    if (auto* view = static_cast<char*>(MapViewOfFile(writable, FILE_MAP_WRITE, 0, 0, 0))) {
      std::memset(view, kMarker, room);
      UnmapViewOfFile(view);
    }
    HANDLE readable = nullptr;
    DuplicateHandle(GetCurrentProcess(), writable, GetCurrentProcess(), &readable, SECTION_MAP_READ | SECTION_QUERY,
                    TRUE, 0);
    CloseHandle(writable);
    return readable;
  }
  HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, &inheritable, PAGE_READWRITE | commit,
                                      static_cast<DWORD>(room >> 32), static_cast<DWORD>(room), nullptr);
  if (section == nullptr || kind == SectionKind::fresh) return section;
  auto* view = static_cast<char*>(MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 0));
  if (view == nullptr) return section;
  std::uint64_t filled = kind == SectionKind::filled ? room : room / 2;
  if (kind == SectionKind::half_committed) VirtualAlloc(view, filled, MEM_COMMIT, PAGE_READWRITE);
  std::memset(view, kMarker, filled);
  UnmapViewOfFile(view);
  return section;
}

enum class ReplyEnd {
  pipe,         // the write end of a pipe that the test reads
  reader_gone,  // the write end of a pipe whose reader has closed it
  full_pipe,    // the write end of a pipe the test filled and never reads
  unopened,     // a value that names no handle
};

struct Run {
  int exit_code = -1;
  bool timed_out = false;
  std::string word;
  std::string output;
};

// ferrit.exe started with `section` and a pipe's write end (or what `reply` says instead).
Run run_ferrit(HANDLE section, ReplyEnd reply) {
  Run run;
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  HANDLE out_read = nullptr;
  HANDLE out_write = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inheritable, kPipeBytes) ||
      !SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0) || !CreatePipe(&out_read, &out_write, &inheritable, 0) ||
      !SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0)) {
    ADD_FAILURE() << "cannot prepare the handoff";
    return run;
  }
  if (reply == ReplyEnd::full_pipe) {
    std::string filler(kPipeBytes, 'x');
    DWORD written = 0;
    WriteFile(write_end, filler.data(), kPipeBytes, &written, nullptr);
  }
  if (reply == ReplyEnd::reader_gone) {
    CloseHandle(read_end);
    read_end = nullptr;
  }
  auto value = [](HANDLE handle) { return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(handle)); };
  unsigned shared = value(section);
  unsigned replied = reply == ReplyEnd::unopened ? kUnopenedHandle : value(write_end);
  std::string argument = std::to_string(shared & 0xFFFF) + ";" + std::to_string(shared >> 16) + ";" +
                         std::to_string(replied & 0xFFFF) + ";" + std::to_string(replied >> 16);
  testsupport::Finished finished = testsupport::run_inheriting(ferrit_path(), L"ferrit " + widen(argument), out_write,
                                                               {write_end, out_write}, kFerritTimeoutMilliseconds);
  if (!finished.started) {
    ADD_FAILURE() << "cannot start ferrit";
    return run;
  }
  run.timed_out = finished.timed_out;
  run.exit_code = finished.exit_code;
  run.output = testsupport::read_available(out_read);
  CloseHandle(out_read);
  if (read_end != nullptr) {
    run.word = testsupport::read_available(read_end);
    if (reply == ReplyEnd::full_pipe) run.word = run.word.substr(std::min<std::size_t>(run.word.size(), kPipeBytes));
    CloseHandle(read_end);
  }
  return run;
}

void expect_failure(const Run& run) {
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.word, "");
  EXPECT_EQ(run.output, "");
}

// True when `after` is `before` byte for byte, region for region; the first difference otherwise.
::testing::AssertionResult same_section(const SectionSnapshot& after, const SectionSnapshot& before) {
  if (after.regions != before.regions) return ::testing::AssertionFailure() << "the pages' states changed";
  for (std::size_t at = 0; at < before.bytes.size(); ++at) {
    if (after.bytes[at] != before.bytes[at]) {
      return ::testing::AssertionFailure() << "byte " << at << " is " << static_cast<int>(after.bytes[at])
                                           << " where the caller left " << static_cast<int>(before.bytes[at]);
    }
  }
  return ::testing::AssertionSuccess();
}

struct FailureCase {
  const char* name;
  std::wstring mode;  // the owner's
  std::string text;   // its text, or its count of letters for "repeat"
  std::uint64_t room;
  ReplyEnd reply;
};

TEST(FerritWindowsPromise, LeavesTheSectionAsItWasAfterEveryFailure) {
  std::string wide_text;
  for (int index = 0; index < 2000; ++index) wide_text += "\xE4\xB8\x96";
  const FailureCase cases[] = {
      {"a text one byte too large", L"repeat", "4096", 4096, ReplyEnd::pipe},
      {"a longer text one byte too large", L"repeat", "65536", 65536, ReplyEnd::pipe},
      {"a text that outgrows the room in UTF-8", L"unicode", wide_text, 4096, ReplyEnd::pipe},
      {"an ANSI text one byte too large", L"ansi", std::string(4096, 'a'), 4096, ReplyEnd::pipe},
      {"no text at all", L"nothing", "", 4096, ReplyEnd::pipe},
      {"an image only", L"image", "", 4096, ReplyEnd::pipe},
      {"a clipboard another program keeps open", L"hold", "", 4096, ReplyEnd::pipe},
      {"a reply handle that names nothing", L"unicode", "abc", 4096, ReplyEnd::unopened},
  };
  for (const FailureCase& row : cases) {
    Owner owner(row.mode, row.text);
    ASSERT_TRUE(owner.ready()) << row.name;
    for (const KindCase& kind : kSectionKinds) {
      SCOPED_TRACE(std::string(row.name) + ", " + kind.name);
      HANDLE section = make_section(kind.kind, row.room);
      ASSERT_NE(section, nullptr);
      SectionSnapshot before = snapshot_of(section);
      ASSERT_FALSE(before.regions.empty());
      expect_failure(run_ferrit(section, row.reply));
      EXPECT_TRUE(same_section(snapshot_of(section), before));
      CloseHandle(section);
    }
  }
}

TEST(FerritWindowsPromise, KeepsTheTextBlockAndNothingElseWhenOnlyTheLengthWordFails) {
  struct ReplyCase {
    const char* name;
    ReplyEnd reply;
  };
  const ReplyCase cases[] = {{"the reader has gone", ReplyEnd::reader_gone},
                             {"the pipe stays full", ReplyEnd::full_pipe}};
  constexpr std::uint64_t kRoom = 1 << 16;
  const std::string block = std::string("abc") + '\0';
  Owner owner(L"unicode", "abc");
  ASSERT_TRUE(owner.ready());
  for (const ReplyCase& reply : cases) {
    for (const KindCase& kind : kSectionKinds) {
      SCOPED_TRACE(std::string(reply.name) + ", " + kind.name);
      HANDLE section = make_section(kind.kind, kRoom);
      ASSERT_NE(section, nullptr);
      SectionSnapshot before = snapshot_of(section);
      expect_failure(run_ferrit(section, reply.reply));
      // The text block is in place when the word is written; nothing else of ferrit's is. A
      // section that no view may write fails before the word, with nothing in it.
      if (kind.kind != SectionKind::read_only) before.bytes.replace(0, block.size(), block);
      EXPECT_TRUE(same_section(snapshot_of(section), before));
      CloseHandle(section);
    }
  }
}

// Where the test run has made a small file system that its sections' files can fill, as a
// Windows path; empty where it has none (scripts/test-windows makes one as root).
std::wstring small_disk() {
  wchar_t path[MAX_PATH];
  DWORD length = GetEnvironmentVariableW(L"FERRIT_TEST_SMALL_DISK", path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return {};
  std::wstring windows_path = L"Z:";
  for (DWORD at = 0; at < length; ++at) windows_path += path[at] == L'/' ? L'\\' : path[at];
  return windows_path;
}

// Every byte of the open `file`, read from its start.
std::string file_bytes(HANDLE file) {
  std::string bytes;
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) return bytes;
  std::vector<char> buffer(1 << 20);
  DWORD got = 0;
  while (ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) && got > 0) {
    bytes.append(buffer.data(), got);
  }
  return bytes;
}

TEST(FerritWindowsPromise, LeavesASectionOfAFileAsItWasWhenItsDiskFillsUnderTheText) {
  // A caller's section of a file on a disk with less room than the text: a page of it that
  // cannot be written is found before the text goes in, not by a fault in the copy.
  std::wstring disk = small_disk();
  if (disk.empty()) GTEST_SKIP() << "the run has no small file system (FERRIT_TEST_SMALL_DISK) for the section's file";
  constexpr std::uint64_t kRoom = 32u << 20;
  constexpr DWORD kCallersBytes = 4u << 20;
  Owner owner(L"repeat", std::to_string(24u << 20));
  ASSERT_TRUE(owner.ready());
  std::wstring path = disk + L"\\section";
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  std::string callers(kCallersBytes, kMarker);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file, callers.data(), kCallersBytes, &written, nullptr) && written == kCallersBytes);
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE section = CreateFileMappingW(file, &inheritable, PAGE_READWRITE, 0, static_cast<DWORD>(kRoom), nullptr);
  ASSERT_NE(section, nullptr);
  // Read through the file, not a view: a view's read of a page would give it its room first.
  std::string before = file_bytes(file);
  ASSERT_EQ(before.size(), kRoom);
  expect_failure(run_ferrit(section, ReplyEnd::pipe));
  EXPECT_TRUE(file_bytes(file) == before) << "the section's file changed";
  CloseHandle(section);
  CloseHandle(file);
}

}  // namespace
