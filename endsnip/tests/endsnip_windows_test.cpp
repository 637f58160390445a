// ENDSNIP on Windows, end to end: the real endsnip.exe on real files, started with real
// command lines, and its file layer's sharing rules.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <share.h>
#include <string>
#include <vector>

#include "file_windows.h"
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
// Marks a command line that was answered with the usage text, as opposed to a file that could not
// be handled.
constexpr int kUsage = 3;

// Can be a constant because run_endsnip always gives the bare name "endsnip" as argument 0. The
// last line has no line end.
const std::string kUsageText =
    "This program trims trailing carriage returns and line feeds\r\n"
    "from the specified file. \r\n"
    "Optionally, it may also prepend a newline char to the beginning of the file. \r\n"
    "The syntax is: endsnip file-spec [-p]";

std::wstring endsnip_path() { return beside_test(L"endsnip.exe"); }

// Runs endsnip with the raw argument text `tail` after its name, as a shell would pass it.
RunResult run_endsnip(const std::wstring& tail) {
  // An empty tail adds no blank, so the command line is then the name alone. A tail of "a b c"
  // gives "endsnip a b c", which the program itself has to split.
  return testsupport::run_command_line(endsnip_path(), L"endsnip" + (tail.empty() ? L"" : L" " + tail));
}

// Quotes the file name so that blanks in it survive the splitting; the option goes in raw, after
// one blank.
RunResult run_endsnip_on(const std::wstring& file, const std::wstring& option = L"") {
  return run_endsnip(quote_argument(file) + (option.empty() ? L"" : L" " + option));
}

// ---- The byte rules ---------------------------------------------------------------------------

struct BytesCase {
  const char* name;
  std::string before;
};

// Only the starting bytes are listed, since the model supplies the expected results. In the last
// row the literal is split before "b" because b is a hex digit and would join the \xff escape; the
// length 4 keeps the NUL.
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

    // The first run may have trimmed the file, so the second needs the original bytes again. From
    // "abc\r\n" the first leaves "abc" and the second "\r\nabc".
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
  // Three lines make 17 bytes, an odd length, so CR LF pairs fall at shifting offsets and some
  // straddle the boundary of any block whose size is a power of two. Each "bare" line gains a CR,
  // so the file of 3 MiB grows by about 185,000 bytes and its later parts must move furthest.
  for (int line = 0; content.size() < (3u << 20); ++line) content += (line % 3 == 0 ? "bare\n" : "pair\r\n");
  // With no line end last, the trim removes nothing, and the model's prepend alone gives the
  // expected bytes.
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
  // Zero or three arguments, or a first argument that asks for help. "/? -p" shows that a valid
  // option after the question does not change the answer.
  const UsageCase kCases[] = {
      {"no argument", L""}, {"three arguments", L"a b c"}, {"dash question", L"-?"},
      {"slash question", L"/? -p"},
  };
  for (const UsageCase& row : kCases) {
    SCOPED_TRACE(row.name);
    RunResult result = run_endsnip(row.tail);
    EXPECT_EQ(result.exit_code, kUsage);
    // The bytes must match exactly: a standard output in text mode would expand each LF, and the
    // CR LF in the text would arrive as CR CR LF.
    EXPECT_EQ(result.output, kUsageText);
  }
}

TEST(EndsnipWindows, TakesQuotedNamesWithBlanks) {
  ScratchDirectory directory;
  std::wstring file = directory.file(L"with blanks.txt");
  write_file(file, "text\r\n");
  // The quotes are written out here to test the program's own splitting. Without them the blank in
  // the name would cut it into separate arguments.
  RunResult result = run_endsnip(L"\"" + file + L"\" -p");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(read_file(file), "\r\ntext");
}

TEST(EndsnipWindows, TakesNamesBeyondTheCodePage) {
  ScratchDirectory directory;
  // No single-byte code page holds the last two characters, so the name survives only if it stays
  // Unicode from the command line to the open. The escapes keep it independent of the source
  // file's encoding.
  std::wstring file = directory.file(L"t\u00EBst \u4E16\u754C.txt");
  write_file(file, "text\n\n");
  RunResult result = run_endsnip_on(file);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(read_file(file), "text");
}

