// The trim and the prepend on real files through the platform's own file layer (Linux, or
// Windows under wine), with one call failing on cue, or with the file changed at one step
// through the run's own descriptor, the way a writer that ignores every lock would on Linux.
// One suite for both layers: each test program instantiates it with its platform.
#include "run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "forwarding_layer.h"
#include "model.h"
#include "checksum.h"
#include "prepend.h"
#include "progress_record.h"
#include "trim.h"

#ifdef _WIN32
#include "file_windows.h"
#include "windows_process.h"
#else
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "file_linux.h"
#include "files.h"
#endif

namespace endsnip {
namespace {

using endsnip_testing::Call;
using endsnip_testing::call_name;

#ifdef _WIN32
// The Windows layer, on a name beyond the code page.
struct WindowsPlatform {
  using Layer = WindowsFileLayer;
  using Path = std::wstring;
  // The Windows layer keeps no progress record.
  static constexpr bool keeps_records = false;
  static bool has_record(const Path&) { return false; }

  static testsupport::ScratchDirectory scratch() { return testsupport::ScratchDirectory(); }
  static Path file_in(const testsupport::ScratchDirectory& directory) { return directory.file(L"text \u00E9"); }
  static std::string name_of(const Path& path) { return testsupport::narrow(path); }

  static HANDLE system_handle(FileHandle file) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(file)); }

  static void write_through(FileHandle file, const std::string& bytes, std::int64_t offset) {
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(offset);
    position.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    DWORD put = 0;
    ASSERT_TRUE(WriteFile(system_handle(file), bytes.data(), static_cast<DWORD>(bytes.size()), &put, &position));
    ASSERT_EQ(put, bytes.size());
  }

  static std::int64_t size_through(FileHandle file) {
    LARGE_INTEGER size{};
    EXPECT_TRUE(GetFileSizeEx(system_handle(file), &size));
    return size.QuadPart;
  }

  static void cut_through(FileHandle file, std::int64_t size) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = size;
    ASSERT_TRUE(SetFileInformationByHandle(system_handle(file), FileEndOfFileInfo, &end, sizeof end));
  }

  static void set_time_long_ago(const Path& path) {
    HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    FILETIME long_ago{0x12345678, 0x01B00000};
    EXPECT_TRUE(SetFileTime(file, nullptr, nullptr, &long_ago));
    CloseHandle(file);
  }
};
using Platforms = ::testing::Types<WindowsPlatform>;
#else
struct LinuxPlatform {
  using Layer = LinuxFileLayer;
  using Path = std::string;
  // The run owns the file, so it holds the lease under which the record is kept.
  static constexpr bool keeps_records = true;
  static bool has_record(const Path& path) { return ::getxattr(path.c_str(), "user.endsnip.rewrite", nullptr, 0) >= 0; }

  // The calls listed here are a disk's (a memory file system needs no syncs and takes other
  // steps): TMPDIR where it lies on one, else /var/tmp, which does on most systems.
  static testsupport::ScratchDirectory scratch() {
    const char* temporary = std::getenv("TMPDIR");
    std::string base = temporary != nullptr && *temporary != '\0' ? temporary : "/tmp";
    return testsupport::ScratchDirectory(in_memory(base) && !in_memory("/var/tmp") ? "/var/tmp" : base);
  }
  static bool in_memory(const std::string& directory) {
    struct statfs system {};
    return ::statfs(directory.c_str(), &system) == 0 &&
           (system.f_type == TMPFS_MAGIC || system.f_type == RAMFS_MAGIC);
  }
  static Path file_in(const testsupport::ScratchDirectory& directory) { return directory.file("text"); }
  static std::string name_of(const Path& path) { return path; }

