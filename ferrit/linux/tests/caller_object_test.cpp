#include "ferrit/linux/caller_object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "shared_objects.h"

namespace ferrit {
namespace {

constexpr std::size_t kRoom = 1 << 20;
constexpr std::size_t kPiece = 100'000;
constexpr char kMarker = '#';

// The object a caller hands over, in each of the ways the tests make one.
enum class Made {
  fresh,             // a memfd with nothing written: a hole
  filled,            // a memfd full of the caller's bytes
  patchy,            // a memfd of the caller's bytes and holes, neither on a page's edge
  on_disk,           // the same in a file of the disk's, which has no name
  reserved,          // a memfd of zeros that fallocate reserved whole, so that no write can want room
  reserved_on_disk,  // the same in a file of the disk's
  fresh_on_disk,     // a file of the disk's with nothing written
};

bool on_disk(Made made) {
  return made == Made::on_disk || made == Made::reserved_on_disk || made == Made::fresh_on_disk;
}

bool write_at(int descriptor, const std::string& bytes, std::size_t offset) {
  return ::pwrite(descriptor, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
         static_cast<ssize_t>(bytes.size());
}

int make_object(Made made) {
  int descriptor = on_disk(made) ? ::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)
                                 : ::memfd_create("ferrit-test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (descriptor < 0 || ::ftruncate(descriptor, kRoom) != 0) return -1;
  bool written = true;
  if (made == Made::reserved || made == Made::reserved_on_disk) written = ::fallocate(descriptor, 0, 0, kRoom) == 0;
  if (made == Made::filled) written = write_at(descriptor, std::string(kRoom, kMarker), 0);
  if (made == Made::patchy || made == Made::on_disk) {
    written = write_at(descriptor, std::string(150'000, kMarker), 0) &&
              write_at(descriptor, std::string(123'457, '%'), 400'001) &&
              write_at(descriptor, std::string(1, '!'), kRoom - 1);
  }
  return written ? descriptor : -1;
}

using Snapshot = ferrittest::ObjectSnapshot;
using ferrittest::snapshot_of;

// The bytes of a text written piece by piece: each piece a letter of its own.
std::string piece_of(std::size_t index, std::size_t length) {
  return std::string(length, static_cast<char>('a' + index % 26));
}

int write_bytes(CallerObject* object, std::uint64_t offset, const std::string& bytes) {
  return write_to_caller_object(object, offset, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

TEST(CallerObject, GivesEveryKindOfObjectBackAsTheCallerLeftIt) {
  struct KindCase {
    std::string name;
    Made made;
    bool appending;  // handed over on a descriptor that writes only at the end
    bool copies;     // what the text writes over must be copied first
  };
  const KindCase kinds[] = {
      {"a fresh memfd", Made::fresh, false, false},
      {"a reused memfd", Made::filled, false, true},
      {"a memfd of bytes and holes", Made::patchy, false, true},
      {"a file on the disk of bytes and holes", Made::on_disk, false, true},
      {"a fresh memfd opened for appending", Made::fresh, true, false},
      {"a memfd of bytes and holes opened for appending", Made::patchy, true, true},
      // Zeros that a reservation holds are the caller's as much as any other bytes: a hole
      // made of them would take its reservation away.
      {"a memfd reserved whole", Made::reserved, false, true},
      {"a file on the disk reserved whole", Made::reserved_on_disk, false, true},
  };
  struct Piece {
    std::size_t offset;
    std::size_t length;
  };
  struct WriteCase {
    std::string name;
    std::vector<Piece> pieces;  // in the order they are written
  };
  const WriteCase writes[] = {
      {"a text in pieces", {{0, kPiece}, {kPiece, kPiece}, {2 * kPiece, kPiece}, {3 * kPiece, kPiece + 7}}},
      {"a conversion from the end",
       {{kRoom - 1 - kPiece, kPiece}, {kRoom - 1 - 2 * kPiece, kPiece}, {kRoom - 1 - 3 * kPiece, kPiece}}},
      {"one byte at the end", {{kRoom - 1, 1}}},
  };
  for (const KindCase& kind : kinds) {
    for (const WriteCase& write : writes) {
      SCOPED_TRACE(kind.name + ", " + write.name);
      int descriptor = make_object(kind.made);
      ASSERT_GE(descriptor, 0);
      Snapshot before = snapshot_of(descriptor);
      int given = descriptor;
      if (kind.appending) {
        given = ::open(("/proc/self/fd/" + std::to_string(descriptor)).c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
        ASSERT_GE(given, 0);
      }
      CallerObject object;
      ASSERT_EQ(take_caller_object(&object, given), 0);
      std::string expected = before.bytes;
      for (std::size_t index = 0; index < write.pieces.size(); ++index) {
        std::string piece = piece_of(index, write.pieces[index].length);
        ASSERT_EQ(write_bytes(&object, write.pieces[index].offset, piece), 0);
        expected.replace(write.pieces[index].offset, piece.size(), piece);
      }
      // Every piece lands at its place, whatever the descriptor.
      EXPECT_TRUE(snapshot_of(descriptor).bytes == expected);
      EXPECT_TRUE(holds_written_bytes(object));
      EXPECT_EQ(object.kept >= 0, kind.copies) << "a copy where there was only a hole, or none of the caller's bytes";
      EXPECT_EQ(give_back_caller_object(&object), 0);
      EXPECT_FALSE(holds_written_bytes(object));
      Snapshot after = snapshot_of(descriptor);
      EXPECT_EQ(after.size, before.size);
      EXPECT_TRUE(after.bytes == before.bytes);
      // Each hole the text filled is a hole again.
      EXPECT_EQ(after.blocks, before.blocks);
      if (given != descriptor) ::close(given);
      ::close(descriptor);
    }
  }
}

TEST(CallerObject, GivesBackNothingButWhatItWroteOver) {
  // The caller writes into its object while the text goes in, past where it has come: a hole
  // given back reaches no further than the block that the text's last byte is in, and not even
  // that where the caller's bytes are in it.
  constexpr std::size_t kText = 3 * kPiece + 5;
  struct WriteCase {
    std::string name;
    Made made;
    std::size_t offset;  // where the caller writes
  };
  const WriteCase cases[] = {
      {"far past the text", Made::fresh, kRoom - 100},
      {"in the block after the text's last", Made::fresh, (kText / 4096 + 1) * 4096 + 10},
      {"in the text's last block", Made::fresh, kText + 10},
      {"far past the text, in a file on the disk", Made::fresh_on_disk, kRoom - 100},
      {"in the text's last block, in a file on the disk", Made::fresh_on_disk, kText + 10},
  };
  const std::string written_meanwhile = "the caller's";
  for (const WriteCase& row : cases) {
    SCOPED_TRACE(row.name);
    int descriptor = make_object(row.made);
    ASSERT_GE(descriptor, 0);
    std::string expected = snapshot_of(descriptor).bytes;
    CallerObject object;
    ASSERT_EQ(take_caller_object(&object, descriptor), 0);
    ASSERT_EQ(write_bytes(&object, 0, piece_of(0, kPiece)), 0);
    ASSERT_TRUE(write_at(descriptor, written_meanwhile, row.offset));
    expected.replace(row.offset, written_meanwhile.size(), written_meanwhile);
    ASSERT_EQ(write_bytes(&object, kPiece, piece_of(1, kText - kPiece)), 0);
    EXPECT_EQ(give_back_caller_object(&object), 0);
    Snapshot after = snapshot_of(descriptor);
    EXPECT_EQ(after.size, static_cast<off_t>(kRoom));
    EXPECT_TRUE(after.bytes == expected) << "the caller's bytes are gone";
    // What the text filled is a hole again: no more is held than the caller's own block.
    struct stat status {};
    ASSERT_EQ(::fstat(descriptor, &status), 0);
    EXPECT_LE(status.st_blocks * 512, status.st_blksize);
    ::close(descriptor);
  }
}

TEST(CallerObject, RefusesAPiecePastTheObjectsSizeAndNeverGrowsIt) {
  struct CutCase {
    std::string name;
    Made made;
    bool appending;
    std::size_t cut_to;
  };
  const CutCase cases[] = {
      {"a fresh memfd cut below the text", Made::fresh, false, kPiece / 2},
      {"a reused memfd cut below the text", Made::filled, false, kPiece / 2},
      {"a reused memfd cut below the next piece", Made::filled, false, kPiece + 10},
      {"a reused memfd opened for appending, cut below the text", Made::filled, true, kPiece / 2},
      {"a fresh memfd opened for appending, cut below the next piece", Made::fresh, true, kPiece + 10},
  };
  for (const CutCase& row : cases) {
    SCOPED_TRACE(row.name);
    int descriptor = make_object(row.made);
    ASSERT_GE(descriptor, 0);
    Snapshot before = snapshot_of(descriptor);
    int given = row.appending
                    ? ::open(("/proc/self/fd/" + std::to_string(descriptor)).c_str(), O_RDWR | O_APPEND | O_CLOEXEC)
                    : descriptor;
    CallerObject object;
    ASSERT_EQ(take_caller_object(&object, given), 0);
    ASSERT_EQ(write_bytes(&object, 0, piece_of(0, kPiece)), 0);
    ASSERT_EQ(::ftruncate(descriptor, static_cast<off_t>(row.cut_to)), 0);
    EXPECT_EQ(write_bytes(&object, kPiece, piece_of(1, kPiece)), ENOSPC);
    EXPECT_EQ(snapshot_of(descriptor).size, static_cast<off_t>(row.cut_to));
    // What the caller left below its cut is back; what it cut stays cut.
    EXPECT_EQ(give_back_caller_object(&object), 0);
    Snapshot after = snapshot_of(descriptor);
    EXPECT_EQ(after.size, static_cast<off_t>(row.cut_to));
    EXPECT_TRUE(after.bytes == before.bytes.substr(0, row.cut_to));
    if (given != descriptor) ::close(given);
    ::close(descriptor);
  }
}

TEST(CallerObject, NeverTakesAPieceThatTheObjectWasCutUnder) {
  // The caller cuts its object once, at a moment of its own, while pieces go in one after
  // another. A cut that comes between the look at the size and the write lets the write grow the
  // object back to its piece's end; that piece must not count as written.
  constexpr int kTrials = 200;
  constexpr std::size_t kPieceBytes = 256 << 10;
  constexpr std::size_t kPieces = 64;
  constexpr std::size_t kCutTo = 4096;
  constexpr int kLatestCutMicroseconds = 4000;
  const std::string piece = piece_of(0, kPieceBytes);
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    int descriptor = ::memfd_create("ferrit-test", MFD_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(::ftruncate(descriptor, static_cast<off_t>(kPieces * kPieceBytes)), 0);
    CallerObject object;
    ASSERT_EQ(take_caller_object(&object, descriptor), 0);
    std::thread cutter([descriptor, trial] {
      std::this_thread::sleep_for(std::chrono::microseconds(trial * 7919 % kLatestCutMicroseconds));
      EXPECT_EQ(::ftruncate(descriptor, kCutTo), 0);
    });
    std::uint64_t written_end = 0;
    for (std::size_t index = 0; index < kPieces; ++index) {
      if (write_bytes(&object, index * kPieceBytes, piece) != 0) break;
      written_end = (index + 1) * kPieceBytes;
    }
    cutter.join();
    struct stat status {};
    ASSERT_EQ(::fstat(descriptor, &status), 0);
    if (status.st_size != static_cast<off_t>(kCutTo)) {
      EXPECT_LT(written_end, static_cast<std::uint64_t>(status.st_size))
          << "a piece that grew the cut object back counted";
    }
    EXPECT_EQ(give_back_caller_object(&object), 0);
    ::close(descriptor);
  }
}

// Runs `body` in a child process, so that a signal that ends it cannot end the test program;
// how the child ended, as waitpid tells it.
int status_of_child(const std::function<int()>& body) {
  pid_t child = ::fork();
  if (child == 0) ::_exit(body());
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

TEST(CallerObject, EndsAWriteThroughAMappingWithAnErrorWhenTheObjectIsCutUnderIt) {
  // The caller cuts its object and gives it its size back again and again, while pieces go in
  // through a mapping: a piece the cut reaches fails, and no fault ends the process.
  constexpr int kPieces = 30000;
  constexpr int kPassed = 0;
  int status = status_of_child([] {
    int descriptor = make_object(Made::fresh);
    int given = ::open(("/proc/self/fd/" + std::to_string(descriptor)).c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (descriptor < 0 || given < 0) return 10;
    CallerObject object;
    if (take_caller_object(&object, given) != 0 || object.mapped_page_bytes == 0) return 11;
    std::atomic<bool> writing{true};
    std::atomic<bool> cut{true};
    std::thread cutter([&] {
      while (writing.load() && cut.load()) {
        cut = ::ftruncate(descriptor, 4096) == 0 && ::ftruncate(descriptor, kRoom) == 0;
      }
    });
    const std::string piece = piece_of(0, kPiece);
    int refused = 0;
    for (int index = 0; index < kPieces; ++index) {
      int failed = write_bytes(&object, static_cast<std::uint64_t>(index % 8) * kPiece, piece);
      if (failed != 0 && failed != ENOSPC && failed != EFAULT) return 12;
      refused += failed != 0 ? 1 : 0;
    }
    writing.store(false);
    cutter.join();
    if (!cut.load()) return 13;
    return refused > 0 ? kPassed : 14;
  });
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, kPassed);
}

TEST(CallerObject, ReportsWhatItCannotGiveBackAndGivesBackTheRest) {
  int descriptor = make_object(Made::filled);
  ASSERT_GE(descriptor, 0);
  CallerObject object;
  ASSERT_EQ(take_caller_object(&object, descriptor), 0);
  ASSERT_EQ(write_bytes(&object, 0, piece_of(0, kPiece)), 0);
  // The caller seals its object against writes under the run: nothing can be put back.
  ASSERT_EQ(::fcntl(descriptor, F_ADD_SEALS, F_SEAL_WRITE), 0);
  EXPECT_EQ(give_back_caller_object(&object), EPERM);
  EXPECT_FALSE(holds_written_bytes(object));
  ::close(descriptor);
}

TEST(CallerObject, LeavesTheWholeObjectToGiveBackWhenWhatLiesPastTheTextCannotBe) {
  // What lies past the text cannot be put back for now (a file-size limit): the text is not let
  // stay either, so that the run's failure gives back all of it once it can.
  constexpr int kPassed = 0;
  int status = status_of_child([] {
    int descriptor = make_object(Made::filled);
    if (descriptor < 0 || ::signal(SIGXFSZ, SIG_IGN) == SIG_ERR) return 10;
    Snapshot before = snapshot_of(descriptor);
    CallerObject object;
    if (take_caller_object(&object, descriptor) != 0 || write_bytes(&object, 0, piece_of(1, 3 * kPiece)) != 0 ||
        write_bytes(&object, 0, piece_of(3, kPiece)) != 0) {
      return 11;
    }
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return 12;
    struct rlimit lowered = limit;
    lowered.rlim_cur = 2 * kPiece;
    if (::setrlimit(RLIMIT_FSIZE, &lowered) != 0) return 13;
    if (keep_caller_object_text(&object, kPiece) != EFBIG) return 14;
    if (!holds_written_bytes(object)) return 15;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 16;
    if (give_back_caller_object(&object) != 0) return 17;
    return snapshot_of(descriptor).bytes == before.bytes ? kPassed : 18;
  });
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, kPassed);
}

TEST(CallerObject, LetsTheTextStayOnceItIsKeptAndGivesBackWhatLiesPastIt) {
  for (Made made : {Made::fresh, Made::filled, Made::patchy}) {
    SCOPED_TRACE(static_cast<int>(made));
    int descriptor = make_object(made);
    ASSERT_GE(descriptor, 0);
    Snapshot before = snapshot_of(descriptor);
    CallerObject object;
    ASSERT_EQ(take_caller_object(&object, descriptor), 0);
    // An answer given up on, then a shorter one that is the text.
    ASSERT_EQ(write_bytes(&object, 0, piece_of(1, 3 * kPiece)), 0);
    const std::string text = piece_of(3, kPiece);
    ASSERT_EQ(write_bytes(&object, 0, text), 0);
    EXPECT_EQ(keep_caller_object_text(&object, kPiece), 0);
    EXPECT_FALSE(holds_written_bytes(object));
    EXPECT_EQ(give_back_caller_object(&object), 0);
    Snapshot after = snapshot_of(descriptor);
    EXPECT_TRUE(after.bytes == text + before.bytes.substr(kPiece));
    EXPECT_EQ(after.size, before.size);
    ::close(descriptor);
  }
}

}  // namespace
}  // namespace ferrit