TEST(EndsnipWindows, IgnoresASecondArgumentThatIsNoOption) {
  ScratchDirectory directory;
  std::wstring file = directory.file(L"option.txt");
  // Close to the real option or to the help request, but neither in second place. Had one counted
  // as "-p", the file would end up as "\r\na" instead of "a".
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
  // The option is there to show that a failed first open ends the run: only one message appears,
  // with none from the prepend.
  RunResult result = run_endsnip_on(file, L"-p");
  EXPECT_EQ(result.exit_code, kFailed);
  EXPECT_EQ(result.output, "Could not fine file " + testsupport::narrow(file) + ".");
}

TEST(EndsnipWindows, AnEmptyNameIsAFileThatIsNotThere) {
  // A pair of quotes is an argument of length zero, not a missing one, so the run must fail on the
  // name instead of showing the usage.
  RunResult result = run_endsnip(L"\"\"");
  EXPECT_EQ(result.exit_code, kFailed);
  EXPECT_EQ(result.output, "Could not fine file .");
}

TEST(EndsnipWindows, LeavesAReadOnlyFileAlone) {
  ScratchDirectory directory;
  std::wstring file = directory.file(L"read-only.txt");
  write_file(file, "abc\r\n");
  // The run honours the attribute itself, also where wine run by root would let it write.
  ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
  // "abc\r\n" has something to trim, so the run already fails when the trim needs write access,
  // before the prepend's turn.
  RunResult trimmed = run_endsnip_on(file, L"-p");
  EXPECT_EQ(trimmed.exit_code, kFailed);
  EXPECT_EQ(trimmed.output, "bad file handle.");
  EXPECT_EQ(read_file(file), "abc\r\n");

  // The attribute has to go before the file can be rewritten, and it is set again afterwards for
  // the second run.
  ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL));
  write_file(file, "abc");
  ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
  // Now there is nothing to trim, which needs no write access, so it is the prepend that reports
  // the refusal, in its own words.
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
  // The stream shares reading, yet the run still fails: it does not accept a file that someone
  // else has open with write access.
  RunResult result = run_endsnip_on(file, L"-p");
  EXPECT_EQ(result.exit_code, kFailed);
  EXPECT_EQ(result.output, "Could not fine file " + testsupport::narrow(file) + ".");
  // Closed before the comparison, because a reader that does not share writing would be refused
  // while this stream is open.
  std::fclose(held);
  EXPECT_EQ(read_file(file), "abc\r\n");
}

TEST(EndsnipWindows, ADeviceCountsAsEmpty) {
  // The device opens and counts as size 0, so there is nothing to trim and the run succeeds
  // without a write.
  RunResult result = run_endsnip(L"NUL");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output, "");
}

// ---- The file layer ----------------------------------------------------------------------------

HANDLE open_for_writing(const std::wstring& file) {
  // Shares everything the tests need, so a refusal comes from the other handle's sharing mode or
  // the file's attribute, not from this call's own demands. It never creates a file. The caller
  // closes a handle it gets.
  return CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                     nullptr);
}

HANDLE open_for_reading(const std::wstring& file) {
  // FILE_SHARE_WRITE is needed even for a reader: without it the call would be refused whenever
  // the file is already open with write access, whatever the other side allows.
  return CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                     nullptr);
}

HANDLE system_handle(endsnip::FileHandle file) {
  // Brings the value to pointer width first, so that it turns into a HANDLE without a change of
  // size.
  return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(file));
}

