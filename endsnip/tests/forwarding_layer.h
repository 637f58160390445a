// A file layer for tests that passes every call on to another layer, after asking `before`
// whether to: a subclass can fail any one call on cue, pause the process there, or change
// the file the way another process would, and the layer keeps the order of the calls.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "file.h"

namespace endsnip_testing {

enum class Call {
  open_file,
  query_state,
  read_at,
  hold_for_change,
  reserve_space,
  write_at,
  set_size,
  defer_interruptions,
  allow_interruptions,
  close_file,
  read_record,
  write_record,
  remove_record,
  sync_file,
  find_data,
  writers_held_off,
};
inline constexpr std::size_t kCallKinds = 16;

// The call's name as the layer's method has it, such as "read_at".
const char* call_name(Call call);
// The call named so; false when there is none.
bool call_named(const std::string& name, Call* call);

class ForwardingLayer : public endsnip::FileLayer {
 public:
  explicit ForwardingLayer(endsnip::FileLayer& inner) : inner_(inner) {}

  // Called before each call with its number among the calls of its kind, from 1; false makes
  // the call fail without reaching the inner layer.
  virtual bool before(Call call, int ordinal);
  // Every call so far, in order.
  const std::vector<Call>& calls() const { return calls_; }
  // The handle the last open gave, while it has not been closed through this layer.
  endsnip::FileHandle open_handle() const { return open_handle_; }

  endsnip::FileHandle open_file(const char* name) override;
  int query_state(endsnip::FileHandle file, endsnip::FileState* state) override;
  std::int64_t read_at(endsnip::FileHandle file, unsigned char* bytes, std::size_t length,
                       std::int64_t offset) override;
  int hold_for_change(endsnip::FileHandle file) override;
  endsnip::Space reserve_space(endsnip::FileHandle file, std::int64_t size, std::int64_t new_length) override;
  int write_at(endsnip::FileHandle file, const unsigned char* bytes, std::size_t length,
               std::int64_t offset) override;
  int set_size(endsnip::FileHandle file, std::int64_t size) override;
  int sync_file(endsnip::FileHandle file, endsnip::Sync what) override;
  int find_data(endsnip::FileHandle file, std::int64_t offset, std::int64_t size, std::int64_t* data_start,
                std::int64_t* data_end) override;
  bool writers_held_off(endsnip::FileHandle file) override;
  std::int64_t read_record(endsnip::FileHandle file, unsigned char* bytes, std::size_t length) override;
  int write_record(endsnip::FileHandle file, const unsigned char* bytes, std::size_t length) override;
  int remove_record(endsnip::FileHandle file) override;
  void defer_interruptions() override;
  void allow_interruptions() override;
  int close_file(endsnip::FileHandle file) override;

 protected:
  endsnip::FileLayer& inner() { return inner_; }

 private:
  bool admit(Call call);

  endsnip::FileLayer& inner_;
  std::array<int, kCallKinds> counts_ {};
  std::vector<Call> calls_;
  endsnip::FileHandle open_handle_ = endsnip::kNoFile;
};

}  // namespace endsnip_testing
