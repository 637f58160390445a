// ENDSNIP's file layer on Windows. A handle is the system's file handle, opaque to the run.
//
// How a run holds its file: one CreateFileW from the first open to the last close, for update
// where that is allowed and for reading otherwise, sharing read access only. That is the
// system's own deny-write: the open is refused while another program has the file open for
// writing, and every later open for writing (another run's included) is refused until the
// close. The handle is not inherited. Names come as UTF-8, with unpaired surrogates kept
// (wide_names.h), and go to the system as UTF-16 again.
//
// A sync is FlushFileBuffers. No progress record is kept: an alternate data stream would need a second open by name of a
// file this run holds with deny-write sharing, wine keeps no such streams (it would make a
// file whose name has a colon), and FAT and exFAT have none. A rewrite on Windows is not
// resumable; it runs as where Linux can keep no record.
#pragma once

#include "file.h"

namespace endsnip {

// For the whole run: standard output in binary mode, so that the messages' CR LF stays CR LF;
// media errors returned as errors instead of a dialog; Ctrl-C, Ctrl-Break and the console's
// close handled by the layer, so that `defer_interruptions` can hold them off.
void prepare_process();

// The console control handler that `prepare_process` installs: outside a deferral it ends the
// process as the system would; during one it records the request, which then takes effect
// when interruptions are allowed again (for a close, after waiting for that). Tests call it
// directly, as a console is not always there to send the events.
int handle_interruption(unsigned long event);

class WindowsFileLayer final : public FileLayer {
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
  // The handles this layer opened for update; a run has one file open at a time.
  static constexpr int kMostOpenFiles = 4;
  FileHandle writable_[kMostOpenFiles] = {kNoFile, kNoFile, kNoFile, kNoFile};
  bool deferring_ = false;
};

}  // namespace endsnip