  static void write_through(FileHandle file, const std::string& bytes, std::int64_t offset) {
    ASSERT_EQ(::pwrite(static_cast<int>(file), bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
  }

  static std::int64_t size_through(FileHandle file) {
    struct stat status {};
    EXPECT_EQ(::fstat(static_cast<int>(file), &status), 0);
    return status.st_size;
  }

  static void cut_through(FileHandle file, std::int64_t size) { ASSERT_EQ(::ftruncate(static_cast<int>(file), size), 0); }

  static void set_time_long_ago(const Path& path) {
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
};
using Platforms = ::testing::Types<LinuxPlatform>;
#endif

// Fails the `ordinal`-th call of one kind, or first hands the call and the run's handle to a
// step that changes the file behind the run's back.
class CueLayer final : public endsnip_testing::ForwardingLayer {
 public:
  using ForwardingLayer::ForwardingLayer;

  Call cue_call = Call::open_file;
  int cue_ordinal = 0;  // 0: no cue
  int cue_count = 1;    // how many calls of the kind from there on
  bool fail_on_cue = true;
  std::function<void(FileHandle)> on_cue;
  bool allocate_by_writing = false;  // stands for a file system that cannot allocate ahead
  Call also_call = Call::open_file;  // one more call that fails, where `also_ordinal` is not 0
  int also_ordinal = 0;

  bool before(Call call, int ordinal) override {
    if (call == also_call && ordinal == also_ordinal) return false;
    if (call != cue_call || cue_ordinal == 0 || ordinal < cue_ordinal || ordinal >= cue_ordinal + cue_count) return true;
    if (on_cue) on_cue(open_handle());
    return !fail_on_cue;
  }

  Space reserve_space(FileHandle file, std::int64_t size, std::int64_t new_length) override {
    Space space = ForwardingLayer::reserve_space(file, size, new_length);
    if (!allocate_by_writing || space != Space::reserved) return space;
    // Gives the blocks back, as if there had been no way to allocate them ahead.
    inner().set_size(file, size);
    return Space::by_writing;
  }
};

struct Outcome {
  int status = 0;
  std::string output;
};

// Text over three blocks of the rewrite, bare LFs and CR LF pairs mixed, ending in 0x1A.
std::string three_block_text() {
  std::string text;
  while (text.size() < (5u << 19)) text += text.size() % 3 == 0 ? "a line\r\n" : "another line\n";
  return text + "end\x1a";
}

struct FailureCase {
  const char* name;
  Call call;
  int ordinal;
  std::string output;  // %s stands for the file name
  bool file_unchanged;
  int count = 1;                  // calls of the kind that fail from the ordinal on
  bool next_run_finishes = true;  // where a record is kept, a run after it leaves what one
                                  // run without a failure leaves
};

template <typename Platform>
class RunLayerTest : public ::testing::Test {
 protected:
  Outcome run(CueLayer& files, bool prepend) {
    ::testing::internal::CaptureStdout();
    Outcome outcome;
    outcome.status = run_on_file(files, name_.c_str(), prepend);
    outcome.output = ::testing::internal::GetCapturedStdout();
    // A failed run leaves its file to the end of the process; here the test ends it.
    if (files.open_handle() != kNoFile) files_.close_file(files.open_handle());
    return outcome;
  }

  void write_file(const std::string& bytes) { testsupport::write_file(path_, bytes); }
  std::string read_file() { return testsupport::read_file(path_); }

  // Writes the file with a modification time far back, so that any later write shows in it
  // however coarse the clock.
  void write_old_file(const std::string& bytes) {
    write_file(bytes);
    Platform::set_time_long_ago(path_);
  }

  // Whether the file lives in memory, where the run makes no syncs and takes other steps.
  bool lives_in_memory() {
    write_file("probe");
    FileHandle file = files_.open_file(name_.c_str());
    EXPECT_NE(file, kNoFile);
    FileState state;
    EXPECT_EQ(files_.query_state(file, &state), 0);
    files_.close_file(file);
    return state.in_memory;
  }

  // Whether this file system allocates ahead; without, the run writes zeros instead, and the
  // rewrite's writes come one later.
  bool allocates_ahead() {
    write_file("probe");
    FileHandle file = files_.open_file(name_.c_str());
    EXPECT_NE(file, kNoFile);
    bool ahead = files_.reserve_space(file, 5, 1 << 20) == Space::reserved;
    files_.close_file(file);
    return ahead;
  }

  // Runs on `before` once for each case, with that call failing: the run gives -1 and the
  // case's message, and leaves the file as it was where the case says so.
  void expect_failures(const std::vector<FailureCase>& cases, const std::string& before, bool prepend) {
    for (const FailureCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ": " + call_name(c.call) + " " + std::to_string(c.ordinal));
      write_file(before);
      CueLayer files(files_);
      files.cue_call = c.call;
      files.cue_ordinal = c.ordinal;
      files.cue_count = c.count;
      Outcome outcome = run(files, prepend);
      EXPECT_EQ(outcome.status, -1);
      EXPECT_EQ(outcome.output, expected_output(c.output));
      if (c.file_unchanged) {
        EXPECT_TRUE(read_file() == before) << "the file changed";
      }
      if (!prepend || !Platform::keeps_records || !c.next_run_finishes) continue;
      CueLayer again(files_);
      Outcome next = run(again, true);
      EXPECT_EQ(next.status, 0);
      EXPECT_EQ(next.output, "");
      EXPECT_TRUE(read_file() == endsnip_model::prepend(endsnip_model::trim(before))) << "the next run did not finish";
      EXPECT_FALSE(Platform::has_record(path_)) << "a record is left";
    }
  }

  std::string expected_output(const std::string& output) const {
    std::size_t at = output.find("%s");
    return at == std::string::npos ? output : output.substr(0, at) + name_ + output.substr(at + 2);
  }

  testsupport::ScratchDirectory scratch_ = Platform::scratch();
  typename Platform::Path path_ = Platform::file_in(scratch_);
  std::string name_ = Platform::name_of(path_);
  typename Platform::Layer files_;
};

TYPED_TEST_SUITE(RunLayerTest, Platforms);

// A run on a file of three blocks with no trailing run: it opens, looks at the state, reads
// the record and the end; the prepend takes the hold for the change, looks, reads the three
// blocks (skipping holes) and looks again. Then, with interruptions deferred, it records its
// start, reserves the room for the new content and two slots and syncs, looks, grows the file,
// reads the new tail and syncs. Each step that covers its own content reads it, keeps what a
// torn write would lose in a slot, syncs, records the step, syncs and writes; last, the run
// looks, reads the slots, syncs, records that the content is whole, syncs, looks, makes sure
// that writers are still held off, cuts the slots off, syncs, removes the record and closes.
// Without a record, no slots, no records and no syncs but the last.
TYPED_TEST(RunLayerTest, EachFailureOfThePrependIsReportedWhereItHappens) {
  if (this->lives_in_memory()) GTEST_SKIP() << "the calls are listed for a file system on a disk, and no disk is at hand";
  const bool ahead = this->allocates_ahead();
  const int fill = ahead ? 0 : 1;
  std::vector<FailureCase> cases = {
      {"the hold for the change", Call::hold_for_change, 1, "can't find file %s. ", true},
      {"the size", Call::query_state, 2, "Bad file handle.", true},
      {"a read while measuring", Call::read_at, 3, "Read error.", true},
      {"the look before the first change", Call::query_state, 3, "can't find file %s. ", true},
      {"every reservation", Call::reserve_space, 1, "Not enough space for file.", true, 100},
      {"the look at the size", Call::query_state, 4, "can't find file %s. ", true},
      {"the look after the rewrite", Call::query_state, 5, "Write error.", false},
      {"the close", Call::close_file, 1, "Close error.", false, 1, false},
  };
  if (TypeParam::keeps_records) {
    if (!ahead) GTEST_SKIP() << "the rows with a record are written for a file system that allocates ahead";
    const std::vector<FailureCase> recorded = {
        {"every growth", Call::set_size, 1, "Not enough space for file.", true, 100},
        {"the read of the new tail", Call::read_at, 5, "Read error.", true},
        {"the first read of a step", Call::read_at, 10, "Read error.", false},
        {"the first write of a step", Call::write_at, 2, "Write error.", false},
        {"a read of its second pass", Call::read_at, 13, "Read error.", false},
        {"the slot of the second step", Call::write_at, 4, "Write error.", false},
        {"the record of the second step", Call::write_record, 4, "Write error.", false},
        {"the write with the lead", Call::write_at, 5, "Write error.", false},
        {"the sync in front of the end's record", Call::sync_file, 8, "Write error.", false},
        {"the end's record", Call::write_record, 5, "Write error.", false},
        {"the cut of the slots", Call::set_size, 2, "Write error.", false},
        {"the removal of the record", Call::remove_record, 1, "Write error.", false},
    };
    cases.insert(cases.end(), recorded.begin(), recorded.end());
  } else {
    const std::vector<FailureCase> unrecorded = {
        {"a read of the rewrite", Call::read_at, 6 + fill, "Read error.", false},
        {"a write of the rewrite", Call::write_at, 2 + fill, "Write error.", false},
        {"the write of the lead", Call::write_at, 4 + fill, "Write error.", false},
        {"the sync of the new content", Call::sync_file, 1, "Write error.", false},
    };
    cases.insert(cases.end(), unrecorded.begin(), unrecorded.end());
  }
  this->expect_failures(cases, three_block_text(), true);
}

// The calls of a -p of three_block_text, from the first look to the room for the change.
const std::vector<Call> kCallsUpToTheRoom = {
    Call::open_file, Call::query_state, Call::read_record, Call::read_at,
    Call::hold_for_change, Call::query_state, Call::writers_held_off, Call::find_data,
    Call::read_at, Call::read_at, Call::read_at, Call::query_state, Call::defer_interruptions, Call::write_record};

// Then, with the record: the room for the new content and the slots, the record's sync.
const std::vector<Call> kCallsWithARecord = {
    Call::reserve_space, Call::sync_file,
    // The growth, its new tail read back, and its record.
    Call::query_state, Call::set_size, Call::read_at, Call::read_at, Call::read_at, Call::read_at, Call::read_at,
    Call::sync_file, Call::write_record, Call::sync_file,
    // A step of two blocks, read twice: what it keeps in a slot, the record, its writes.
    Call::read_at, Call::read_at, Call::write_at, Call::sync_file, Call::write_record, Call::sync_file,
    Call::read_at, Call::write_at, Call::read_at, Call::write_at,
    // A step of one block, the lead with it.
    Call::read_at, Call::write_at, Call::sync_file, Call::write_record, Call::sync_file, Call::write_at,
    // The end: the stretch the cut removes is read, its first page apart.
    Call::query_state, Call::query_state, Call::read_at, Call::read_at, Call::read_at, Call::read_at, Call::read_at,
    Call::sync_file, Call::write_record, Call::sync_file, Call::query_state, Call::writers_held_off, Call::set_size,
    Call::sync_file, Call::remove_record, Call::close_file, Call::allow_interruptions};

// Or where the record cannot be kept: it goes, and the room is reserved for the new content
// alone; the growth is a size change where the file system allocates ahead, else zeros
// written behind it.
std::vector<Call> calls_without_a_record(bool ahead) {
  std::vector<Call> calls = {Call::remove_record, Call::reserve_space, Call::query_state, Call::set_size};
  if (!ahead) calls.push_back(Call::write_at);
  for (Call call : {Call::read_at, Call::read_at, Call::write_at, Call::read_at, Call::write_at, Call::read_at,
                    Call::write_at, Call::write_at, Call::query_state, Call::sync_file, Call::close_file,
                    Call::allow_interruptions}) {
    calls.push_back(call);
  }
  return calls;
}

std::vector<std::string> names_of(const std::vector<Call>& calls) {
  std::vector<std::string> names;
  for (Call call : calls) names.push_back(call_name(call));
  return names;
}

TYPED_TEST(RunLayerTest, TheCallsRunAsListedAndSucceedWithoutCues) {
  if (this->lives_in_memory()) GTEST_SKIP() << "the calls are listed for a file system on a disk, and no disk is at hand";
  const bool ahead = this->allocates_ahead();
  if (TypeParam::keeps_records && !ahead) GTEST_SKIP() << "the calls are listed for a file system that allocates ahead";
  const std::string before = three_block_text();
  this->write_file(before);
  CueLayer files(this->files_);
  Outcome outcome = this->run(files, true);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.output, "");
  EXPECT_TRUE(this->read_file() == endsnip_model::prepend(before));
  std::vector<std::string> expected = names_of(kCallsUpToTheRoom);
  for (const std::string& name : names_of(TypeParam::keeps_records ? kCallsWithARecord : calls_without_a_record(ahead))) {
    expected.push_back(name);
  }
  EXPECT_EQ(names_of(files.calls()), expected);
}

TYPED_TEST(RunLayerTest, EachFailureOfTheTrimIsReportedWhereItHappens) {
  const std::vector<FailureCase> cases = {
      {"the open", Call::open_file, 1, "Could not fine file %s.", true},
      {"the hold for the change", Call::hold_for_change, 1, "bad file handle.", true},
      {"the look under the hold", Call::query_state, 2, "bad file handle.", true},
      {"the look before the cut", Call::query_state, 3, "Change size error.", true},
      {"the cut", Call::set_size, 1, "Change size error.", true},
      {"the close after the cut", Call::close_file, 1, "Change size error.", false},
  };
  this->expect_failures(cases, "some text\r\n\n", false);
}

TYPED_TEST(RunLayerTest, EveryChangeOfThePrependWaitsForItsEndWithInterruptionsDeferred) {
  const std::string before = three_block_text();
  this->write_file(before);
  CueLayer files(this->files_);
  Outcome outcome = this->run(files, true);
  ASSERT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.output, "");
  EXPECT_TRUE(this->read_file() == endsnip_model::prepend(before));
  const std::vector<Call>& calls = files.calls();
  auto deferred = std::find(calls.begin(), calls.end(), Call::defer_interruptions);
  auto allowed = std::find(calls.begin(), calls.end(), Call::allow_interruptions);
  ASSERT_NE(deferred, calls.end());
  ASSERT_NE(allowed, calls.end());
  for (auto at = calls.begin(); at != calls.end(); ++at) {
    bool changes = *at == Call::write_at || *at == Call::set_size || *at == Call::close_file ||
                   *at == Call::write_record || *at == Call::remove_record;
    EXPECT_TRUE(!changes || (at > deferred && at < allowed)) << call_name(*at) << " outside the deferral";
  }
}

