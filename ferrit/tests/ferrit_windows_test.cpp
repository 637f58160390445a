// FERRIT on Windows, end to end: the real ferrit.exe against the real clipboard of the wine
// session, filled by a clipboard owner of the tests' own, through a caller written here and
// through ferrit-call.exe.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "windows_process.h"

namespace {

using testsupport::Background;
using testsupport::beside_test;
using testsupport::RunResult;
using testsupport::ScratchDirectory;
using testsupport::widen;

// 1 MiB unless a test says otherwise, far more than the short texts need; the tests of the bound
// choose their own room through with_room.
constexpr std::uint64_t kRoom = 1u << 20;
// A pipe this small is easy to fill before ferrit writes to it.
constexpr DWORD kPipeBytes = 4096;
// The tests that expect ferrit to give up by itself check that timed_out is false, so this minute
// is the bound they hold it to.
constexpr DWORD kFerritTimeoutMilliseconds = 60000;

// The empty wide literal in front joins with the macro's string literal and makes the whole of it
// wide, so the macro has to expand to a literal, not to an expression.
std::wstring ferrit_path() { return beside_test(L"" FERRIT_PATH); }
std::wstring ferrit_call_path() { return beside_test(L"" FERRIT_CALL_PATH); }
std::wstring owner_path() { return beside_test(L"" CLIPBOARD_OWNER_PATH); }

// A clipboard owner that has put its data on the clipboard and keeps it there.
class Owner {
 public:
  // Starts the owner and then blocks until it reports ready or the wait fails. Check ready()
  // before running ferrit, since without it a result says nothing about the clipboard's content.
  explicit Owner(const std::vector<std::wstring>& arguments) : process_(owner_path(), arguments) {
    ready_ = process_.wait_ready();
  }
  bool ready() const { return ready_; }

