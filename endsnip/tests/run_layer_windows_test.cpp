// The trim and the prepend on real files through the Windows layer, with one call failing on
// cue, or with the file changed at one step through the run's own handle (no other program can
// open it for writing meanwhile): the same shared run as on Linux, on the other layer.
#include "run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "file_windows.h"
#include "forwarding_layer.h"
#include "model.h"
#include "windows_process.h"

namespace endsnip {
namespace {

using endsnip_testing::Call;
using endsnip_testing::call_name;
using testsupport::read_file;
using testsupport::write_file;

// Sits between the run and the real Windows layer and acts on one chosen call, named by its kind
// and its number among calls of that kind. With fail_on_cue set, that call is made to fail;
// without it, on_cue alone has its effect and the call goes ahead.
class CueLayer final : public endsnip_testing::ForwardingLayer {
 public:
  using ForwardingLayer::ForwardingLayer;

  Call cue_call = Call::open_file;
  int cue_ordinal = 0;  // 0: no cue
  bool fail_on_cue = true;
  std::function<void(FileHandle)> on_cue;
  bool allocate_by_writing = false;  // stands for a file system that cannot claim clusters ahead

  bool before(Call call, int ordinal) override {
    // Other calls, and other ordinals of the cued kind, pass untouched.
    if (call != cue_call || ordinal != cue_ordinal) return true;
    // The action runs before the answer is given, so a change to the file lands right before the
    // cued call does its work.
    if (on_cue) on_cue(open_handle());
    return !fail_on_cue;
  }

  Space reserve_space(FileHandle file, std::int64_t size, std::int64_t new_length) override {
    Space space = ForwardingLayer::reserve_space(file, size, new_length);
    // An answer other than reserved goes back as it came, so a real refusal by the file system
    // keeps its meaning.
    if (!allocate_by_writing || space != Space::reserved) return space;
    // Puts the length at the size the caller gave before claiming by_writing, so the run has to
    // lengthen the file itself. The call is made on inner(), not on this object.
    inner().set_size(file, size);
    return Space::by_writing;
  }
};

struct Outcome {
  int status = 0;
  std::string output;
};

// Passes through std::intptr_t so that the integer has the width of a pointer before it becomes a
// HANDLE.
HANDLE system_handle(FileHandle file) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(file)); }

// Writes at an explicit offset, split into the two 32-bit halves of OVERLAPPED: 0x100000005 would
// give Offset 5 and OffsetHigh 1. The function returns void because the ASSERT macros need that; a
// failed one leaves this helper, not the calling test.
void write_through(FileHandle file, const std::string& bytes, std::int64_t offset) {
  OVERLAPPED position{};
  position.Offset = static_cast<DWORD>(offset);
  position.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  DWORD put = 0;
  ASSERT_TRUE(WriteFile(system_handle(file), bytes.data(), static_cast<DWORD>(bytes.size()), &put, &position));
  ASSERT_EQ(put, bytes.size());
}

// Takes the length from the handle at the moment of the call, so the bytes land at the end as it
// is then.
void append_through(FileHandle file, const std::string& bytes) {
  LARGE_INTEGER size{};
  ASSERT_TRUE(GetFileSizeEx(system_handle(file), &size));
  write_through(file, bytes, size.QuadPart);
}

// Gives the new end as a value, so the handle's file pointer, which SetEndOfFile would go by,
// plays no part.
void cut_through(FileHandle file, std::int64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = size;
  ASSERT_TRUE(SetFileInformationByHandle(system_handle(file), FileEndOfFileInfo, &end, sizeof end));
}

// Text over three blocks of the rewrite, bare LFs and CR LF pairs mixed, ending in 0x1A.
std::string three_block_text() {
  // The two kinds of line alternate: size 0 takes the 8-byte line, 8 % 3 is 2 and takes the
  // 13-byte one, and 21 % 3 is 0 again. The loop ends at 2,621,451 bytes, the first sum of whole
  // lines not below 5 << 19, which is 2,621,440.
  std::string text;
  while (text.size() < (5u << 19)) text += text.size() % 3 == 0 ? "a line\r\n" : "another line\n";
  return text + "end\x1a";
}