TYPED_TEST(RunLayerTest, ZeroFillWhereTheFileSystemCannotAllocateAhead) {
  // Many bare LFs, so that the tail takes more than one piece of zeros.
  const std::string before = std::string(3u << 20, '\n') + "end\x1a";
  struct FillCase {
    const char* name;
    int failing_write;  // 0: none
  };
  // A failed piece stands for a full disk: every write from there on fails too.
  const FillCase cases[] = {{"all pieces written", 0}, {"first piece fails", 1}, {"second piece fails", 2}};
  for (const FillCase& c : cases) {
    SCOPED_TRACE(c.name);
    this->write_file(before);
    CueLayer files(this->files_);
    files.allocate_by_writing = true;
    files.cue_call = Call::write_at;
    files.cue_ordinal = c.failing_write;
    files.cue_count = 1000;
    Outcome outcome = this->run(files, true);
    if (c.failing_write == 0) {
      EXPECT_EQ(outcome.status, 0);
      EXPECT_TRUE(this->read_file() == endsnip_model::prepend(before));
    } else {
      EXPECT_EQ(outcome.status, -1);
      EXPECT_EQ(outcome.output, "Not enough space for file.");
      EXPECT_TRUE(this->read_file() == before) << "the file changed";
    }
  }
}

struct ChangeCase {
  const char* name;
  Call call;  // the change comes right before this call
  int ordinal;
  bool appends;  // appends a record, or else overwrites bytes in place
};

