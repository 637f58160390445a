// The Linux process side that every display system shares: the exit list, the caller's
// shared object and reply handle (checked before anything connects, and kept off descriptors
// 0 to 2), the text written into that object as it is received, the run's alarm, and the
// choice of the display that serves the clipboard calls.
#include "ferrit/linux/linux_platform.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ferrit/linux/linux_process.h"
#include "ferrit/seam/exit_list.h"

namespace ferrit {
namespace {

// The length word is 32 bits and counts the NUL, so no text can be longer than this.
using protocol::kMostTextBytes;
// Blocks up to this size come from the heap, so that each piece a display receives lands in
// memory already touched by the one before instead of in fresh pages.
constexpr int kHeapBlockBytes = 64 << 20;
// The text is received this much at a time into one buffer, which stays in the processor's
// cache between the read, the search for its NUL and the write into the caller's object.
constexpr std::size_t kStagingBytes = 256 << 10;
alignas(64) unsigned char g_staging[kStagingBytes];
// What the information word of the text format holds: the text is handed over as an address.
constexpr ULONG kTextFormatInfo = 0x0400;

// ---- Linux calls: each gives its own result, and errno where it failed -------------------

// What a failed write of the length word tells the run.
APIRET as_write_error(int error) {
  if (error == EPIPE) return ERROR_BROKEN_PIPE;
  return error == EBADF ? ERROR_INVALID_HANDLE : ERROR_WRITE_FAULT;
}

// True when `descriptor` is open for reading and writing: the caller's object must allow both.
bool open_for_both(int descriptor) {
  int flags = descriptor < 0 ? -1 : ::fcntl(descriptor, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) == O_RDWR;
}

int ignore_signal(int number) {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  return ::sigaction(number, &action, nullptr);
}

// ---- The shared object and handles -------------------------------------------------------

// What a failed write into the object tells the run.
APIRET as_object_error(int error) {
  if (error == EBADF || error == EPERM || error == EACCES) return ERROR_ACCESS_DENIED;
  return error == ENOSPC || error == ENOMEM || error == EFBIG ? ERROR_NOT_ENOUGH_MEMORY : ERROR_WRITE_FAULT;
}

// A descriptor number as the protocol carries it, or -1 when no descriptor can have it.
int as_descriptor(ULONG value) { return value > static_cast<ULONG>(INT_MAX) ? -1 : static_cast<int>(value); }

// The size of a regular file open on `descriptor`, or -1.
std::int64_t regular_file_size(int descriptor) {
  struct stat status {};
  if (descriptor < 0 || ::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) return -1;
  return static_cast<std::int64_t>(status.st_size);
}

// The value of `variable` when it names something, or null when it is unset or empty.
const char* named(EnvironmentLookup environment, const char* variable) {
  const char* value = environment(variable);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

}  // namespace

const char* process_environment(const char* name) { return std::getenv(name); }

LinuxPlatform::LinuxPlatform(Display* wayland, Display* x11, EnvironmentLookup environment, OwnedProcess& process)
    : wayland_(wayland), x11_(x11), environment_(environment), process_(process) {}

int LinuxPlatform::descriptor_of(ULONG value) const {
  for (int index = 0; index < moved_count_; ++index) {
    if (moved_[index].value == value) return moved_[index].descriptor;
  }
  return as_descriptor(value);
}

// The descriptor of the caller's handle `value`, moved above descriptors 0 to 2 when it is one
// of them; -1 when it names no open file.
int LinuxPlatform::take_handle(ULONG value) {
  int descriptor = descriptor_of(value);
  if (descriptor < 0 || ::fcntl(descriptor, F_GETFD) < 0) return -1;
  if (descriptor >= kStandardDescriptors || moved_count_ == kStandardDescriptors) return descriptor;
  int moved = ::fcntl(descriptor, F_DUPFD_CLOEXEC, kStandardDescriptors);
  if (moved < 0) return -1;
  moved_[moved_count_++] = MovedHandle{value, moved};
  return moved;
}

APIRET LinuxPlatform::DosQueryMem(ULONG shared_object) {
  int descriptor = take_handle(shared_object);
  struct stat status {};
  if (descriptor < 0 || ::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) return ERROR_INVALID_ADDRESS;
  shared_object_ = FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
  shared_object_known_ = true;
  return NO_ERROR;
}

APIRET LinuxPlatform::DosQueryHType(ULONG handle) {
  int descriptor = take_handle(handle);
  struct stat status {};
  if (descriptor < 0 || ::fstat(descriptor, &status) != 0) return ERROR_INVALID_HANDLE;
  int access = ::fcntl(descriptor, F_GETFL);
  if (access < 0 || (access & O_PATH) != 0) return ERROR_INVALID_HANDLE;
  if ((access & O_ACCMODE) != O_WRONLY && (access & O_ACCMODE) != O_RDWR) return ERROR_ACCESS_DENIED;
  // The same file under two handles, the same number twice included, would get the length
  // word written over the text block.
  if (shared_object_known_ && shared_object_.device == static_cast<std::uint64_t>(status.st_dev) &&
      shared_object_.inode == static_cast<std::uint64_t>(status.st_ino)) {
    return ERROR_ACCESS_DENIED;
  }
  return NO_ERROR;
}

Display* LinuxPlatform::display_for(HAB anchor_block) const {
  return anchor_block == kAnchorBlock ? display_ : nullptr;
}

APIRET LinuxPlatform::DosExitList(ULONG order_code, ExitRoutine routine) {
  return exit_list_request(order_code, routine);
}

HAB LinuxPlatform::WinInitialize(ULONG /*options*/) {
  if (initialized_) return 0;
  initialized_ = true;
  // A write to a reader that has gone, the caller or the display server, must fail, not kill us;
  // so must a write into the caller's object past the process's file-size limit.
  if (ignore_signal(SIGPIPE) != 0 || ignore_signal(SIGXFSZ) != 0) return 0;
  // A refusal (an allocator that does not take these options) costs only speed.
  (void)::mallopt(M_MMAP_THRESHOLD, kHeapBlockBytes);
  (void)::mallopt(M_TRIM_THRESHOLD, kHeapBlockBytes);
  std::int64_t deadline = now_milliseconds() + kRunBoundMilliseconds;
  run_deadline_ = deadline;
  // The caller's handles are above descriptor 2 by now, so nothing of theirs is replaced.
  if (!process_.take_over(deadline)) return 0;
  // A Wayland compositor without data-control leaves the clipboard to X11, as through Xwayland.
  const char* wayland_name = named(environment_, "WAYLAND_DISPLAY");
  const char* x11_name = named(environment_, "DISPLAY");
  if (wayland_ != nullptr && wayland_name != nullptr && wayland_->connect(wayland_name, environment_, deadline)) {
    display_ = wayland_;
  } else if (x11_ != nullptr && x11_name != nullptr && x11_->connect(x11_name, environment_, deadline)) {
    display_ = x11_;
  }
  return display_ != nullptr ? kAnchorBlock : 0;
}

HMQ LinuxPlatform::WinCreateMsgQueue(HAB anchor_block, LONG /*queue_size*/) {
  Display* display = display_for(anchor_block);
  return display != nullptr && display->prepare_receiver() ? kMessageQueue : 0;
}

// Connects the X11 display to the server that DISPLAY names and prepares its receiver, within
// the run's bound; false, with nothing of it held, when it cannot.
bool LinuxPlatform::prepare_x11() {
  const char* x11_name = named(environment_, "DISPLAY");
  if (x11_ == nullptr || x11_name == nullptr || !x11_->connect(x11_name, environment_, run_deadline_)) return false;
  if (x11_->prepare_receiver()) return true;
  x11_->remove_receiver();
  x11_->disconnect();
  return false;
}

// X11, prepared, serves the clipboard calls from now on: what Wayland held is let go at once,
// so that the clean-up finds X11's alone.
void LinuxPlatform::leave_wayland_for_x11() {
  wayland_->release_offer();
  wayland_->remove_receiver();
  wayland_->disconnect();
  display_ = x11_;
}

// The bridge check: true, with X11 prepared, when an X11 program owns the clipboard there, not
// the compositor that passes a Wayland program's text on to X11.
bool LinuxPlatform::x11_program_owns_clipboard(void* context) {
  auto* platform = static_cast<LinuxPlatform*>(context);
  if (!platform->prepare_x11()) return false;
  if (platform->x11_->holder() == Holder::own_client) {
    platform->text_on_x11_ = true;
    return true;
  }
  platform->x11_->remove_receiver();
  platform->x11_->disconnect();
  return false;
}

BOOL LinuxPlatform::WinQueryClipbrdFmtInfo(HAB anchor_block, ULONG format, ULONG* format_info) {
  Display* display = display_for(anchor_block);
  if (format != CF_TEXT || display == nullptr) return 0;
  bool offered = display->offers_text();
  if (!offered && display == wayland_ && wayland_->holder() == Holder::nobody && prepare_x11()) {
    leave_wayland_for_x11();
    offered = x11_->offers_text();
  }
  if (!offered) return 0;
  *format_info = kTextFormatInfo;
  return 1;
}

BOOL LinuxPlatform::WinOpenClipbrd(HAB anchor_block) {
  Display* display = display_for(anchor_block);
  return display != nullptr && display->hold_offer() ? 1 : 0;
}

ClipboardText LinuxPlatform::WinQueryClipbrdData(HAB anchor_block, ULONG format, ULONG shared_object) {
  Display* display = display_for(anchor_block);
  if (format != CF_TEXT || display == nullptr) return {};
  // The caller's reservation bounds the text worth receiving: it must hold the NUL as well.
  int descriptor = descriptor_of(shared_object);
  std::int64_t room = regular_file_size(descriptor);
  // The text is written into the object before access to it is asked for: the same rule.
  if (room < 1 || !open_for_both(descriptor)) return {};
  std::uint64_t most = std::min<std::uint64_t>(static_cast<std::uint64_t>(room) - 1, kMostTextBytes - 1);
  if (take_caller_object(&object_, descriptor) != 0) return {};
  text_ = text_buffer(TextSink{write_to_caller_object, read_from_caller_object, &object_}, g_staging, kStagingBytes,
                      most);
  text_on_x11_ = false;
  if (display == wayland_ && x11_ != nullptr && named(environment_, "DISPLAY") != nullptr) {
    wayland_->set_bridge_check(BridgeCheck{x11_program_owns_clipboard, this});
  }
  bool received = display->receive_text(text_) && text_.failed == 0;
  if (!received && text_on_x11_) {
    // The Wayland text given up is written over from the start.
    leave_wayland_for_x11();
    received = x11_->offers_text() && x11_->hold_offer() && x11_->receive_text(text_) && text_.failed == 0;
  }
  if (!received) {
    give_back_object();
    return {};
  }
  return ClipboardText{nullptr, static_cast<ULONG>(block_length(&text_))};
}

APIRET LinuxPlatform::DosGetSharedMem(ULONG shared_object, ULONG /*attributes*/) {
  int descriptor = descriptor_of(shared_object);
  int flags = descriptor < 0 ? -1 : ::fcntl(descriptor, F_GETFL);
  if (flags < 0) return ERROR_INVALID_ADDRESS;
  // A descriptor opened for appending is written through a mapping, which needs both.
  if ((flags & O_ACCMODE) != O_RDWR) return ERROR_ACCESS_DENIED;
  if (regular_file_size(descriptor) < 0) return ERROR_INVALID_ADDRESS;
  return NO_ERROR;
}

APIRET LinuxPlatform::DosSetMem(ULONG shared_object, ULONG length, ULONG /*flags*/) {
  std::int64_t size = regular_file_size(descriptor_of(shared_object));
  // The caller's size is its reservation; the object is never grown to make room. The pages
  // of the text were allocated as its bytes were written, so nothing is left to commit.
  if (size < 0 || static_cast<std::uint64_t>(length) > static_cast<std::uint64_t>(size)) return ERROR_INVALID_ADDRESS;
  committed_ = length;
  return NO_ERROR;
}

APIRET LinuxPlatform::copy_text_block(ULONG shared_object, const unsigned char* text, ULONG length) {
  if (length == 0 || length > committed_) return ERROR_INVALID_ADDRESS;
  int descriptor = descriptor_of(shared_object);
  if (text == nullptr) {
    // The text went into the object as it arrived: its NUL ends it here, the last byte
    // written before the length word.
    if (descriptor != object_.descriptor || length != block_length(&text_)) return ERROR_INVALID_ADDRESS;
    if (!finish_text(&text_)) return as_object_error(text_.failed);
  } else {
    int failed = take_caller_object(&object_, descriptor);
    if (failed == 0) failed = write_to_caller_object(&object_, 0, text, length);
    if (failed != 0) return as_object_error(failed);
  }
  // The protocol's one exception: once the block is whole, it stays, whatever the word's write
  // gives. Nothing else of ferrit's may stay beside it, such as an earlier answer's longer text.
  int failed = keep_caller_object_text(&object_, length);
  return failed == 0 ? NO_ERROR : as_object_error(failed);
}

void LinuxPlatform::give_back_object() {
  if (!holds_written_bytes(object_)) return;
  // The alarm must not end the process half way: the rest of the object would stay as ferrit
  // left it. A part that cannot be put back stays as it is; the run has failed all the same.
  process_.hold_alarm_exit(true);
  (void)give_back_caller_object(&object_);
  process_.hold_alarm_exit(false);
}

APIRET LinuxPlatform::DosWrite(ULONG handle, const void* buffer, ULONG length, ULONG* written) {
  int descriptor = descriptor_of(handle);
  if (descriptor < 0) return ERROR_INVALID_HANDLE;
  std::int64_t deadline = now_milliseconds() + kWaitMilliseconds;
  if (run_deadline_ != 0) deadline = std::min(deadline, run_deadline_);
  // The alarm interrupts a write that blocks all the same.
  if (!process_.alarm_at(deadline)) return ERROR_WRITE_FAULT;
  // The length word goes out whole or not at all: the reply handle is a stream.
  int failed = write_all(descriptor, static_cast<const unsigned char*>(buffer), length, -1, deadline);
  (void)process_.alarm_at(run_deadline_);
  if (failed != 0) return as_write_error(failed);
  *written = length;
  process_.note_reply_written();
  return NO_ERROR;
}

BOOL LinuxPlatform::WinCloseClipbrd(HAB anchor_block) {
  // A run that ends before its text block is whole, at whatever step, leaves nothing of
  // ferrit's behind.
  give_back_object();
  Display* display = display_for(anchor_block);
  if (display == nullptr) return 0;
  display->release_offer();
  return 1;
}

BOOL LinuxPlatform::WinDestroyMsgQueue(HMQ message_queue) {
  if (message_queue != kMessageQueue || display_ == nullptr) return 0;
  display_->remove_receiver();
  return 1;
}

BOOL LinuxPlatform::WinTerminate(HAB anchor_block) {
  Display* display = display_for(anchor_block);
  if (display == nullptr) return 0;
  display->disconnect();
  return 1;
}

}  // namespace ferrit