 private:
  Background process_;
  bool ready_ = false;
};

// An owner of `text` as Unicode text, written through a file so that any byte can be in it.
struct UnicodeOwner {
  // The comma expression writes the file before it yields the argument list, so the text is on
  // disk before the owner process starts and is told the path.
  explicit UnicodeOwner(const std::string& text, const wchar_t* mode = L"unicode")
      : file(directory.file(L"text")), owner((testsupport::write_file(file, text), std::vector<std::wstring>{mode, file})) {}
  // The order of these members matters: they are built from top to bottom, the file path from the
  // directory and the owner from the file, and destroyed in reverse, so the owner goes before its
  // directory.
  ScratchDirectory directory;
  std::wstring file;
  Owner owner;
};

// The defaults describe a good handoff and each test changes what it needs. Where several fields
// touch the reply, `argument` replaces the whole text, then `reply_value` wins over any handle,
// and an event or a second section handle wins over `reply_is_section`.
struct CallOptions {
  std::uint64_t room = kRoom;
  std::optional<std::string> argument;  // in place of the one naming the section and the pipe
  DWORD section_access = 0;             // a handle with only this access, in place of the full one
  bool reply_is_section = false;        // name the section as the reply handle too
  bool reply_is_section_copy = false;   // a second handle of the section as the reply handle
  bool reply_is_event = false;          // an inherited handle that no write can go to
  std::optional<unsigned> reply_value;  // a reply handle value of the test's choosing
  bool shared_is_pipe = false;          // name the pipe's write end as the shared object
  bool close_read_end = false;          // nobody will read the length word
  bool fill_pipe = false;               // the pipe is full before ferrit writes
};

// The starting values match neither success (0) nor refusal (1), so a call that could not be set
// up cannot pass for either.
struct CallResult {
  int exit_code = -1;
  bool timed_out = false;
  std::string word;   // the bytes that arrived on the pipe
  std::string block;  // the section's first L bytes, when a whole word arrived
  std::string output;  // whatever ferrit wrote to its standard output and error
  double seconds = 0;
};

// The test caller: a section over the paging file and a pipe, both inherited, and ferrit
// started with the handoff argument naming them.
CallResult call_ferrit(const CallOptions& options = {}) {
  CallResult result;
  // Inherited handles keep their numeric value in the child, which is why a number written into
  // the argument still names the same object there.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  // The pages are only reserved and none is committed here, so ferrit has to commit what it
  // writes. The size goes in as two 32-bit halves, the high one first.
  HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, &inheritable, PAGE_READWRITE | SEC_RESERVE,
                                      static_cast<DWORD>(options.room >> 32), static_cast<DWORD>(options.room), nullptr);
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  HANDLE out_read = nullptr;
  HANDLE out_write = nullptr;
  // Both read ends are made non-inheritable: if ferrit inherited the pipe's read end, closing ours
  // would not leave the pipe without a reader.
  if (section == nullptr || !CreatePipe(&read_end, &write_end, &inheritable, kPipeBytes) ||
      !SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0) || !CreatePipe(&out_read, &out_write, &inheritable, 0) ||
      !SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0)) {
    ADD_FAILURE() << "cannot prepare the handoff";
    return result;
  }
  // What the argument names can be a handle with less access, while `section` keeps full access
  // for reading the block back afterwards.
  HANDLE named_section = section;
  if (options.section_access != 0 &&
      !DuplicateHandle(GetCurrentProcess(), section, GetCurrentProcess(), &named_section, options.section_access, TRUE, 0)) {
    ADD_FAILURE() << "cannot make the restricted section handle";
    return result;
  }
  // The filler is just as large as the buffer asked of CreatePipe. A larger one could block this
  // write for good, since nothing is read until ferrit has ended.
  if (options.fill_pipe) {
    std::string filler(kPipeBytes, 'x');
    DWORD written = 0;
    WriteFile(write_end, filler.data(), kPipeBytes, &written, nullptr);
  }
  // Windows handles carry only 32 significant bits, even in a 64-bit process, so the cut to
  // unsigned loses nothing.
  auto value = [](HANDLE handle) { return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(handle)); };
  HANDLE reply = options.reply_is_section ? named_section : write_end;
  HANDLE extra = nullptr;
  if (options.reply_is_section_copy &&
      !DuplicateHandle(GetCurrentProcess(), section, GetCurrentProcess(), &extra, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    ADD_FAILURE() << "cannot make the second section handle";
    return result;
  }
  // An event is a valid, open, inheritable handle, so it tells a check of the handle's type apart
  // from a check that it is open at all.
  if (options.reply_is_event) extra = CreateEventW(&inheritable, TRUE, FALSE, nullptr);
  if (extra != nullptr) reply = extra;
  HANDLE shared = options.shared_is_pipe ? write_end : named_section;
  unsigned reply_value = options.reply_value.value_or(value(reply));
  // Each handle is written as its low 16 bits, then its high 16 bits, the shared object before the
  // reply. A reply value of 0x7FFFFFF0, for example, ends the argument with 65520;32767.
  std::string argument = options.argument.value_or(
      std::to_string(value(shared) & 0xFFFF) + ";" + std::to_string(value(shared) >> 16) + ";" +
      std::to_string(reply_value & 0xFFFF) + ";" + std::to_string(reply_value >> 16));
  // This has to come before ferrit starts, so that its write of the length word finds no reader
  // from the outset.
  if (options.close_read_end) CloseHandle(read_end);

  testsupport::Finished finished = testsupport::run_inheriting(
      ferrit_path(), L"ferrit " + widen(argument), out_write, {write_end, out_write, extra}, kFerritTimeoutMilliseconds);
  if (!finished.started) {
    ADD_FAILURE() << "cannot start ferrit";
    return result;
  }
  result.timed_out = finished.timed_out;
  result.seconds = finished.seconds;
  result.exit_code = finished.exit_code;
  result.output = testsupport::read_available(out_read);
  CloseHandle(out_read);
  // With close_read_end the handle was closed before the run, and must be neither read nor closed
  // again.
  if (!options.close_read_end) {
    result.word = testsupport::read_available(read_end);
    // Takes the test's own filler off the front, leaving what ferrit added: 4096 bytes read give
    // an empty word, 4100 give the last four. The min keeps substr from throwing when fewer bytes
    // than the filler came back.
    if (options.fill_pipe) result.word = result.word.substr(std::min<std::size_t>(result.word.size(), kPipeBytes));
    CloseHandle(read_end);
  }
  // Only exactly four bytes count as a length word; with none, a part of one or something longer,
  // the block stays empty.
  if (result.word.size() == 4) {
    // The word is little-endian. The casts to unsigned char stop bytes from 0x80 up from being
    // sign-extended, and the top byte is widened first so that its shift does not reach an int's
    // sign bit.
    std::uint32_t length = static_cast<unsigned char>(result.word[0]) | static_cast<unsigned char>(result.word[1]) << 8 |
                           static_cast<unsigned char>(result.word[2]) << 16 |
                           static_cast<std::uint32_t>(static_cast<unsigned char>(result.word[3])) << 24;
    const char* view = static_cast<const char*>(MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0));
    // A length beyond the room would read past the reservation, so it leaves the block empty and
    // the test's comparison fails instead of the test crashing.
    if (view != nullptr && length <= options.room) result.block.assign(view, length);
    if (view != nullptr) UnmapViewOfFile(view);
  }
  // Without a restricted copy both names hold the same handle, which must be closed only once.
  if (named_section != section) CloseHandle(named_section);
  CloseHandle(section);
  return result;
}