TYPED_TEST(RunLayerTest, AChangeBeforeTheRewriteMakesTheRunRefuse) {
  std::vector<ChangeCase> cases = {
      {"append while measuring", Call::read_at, 3, true},
      {"overwrite while measuring", Call::read_at, 3, false},
      {"append before the reservation", Call::reserve_space, 1, true},
  };
  // Where the growth is a size change, an append right before it.
  if (this->allocates_ahead()) cases.push_back({"append between the look and the growth", Call::set_size, 1, true});
  const std::string before = three_block_text();
  const std::string record = "<record appended by another writer>";
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    this->write_old_file(before);
    CueLayer files(this->files_);
    files.cue_call = c.call;
    files.cue_ordinal = c.ordinal;
    files.fail_on_cue = false;
    files.on_cue = [&](FileHandle file) {
      if (c.appends) {
        TypeParam::write_through(file, record, TypeParam::size_through(file));
      } else {
        TypeParam::write_through(file, "OVERWRITTEN", 1000);
      }
    };
    Outcome outcome = this->run(files, true);
    std::string expected_file = before;
    if (c.appends) {
      expected_file += record;
    } else {
      expected_file.replace(1000, 11, "OVERWRITTEN");
    }
    EXPECT_EQ(outcome.status, -1);
    EXPECT_EQ(outcome.output, this->expected_output("can't find file %s. "));
    EXPECT_TRUE(this->read_file() == expected_file) << "the file is not as the writer left it";
  }
}