class RunLayerWindowsTest : public ::testing::Test {
 protected:
  // Runs once and returns the status with what went to standard output, where the messages are
  // expected. The close that follows goes to windows_files_ directly, so the cue cannot fail it
  // and it does not appear among the recorded calls. It must come before the next row writes the
  // same path.
  Outcome run(CueLayer& files, bool prepend) {
    ::testing::internal::CaptureStdout();
    Outcome outcome;
    outcome.status = run_on_file(files, name_.c_str(), prepend);
    outcome.output = ::testing::internal::GetCapturedStdout();
    // A failed run leaves its file to the end of the process; here the test ends it.
    if (files.open_handle() != kNoFile) windows_files_.close_file(files.open_handle());
    return outcome;
  }

  // Writes the file with a last-write time far back, so that any later write shows in it.
  void write_old_file(const std::string& bytes) {
    write_file(path_, bytes);
    HANDLE file = CreateFileW(path_.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // FILETIME takes its low half first; this value lies in 1986.
    FILETIME long_ago{0x12345678, 0x01B00000};
    // The null pointers leave the creation and access times as they are.
    EXPECT_TRUE(SetFileTime(file, nullptr, nullptr, &long_ago));
    CloseHandle(file);
  }

  // Whether this file system claims clusters ahead; without, the run writes zeros instead.
  bool allocates_ahead() {
    // Overwrites the test's file, so a test has to call this before it writes its own text.
    write_file(path_, "probe");
    FileHandle file = windows_files_.open_file(name_.c_str());
    EXPECT_NE(file, kNoFile);
    // Asks for growth from the 5 bytes of the probe to 1,048,576. An answer other than reserved, a
    // refusal included, counts as not ahead.
    bool ahead = windows_files_.reserve_space(file, 5, 1 << 20) == Space::reserved;
    windows_files_.close_file(file);
    return ahead;
  }

  // Puts the file name in place of the first %s: "can't find file %s. " is split at 16 and goes on
  // with ". " from 18. Text without %s comes back unchanged.
  std::string expected_output(std::string output) const {
    std::size_t at = output.find("%s");
    return at == std::string::npos ? output : output.substr(0, at) + name_ + output.substr(at + 2);
  }

  // Members are initialized in the order declared: path_ needs scratch_, and name_ needs path_, so
  // this order must stay.
  testsupport::ScratchDirectory scratch_;
  // The blank and the letter outside ASCII make each run carry such a name through the open and
  // into its messages.
  std::wstring path_ = scratch_.file(L"text \u00E9");
  std::string name_ = testsupport::narrow(path_);
  WindowsFileLayer windows_files_;
};

struct FailureCase {
  const char* name;
  Call call;
  // Counts from 1 among calls of the same kind, so a call added to or dropped from the run shifts
  // the rows after it.
  int ordinal;
  std::string output;  // %s stands for the file name
  bool file_unchanged;
};

TEST_F(RunLayerWindowsTest, EachFailureOfThePrependIsReportedWhereItHappens) {
  // Where clusters are claimed ahead the growth is a size change; otherwise it is one write of
  // zeros, and the rewrite's writes come one later.
  const bool ahead = allocates_ahead();
  // The second write of the rewrite is thus write 2 or 3, and the write of the lead 4 or 5.
  const int fill = ahead ? 0 : 1;
  std::vector<FailureCase> cases = {
      {"the hold for the change", Call::hold_for_change, 1, "can't find file %s. ", true},
      {"the size", Call::query_state, 2, "Bad file handle.", true},
      {"a read while measuring", Call::read_at, 3, "Read error.", true},
      {"the look before the first change", Call::query_state, 3, "can't find file %s. ", true},
      {"the reservation", Call::reserve_space, 1, "Not enough space for file.", true},
      {"the look at the size", Call::query_state, 4, "can't find file %s. ", true},
      {"the read of the new tail", Call::read_at, 5, "Read error.", true},
      {"a read of the rewrite", Call::read_at, 7, "Read error.", false},
      {"a write of the rewrite", Call::write_at, 2 + fill, "Write error.", false},
      {"the write of the lead", Call::write_at, 4 + fill, "Write error.", false},
      {"the look after the rewrite", Call::query_state, 5, "Write error.", false},
      {"the close", Call::close_file, 1, "Close error.", false},
  };
  // Just one of the two rows can apply: a cue on a call that the run does not make would never
  // fire, and the run would succeed.
  cases.push_back(ahead ? FailureCase{"the growth", Call::set_size, 1, "Not enough space for file.", true}
                        : FailureCase{"the zeros", Call::write_at, 1, "Not enough space for file.", true});
  const std::string before = three_block_text();
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + call_name(c.call) + " " + std::to_string(c.ordinal));
    // Written anew for each row, since a failure in the rewrite may leave the file changed.
    write_file(path_, before);
    // A new layer for each row starts the ordinals from 1 again.
    CueLayer files(windows_files_);
    files.cue_call = c.call;
    files.cue_ordinal = c.ordinal;
    Outcome outcome = run(files, true);
    EXPECT_EQ(outcome.status, -1);
    EXPECT_EQ(outcome.output, expected_output(c.output));
    if (c.file_unchanged) {
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of text.
      EXPECT_TRUE(read_file(path_) == before) << "the file changed";
    }
  }
}