TEST(EndsnipFileWindows, OthersMayReadButNotWriteWhileAFileIsOpen) {
  ScratchDirectory directory;
  std::wstring file = directory.file(L"shared.txt");
  write_file(file, "abc");
  struct AccessCase {
    const char* name;
    bool read_only;
    // A second run may read a file that no run can write, as any other reader may.
    bool second_run_gets_in;
  };
  // A file open for update shuts out a second run, while two runs that can only read the same
  // read-only file get along. A writer is refused in both rows.
  const AccessCase kCases[] = {{"for update", false, false}, {"a read-only file, for reading", true, true}};
  for (const AccessCase& row : kCases) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(SetFileAttributesW(file.c_str(), row.read_only ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL));
    endsnip::WindowsFileLayer files;
    endsnip::FileHandle open = files.open_file(testsupport::narrow(file).c_str());
    ASSERT_NE(open, endsnip::kNoFile);
    HANDLE writer = open_for_writing(file);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    // Reached with a valid handle only when the check above has failed; closing it keeps the stray
    // writer from upsetting the checks that follow.
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
    HANDLE reader = open_for_reading(file);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);
    // A separate layer object plays the part of a second run on the same file.
    endsnip::WindowsFileLayer other;
    endsnip::FileHandle second = other.open_file(testsupport::narrow(file).c_str());
    EXPECT_EQ(second != endsnip::kNoFile, row.second_run_gets_in);
    if (second != endsnip::kNoFile) {
      // With two handles open the rule must still hold.
      HANDLE beside_two = open_for_writing(file);
      EXPECT_EQ(beside_two, INVALID_HANDLE_VALUE) << "a writer gets in beside two runs";
      if (beside_two != INVALID_HANDLE_VALUE) CloseHandle(beside_two);
      EXPECT_EQ(other.close_file(second), 0);
    }
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(system_handle(open), &flags));
    // A child process that inherited the handle would keep the file in use after this process had
    // closed it.
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u) << "the handle is inherited";
    EXPECT_EQ(files.close_file(open), 0);
  }
  // Clears the attribute left by the read-only row. Otherwise the next open for writing would be
  // refused for that reason, and would say nothing about whether sharing had ended.
  SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
  HANDLE writer = open_for_writing(file);
  EXPECT_NE(writer, INVALID_HANDLE_VALUE) << "the file is free again after its close";
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
}

TEST(EndsnipFileWindows, RefusesAFileAnotherProgramHasOpenForWriting) {
  ScratchDirectory directory;
  std::wstring file = directory.file(L"written.txt");
  write_file(file, "abc");
  HANDLE writer = open_for_writing(file);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  endsnip::WindowsFileLayer files;
  // The writer shares both reading and writing, so the refusal must come from open_file, which
  // does not tolerate a writer beside it.
  EXPECT_EQ(files.open_file(testsupport::narrow(file).c_str()), endsnip::kNoFile);
  CloseHandle(writer);
}

TEST(EndsnipFileWindows, ReadsWritesAndSizesAtSixtyFourBitOffsets) {
  ScratchDirectory directory;
  std::wstring file = directory.file(L"offsets.txt");
  write_file(file, "0123456789");
  endsnip::WindowsFileLayer files;
  endsnip::FileHandle open = files.open_file(testsupport::narrow(file).c_str());
  ASSERT_NE(open, endsnip::kNoFile);
  // Comes before the calls that change the file; 0 means success, and a device gets another
  // result.
  ASSERT_EQ(files.hold_for_change(open), 0);
  endsnip::FileState state;
  ASSERT_EQ(files.query_state(open, &state), 0);
  EXPECT_EQ(state.kind, endsnip::FileKind::regular);
  EXPECT_EQ(state.size, 10);
  unsigned char bytes[4] = {};
  // Four bytes are asked for at offset 8 of a file of 10, so the count is 2. A short read is how
  // the end of the file shows, not an error.
  EXPECT_EQ(files.read_at(open, bytes, 4, 8), 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 2), "89");
  // The offset is 20 GiB, and its low 32 bits are all zero. Cut to 32 bits it would read "0123"
  // from the start and return 4 instead of 0.
  EXPECT_EQ(files.read_at(open, bytes, 4, std::int64_t{5} << 32), 0) << "beyond 4 GiB is past the end";
  // Reserves room for growth from 10 to 16 bytes without changing the size, which the next query
  // confirms; set_size is the call that moves the end.
  endsnip::Space space = files.reserve_space(open, 10, 16);
  ASSERT_NE(space, endsnip::Space::none);
  ASSERT_EQ(files.query_state(open, &state), 0);
  EXPECT_EQ(state.size, 10) << "the reservation moved the end of the file";
  EXPECT_EQ(files.set_size(open, 16), 0);
  const unsigned char tail[] = {'x', 'y'};
  // Fills offsets 14 and 15, the last two of the 16. Cutting the size to 12 then drops them, and
  // the bytes at 10 and 11, never written, must read as NUL.
  EXPECT_EQ(files.write_at(open, tail, 2, 14), 0);
  EXPECT_EQ(files.set_size(open, 12), 0);
  EXPECT_EQ(files.close_file(open), 0);
  EXPECT_EQ(read_file(file), std::string("0123456789\0\0", 12));
}