TYPED_TEST(RunLayerTest, AFileCutDuringTheRewriteEndsInAFailure) {
  const int ordinal = this->allocates_ahead() ? 2 : 3;
  this->write_file(three_block_text());
  CueLayer files(this->files_);
  files.cue_call = Call::write_at;
  files.cue_ordinal = ordinal;
  files.fail_on_cue = false;
  files.on_cue = [](FileHandle file) { TypeParam::cut_through(file, 1000); };
  Outcome outcome = this->run(files, true);
  EXPECT_EQ(outcome.status, -1);
  EXPECT_EQ(outcome.output, "Write error.");
}

struct RefusalCase {
  const char* name;
  Call call;
  int ordinal;
  int count;
  bool overwrites;  // the cue overwrites bytes in place instead of failing
  std::string output;
};

// Fault: the trim's cut was the first change of a -p, made before the prepend had measured
// anything. Now everything is measured first, and a prepend refused then still follows a trim
// that stands.
TYPED_TEST(RunLayerTest, APrependRefusedBeforeItsFirstChangeFollowsATrimThatStands) {
  const RefusalCase cases[] = {
      {"no room", Call::reserve_space, 1, 100, false, "Not enough space for file."},
      {"a read error while measuring", Call::read_at, 3, 1, false, "Read error."},
      {"a writer while measuring", Call::read_at, 3, 1, true, "can't find file %s. "},
  };
  const std::string before = three_block_text() + "tail\r\n\n";
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    this->write_old_file(before);
    CueLayer files(this->files_);
    files.cue_call = c.call;
    files.cue_ordinal = c.ordinal;
    files.cue_count = c.count;
    files.fail_on_cue = !c.overwrites;
    if (c.overwrites) files.on_cue = [](FileHandle file) { TypeParam::write_through(file, "OVERWRITTEN", 1000); };
    Outcome outcome = this->run(files, true);
    std::string expected_file = endsnip_model::trim(before);
    if (c.overwrites) expected_file.replace(1000, 11, "OVERWRITTEN");
    EXPECT_EQ(outcome.status, -1);
    EXPECT_EQ(outcome.output, this->expected_output(c.output));
    EXPECT_TRUE(this->read_file() == expected_file) << "not the trimmed file";
    EXPECT_FALSE(TypeParam::has_record(this->path_)) << "a record is left";
  }
}

#ifndef _WIN32

using LinuxRunLayerTest = RunLayerTest<LinuxPlatform>;

