// A power cut at any moment of a -p, and the run after it. The -p's operations on the file are
// recorded through the file layer and replayed as every state the disk may hold after a power
// cut there: all that came before the last sync, and any subset of what came after it, writes
// in 4 KiB pieces, the size and the record each as any value they took since. On every state
// the next run, a plain `endsnip FILE`, must end with status 0 and no record, the file either
// trimmed as it was (the -p had not begun) or rewritten whole. Exhaustive where the states are
// few, sampled where they are not.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <sys/xattr.h>
#include <vector>

#include "file_linux.h"
#include "files.h"
#include "forwarding_layer.h"
#include "model.h"
#include "run.h"
#include "step_keep.h"

namespace endsnip {
namespace {

constexpr const char* kRecordName = "user.endsnip.rewrite";

struct Operation {
  enum Kind { write, size, record, unrecord, sync } kind;
  std::int64_t offset = 0;  // write: where; size: the new size
  std::string bytes;        // write: what; record: the record
  bool everything = false;  // sync: the record too, not only the bytes and the size
};

// Passes every call on, and keeps each change the run makes to the file in order. Syncs are
// kept, not made: the replay stands for the disk. The file counts as stored on a disk, so
// that the run syncs as it does there.
class RecordingLayer final : public endsnip_testing::ForwardingLayer {
 public:
  using ForwardingLayer::ForwardingLayer;
  std::vector<Operation> operations;

  int query_state(FileHandle file, FileState* state) override {
    int status = ForwardingLayer::query_state(file, state);
    state->in_memory = false;
    return status;
  }
  int write_at(FileHandle file, const unsigned char* bytes, std::size_t length, std::int64_t offset) override {
    int status = ForwardingLayer::write_at(file, bytes, length, offset);
    if (status == 0) {
      operations.push_back({Operation::write, offset, std::string(reinterpret_cast<const char*>(bytes), length)});
    }
    return status;
  }
  int set_size(FileHandle file, std::int64_t size) override {
    int status = ForwardingLayer::set_size(file, size);
    if (status == 0) operations.push_back({Operation::size, size, {}});
    return status;
  }
  int write_record(FileHandle file, const unsigned char* bytes, std::size_t length) override {
    int status = ForwardingLayer::write_record(file, bytes, length);
    if (status == 0) {
      operations.push_back({Operation::record, 0, std::string(reinterpret_cast<const char*>(bytes), length)});
    }
    return status;
  }
  int remove_record(FileHandle file) override {
    int status = ForwardingLayer::remove_record(file);
    if (status == 0) operations.push_back({Operation::unrecord, 0, {}});
    return status;
  }
  int sync_file(FileHandle, Sync what) override {
    operations.push_back({Operation::sync, 0, {}, what == Sync::everything});
    return 0;
  }
};

std::string listing(const std::vector<Operation>& operations) {
  std::string text;
  for (const Operation& operation : operations) {
    const char* kinds[] = {"write", "size", "record", "unrecord", "sync"};
    text += std::string(kinds[operation.kind]) + (operation.everything ? "-all" : "") + "(" +
            std::to_string(operation.offset) + "," + std::to_string(operation.bytes.size()) + ") ";
  }
  return text;
}

// What the disk holds: the bytes (up to `size` readable), and the record.
struct Disk {
  std::string bytes;
  std::int64_t size = 0;
  bool has_record = false;
  std::string record;