CallOptions with_room(std::uint64_t room) {
  CallOptions options;
  options.room = room;
  return options;
}

// The reverse of the decoding in call_ferrit, low byte first: 4096 becomes the bytes 00 10 00 00.
std::string word_of(std::uint32_t length) {
  return std::string{static_cast<char>(length), static_cast<char>(length >> 8), static_cast<char>(length >> 16),
                     static_cast<char>(length >> 24)};
}

// The NUL is added as a string of length one, because appending the literal "\0" would stop at its
// terminator and add nothing.
std::string with_nul(const std::string& text) { return text + std::string(1, '\0'); }

// ---- Text passes unchanged -------------------------------------------------------------------

struct TextCase {
  const char* name;
  std::string text;      // as the owner puts it on the clipboard, in UTF-8
  std::string expected;  // the text block's bytes before its NUL
};

// The last character of the second row lies outside the 16-bit range, so it is a surrogate pair on
// the clipboard and four bytes in UTF-8. The last row gives its length explicitly, as the literal
// would otherwise end at its inner NUL, which is where the handed-over text is expected to end.
const TextCase kTextCases[] = {
    {"ascii", "abc", "abc"},
    {"utf8 beyond latin-1", "h\xC3\xA9llo \xE4\xB8\x96\xE7\x95\x8C \xF0\x9F\x98\x80", "h\xC3\xA9llo \xE4\xB8\x96\xE7\x95\x8C \xF0\x9F\x98\x80"},
    {"cr lf", "one\r\ntwo\r\n\r\n", "one\r\ntwo\r\n\r\n"},
    {"bare lf and cr", "a\nb\rc", "a\nb\rc"},
    {"empty", "", ""},
    {"nul in the middle", std::string("ab\0cd", 5), "ab"},
};

TEST(FerritWindows, HandsOverUnicodeTextAsUtf8) {
  for (const TextCase& row : kTextCases) {
    SCOPED_TRACE(row.name);
    UnicodeOwner owner(row.text);
    ASSERT_TRUE(owner.owner.ready());
    CallResult result = call_ferrit();
    EXPECT_EQ(result.exit_code, 0);
    // The length word counts the NUL too: "abc" gives 4, and the empty text gives 1 with a block
    // of a single NUL, which keeps it distinct from a failure, where no word arrives.
    EXPECT_EQ(result.word, word_of(static_cast<std::uint32_t>(row.expected.size() + 1)));
    EXPECT_EQ(result.block, with_nul(row.expected));
    EXPECT_EQ(result.output, "");
  }
}

