// The trim and the prepend on real files through the Linux layer, with one call failing on
// cue, or with the file changed at one step the way a writer that ignores every lock would.
#include "run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "file_linux.h"
#include "files.h"
#include "forwarding_layer.h"
#include "model.h"
#include "progress_record.h"

namespace endsnip {
namespace {

using endsnip_testing::Call;
using endsnip_testing::call_name;
using testsupport::read_file;
using testsupport::write_file;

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
  bool allocate_by_writing = false;  // stands for a file system without fallocate

  bool before(Call call, int ordinal) override {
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

class RunLayerTest : public ::testing::Test {
 protected:
  Outcome run(CueLayer& files, bool prepend) {
    ::testing::internal::CaptureStdout();
    Outcome outcome;
    outcome.status = run_on_file(files, path_.c_str(), prepend);
    outcome.output = ::testing::internal::GetCapturedStdout();
    // A failed run leaves its file to the end of the process; here the test ends it.
    if (files.open_handle() != kNoFile) linux_files_.close_file(files.open_handle());
    return outcome;
  }

  // Writes the file with a modification time far back, so that any later write shows in it
  // however coarse the clock.
  void write_old_file(const std::string& bytes) {
    write_file(path_, bytes);
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  }

  testsupport::ScratchDirectory scratch_;
  std::string path_ = scratch_.file("text");
  LinuxFileLayer linux_files_;
};

// Text over three blocks of the rewrite, bare LFs and CR LF pairs mixed, ending in 0x1A.
std::string three_block_text() {
  std::string text;
  while (text.size() < (5u << 19)) text += text.size() % 3 == 0 ? "a line\r\n" : "another line\n";
  return text + "end\x1a";
}

void write_through(FileHandle file, const std::string& bytes, off_t offset) {
  ASSERT_EQ(::pwrite(static_cast<int>(file), bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
}

void append_through(FileHandle file, const std::string& bytes) {
  struct stat status {};
  ASSERT_EQ(::fstat(static_cast<int>(file), &status), 0);
  write_through(file, bytes, status.st_size);
}

struct FailureCase {
  const char* name;
  Call call;
  int ordinal;
  std::string output;  // %s stands for the file name
  bool file_unchanged;
  int count = 1;                 // calls of the kind that fail from the ordinal on
  bool next_run_finishes = true;  // a run after it leaves what one run without a failure leaves
};

TEST_F(RunLayerTest, EachFailureOfThePrependIsReportedWhereItHappensAndTheNextRunFinishes) {
  // The calls of a run on a file with no trailing run, in order: the run opens, looks at the
  // state, reads the record and the end; the prepend takes the write lock, looks, reads three
  // blocks, looks again; then, with interruptions deferred, records its start, reserves the
  // room for the new content and two slots, looks at the size, grows, reads the new tail; the
  // rewrite reads three blocks back to front, each kept in a slot and recorded before it is
  // written, then writes the lead; last it looks, records the end, cuts the slots off, removes
  // the record and closes.
  const FailureCase cases[] = {
      {"the write lock", Call::hold_for_change, 1, "can't find file %s. ", true},
      {"the size", Call::query_state, 2, "Bad file handle.", true},
      {"a read while measuring", Call::read_at, 3, "Read error.", true},
      {"the look before the first change", Call::query_state, 3, "can't find file %s. ", true},
      {"the reservation, with the slots and without", Call::reserve_space, 1, "Not enough space for file.", true, 2},
      {"the look at the size", Call::query_state, 4, "can't find file %s. ", true},
      {"the growth, with the slots and without", Call::set_size, 1, "Not enough space for file.", true, 3},
      {"the read of the new tail", Call::read_at, 5, "Read error.", true},
      {"a read of the rewrite", Call::read_at, 9, "Read error.", false},
      {"the write of a slot", Call::write_at, 3, "Write error.", false},
      {"a write of the rewrite", Call::write_at, 4, "Write error.", false},
      {"the write of the lead", Call::write_at, 7, "Write error.", false},
      {"the look after the rewrite", Call::query_state, 5, "Write error.", false},
      {"the cut of the slots", Call::set_size, 2, "Write error.", false},
      {"the close", Call::close_file, 1, "Close error.", false, 1, false},
  };
  const std::string before = three_block_text();
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + call_name(c.call) + " " + std::to_string(c.ordinal));
    write_file(path_, before);
    CueLayer files(linux_files_);
    files.cue_call = c.call;
    files.cue_ordinal = c.ordinal;
    files.cue_count = c.count;
    Outcome outcome = run(files, true);
    std::string expected = c.output;
    if (std::size_t at = expected.find("%s"); at != std::string::npos) expected.replace(at, 2, path_);
    EXPECT_EQ(outcome.status, -1);
    EXPECT_EQ(outcome.output, expected);
    if (c.file_unchanged) {
      EXPECT_TRUE(read_file(path_) == before) << "the file changed";
    }
    if (!c.next_run_finishes) continue;
    CueLayer again(linux_files_);
    Outcome next = run(again, true);
    EXPECT_EQ(next.status, 0);
    EXPECT_EQ(next.output, "");
    EXPECT_TRUE(read_file(path_) == endsnip_model::prepend(before)) << "the next run did not finish the rewrite";
  }
}

TEST_F(RunLayerTest, TheCallsRunAsListedAndSucceedWithoutCues) {
  const std::string before = three_block_text();
  write_file(path_, before);
  CueLayer files(linux_files_);
  Outcome outcome = run(files, true);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.output, "");
  EXPECT_TRUE(read_file(path_) == endsnip_model::prepend(before));
  const std::vector<Call> expected = {
      Call::open_file,    Call::query_state,   Call::read_record, Call::read_at,
      Call::hold_for_change, Call::query_state, Call::read_at,    Call::read_at,      Call::read_at,
      Call::query_state,  Call::defer_interruptions, Call::write_record, Call::reserve_space,
      Call::query_state,  Call::set_size,      Call::read_at,     Call::read_at,      Call::read_at,
      Call::read_at,      Call::write_at,      Call::write_record, Call::write_at,
      Call::read_at,      Call::write_at,      Call::write_record, Call::write_at,
      Call::read_at,      Call::write_at,      Call::write_record, Call::write_at,
      Call::write_at,     Call::query_state,   Call::write_record, Call::set_size,   Call::remove_record,
      Call::close_file,   Call::allow_interruptions};
  std::vector<std::string> names;
  for (Call call : files.calls()) names.push_back(call_name(call));
  std::vector<std::string> expected_names;
  for (Call call : expected) expected_names.push_back(call_name(call));
  EXPECT_EQ(names, expected_names);
}

TEST_F(RunLayerTest, EachFailureOfTheTrimIsReportedWhereItHappens) {
  const FailureCase cases[] = {
      {"the open", Call::open_file, 1, "Could not fine file %s.", true},
      {"the write lock", Call::hold_for_change, 1, "bad file handle.", true},
      {"the look under the write lock", Call::query_state, 2, "bad file handle.", true},
      {"the look before the cut", Call::query_state, 3, "Change size error.", true},
      {"the cut", Call::set_size, 1, "Change size error.", true},
      {"the close after the cut", Call::close_file, 1, "Change size error.", false},
  };
  const std::string before = "some text\r\n\n";
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + call_name(c.call) + " " + std::to_string(c.ordinal));
    write_file(path_, before);
    CueLayer files(linux_files_);
    files.cue_call = c.call;
    files.cue_ordinal = c.ordinal;
    Outcome outcome = run(files, false);
    std::string expected = c.output;
    if (std::size_t at = expected.find("%s"); at != std::string::npos) expected.replace(at, 2, path_);
    EXPECT_EQ(outcome.status, -1);
    EXPECT_EQ(outcome.output, expected);
    if (c.file_unchanged) {
      EXPECT_EQ(read_file(path_), before);
    }
  }
}