  void write(std::int64_t offset, const std::string& data) {
    auto end = static_cast<std::size_t>(offset) + data.size();
    if (bytes.size() < end) bytes.resize(end, '\0');
    bytes.replace(static_cast<std::size_t>(offset), data.size(), data);
  }
  void resize(std::int64_t to) {
    // A shrunk file reads as zeros where it grows again.
    if (to < size && static_cast<std::size_t>(to) < bytes.size()) {
      std::fill(bytes.begin() + to, bytes.begin() + std::min<std::int64_t>(size, as_length(bytes.size())), '\0');
    }
    size = to;
  }
  static std::int64_t as_length(std::size_t length) { return static_cast<std::int64_t>(length); }
  void apply(const Operation& operation) {
    switch (operation.kind) {
      case Operation::write:
        write(operation.offset, operation.bytes);
        size = std::max(size, operation.offset + as_length(operation.bytes.size()));
        break;
      case Operation::size: resize(operation.offset); break;
      case Operation::record:
        has_record = true;
        record = operation.bytes;
        break;
      case Operation::unrecord:
        has_record = false;
        record.clear();
        break;
      case Operation::sync: break;
    }
  }
  std::string visible() const {
    std::string file = bytes.substr(0, std::min(bytes.size(), static_cast<std::size_t>(size)));
    file.resize(static_cast<std::size_t>(size), '\0');
    return file;
  }
};

// A change that may reach the disk or not, independently of the others: a piece of a write,
// or the zeros a cut leaves in a piece.
struct Unit {
  std::int64_t offset;
  std::string bytes;
};

// What may or may not have reached the disk since the last sync.
struct Pending {
  std::vector<Unit> units;
  std::vector<std::int64_t> sizes;                         // every size the file took
  std::vector<std::pair<bool, std::string>> records;       // every record it carried, or none
};

void add_pieces(Pending* pending, std::int64_t offset, const std::string& bytes) {
  for (std::int64_t at = offset; at < offset + Disk::as_length(bytes.size());) {
    std::int64_t until = std::min(offset + Disk::as_length(bytes.size()), (at / kPieceLength + 1) * kPieceLength);
    pending->units.push_back({at, bytes.substr(static_cast<std::size_t>(at - offset), static_cast<std::size_t>(until - at))});
    at = until;
  }
}

// The disk after the last sync in front of `end`, and what came after it: the bytes and sizes
// since the last sync of any kind, the records since the last that took them too.
void state_before(const std::vector<Operation>& operations, std::size_t end, const Disk& original, Disk* durable,
                  Pending* pending) {
  std::size_t last_sync = 0;
  std::size_t last_full_sync = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (operations[i].kind != Operation::sync) continue;
    last_sync = i + 1;
    if (operations[i].everything) last_full_sync = i + 1;
  }
  *durable = original;
  *pending = Pending{};
  Disk running = original;
  for (std::size_t i = 0; i < end; ++i) {
    const Operation& operation = operations[i];
    const bool is_record = operation.kind == Operation::record || operation.kind == Operation::unrecord;
    if (is_record ? i < last_full_sync : i < last_sync) {
      durable->apply(operation);
    } else {
      if (operation.kind == Operation::write) add_pieces(pending, operation.offset, operation.bytes);
      // A cut is a change of the size; the kernel writes only zeros over the rest of the page
      // at the new end, which may reach the disk without the size.
      if (operation.kind == Operation::size && operation.offset < running.size && operation.offset % kPieceLength != 0) {
        std::int64_t page_end = std::min(running.size, (operation.offset / kPieceLength + 1) * kPieceLength);
        add_pieces(pending, operation.offset, std::string(static_cast<std::size_t>(page_end - operation.offset), '\0'));
      }
    }
    running.apply(operation);
    if (i < last_sync && !is_record) continue;
    if (operation.kind == Operation::write || operation.kind == Operation::size) pending->sizes.push_back(running.size);
    if (is_record && i >= last_full_sync) pending->records.push_back({running.has_record, running.record});
  }
}

// The disk with the units `landed` says reached it, at a size and with a record of those taken.
Disk crashed(const Disk& durable, const Pending& pending, const std::vector<bool>& landed, std::size_t size_choice,
             std::size_t record_choice) {
  Disk disk = durable;
  for (std::size_t i = 0; i < pending.units.size(); ++i) {
    if (landed[i]) disk.write(pending.units[i].offset, pending.units[i].bytes);
  }
  if (size_choice > 0) disk.size = pending.sizes[size_choice - 1];
  if (record_choice > 0) {
    disk.has_record = pending.records[record_choice - 1].first;
    disk.record = pending.records[record_choice - 1].second;
  }
  return disk;
}

const RewriteSettings kSmallSteps = [] {
  RewriteSettings settings;
  settings.block_length = 1024;
  settings.largest_step = 16384;
  settings.shift_without_keep = kPieceLength;
  settings.largest_slot = 2048;
  return settings;
}();

class CrashStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As the program does: a lease broken by the test's own writes must not end it.
    prepare_process();
    testsupport::write_file(path_, "x");
    if (::setxattr(path_.c_str(), kRecordName, "x", 1, 0) != 0) GTEST_SKIP() << "this file system keeps no user attributes";
    ::removexattr(path_.c_str(), kRecordName);
  }

  // Runs -p on `before`, recording; gives the operations.
  std::vector<Operation> record_run(const std::string& before) {
    testsupport::write_file(path_, before);
    ::removexattr(path_.c_str(), kRecordName);
    LinuxFileLayer real;
    RecordingLayer files(real);
    ::testing::internal::CaptureStdout();
    int status = run_on_file(files, path_.c_str(), true, kSmallSteps);
    std::string output = ::testing::internal::GetCapturedStdout();
    if (files.open_handle() != kNoFile) real.close_file(files.open_handle());
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output, "");
    EXPECT_TRUE(testsupport::read_file(path_) == endsnip_model::prepend(endsnip_model::trim(before)));
    return files.operations;
  }

  // Puts `disk` on the file.
  void put_on_file(const Disk& disk) {
    testsupport::write_file(path_, disk.visible());
    if (disk.has_record) {
      ::setxattr(path_.c_str(), kRecordName, disk.record.data(), disk.record.size(), 0);
    } else {
      ::removexattr(path_.c_str(), kRecordName);
    }
  }

  // The file and its record as they stand.
  Disk on_file() {
    Disk disk;
    disk.bytes = testsupport::read_file(path_);
    disk.size = Disk::as_length(disk.bytes.size());
    char record[kLargestRecordLength];
    ssize_t length = ::getxattr(path_.c_str(), kRecordName, record, sizeof record);
    disk.has_record = length >= 0;
    if (length > 0) disk.record.assign(record, static_cast<std::size_t>(length));
    return disk;
  }

  // Runs a plain endsnip on `disk`, the layer recording what it changes where `recording`;
  // false, with a message, where the run ends other than as it must. Without a record on the
  // disk, the file must be as it was, cut, or whole, and the run trims it as any file; with
  // one, the run finishes the rewrite.
  bool finish_is_sound(const Disk& disk, const std::string& before, std::string* why,
                       std::vector<Operation>* recording = nullptr) {
    const std::string result = endsnip_model::prepend(endsnip_model::trim(before));
    const std::string file = disk.visible();
    if (!disk.has_record && file != before && file != endsnip_model::trim(before) && file != result) {
      *why = "no record, " + std::to_string(file.size()) + " bytes neither as they were nor whole";
      return false;
    }
    put_on_file(disk);
    LinuxFileLayer real;
    RecordingLayer files(real);
    ::testing::internal::CaptureStdout();
    int status = run_on_file(files, path_.c_str(), false, kSmallSteps);
    std::string output = ::testing::internal::GetCapturedStdout();
    // A failed run leaves its file to the end of the process; here the test ends it.
    if (files.open_handle() != kNoFile) real.close_file(files.open_handle());
    if (recording != nullptr) *recording = files.operations;
    std::string after = testsupport::read_file(path_);
    bool record_left = ::getxattr(path_.c_str(), kRecordName, nullptr, 0) >= 0;
    const std::string expected = disk.has_record ? result : endsnip_model::trim(file);
    if (status == 0 && after == expected && !record_left) return true;
    *why = "status " + std::to_string(status) + " \"" + output + "\", " + std::to_string(after.size()) + " bytes, " +
           (after == result ? "whole" : after == endsnip_model::trim(before) ? "as it was" : "neither as it was nor whole") +
           (record_left ? ", the record left" : "") + (disk.has_record ? ", from a record" : ", with no record");
    return false;
  }

  // The states a power cut may leave at each point of `operations` on `original`, every one
  // where they are few after a point, `sampled` of them where they are many; each goes to
  // `check`, which gives false to stop. Gives how many distinct states there were.
  template <typename Check>
  int for_each_state(const std::vector<Operation>& operations, const Disk& original, int sampled, Check check) {
    std::mt19937 random(20);
    std::set<std::string> seen;
    int states = 0;
    for (std::size_t end = 0; end <= operations.size(); ++end) {
      Disk durable;
      Pending pending;
      state_before(operations, end, original, &durable, &pending);
      const std::size_t units = pending.units.size();
      const std::size_t sizes = pending.sizes.size() + 1;
      const std::size_t records = pending.records.size() + 1;
      // Exhaustive up to this many states after one point, sampled beyond.
      constexpr std::size_t kExhaustive = 512;
      const bool every = units < 20 && (std::size_t{1} << units) * sizes * records <= kExhaustive;
      const std::size_t count = every ? (std::size_t{1} << units) * sizes * records : static_cast<std::size_t>(sampled);
      for (std::size_t pick = 0; pick < count; ++pick) {
        std::vector<bool> landed(units);
        std::size_t size_choice = 0;
        std::size_t record_choice = 0;
        if (every) {
          std::size_t rest = pick;
          size_choice = rest % sizes;
          rest /= sizes;
          record_choice = rest % records;
          rest /= records;
          for (std::size_t i = 0; i < units; ++i) landed[i] = ((rest >> i) & 1) != 0;
        } else {
          size_choice = random() % sizes;
          record_choice = random() % records;
          for (std::size_t i = 0; i < units; ++i) landed[i] = random() % 2 == 0;
        }
        Disk disk = crashed(durable, pending, landed, size_choice, record_choice);
        std::string key = disk.visible() + (disk.has_record ? "\1" + disk.record : "\0");
        if (!seen.insert(key).second) continue;
        ++states;
        if (!check(disk, end, operations.size())) return states;
      }
    }
    return states;
  }

  // Every crash state of a -p on `before`, and of every `second`-th run that finishes one, a
  // sample of its own crash states: gives how many first states there were.
  int check_every_state(const std::string& before, int second) {
    const std::vector<Operation> operations = record_run(before);
    Disk original;
    original.bytes = before;
    original.size = Disk::as_length(before.size());
    int finished = 0;
    return for_each_state(operations, original, 96, [&](const Disk& disk, std::size_t end, std::size_t all) {
      std::string why;
      std::vector<Operation> again;
      if (!finish_is_sound(disk, before, &why, &again)) {
        ADD_FAILURE() << "a power cut after operation " << end << " of " << all << ": " << why;
        return false;
      }
      if (!disk.has_record || ++finished % second != 0) return true;
      // A power cut while that run finished: the run after it finishes as well.
      return for_each_state(again, disk, 4, [&](const Disk& cut_again, std::size_t end_again, std::size_t all_again) {
               if (finish_is_sound(cut_again, before, &why)) return true;
               ADD_FAILURE() << "a power cut after operation " << end << " of " << all << ", then after "
                             << end_again << " of " << all_again << " of the next run: " << why << "\n"
                             << listing(operations) << "\n" << listing(again);
               return false;
             }) >= 0 &&
             !::testing::Test::HasFailure();
    });
  }

  testsupport::ScratchDirectory scratch_;
  std::string path_ = scratch_.file("cut");
};

