// ENDSNIP on Windows, end to end: the real endsnip.exe on real files, started with real
// command lines, and its file layer's sharing rules.
#include <gtest/gtest.h>

#include <cstdio>
#include <share.h>
#include <string>
#include <vector>

#include "file.h"
#include "model.h"
#include "windows_process.h"

namespace {

using testsupport::beside_test;
using testsupport::quote_argument;
using testsupport::read_file;
using testsupport::RunResult;
using testsupport::ScratchDirectory;
using testsupport::write_file;

// -1 as the process's exit code: Windows keeps all 32 bits.
constexpr int kFailed = -1;
constexpr int kUsage = 3;

const std::string kUsageText =
    "This program trims trailing carriage returns and line feeds\r\n"
    "from the specified file. \r\n"
    "Optionally, it may also prepend a newline char to the beginning of the file. \r\n"
    "The syntax is: endsnip file-spec [-p]";

std::wstring endsnip_path() { return beside_test(L"endsnip.exe"); }

// Runs endsnip with the raw argument text `tail` after its name, as a shell would pass it.
RunResult run_endsnip(const std::wstring& tail) {
  return testsupport::run_command_line(endsnip_path(), L"endsnip" + (tail.empty() ? L"" : L" " + tail));
}

RunResult run_endsnip_on(const std::wstring& file, const std::wstring& option = L"") {
  return run_endsnip(quote_argument(file) + (option.empty() ? L"" : L" " + option));
}

// ---- The byte rules ---------------------------------------------------------------------------

struct BytesCase {
  const char* name;
  std::string before;
};

const BytesCase kBytesCases[] = {
    {"empty", ""},
    {"no line end", "abc"},
    {"cr lf", "abc\r\n"},
    {"mixed run", "abc\n\r\n\n\r"},
    {"line ends inside", "a\r\n\r\nb\r\n"},
    {"blank before the run", "abc \r\n"},
    {"ctrl-z last", "x\r\n\x1a"},
    {"ctrl-z twice", "X\x1a\x1a"},
    {"only line ends", "\r\n\r\n"},
    {"bare lf", "A\nB"},
    {"lone cr", "A\rB"},
    {"cr cr lf", "A\r\r\nB"},
    {"nul and 0xff", std::string("a\0\xff" "b", 4)},
};

TEST(EndsnipWindows, TrimsAndPrependsByTheByteRules) {
  ScratchDirectory directory;
  for (const BytesCase& row : kBytesCases) {
    SCOPED_TRACE(row.name);
    std::wstring file = directory.file(L"bytes.txt");
    write_file(file, row.before);
    RunResult trimmed = run_endsnip_on(file);
    EXPECT_EQ(trimmed.exit_code, 0);
    EXPECT_EQ(trimmed.output, "");
    EXPECT_EQ(read_file(file), endsnip_model::trim(row.before));

    write_file(file, row.before);
    RunResult prepended = run_endsnip_on(file, L"-p");
    EXPECT_EQ(prepended.exit_code, 0);
    EXPECT_EQ(prepended.output, "");
    EXPECT_EQ(read_file(file), endsnip_model::prepend(endsnip_model::trim(row.before)));
  }
}

TEST(EndsnipWindows, PrependsAFileOfManyBlocks) {
  ScratchDirectory directory;
  std::string content;
  for (int line = 0; content.size() < (3u << 20); ++line) content += (line % 3 == 0 ? "bare\n" : "pair\r\n");
  content += "end";
  std::wstring file = directory.file(L"large.txt");
  write_file(file, content);
  RunResult result = run_endsnip_on(file, L"-P");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(read_file(file), endsnip_model::prepend(content));
}

// ---- The command line -------------------------------------------------------------------------

struct UsageCase {
  const char* name;
  std::wstring tail;
};

TEST(EndsnipWindows, ShowsTheUsageTextWithItsOwnLineEnds) {
  const UsageCase kCases[] = {
      {"no argument", L""}, {"three arguments", L"a b c"}, {"dash question", L"-?"},
      {"slash question", L"/? -p"},
  };
  for (const UsageCase& row : kCases) {
    SCOPED_TRACE(row.name);
    RunResult result = run_endsnip(row.tail);
    EXPECT_EQ(result.exit_code, kUsage);
    EXPECT_EQ(result.output, kUsageText);
  }
}

TEST(EndsnipWindows, TakesQuotedNamesWithBlanks) {
  ScratchDirectory directory;
  std::wstring file = directory.file(L"with blanks.txt");
  write_file(file, "text\r\n");
  RunResult result = run_endsnip(L"\"" + file + L"\" -p");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(read_file(file), "\r\ntext");
}

TEST(EndsnipWindows, TakesNamesBeyondTheCodePage) {
  ScratchDirectory directory;
  std::wstring file = directory.file(L"t\u00EBst \u4E16\u754C.txt");
  write_file(file, "text\n\n");
  RunResult result = run_endsnip_on(file);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(read_file(file), "text");
}

TEST(EndsnipWindows, IgnoresASecondArgumentThatIsNoOption) {
  ScratchDirectory directory;
  std::wstring file = directory.file(L"option.txt");
  const wchar_t* const kOthers[] = {L"/p", L"-pp", L"p", L"/?"};
  for (const wchar_t* other : kOthers) {
    SCOPED_TRACE(testsupport::narrow(other));
    write_file(file, "a\r\n");
    RunResult result = run_endsnip_on(file, other);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(read_file(file), "a");
  }
}

// ---- Failure messages -------------------------------------------------------------------------

TEST(EndsnipWindows, NamesAFileThatIsNotThere) {
  ScratchDirectory directory;
  std::wstring file = directory.file(L"missing \u00E9.txt");
  RunResult result = run_endsnip_on(file, L"-p");
  EXPECT_EQ(result.exit_code, kFailed);
  EXPECT_EQ(result.output, "Could not fine file " + testsupport::narrow(file) + ".");
}

TEST(EndsnipWindows, AnEmptyNameIsAFileThatIsNotThere) {
  RunResult result = run_endsnip(L"\"\"");
  EXPECT_EQ(result.exit_code, kFailed);
  EXPECT_EQ(result.output, "Could not fine file .");
}

// True when the read-only attribute keeps writers out here: wine run by root maps it to
// permissions that root passes.
bool read_only_enforced(const std::wstring& file) {
  HANDLE writer = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              0, nullptr);
  if (writer == INVALID_HANDLE_VALUE) return true;
  CloseHandle(writer);
  return false;
}