// The text is plain ASCII, so its bytes are the same in UTF-8 and the result does not hang on the
// session's ANSI code page.
TEST(FerritWindows, HandsOverAnsiTextWhenThatIsAllThereIs) {
  UnicodeOwner owner("plain text\r\n", L"ansi");
  ASSERT_TRUE(owner.owner.ready());
  CallResult result = call_ferrit();
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.block, with_nul("plain text\r\n"));
}

TEST(FerritWindows, HandsOverFiftyMegabytes) {
  constexpr std::size_t kLength = 50u << 20;
  Owner owner({L"repeat", std::to_wstring(kLength)});
  ASSERT_TRUE(owner.ready());
  // One byte more than the text, for the NUL; the section is then rounded up to whole pages.
  CallResult result = call_ferrit(with_room(kLength + 1));
  EXPECT_EQ(result.exit_code, 0);
  ASSERT_EQ(result.block.size(), kLength + 1);
  bool pattern = true;
  // The owner's text runs through a to z and starts over, so index 26 is 'a' again. The loop stops
  // at the first mismatch and reports once, not once for each of some 52 million bytes.
  for (std::size_t index = 0; index < kLength && pattern; ++index) pattern = result.block[index] == static_cast<char>('a' + index % 26);
  EXPECT_TRUE(pattern);
  EXPECT_EQ(result.block[kLength], '\0');
}

// ---- The reservation bounds the text ------------------------------------------------------------

TEST(FerritWindows, TextThatJustFitsTheSectionIsHandedOver) {
  // A section's reservation is whole pages: 4096 bytes hold 4095 text bytes and the NUL.
  Owner owner({L"repeat", L"4095"});
  ASSERT_TRUE(owner.ready());
  CallResult result = call_ferrit(with_room(4096));
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.word, word_of(4096));
}

// 4096 letters and the NUL make 4097 bytes, one more than the single page holds.
TEST(FerritWindows, TextOneByteOverTheSectionIsRefused) {
  Owner owner({L"repeat", L"4096"});
  ASSERT_TRUE(owner.ready());
  CallResult result = call_ferrit(with_room(4096));
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.word, "");
}

TEST(FerritWindows, MultiByteTextOverTheSectionIsRefused) {
  // 2000 units of three UTF-8 bytes each cannot fit 4096 bytes.
  std::string text;
  // That is 6000 bytes in UTF-8 but only 4000 as UTF-16, which would fit. The refusal therefore
  // shows that the room is measured against the converted text.
  for (int index = 0; index < 2000; ++index) text += "\xE4\xB8\x96";
  UnicodeOwner owner(text);
  ASSERT_TRUE(owner.owner.ready());
  CallResult result = call_ferrit(with_room(4096));
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.word, "");
}

// ---- No text --------------------------------------------------------------------------------

TEST(FerritWindows, FailsWithoutText) {
  const wchar_t* const kModes[] = {L"nothing", L"image"};
  for (const wchar_t* mode : kModes) {
    SCOPED_TRACE(testsupport::narrow(mode));
    Owner owner({mode});
    ASSERT_TRUE(owner.ready());
    CallResult result = call_ferrit();
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.word, "");
    EXPECT_EQ(result.output, "");
  }
}

TEST(FerritWindows, GivesUpInBoundedTimeWhileAnotherProgramHoldsTheClipboard) {
  // The text goes on the clipboard first, and the holder starts only once it is there. The failure
  // then comes from the clipboard being held, not from a lack of text.
  UnicodeOwner text("abc");
  ASSERT_TRUE(text.owner.ready());
  Owner holder({L"hold"});
  ASSERT_TRUE(holder.ready());
  CallResult result = call_ferrit();
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.word, "");
}

// ---- Hostile and broken callers -----------------------------------------------------------------