void set_last_write_time(const std::wstring& file, const FILETIME& time) {
  // Needs write access, which an open file layer denies to others, so the time has to be set
  // before open_file is called. A failed ASSERT here ends only this helper, not the test that
  // called it.
  HANDLE writer = open_for_writing(file);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  // The null pointers leave the creation and last-access times as they are.
  EXPECT_TRUE(SetFileTime(writer, nullptr, nullptr, &time));
  CloseHandle(writer);
}

TEST(EndsnipFileWindows, TheStateTellsTheFileAndItsChanges) {
  ScratchDirectory directory;
  std::wstring first = directory.file(L"first.txt");
  std::wstring second = directory.file(L"second.txt");
  write_file(first, "abc");
  write_file(second, "abc");
  // A last-write time far back, so that any later write shows however coarse the clock.
  set_last_write_time(first, FILETIME{0x12345678, 0x01B00000});

  endsnip::WindowsFileLayer files;
  endsnip::FileHandle one = files.open_file(testsupport::narrow(first).c_str());
  endsnip::FileHandle two = files.open_file(testsupport::narrow(second).c_str());
  ASSERT_NE(one, endsnip::kNoFile);
  ASSERT_NE(two, endsnip::kNoFile);
  // `before` and `again` have no change between them and must compare equal. `other` is a file
  // with the same content and size, so the identity has to tell it apart.
  endsnip::FileState before, again, other, after;
  ASSERT_EQ(files.query_state(one, &before), 0);
  ASSERT_EQ(files.query_state(one, &again), 0);
  ASSERT_EQ(files.query_state(two, &other), 0);
  EXPECT_TRUE(endsnip::same_file_state(before, again));
  EXPECT_NE(before.identity, other.identity) << "two files have one file index";
  EXPECT_FALSE(endsnip::same_file_state(before, other));
  // An overwrite in place that keeps the size still shows.
  const unsigned char byte = 'X';
  // Turns "abc" into "aXc", so the size stays 3 and cannot give the change away.
  ASSERT_EQ(files.write_at(one, &byte, 1, 1), 0);
  ASSERT_EQ(files.query_state(one, &after), 0);
  EXPECT_EQ(after.size, before.size);
  EXPECT_FALSE(endsnip::same_file_state(before, after));
  EXPECT_EQ(files.close_file(one), 0);
  EXPECT_EQ(files.close_file(two), 0);
}

// Fault: the times were multiplied into nanoseconds, which overflows 64 bits for any time after 1893.
TEST(EndsnipFileWindows, TheTimesKeepTheSystemsHundredNanosecondSteps) {
  ScratchDirectory directory;
  std::wstring file = directory.file(L"timed.txt");
  write_file(file, "abc");
  // A last-write time in 2057, 1.44e17 steps after 1601.
  set_last_write_time(file, FILETIME{0x00000000, 0x02000000});
  endsnip::WindowsFileLayer files;
  endsnip::FileHandle open = files.open_file(testsupport::narrow(file).c_str());
  ASSERT_NE(open, endsnip::kNoFile);
  endsnip::FileState state;
  ASSERT_EQ(files.query_state(open, &state), 0);
  // FILETIME takes the low half first, so the high half of 0x02000000 is moved up 32 bits to give
  // 144115188075855872. Times 100 that would be about 1.44e19, beyond the signed 64-bit limit of
  // about 9.22e18.
  EXPECT_EQ(state.modified, std::int64_t{0x02000000} << 32);
  EXPECT_GE(state.changed, 0) << "the change time overflowed";
  EXPECT_EQ(files.close_file(open), 0);
}