TEST_F(RunLayerWindowsTest, EachFailureOfTheTrimIsReportedWhereItHappens) {
  // The look in open_for_run is query_state 1 and has no row, as its failure is no error there;
  // numbers 2 and 3 are the two looks in cut_trailing_run. The last row does not expect the old
  // content, because the cut is already made when the close fails.
  const FailureCase cases[] = {
      {"the open", Call::open_file, 1, "Could not fine file %s.", true},
      {"the hold for the change", Call::hold_for_change, 1, "bad file handle.", true},
      {"the look before the count", Call::query_state, 2, "bad file handle.", true},
      {"the look before the cut", Call::query_state, 3, "Change size error.", true},
      {"the cut", Call::set_size, 1, "Change size error.", true},
      {"the close after the cut", Call::close_file, 1, "Change size error.", false},
  };
  const std::string before = "some text\r\n\n";
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + call_name(c.call) + " " + std::to_string(c.ordinal));
    write_file(path_, before);
    CueLayer files(windows_files_);
    files.cue_call = c.call;
    files.cue_ordinal = c.ordinal;
    Outcome outcome = run(files, false);
    EXPECT_EQ(outcome.status, -1);
    EXPECT_EQ(outcome.output, expected_output(c.output));
    if (c.file_unchanged) {
      EXPECT_EQ(read_file(path_), before);
    }
  }
}

TEST_F(RunLayerWindowsTest, EveryChangeOfThePrependWaitsForItsEndWithInterruptionsDeferred) {
  const std::string before = three_block_text();
  write_file(path_, before);
  // No cue is set, so the layer merely records the calls.
  CueLayer files(windows_files_);
  Outcome outcome = run(files, true);
  ASSERT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.output, "");
  EXPECT_TRUE(read_file(path_) == endsnip_model::prepend(before));
  const std::vector<Call>& calls = files.calls();
  auto deferred = std::find(calls.begin(), calls.end(), Call::defer_interruptions);
  auto allowed = std::find(calls.begin(), calls.end(), Call::allow_interruptions);
  ASSERT_NE(deferred, calls.end());
  // Needed for the loop below: were allow_interruptions missing, allowed would be end(), and each
  // position lies before that.
  ASSERT_NE(allowed, calls.end());
  for (auto at = calls.begin(); at != calls.end(); ++at) {
    bool changes = *at == Call::write_at || *at == Call::set_size || *at == Call::close_file;
    EXPECT_TRUE(!changes || (at > deferred && at < allowed)) << call_name(*at) << " outside the deferral";
  }
}