TEST_F(RunLayerTest, EveryChangeOfThePrependWaitsForItsEndWithInterruptionsDeferred) {
  write_file(path_, three_block_text());
  CueLayer files(linux_files_);
  ASSERT_EQ(run(files, true).status, 0);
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

TEST_F(RunLayerTest, ZeroFillWhereTheFileSystemCannotAllocateAhead) {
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
    write_file(path_, before);
    CueLayer files(linux_files_);
    files.allocate_by_writing = true;
    files.cue_call = Call::write_at;
    files.cue_ordinal = c.failing_write;
    files.cue_count = 1000;
    Outcome outcome = run(files, true);
    if (c.failing_write == 0) {
      EXPECT_EQ(outcome.status, 0);
      EXPECT_TRUE(read_file(path_) == endsnip_model::prepend(before));
    } else {
      EXPECT_EQ(outcome.status, -1);
      EXPECT_EQ(outcome.output, "Not enough space for file.");
      EXPECT_TRUE(read_file(path_) == before) << "the file changed";
    }
  }
}

struct ChangeCase {
  const char* name;
  Call call;  // the writer acts right before this call
  int ordinal;
  bool appends;  // appends a record, or else overwrites bytes in place
  std::string output;
};

TEST_F(RunLayerTest, AWriterThatIgnoresTheLockBeforeTheRewriteMakesTheRunRefuse) {
  const ChangeCase cases[] = {
      {"append while measuring", Call::read_at, 3, true, "can't find file %s. "},
      {"overwrite while measuring", Call::read_at, 3, false, "can't find file %s. "},
      {"append before the reservation", Call::reserve_space, 1, true, "can't find file %s. "},
      {"append between the look and the growth", Call::set_size, 1, true, "can't find file %s. "},
  };
  const std::string before = three_block_text();
  const std::string record = "<record appended by another writer>";
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    write_old_file(before);
    CueLayer files(linux_files_);
    files.cue_call = c.call;
    files.cue_ordinal = c.ordinal;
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
      expected_file.replace(1000, 11, "OVERWRITTEN");
    }
    std::string expected = c.output;
    expected.replace(expected.find("%s"), 2, path_);
    EXPECT_EQ(outcome.status, -1);
    EXPECT_EQ(outcome.output, expected);
    EXPECT_TRUE(read_file(path_) == expected_file) << "the file is not as the writer left it";
  }
}

