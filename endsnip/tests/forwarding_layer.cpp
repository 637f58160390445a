/*
 * Puts a checkpoint in front of another file layer. Each forwarding method first goes through
 * `admit`, which logs the call, counts it and asks the virtual `before` for a verdict; on true the
 * arguments go to the inner layer unchanged, on false the method returns a failure value of its
 * own. The log, the counts and the last opened handle are the state the methods share.
 */
#include "forwarding_layer.h"

namespace endsnip_testing {
namespace {

// Indexed by the value of `Call`, so the order here must match the enum's: `read_at` is 2 and
// finds the third name.
constexpr const char* kNames[kCallKinds] = {
    "open_file", "query_state", "read_at",    "hold_for_change", "reserve_space",
    "write_at",  "set_size",    "defer_interruptions", "allow_interruptions", "close_file",      "read_record",
    "write_record", "remove_record", "sync_file", "find_data", "writers_held_off",
};

}  // namespace

const char* call_name(Call call) { return kNames[static_cast<std::size_t>(call)]; }

// Compares whole names exactly; `*call` is left as it was when nothing matches.
bool call_named(const std::string& name, Call* call) {
  for (std::size_t i = 0; i < kCallKinds; ++i) {
    if (name == kNames[i]) {
      *call = static_cast<Call>(i);
      return true;
    }
  }
  return false;
}

bool ForwardingLayer::before(Call, int) { return true; }

// Logs and counts before asking, so refused calls count too: if the second `read_at` is refused,
// the next one has ordinal 3. Inside `before`, `calls().back()` is the call being decided.
bool ForwardingLayer::admit(Call call) {
  calls_.push_back(call);
  return before(call, ++counts_[static_cast<std::size_t>(call)]);
}

// A refused open also forgets the handle of an earlier one.
endsnip::FileHandle ForwardingLayer::open_file(const char* name) {
  open_handle_ = admit(Call::open_file) ? inner_.open_file(name) : endsnip::kNoFile;
  return open_handle_;
}

// On refusal `*state` is not written.
int ForwardingLayer::query_state(endsnip::FileHandle file, endsnip::FileState* state) {
  return admit(Call::query_state) ? inner_.query_state(file, state) : -1;
}

std::int64_t ForwardingLayer::read_at(endsnip::FileHandle file, unsigned char* bytes, std::size_t length,
                                      std::int64_t offset) {
  return admit(Call::read_at) ? inner_.read_at(file, bytes, length, offset) : -1;
}

int ForwardingLayer::hold_for_change(endsnip::FileHandle file) {
  return admit(Call::hold_for_change) ? inner_.hold_for_change(file) : -1;
}

endsnip::Space ForwardingLayer::reserve_space(endsnip::FileHandle file, std::int64_t size, std::int64_t new_length) {
  return admit(Call::reserve_space) ? inner_.reserve_space(file, size, new_length) : endsnip::Space::none;
}

int ForwardingLayer::write_at(endsnip::FileHandle file, const unsigned char* bytes, std::size_t length,
                              std::int64_t offset) {
  return admit(Call::write_at) ? inner_.write_at(file, bytes, length, offset) : -1;
}

int ForwardingLayer::set_size(endsnip::FileHandle file, std::int64_t size) {
  return admit(Call::set_size) ? inner_.set_size(file, size) : -1;
}

int ForwardingLayer::sync_file(endsnip::FileHandle file, endsnip::Sync what) {
  return admit(Call::sync_file) ? inner_.sync_file(file, what) : -1;
}

int ForwardingLayer::find_data(endsnip::FileHandle file, std::int64_t offset, std::int64_t size,
                               std::int64_t* data_start, std::int64_t* data_end) {
  return admit(Call::find_data) ? inner_.find_data(file, offset, size, data_start, data_end) : -1;
}

bool ForwardingLayer::writers_held_off(endsnip::FileHandle file) {
  return admit(Call::writers_held_off) && inner_.writers_held_off(file);
}

std::int64_t ForwardingLayer::read_record(endsnip::FileHandle file, unsigned char* bytes, std::size_t length) {
  return admit(Call::read_record) ? inner_.read_record(file, bytes, length) : -1;
}

int ForwardingLayer::write_record(endsnip::FileHandle file, const unsigned char* bytes, std::size_t length) {
  return admit(Call::write_record) ? inner_.write_record(file, bytes, length) : -1;
}

int ForwardingLayer::remove_record(endsnip::FileHandle file) {
  return admit(Call::remove_record) ? inner_.remove_record(file) : -1;
}

// With no result to return, a refusal here is silent to the caller.
void ForwardingLayer::defer_interruptions() {
  if (admit(Call::defer_interruptions)) inner_.defer_interruptions();
}

void ForwardingLayer::allow_interruptions() {
  if (admit(Call::allow_interruptions)) inner_.allow_interruptions();
}

int ForwardingLayer::close_file(endsnip::FileHandle file) {
  // Refused before the handle is cleared, since the inner file has not been closed.
  if (!admit(Call::close_file)) return -1;
  // Cleared before the inner close, thus whatever that returns.
  if (file == open_handle_) open_handle_ = endsnip::kNoFile;
  return inner_.close_file(file);
}

}  // namespace endsnip_testing