// Fault: on a nearly full disk the record's update failed after its first slot was written,
// its removal failed too, and the run ended "Write error." with the file 2 MiB longer and a
// record on it, where the rewrite alone fitted. Every failure of the record, a slot or a sync
// before the first content byte changes now leaves the record behind and the rewrite runs as
// it always did: no slots, no record, the same bytes; without room for the slots, a record is
// kept all the same, each step keeping only what the record holds.
TEST_F(LinuxRunLayerTest, WithoutARecordOrRoomForTheSlotsTheRewriteRunsWithoutThem) {
  if (this->lives_in_memory()) GTEST_SKIP() << "the calls are listed for a file system on a disk, and no disk is at hand";
  struct WithoutCase {
    const char* name;
    Call call;
    int ordinal;
    int count;
    int writes;  // the writes of the rewrite, straight to their places; 0: not counted
    bool removal_fails = false;
  };
  const WithoutCase cases[] = {
      {"no record can be stored", Call::write_record, 1, 1, 4},
      {"the record's sync", Call::sync_file, 1, 1, 4},
      {"no room for the slots", Call::reserve_space, 1, 3, 0},
      {"the slots cannot be grown", Call::set_size, 1, 1, 4},
      {"the new size's sync", Call::sync_file, 2, 1, 4},
      {"the growth's record", Call::write_record, 2, 1, 4},
      {"the growth's record's sync", Call::sync_file, 3, 1, 4},
      // The slot's write, then the rewrite's.
      {"the first slot", Call::write_at, 1, 1, 5},
      {"the sync in front of the first step's record", Call::sync_file, 4, 1, 5},
      {"the first step's record", Call::write_record, 3, 1, 5},
      {"the first step's record and the removal of the record before", Call::write_record, 3, 1, 5, true},
  };
  const std::string before = three_block_text() + "\n";
  for (const WithoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(before);
    CueLayer files(files_);
    files.cue_call = c.call;
    files.cue_ordinal = c.ordinal;
    files.cue_count = c.count;
    if (c.removal_fails) {
      files.also_call = Call::remove_record;
      files.also_ordinal = 1;
    }
    Outcome outcome = run(files, true);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.output, "");
    EXPECT_TRUE(read_file() == endsnip_model::prepend(endsnip_model::trim(before)));
    if (c.removal_fails) {
      // The record left from before the first change no longer holds for the file: the next
      // run removes it and leaves the file as it is.
      CueLayer again(files_);
      EXPECT_EQ(run(again, false).status, 0);
      EXPECT_TRUE(read_file() == endsnip_model::prepend(endsnip_model::trim(before)));
    }
    EXPECT_FALSE(LinuxPlatform::has_record(path_)) << "a record is left";
    if (c.writes > 0) {
      EXPECT_EQ(std::count(files.calls().begin(), files.calls().end(), Call::write_at), c.writes);
    }
  }
}

// Leaves the record a -p writes before its first change on the file, as a run killed right
// after it would: the file measured, the room made sure of, the record on the disk.
void record_before_the_first_change(const std::string& name) {
  LinuxFileLayer layer;
  FileHandle file = layer.open_file(name.c_str());
  ASSERT_NE(file, kNoFile);
  ASSERT_EQ(layer.hold_for_change(file), 0);
  FileState state;
  ASSERT_EQ(layer.query_state(file, &state), 0);
  static Prepend prepend;
  prepend = Prepend{};
  RewriteSettings settings;
  ASSERT_EQ(measure_content(layer, file, state, trimmed_size(layer, file, state, state.size), settings, &prepend),
            ::endsnip::Outcome::done);
  ASSERT_EQ(begin_rewrite(layer, file, &prepend), ::endsnip::Outcome::done);
  ASSERT_TRUE(prepend.recording);
  release_prepend(&prepend);
  layer.close_file(file);
}

Progress record_on(const std::string& path) {
  unsigned char bytes[kLargestRecordLength];
  ssize_t length = ::getxattr(path.c_str(), "user.endsnip.rewrite", bytes, sizeof bytes);
  Progress record;
  EXPECT_GT(length, 0);
  EXPECT_TRUE(decode_record(bytes, static_cast<std::size_t>(length), &record));
  return record;
}

void put_record(const std::string& path, const Progress& record, bool break_check) {
  unsigned char bytes[kLargestRecordLength];
  std::size_t length = encode_record(record, bytes);
  if (break_check) bytes[length - 1] ^= 1;
  ASSERT_EQ(::setxattr(path.c_str(), "user.endsnip.rewrite", bytes, length, 0), 0);
}

// A run killed after its record but before its first change left the file as it was: any run,
// a plain trim too, then makes the whole -p.
TEST_F(LinuxRunLayerTest, ARecordFromBeforeTheFirstChangeIsFinishedByAnyRun) {
  for (const std::string& before : {std::string("some\ntext\r\n\n"), three_block_text() + "\n\r\n"}) {
    SCOPED_TRACE(before.size());
    write_file(before);
    ASSERT_NO_FATAL_FAILURE(record_before_the_first_change(name_));
    ASSERT_TRUE(LinuxPlatform::has_record(path_));
    CueLayer files(files_);
    Outcome outcome = run(files, false);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.output, "");
    EXPECT_TRUE(read_file() == endsnip_model::prepend(endsnip_model::trim(before)));
    EXPECT_FALSE(LinuxPlatform::has_record(path_)) << "the record is left";
  }
}