TEST_F(RunLayerTest, AFileCutDuringTheRewriteEndsInAFailure) {
  write_file(path_, three_block_text());
  CueLayer files(linux_files_);
  files.cue_call = Call::write_at;
  files.cue_ordinal = 2;
  files.fail_on_cue = false;
  files.on_cue = [](FileHandle file) { ASSERT_EQ(::ftruncate(static_cast<int>(file), 1000), 0); };
  Outcome outcome = run(files, true);
  EXPECT_EQ(outcome.status, -1);
  EXPECT_EQ(outcome.output, "Write error.");
}

}  // namespace
}  // namespace endsnip

namespace endsnip {
namespace {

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
TEST_F(RunLayerTest, APrependRefusedBeforeItsFirstChangeFollowsATrimThatStands) {
  const RefusalCase cases[] = {
      {"no room", Call::reserve_space, 1, 2, false, "Not enough space for file."},
      {"a read error while measuring", Call::read_at, 3, 1, false, "Read error."},
      {"a writer while measuring", Call::read_at, 3, 1, true, "can't find file %s. "},
  };
  const std::string before = three_block_text() + "tail\r\n\n";
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    write_old_file(before);
    CueLayer files(linux_files_);
    files.cue_call = c.call;
    files.cue_ordinal = c.ordinal;
    files.cue_count = c.count;
    files.fail_on_cue = !c.overwrites;
    if (c.overwrites) files.on_cue = [](FileHandle file) { write_through(file, "OVERWRITTEN", 1000); };
    Outcome outcome = run(files, true);
    std::string expected_file = endsnip_model::trim(before);
    if (c.overwrites) expected_file.replace(1000, 11, "OVERWRITTEN");
    std::string expected = c.output;
    if (std::size_t at = expected.find("%s"); at != std::string::npos) expected.replace(at, 2, path_);
    EXPECT_EQ(outcome.status, -1);
    EXPECT_EQ(outcome.output, expected);
    EXPECT_TRUE(read_file(path_) == expected_file) << "not the trimmed file";
    EXPECT_EQ(::getxattr(path_.c_str(), "user.endsnip.rewrite", nullptr, 0), -1) << "a record is left";
  }
}

// Where the file can carry no record, or there is no room for the slots, the rewrite runs as
// it always did: no slots, no record, the same bytes.
TEST_F(RunLayerTest, WithoutARecordOrRoomForTheSlotsTheRewriteRunsWithoutThem) {
  const FailureCase cases[] = {
      {"no record can be stored", Call::write_record, 1, "", false},
      {"no room for the slots", Call::reserve_space, 1, "", false},
      {"the slots cannot be grown (after the trim's cut)", Call::set_size, 2, "", false},
  };
  // And where the record cannot be kept up to the end, the rewrite goes on without it.
  const FailureCase later_cases[] = {
      {"the record of a step", Call::write_record, 3, "", false},
      {"the record of the end", Call::write_record, 5, "", false},
  };
  for (const FailureCase& c : later_cases) {
    SCOPED_TRACE(c.name);
    const std::string text = three_block_text();
    write_file(path_, text);
    CueLayer files(linux_files_);
    files.cue_call = c.call;
    files.cue_ordinal = c.ordinal;
    Outcome outcome = run(files, true);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.output, "");
    EXPECT_TRUE(read_file(path_) == endsnip_model::prepend(text));
    EXPECT_EQ(::getxattr(path_.c_str(), "user.endsnip.rewrite", nullptr, 0), -1) << "a record is left";
  }
  const std::string before = three_block_text() + "\n";
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path_, before);
    CueLayer files(linux_files_);
    files.cue_call = c.call;
    files.cue_ordinal = c.ordinal;
    Outcome outcome = run(files, true);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.output, "");
    EXPECT_TRUE(read_file(path_) == endsnip_model::prepend(endsnip_model::trim(before)));
    EXPECT_EQ(::getxattr(path_.c_str(), "user.endsnip.rewrite", nullptr, 0), -1) << "a record is left";
    // Every step writes once, straight to its place.
    EXPECT_EQ(std::count(files.calls().begin(), files.calls().end(), Call::write_at), 4);
  }
}

