// ENDSNIP's file layer on Linux: each call looks at errno and retries an interrupted call.
//
// How a run holds its file: a probe descriptor refuses a file that another process has open
// for writing (a read lease is refused exactly then); the run's own descriptor is opened for
// update where allowed and carries an open-file-description lock on the whole file from the
// first open to the last close (a write lock where it may write, a read lock otherwise, turned
// into a write lock before a change), and, where the
// kernel grants one (file owner or CAP_LEASE), a write lease, which is granted only while no
// other descriptor has the file open and makes every later open wait until the run is done.
//
// The progress record of a rewrite is the extended attribute user.endsnip.rewrite of the file;
// a sync is fsync(2), which takes the data, the size and the attribute to the disk.
#pragma once

#include <csignal>

#include "file.h"

namespace endsnip {

// Signal dispositions for the whole run: a lease break (SIGIO), a standard output whose
// reader has gone (SIGPIPE) and a file-size limit (SIGXFSZ) come back as errors or not at
// all, instead of ending the process.
void prepare_process();

class LinuxFileLayer final : public FileLayer {
 public:
  FileHandle open_file(const char* name) override;
  int query_state(FileHandle file, FileState* state) override;
  std::int64_t read_at(FileHandle file, unsigned char* bytes, std::size_t length,
                       std::int64_t offset) override;
  int hold_for_change(FileHandle file) override;
  Space reserve_space(FileHandle file, std::int64_t size, std::int64_t new_length) override;
  int write_at(FileHandle file, const unsigned char* bytes, std::size_t length,
               std::int64_t offset) override;
  int set_size(FileHandle file, std::int64_t size) override;
  int sync_file(FileHandle file, Sync what) override;
  int find_data(FileHandle file, std::int64_t offset, std::int64_t size, std::int64_t* data_start,
                std::int64_t* data_end) override;
  bool writers_held_off(FileHandle file) override;
  std::int64_t read_record(FileHandle file, unsigned char* bytes, std::size_t length) override;
  int write_record(FileHandle file, const unsigned char* bytes, std::size_t length) override;
  int remove_record(FileHandle file) override;
  void defer_interruptions() override;
  void allow_interruptions() override;
  int close_file(FileHandle file) override;

 private:
  sigset_t mask_before_ {};
  bool deferring_ = false;
  // When the run's lease on `lease_file_` was last seen whole, on the monotonic clock.
  FileHandle lease_file_ = kNoFile;
  std::int64_t lease_seen_ = 0;
};

}  // namespace endsnip