TEST(EndsnipWindows, LeavesAReadOnlyFileAlone) {
  ScratchDirectory directory;
  std::wstring file = directory.file(L"read-only.txt");
  write_file(file, "abc\r\n");
  ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
  if (!read_only_enforced(file)) {
    SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
    GTEST_SKIP() << "the read-only attribute keeps no writer out here (wine run by root)";
  }
  RunResult trimmed = run_endsnip_on(file, L"-p");
  EXPECT_EQ(trimmed.exit_code, kFailed);
  EXPECT_EQ(trimmed.output, "bad file handle.");
  EXPECT_EQ(read_file(file), "abc\r\n");

  write_file(file, "");
  SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
  write_file(file, "abc");
  ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
  RunResult prepended = run_endsnip_on(file, L"-p");
  EXPECT_EQ(prepended.exit_code, kFailed);
  EXPECT_EQ(prepended.output, "can't find file " + testsupport::narrow(file) + ". ");
  EXPECT_EQ(read_file(file), "abc");
}

TEST(EndsnipWindows, RefusesAFileAnotherProgramHoldsOpenForWriting) {
  ScratchDirectory directory;
  std::wstring file = directory.file(L"held.txt");
  write_file(file, "abc\r\n");
  // Text mode for update, denying others the right to write, as the old platform's own
  // programs held their files.
  FILE* held = _wfsopen(file.c_str(), L"r+t", _SH_DENYWR);
  ASSERT_NE(held, nullptr);
  RunResult result = run_endsnip_on(file, L"-p");
  EXPECT_EQ(result.exit_code, kFailed);
  EXPECT_EQ(result.output, "Could not fine file " + testsupport::narrow(file) + ".");
  std::fclose(held);
  EXPECT_EQ(read_file(file), "abc\r\n");
}

TEST(EndsnipWindows, ADeviceCountsAsEmpty) {
  RunResult result = run_endsnip(L"NUL");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output, "");
}

// ---- The file layer's sharing -----------------------------------------------------------------

HANDLE open_for_writing(const std::wstring& file) {
  return CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                     nullptr);
}

HANDLE open_for_reading(const std::wstring& file) {
  return CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                     nullptr);
}

TEST(EndsnipFileWindows, OthersMayReadButNotWriteWhileAFileIsOpen) {
  ScratchDirectory directory;
  std::wstring file = directory.file(L"shared.txt");
  write_file(file, "abc");
  const endsnip::Access kAccesses[] = {endsnip::Access::read, endsnip::Access::update};
  for (endsnip::Access access : kAccesses) {
    SCOPED_TRACE(access == endsnip::Access::read ? "read" : "update");
    endsnip::OpenFile open = endsnip::open_file(testsupport::narrow(file).c_str(), access);
    ASSERT_GE(open.descriptor, 0);
    EXPECT_EQ(open.kind, endsnip::Kind::regular);
    HANDLE writer = open_for_writing(file);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
    HANDLE reader = open_for_reading(file);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);
    EXPECT_EQ(endsnip::close_file(open.descriptor), 0);
  }
  HANDLE writer = open_for_writing(file);
  EXPECT_NE(writer, INVALID_HANDLE_VALUE) << "the file is free again after its close";
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
}

TEST(EndsnipFileWindows, ReadsWritesAndSizesAtSixtyFourBitOffsets) {
  ScratchDirectory directory;
  std::wstring file = directory.file(L"offsets.txt");
  write_file(file, "0123456789");
  endsnip::OpenFile open = endsnip::open_file(testsupport::narrow(file).c_str(), endsnip::Access::update);
  ASSERT_GE(open.descriptor, 0);
  EXPECT_EQ(endsnip::query_size(open.descriptor), 10);
  unsigned char bytes[4] = {};
  EXPECT_EQ(endsnip::read_at(open.descriptor, bytes, 4, 8), 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 2), "89");
  EXPECT_EQ(endsnip::reserve_size(open.descriptor, 10, 16), 0);
  EXPECT_EQ(endsnip::query_size(open.descriptor), 16);
  const unsigned char tail[] = {'x', 'y'};
  EXPECT_EQ(endsnip::write_at(open.descriptor, tail, 2, 14), 0);
  EXPECT_EQ(endsnip::set_size(open.descriptor, 12), 0);
  EXPECT_EQ(endsnip::close_file(open.descriptor), 0);
  EXPECT_EQ(read_file(file), std::string("0123456789\0\0", 12));
}

TEST(EndsnipFileWindows, RefusesADirectoryAndAMissingFile) {
  ScratchDirectory directory;
  EXPECT_LT(endsnip::open_file(testsupport::narrow(directory.path()).c_str(), endsnip::Access::read).descriptor, 0);
  EXPECT_LT(endsnip::open_file(testsupport::narrow(directory.file(L"none")).c_str(), endsnip::Access::read).descriptor, 0);
}

}  // namespace