TEST(FerritWindows, RefusesArgumentsThatNameNoHandoff) {
  // In turn: nothing, too few fields, a field that is no number, two null handles, two values with
  // all 32 bits set, and negative numbers. Text is on the clipboard throughout, so its absence
  // cannot explain a refusal.
  const char* const kArguments[] = {"", "0;18;12", "x;1;2;3", "0;0;0;0", "65535;65535;65535;65535", "-1;-1;-1;-1"};
  UnicodeOwner owner("abc");
  ASSERT_TRUE(owner.owner.ready());
  for (const char* argument : kArguments) {
    SCOPED_TRACE(argument);
    CallOptions options;
    options.argument = argument;
    CallResult result = call_ferrit(options);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.word, "");
    EXPECT_EQ(result.output, "");
  }
}

TEST(FerritWindows, RefusesASectionItMayOnlyRead) {
  UnicodeOwner owner("abc");
  ASSERT_TRUE(owner.owner.ready());
  CallOptions options;
  // The duplicate can be mapped for reading but not for writing, so ferrit gets a real section in
  // which it cannot place the text.
  options.section_access = FILE_MAP_READ;
  CallResult result = call_ferrit(options);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.word, "");
}

TEST(FerritWindows, FailsWhenTheReplyHandleIsTheSection) {
  UnicodeOwner owner("abc");
  ASSERT_TRUE(owner.owner.ready());
  CallOptions options;
  options.reply_is_section = true;
  CallResult result = call_ferrit(options);
  // Only the exit code is checked: the argument does not name the pipe here, so an empty word
  // would prove nothing.
  EXPECT_EQ(result.exit_code, 1);
}

TEST(FerritWindows, ChecksBothHandlesBeforeTheClipboard) {
  UnicodeOwner owner("abc");
  ASSERT_TRUE(owner.owner.ready());
  struct HandleCase {
    const char* name;
    CallOptions options;
  };
  // Every row starts from the defaults of a good handoff and changes one thing, so each failure
  // has a single cause.
  std::vector<HandleCase> cases(4);
  cases[0].name = "a second handle of the section as the reply";
  cases[0].options.reply_is_section_copy = true;
  cases[1].name = "an event as the reply";
  cases[1].options.reply_is_event = true;
  cases[2].name = "a reply handle that is not open";
  cases[2].options.reply_value = 0x7FFFFFF0u;
  cases[3].name = "the pipe as the shared object";
  cases[3].options.shared_is_pipe = true;
  for (const HandleCase& row : cases) {
    SCOPED_TRACE(row.name);
    CallResult result = call_ferrit(row.options);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.word, "");
    EXPECT_EQ(result.output, "");
  }
  // The clipboard is as it was.
  CallResult after = call_ferrit();
  // A normal call after all the refused ones still gets the text, so none of them emptied the
  // clipboard or left it open.
  EXPECT_EQ(after.exit_code, 0);
  EXPECT_EQ(after.block, std::string("abc\0", 4));
}

TEST(FerritWindows, FailsWhenNobodyReadsTheLengthWord) {
  UnicodeOwner owner("abc");
  ASSERT_TRUE(owner.owner.ready());
  CallOptions options;
  options.close_read_end = true;
  CallResult result = call_ferrit(options);
  // The word is not checked, since the test has closed the only end it could be read from.
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.output, "");
}

TEST(FerritWindows, GivesUpOnAFullPipeInBoundedTime) {
  UnicodeOwner owner("abc");
  ASSERT_TRUE(owner.owner.ready());
  CallOptions options;
  options.fill_pipe = true;
  CallResult result = call_ferrit(options);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 1);
  // call_ferrit has already removed the filler, so an empty word means that no byte of ferrit's
  // followed it into the pipe.
  EXPECT_EQ(result.word, "");
}

// ---- The example caller -----------------------------------------------------------------------