TEST(EndsnipFileWindows, RefusesADirectoryAMissingFileAndNamesNoNameGives) {
  ScratchDirectory directory;
  endsnip::WindowsFileLayer files;
  EXPECT_EQ(files.open_file(testsupport::narrow(directory.path()).c_str()), endsnip::kNoFile);
  EXPECT_EQ(files.open_file(testsupport::narrow(directory.file(L"none")).c_str()), endsnip::kNoFile);
  EXPECT_EQ(files.open_file(""), endsnip::kNoFile);
  // The byte 0xC0 never occurs in well-formed UTF-8, so this must be refused and not be read
  // leniently as some other name.
  EXPECT_EQ(files.open_file("\xC0\xAF"), endsnip::kNoFile);
}

TEST(EndsnipFileWindows, ADeviceHasNoSizeAndIsNeverChanged) {
  endsnip::WindowsFileLayer files;
  endsnip::FileHandle device = files.open_file("NUL");
  ASSERT_NE(device, endsnip::kNoFile);
  endsnip::FileState state;
  ASSERT_EQ(files.query_state(device, &state), 0);
  EXPECT_EQ(state.kind, endsnip::FileKind::device);
  EXPECT_EQ(state.size, 0);
  // Any result but 0 is a refusal, so a device that could be opened and queried still cannot be
  // taken for a change.
  EXPECT_NE(files.hold_for_change(device), 0);
  EXPECT_EQ(files.close_file(device), 0);
}

TEST(EndsnipWindows, TakesANameWithAnUnpairedSurrogate) {
  ScratchDirectory directory;
  std::wstring file = directory.file(L"odd \xD800 name.txt");
  write_file(file, "text\r\n");
  // Reading the bytes back shows whether the file system took the name; if not, the run would have
  // no file to work on.
  if (read_file(file) != "text\r\n") GTEST_SKIP() << "this file system takes no such name";
  RunResult result = run_endsnip_on(file, L"-p");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(read_file(file), "\r\ntext");
}

}  // namespace

namespace {

// ---- Interruptions ----------------------------------------------------------------------------

constexpr int kInterruptedStatus = static_cast<int>(0xC000013A);

TEST(EndsnipFileWindows, AnInterruptionDuringAChangeWaitsForItsEnd) {
  struct InterruptionCase {
    const char* name;
    const wchar_t* when;
    const wchar_t* event;
    std::string file_after;
  };
  // The rows differ in when the event comes and which one it is, both passed to the helper program
  // as text. Outside a change the original text must stay; during one the new text must be there
  // whole, with no mixture of the two.
  const InterruptionCase kCases[] = {
      {"Ctrl-C outside a change", L"outside", L"0", "original text"},
      {"Ctrl-C during a change", L"during", L"0", "replaced text"},
      {"Ctrl-Break during a change", L"during", L"1", "replaced text"},
      {"the console's close during a change", L"during", L"2", "replaced text"},
  };
  ScratchDirectory directory;
  std::wstring file = directory.file(L"interrupted.txt");
  for (const InterruptionCase& row : kCases) {
    SCOPED_TRACE(row.name);
    write_file(file, "original text");
    RunResult result =
        testsupport::run_program(beside_test(L"interrupted_endsnip_windows.exe"), {row.when, row.event, file});
    // The status is the same in each row, so a finished change must not make the run look
    // uninterrupted. As an int it is the negative number -1073741510.
    EXPECT_EQ(result.exit_code, kInterruptedStatus);
    EXPECT_EQ(read_file(file), row.file_after);
  }
}

}  // namespace