TEST_F(RunLayerWindowsTest, ZeroFillWhereTheFileSystemCannotAllocateAhead) {
  // Each LF becomes CR LF, so the file grows by about 3 MiB. That takes more than one write of
  // zeros, which the row for the second piece relies on.
  const std::string before = std::string(3u << 20, '\n') + "end\x1a";
  struct FillCase {
    const char* name;
    int failing_write;  // 0: none
  };
  const FillCase cases[] = {{"all pieces written", 0}, {"first piece fails", 1}, {"second piece fails", 2}};
  for (const FillCase& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path_, before);
    CueLayer files(windows_files_);
    files.allocate_by_writing = true;
    files.cue_call = Call::write_at;
    // The 0 of the first row matches no call, so that run goes through.
    files.cue_ordinal = c.failing_write;
    Outcome outcome = run(files, true);
    if (c.failing_write == 0) {
      EXPECT_EQ(outcome.status, 0);
      EXPECT_TRUE(read_file(path_) == endsnip_model::prepend(before));
    } else {
      EXPECT_EQ(outcome.status, -1);
      EXPECT_EQ(outcome.output, "Not enough space for file.");
      // When the second piece fails, the first has already lengthened the file, so equality here
      // shows that the run took the added bytes off again.
      EXPECT_TRUE(read_file(path_) == before) << "the file changed";
    }
  }
}

struct ChangeCase {
  const char* name;
  Call call;  // the change comes right before this call
  int ordinal;
  bool appends;  // appends a record, or else overwrites bytes in place
};

TEST_F(RunLayerWindowsTest, AChangeBeforeTheRewriteMakesTheRunRefuse) {
  const ChangeCase cases[] = {
      {"append while measuring", Call::read_at, 3, true},
      {"overwrite while measuring", Call::read_at, 3, false},
      {"append before the reservation", Call::reserve_space, 1, true},
  };
  const std::string before = three_block_text();
  const std::string record = "<record appended meanwhile>";
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The overwrite leaves the length as it was, so the size cannot betray it; the old write time
    // makes the change visible.
    write_old_file(before);
    CueLayer files(windows_files_);
    files.cue_call = c.call;
    files.cue_ordinal = c.ordinal;
    // The cued call itself succeeds, so the refusal has to come from the run noticing the change.
    files.fail_on_cue = false;
    files.on_cue = [&](FileHandle file) {
      if (c.appends) {
        append_through(file, record);
      } else {
        write_through(file, "OVERWRITTEN", 1000);
      }
    };
    Outcome outcome = run(files, true);
    std::string expected_file = before;
    if (c.appends) {
      expected_file += record;
    } else {
      // The same 11 bytes at offset 1000 that on_cue overwrites.
      expected_file.replace(1000, 11, "OVERWRITTEN");
    }
    EXPECT_EQ(outcome.status, -1);
    EXPECT_EQ(outcome.output, expected_output("can't find file %s. "));
    EXPECT_TRUE(read_file(path_) == expected_file) << "the file is not as the change left it";
  }
}

TEST_F(RunLayerWindowsTest, AFileCutDuringTheRewriteEndsInAFailure) {
  // Aims at the second write of the rewrite, which is write 3 where a write of zeros comes first.
  const int ordinal = allocates_ahead() ? 2 : 3;
  write_file(path_, three_block_text());
  CueLayer files(windows_files_);
  files.cue_call = Call::write_at;
  files.cue_ordinal = ordinal;
  files.fail_on_cue = false;
  // The cued write still goes ahead after the cut, so the expected error is the run's own finding
  // and not a failure fed to it.
  files.on_cue = [](FileHandle file) { cut_through(file, 1000); };
  Outcome outcome = run(files, true);
  EXPECT_EQ(outcome.status, -1);
  EXPECT_EQ(outcome.output, "Write error.");
}

}  // namespace
}  // namespace endsnip