struct ForeignCase {
  const char* name;
  std::function<void(Progress&)> change;
  bool break_check = false;
};

// Fault: a copy made with cp -a on another file system could land on the same inode number,
// and a record moved with setfattr --restore onto another file system's inode of that number
// was acted on. A record that is another file's (another inode, generation or birth) or
// damaged is never acted on: it goes, and the run runs as on any file.
TEST_F(LinuxRunLayerTest, AnotherFilesOrADamagedRecordIsRemovedAndNeverActedOn) {
  const std::string before = "some\ntext\r\n\n";
  const ForeignCase cases[] = {
      {"another inode's", [](Progress& p) { p.identity.inode += 1; }},
      {"another life of the inode", [](Progress& p) { p.identity.generation ^= 1; p.identity.born += 1; }},
      {"a file born at another time", [](Progress& p) { p.identity.born += 1; }},
      {"a broken check value", [](Progress&) {}, true},
  };
  for (bool prepend : {false, true}) {
    for (const ForeignCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (prepend ? ", -p" : ""));
      write_file(before);
      ASSERT_NO_FATAL_FAILURE(record_before_the_first_change(name_));
      Progress record = record_on(path_);
      c.change(record);
      put_record(path_, record, c.break_check);
      CueLayer files(files_);
      Outcome outcome = run(files, prepend);
      EXPECT_EQ(outcome.status, 0);
      EXPECT_EQ(outcome.output, "");
      std::string expected = endsnip_model::trim(before);
      if (prepend) expected = endsnip_model::prepend(expected);
      EXPECT_TRUE(read_file() == expected);
      EXPECT_FALSE(LinuxPlatform::has_record(path_)) << "the record is left";
    }
  }
}

// A writer that ignores the lock and got in once the lease was broken appends behind the
// slots: its bytes move down behind the new content before the slots are cut off.
TEST_F(LinuxRunLayerTest, BytesAppendedBehindTheSlotsMoveDownBehindTheNewContent) {
  const std::string before = three_block_text();
  const std::string record = "<record appended by another writer>";
  write_file(before);
  CueLayer files(files_);
  // The look after the rewrite.
  files.cue_call = Call::query_state;
  files.cue_ordinal = 5;
  files.fail_on_cue = false;
  files.on_cue = [&](FileHandle file) { LinuxPlatform::write_through(file, record, LinuxPlatform::size_through(file)); };
  Outcome outcome = run(files, true);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.output, "");
  EXPECT_TRUE(read_file() == endsnip_model::prepend(before) + record);
}

// A writer that ignores the lock and got in once the lease was broken never has a byte cut with
// the slots. Faults: an appender that outlasted the lease-break time and kept on appending had
// its bytes cut after eight rounds of moving them down, status 0; and one that appended between
// the run's last look and the cut lost what it appended then. The slots are cut only once every
// appended byte has moved, and by a run that began with writers held off only while they still
// are; otherwise the run stops with the record left, and the next run moves the rest and cuts.
TEST_F(LinuxRunLayerTest, AWriterLetInOnceTheLeaseIsBrokenLosesNoByte) {
  struct WriterCase {
    const char* name;
    Call cue_call;
    int cue_ordinal;
    int cue_count;
    bool fail_on_cue;  // the cued call fails: for writers_held_off, the lease is found broken
  };
  const WriterCase kCases[] = {
      // From the look after the rewrite on, a record is appended before every look.
      {"an appender that never stops", Call::query_state, 5, 1000, false},
      // The look before the cut: the lease's time is over, and the writer appends right after.
      {"a writer in once the lease-break time ran out", Call::writers_held_off, 2, 1, true},
  };
  for (const WriterCase& row : kCases) {
    SCOPED_TRACE(row.name);
    const std::string before = three_block_text();
    write_file(before);
    CueLayer files(files_);
    std::string appended;
    files.cue_call = row.cue_call;
    files.cue_ordinal = row.cue_ordinal;
    files.cue_count = row.cue_count;
    files.fail_on_cue = row.fail_on_cue;
    files.on_cue = [&](FileHandle file) {
      std::string record = "<record " + std::to_string(appended.size()) + ">";
      LinuxPlatform::write_through(file, record, LinuxPlatform::size_through(file));
      appended += record;
    };
    Outcome outcome = run(files, true);
    EXPECT_EQ(outcome.status, -1);
    EXPECT_EQ(outcome.output, "Write error.");
    EXPECT_FALSE(appended.empty()) << "the writer never came";
    EXPECT_TRUE(LinuxPlatform::has_record(path_)) << "the record is gone";
    CueLayer again(files_);
    Outcome next = run(again, false);
    EXPECT_EQ(next.status, 0);
    EXPECT_EQ(next.output, "");
    EXPECT_TRUE(read_file() == endsnip_model::prepend(before) + appended) << "a byte of the writer was lost";
    EXPECT_FALSE(LinuxPlatform::has_record(path_));
  }
}