struct ForeignCase {
  const char* name;
  std::function<void(Progress&)> change;
  bool break_check = false;
};

// A record that does not hold for the file (copied with it to another file, left by a run on
// an older content, damaged) is never acted on: it goes, and the run runs as on any file.
TEST_F(RunLayerTest, AForeignOrStaleRecordIsRemovedAndNeverActedOn) {
  const std::string before = "some\ntext\r\n\n";
  const ForeignCase cases[] = {
      {"another file's", [](Progress& p) { p.identity += 1; }},
      {"for another size", [](Progress& p) { p.intact_end = 0; p.slot_length = 0; }},
      {"a broken check value", [](Progress&) {}, true},
      {"a slot that does not hold its bytes",
       [](Progress& p) { p.intact_end = 0; p.slot_length = 9; p.slot_checksum = 1; }},
  };
  for (bool prepend : {false, true}) {
    for (const ForeignCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (prepend ? ", -p" : ""));
      write_file(path_, before);
      struct stat status {};
      ASSERT_EQ(::stat(path_.c_str(), &status), 0);
      Progress record;
      record.identity = status.st_ino;
      record.original_size = static_cast<std::int64_t>(before.size());
      record.content_length = 9;
      record.bare = 1;
      record.new_length = 12;
      record.block_length = 64;
      record.intact_end = 9;
      record.bare_in_front = 1;
      c.change(record);
      if (record.slot_length > 0) {
        ASSERT_EQ(::truncate(path_.c_str(), working_length(record)), 0);
      }
      std::string on_file = read_file(path_);
      unsigned char bytes[kRecordLength];
      encode_record(record, bytes);
      if (c.break_check) bytes[kRecordLength - 1] ^= 1;
      ASSERT_EQ(::setxattr(path_.c_str(), "user.endsnip.rewrite", bytes, kRecordLength, 0), 0);
      CueLayer files(linux_files_);
      Outcome outcome = run(files, prepend);
      EXPECT_EQ(outcome.status, 0);
      EXPECT_EQ(outcome.output, "");
      std::string expected = endsnip_model::trim(on_file);
      if (prepend) expected = endsnip_model::prepend(expected);
      EXPECT_TRUE(read_file(path_) == expected);
      EXPECT_EQ(::getxattr(path_.c_str(), "user.endsnip.rewrite", nullptr, 0), -1) << "the record is left";
    }
  }
}

}  // namespace
}  // namespace endsnip

namespace endsnip {
namespace {

// A writer that ignores the lock and got in once the lease was broken appends behind the
// slots: its bytes move down behind the new content before the slots are cut off.
TEST_F(RunLayerTest, BytesAppendedBehindTheSlotsMoveDownBehindTheNewContent) {
  const std::string before = three_block_text();
  const std::string record = "<record appended by another writer>";
  write_file(path_, before);
  CueLayer files(linux_files_);
  // The look after the rewrite.
  files.cue_call = Call::query_state;
  files.cue_ordinal = 5;
  files.fail_on_cue = false;
  files.on_cue = [&](FileHandle file) { append_through(file, record); };
  Outcome outcome = run(files, true);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.output, "");
  EXPECT_TRUE(read_file(path_) == endsnip_model::prepend(before) + record);
}

}  // namespace
}  // namespace endsnip