TEST(FerritCallWindows, WritesTheTextToStandardOutputByteForByte) {
  // Mixes CR LF, a bare LF and multi-byte characters, so a newline translation or a code page
  // conversion on standard output would change the bytes. The block's closing NUL must not appear
  // in the output either.
  const std::string kText = "line one\r\nline two\n\xC3\xA9\xE2\x82\xAC";
  UnicodeOwner owner(kText);
  ASSERT_TRUE(owner.owner.ready());
  RunResult result = testsupport::run_program(ferrit_call_path(), {});
  EXPECT_EQ(result.exit_code, 0) << result.error;
  EXPECT_EQ(result.output, kText);
  EXPECT_EQ(result.error, "");
}

TEST(FerritCallWindows, FailsWithAMessageWhenThereIsNoText) {
  Owner owner({L"image"});
  ASSERT_TRUE(owner.ready());
  RunResult result = testsupport::run_program(ferrit_call_path(), {});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.output, "");
  EXPECT_NE(result.error, "");
}

TEST(FerritCallWindows, RefusesABadOption) {
  // The time limits beyond what a wait here can count, or that round to no wait at all.
  const std::vector<std::vector<std::wstring>> rows = {
      {L"--room", L"0"},         {L"--room=4G"},           {L"--timeout=4294967.296"},
      {L"--timeout", L"inf"},    {L"--timeout=nan"},       {L"--timeout=1e-4"},
      {L"--timeout=-1"},         {L"--loud"},
  };
  // No owner is started, as a bad option has to be refused whatever the clipboard holds, with exit
  // code 2 where a failed handoff gives 1. As for the limits, 4294967.296 seconds are 2^32
  // milliseconds, one more than a DWORD holds, and 1e-4 seconds are a tenth of a millisecond.
  for (const std::vector<std::wstring>& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row));
    RunResult result = testsupport::run_program(ferrit_call_path(), row);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.output, "");
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(result.error.rfind("ferrit-call: ", 0), 0u) << result.error;
  }
}

TEST(FerritCallWindows, AnswersHelpAndTakesRoomInMebibytes) {
  RunResult help = testsupport::run_program(ferrit_call_path(), {L"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.output.rfind("usage: ferrit-call", 0), 0u) << help.output;
  const std::string kText = "in a room of one MiB";
  UnicodeOwner owner(kText);
  ASSERT_TRUE(owner.owner.ready());
  // Covers both ways of giving a value, joined with an equals sign and as an argument of its own.
  RunResult result = testsupport::run_program(ferrit_call_path(), {L"--room=1M", L"--timeout", L"30"});
  EXPECT_EQ(result.exit_code, 0) << result.error;
  EXPECT_EQ(result.output, kText);
}

// ---- The executable ---------------------------------------------------------------------------

TEST(FerritExecutable, DescribesItselfAsThePmServer) {
  std::wstring path = ferrit_path();
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));
  // VerQueryValueW points this into `info` and copies nothing, so the buffer has to outlive every
  // use of it.
  wchar_t* description = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\StringFileInfo\\040904B0\\FileDescription",
                             reinterpret_cast<void**>(&description), &length));
  EXPECT_EQ(std::wstring(description), L"Ferrit, PM server for clipbrd");
}

TEST(FerritExecutable, IsAGuiProgram) {
  std::string image = testsupport::read_file(ferrit_path());
  // 0x40 is the size of the DOS header, which must be there in full before e_lfanew is read from
  // it.
  ASSERT_GT(image.size(), 0x40u);
  auto dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image.data());
  // e_lfanew comes from the file itself, so the headers it points to must lie inside the image
  // before they are read.
  ASSERT_LT(static_cast<std::size_t>(dos->e_lfanew) + sizeof(IMAGE_NT_HEADERS64), image.size());
  auto nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(image.data() + dos->e_lfanew);
  // Windows opens no console window for a program of this subsystem, so a caller without a console
  // sees none flash up.
  EXPECT_EQ(nt->OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
}

}  // namespace