// A counting layer: the bytes the run reads.
class ReadCountLayer final : public endsnip_testing::ForwardingLayer {
 public:
  using ForwardingLayer::ForwardingLayer;
  std::int64_t bytes_read = 0;
  std::int64_t read_at(FileHandle file, unsigned char* bytes, std::size_t length, std::int64_t offset) override {
    std::int64_t got = ForwardingLayer::read_at(file, bytes, length, offset);
    if (got > 0) bytes_read += got;
    return got;
  }
};

// Fault: on a sparse file of 200 GB the -p read every hole before it found there was no room.
// Holes hold no LF: the measure reads only the data, and the room is refused at once.
TEST_F(LinuxRunLayerTest, TheHolesOfASparseFileAreNeverRead) {
  constexpr std::int64_t kHole = std::int64_t{1} << 30;
  write_file("head line\n");
  ASSERT_EQ(::truncate(path_.c_str(), kHole), 0);
  int descriptor = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(descriptor, 0);
  ASSERT_EQ(::write(descriptor, "x\n\n", 3), 3);
  ::close(descriptor);
  struct stat status {};
  ASSERT_EQ(::stat(path_.c_str(), &status), 0);
  if (status.st_blocks * 512 > (std::int64_t{16} << 20)) GTEST_SKIP() << "this file system keeps no holes";
  CueLayer refuse(files_);
  // No room: the run measures, then refuses, the trim standing.
  refuse.cue_call = Call::reserve_space;
  refuse.cue_ordinal = 1;
  refuse.cue_count = 100;
  ReadCountLayer files(refuse);
  ::testing::internal::CaptureStdout();
  int result = run_on_file(files, name_.c_str(), true);
  std::string output = ::testing::internal::GetCapturedStdout();
  if (files.open_handle() != kNoFile) files_.close_file(files.open_handle());
  EXPECT_EQ(result, -1);
  EXPECT_EQ(output, "Not enough space for file.");
  EXPECT_LT(files.bytes_read, std::int64_t{1} << 20) << "the holes were read";
  ASSERT_EQ(::stat(path_.c_str(), &status), 0);
  EXPECT_EQ(status.st_size, kHole + 1) << "not the file trimmed";
}

// A file whose allocated blocks cover its size may have its holes read as data, without the
// walk to the next hole: the result is the same for a dense file, a sparse one, and a sparse
// one with blocks allocated behind its end.
TEST_F(LinuxRunLayerTest, HolesGiveTheSameResultWhetherSkippedOrRead) {
  constexpr std::int64_t kHole = std::int64_t{4} << 20;
  const std::string head = "head line\nsecond\r\n";
  const std::string tail = "x\nlast line\n\r\n";
  struct HoleCase {
    const char* name;
    bool hole;
    std::int64_t allocated_behind;  // bytes allocated behind the end, which the size leaves out
  };
  const HoleCase cases[] = {
      {"no hole", false, 0},
      {"a hole", true, 0},
      {"a hole and blocks behind the end", true, 2 * kHole},
  };
  for (const HoleCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string before = head + std::string(as_count(kHole), c.hole ? '\0' : 'y') + tail;
    ::unlink(path_.c_str());
    int descriptor = ::open(path_.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(::pwrite(descriptor, before.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    const std::size_t middle = head.size() + as_count(kHole);
    if (!c.hole) {
      ASSERT_EQ(::pwrite(descriptor, before.data() + head.size(), as_count(kHole), static_cast<off_t>(head.size())),
                static_cast<ssize_t>(kHole));
    }
    ASSERT_EQ(::pwrite(descriptor, tail.data(), tail.size(), static_cast<off_t>(middle)),
              static_cast<ssize_t>(tail.size()));
    bool allocated = c.allocated_behind == 0 ||
                     ::fallocate(descriptor, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(before.size()),
                                 static_cast<off_t>(c.allocated_behind)) == 0;
    ASSERT_EQ(::close(descriptor), 0);
    if (!allocated) {
      ADD_FAILURE() << "no allocation behind the end on this file system";
      continue;
    }
    CueLayer files(files_);
    Outcome outcome = run(files, true);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.output, "");
    EXPECT_TRUE(read_file() == endsnip_model::prepend(endsnip_model::trim(before))) << "not the file converted";
    EXPECT_FALSE(LinuxPlatform::has_record(path_)) << "a record is left";
  }
}

#endif

}  // namespace
}  // namespace endsnip