std::string lines(std::size_t count, const std::string& line_end, std::size_t width) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += std::string(width, static_cast<char>('a' + i % 26)) + line_end;
  return text;
}

struct CrashCase {
  const char* name;
  std::string before;
};

// Fault: the run never synced. Of the states a power cut can leave, thousands ended with
// status 0 and a file that was neither the original nor the result: a record on the disk
// vouched for writes that never reached it, or an overwrite reached it before the record that
// allowed it.
TEST_F(CrashStateTest, APowerCutAtAnyMomentLeavesWhatTheNextRunFinishesExactly) {
  const CrashCase cases[] = {
      // Far more bare LFs than a piece: steps that keep nothing, then steps that keep it all.
      {"bare LF", std::string(6000, '\n') + lines(600, "\n", 40) + "end\n\r\n"},
      // Two bytes a piece kept, in steps of several pieces.
      {"CR LF", lines(1500, "\r\n", 30) + "end\r\n"},
      // The content moves a little more with every bare LF, past a piece.
      {"a final 0x1A", lines(600, "\r\n", 20) + lines(900, "\n", 8) + "last\r\n\x1a"},
      {"a small file", "one\ntwo\r\nthree\n\n"},
      // Longer than the new content: cut before the growth.
      {"a long trailing run", "a\nb\r\n" + std::string(20000, '\n')},
      {"nothing but line ends", "\r\n\n\r"},
      {"empty", ""},
  };
  for (const CrashCase& c : cases) {
    SCOPED_TRACE(c.name);
    int states = check_every_state(c.before, 16);
    std::printf("%s: %d states\n", c.name, states);
    EXPECT_GT(states, 0);
  }
}

}  // namespace
}  // namespace endsnip
