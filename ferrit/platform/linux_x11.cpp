// The Linux platform: the shared object and handles through system calls, and the clipboard
// through xcb; no other file of the product sees X.
#include "linux_x11.h"

#include "exit_list.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

namespace ferrit {
namespace {

// An owner that has not answered within this long is taken to have no text for us: its user
// gets a failure, never a hang.
constexpr int kAnswerTimeoutMilliseconds = 3000;
// A property is read this many 32-bit units at a time (4 MiB): some servers wrap the byte
// count of much larger replies and return nothing.
constexpr std::uint32_t kPieceUnits = 1u << 20;
// The length word is 32 bits and counts the NUL, so no text can be longer than this.
constexpr std::uint64_t kMostTextBytes = 0xFFFFFFFEull;
// Events kept aside while a reply is awaited; the owner sends us a handful at most.
constexpr int kMostPendingEvents = 64;
// Replies up to this size come from the heap, so that each chunk of a transfer lands in memory
// already touched by the one before instead of in fresh pages.
constexpr int kHeapReplyBytes = 64 << 20;
// The property on our window that owners write the clipboard's data into.
constexpr char kTransferPropertyName[] = "FERRIT_SELECTION";

// ---- Linux calls: each gives its own result, and errno where it failed -------------------

int fcntl_flags(int descriptor) {
  int flags = ::fcntl(descriptor, F_GETFL);
  return flags;
}

int stat_descriptor(int descriptor, struct stat* status) {
  int result = ::fstat(descriptor, status);
  return result;
}

void* map_memory(std::size_t length, int protection, int flags, int descriptor) {
  void* address = ::mmap(nullptr, length, protection, flags, descriptor, 0);
  return address;
}

ssize_t write_once(int descriptor, const void* buffer, std::size_t length) {
  ssize_t written;
  do written = ::write(descriptor, buffer, length); while (written < 0 && errno == EINTR);
  return written;
}

int ignore_signal(int number) {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  int result = ::sigaction(number, &action, nullptr);
  return result;
}

int advise_memory(void* address, std::size_t length, int advice) {
  int result = ::madvise(address, length, advice);
  return result;
}

int set_allocation_option(int option, int value) {
  int result = ::mallopt(option, value);  // 1 on success, as mallopt reports it
  return result;
}

int wait_readable(int descriptor, int milliseconds) {
  struct pollfd watched {descriptor, POLLIN, 0};
  int ready;
  do ready = ::poll(&watched, 1, milliseconds); while (ready < 0 && errno == EINTR);
  return ready;
}

std::int64_t now_milliseconds() {
  struct timespec now {};
  if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// ---- The shared object and handles -------------------------------------------------------

// A descriptor number as the protocol carries it, or -1 when no descriptor can have it.
int as_descriptor(ULONG value) { return value > static_cast<ULONG>(INT_MAX) ? -1 : static_cast<int>(value); }

// The size of a regular file open on `descriptor`, or -1.
std::int64_t regular_file_size(int descriptor) {
  struct stat status {};
  if (descriptor < 0 || stat_descriptor(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) return -1;
  return static_cast<std::int64_t>(status.st_size);
}

// ---- The received text -------------------------------------------------------------------

// The clipboard's text as it arrives: one mapping as large as the caller will accept, whose
// pages are touched only as bytes land in them.
struct TextBuffer {
  unsigned char* bytes = nullptr;
  std::uint64_t most = 0;     // text bytes that can still be handed over
  std::uint64_t length = 0;   // text bytes kept, up to the first NUL
  std::uint64_t seen = 0;     // every byte received, for the bound on what follows a NUL
  bool complete = false;      // a NUL has ended the text
};

enum class Take { more, enough, refused };

Take take_bytes(TextBuffer* text, const unsigned char* bytes, std::size_t count) {
  text->seen += count;
  if (text->complete) return text->seen > text->most ? Take::enough : Take::more;
  const void* nul = std::memchr(bytes, 0, count);
  std::size_t kept = nul == nullptr ? count : static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - bytes);
  if (text->length + kept > text->most) return Take::refused;
  std::memcpy(text->bytes + text->length, bytes, kept);
  text->length += kept;
  text->complete = nul != nullptr;
  return Take::more;
}

// ---- The X11 clipboard -------------------------------------------------------------------

// The text targets asked for, in this order of preference: UTF8_STRING, STRING, TEXT.
constexpr int kTextTargetCount = 3;

enum AtomIndex { kClipboard, kTargets, kUtf8String, kText, kIncr, kTransfer, kAtomCount };
constexpr const char* kAtomNames[kAtomCount] = {"CLIPBOARD", "TARGETS", "UTF8_STRING", "TEXT", "INCR",
                                                kTransferPropertyName};

class LinuxX11Platform final : public Platform {
 public:
  APIRET DosExitList(ULONG order_code, ExitRoutine routine) override;
  HAB WinInitialize(ULONG options) override;
  HMQ WinCreateMsgQueue(HAB anchor_block, LONG queue_size) override;
  BOOL WinQueryClipbrdFmtInfo(HAB anchor_block, ULONG format, ULONG* format_info) override;
  BOOL WinOpenClipbrd(HAB anchor_block) override;
  const unsigned char* WinQueryClipbrdData(HAB anchor_block, ULONG format, ULONG shared_object) override;
  APIRET DosGetSharedMem(ULONG shared_object, ULONG attributes) override;
  APIRET DosSetMem(ULONG shared_object, ULONG length, ULONG flags, unsigned char** base) override;
  APIRET DosWrite(ULONG handle, const void* buffer, ULONG length, ULONG* written) override;
  BOOL WinCloseClipbrd(HAB anchor_block) override;
  BOOL WinDestroyMsgQueue(HMQ message_queue) override;
  BOOL WinTerminate(HAB anchor_block) override;

 private:
  bool healthy() const { return connection_ != nullptr && xcb_connection_has_error(connection_) == 0; }
  bool pump(std::int64_t deadline);
  bool keep_event(xcb_generic_event_t* event);
  template <typename Reply> Reply* wait_reply(unsigned int sequence);
  xcb_generic_event_t* wait_event(bool (*wanted)(const xcb_generic_event_t*, const LinuxX11Platform&),
                                  std::int64_t deadline);
  xcb_atom_t convert(xcb_atom_t target);
  template <typename Sink> bool read_property(Sink sink);
  bool receive_incrementally(TextBuffer* text);

  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_window_t window_ = 0;
  xcb_atom_t atoms_[kAtomCount] = {};
  xcb_atom_t text_targets_[kTextTargetCount] = {};  // the text targets offered, best first
  int text_target_count_ = 0;
  unsigned int deleted_at_ = 0;    // the request that last deleted the transfer property
  unsigned int converted_at_ = 0;  // the request that last asked the owner for data
  xcb_generic_event_t* pending_[kMostPendingEvents] = {};
  int pending_count_ = 0;
  bool overflowed_ = false;
  TextBuffer text_;
};

APIRET LinuxX11Platform::DosExitList(ULONG order_code, ExitRoutine routine) {
  return exit_list_request(order_code, routine);
}

HAB LinuxX11Platform::WinInitialize(ULONG /*options*/) {
  // A write to a reader that has gone, the caller or the X server, must fail, not kill us.
  if (ignore_signal(SIGPIPE) != 0) return 0;
  // A refusal (an allocator that does not take these options) costs only speed.
  (void)set_allocation_option(M_MMAP_THRESHOLD, kHeapReplyBytes);
  (void)set_allocation_option(M_TRIM_THRESHOLD, kHeapReplyBytes);
  int screen_number = 0;
  xcb_connection_t* connection = xcb_connect(nullptr, &screen_number);
  if (xcb_connection_has_error(connection) != 0) {
    xcb_disconnect(connection);
    return 0;
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int index = 0; index < screen_number && screens.rem > 0; ++index) xcb_screen_next(&screens);
  if (screens.rem == 0) {
    xcb_disconnect(connection);
    return 0;
  }
  connection_ = connection;
  root_ = screens.data->root;
  return 1;
}

bool LinuxX11Platform::keep_event(xcb_generic_event_t* event) {
  if (pending_count_ == kMostPendingEvents) {
    std::free(event);
    overflowed_ = true;
    return false;
  }
  pending_[pending_count_++] = event;
  return true;
}

// Reads what the server has sent, waiting for it until `deadline`; false when nothing came.
bool LinuxX11Platform::pump(std::int64_t deadline) {
  int remaining = static_cast<int>(std::max<std::int64_t>(0, deadline - now_milliseconds()));
  if (wait_readable(xcb_get_file_descriptor(connection_), remaining) <= 0) return false;
  // Polling for an event reads the socket, replies included; the events are kept for later.
  while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
    if (!keep_event(event)) return false;
  }
  return healthy();
}

template <typename Reply>
Reply* LinuxX11Platform::wait_reply(unsigned int sequence) {
  if (xcb_flush(connection_) <= 0) return nullptr;
  std::int64_t deadline = now_milliseconds() + kAnswerTimeoutMilliseconds;
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(connection_, sequence, &reply, &error) != 0) {
      std::free(error);
      return static_cast<Reply*>(reply);
    }
    if (!healthy() || overflowed_ || !pump(deadline)) return nullptr;
  }
}

xcb_generic_event_t* LinuxX11Platform::wait_event(
    bool (*wanted)(const xcb_generic_event_t*, const LinuxX11Platform&), std::int64_t deadline) {
  if (xcb_flush(connection_) <= 0) return nullptr;
  for (;;) {
    for (int index = 0; index < pending_count_; ++index) {
      xcb_generic_event_t* event = pending_[index];
      if (wanted(event, *this)) {
        std::copy(pending_ + index + 1, pending_ + pending_count_, pending_ + index);
        --pending_count_;
        return event;
      }
    }
    // What we are not waiting for now will not be wanted later either.
    for (int index = 0; index < pending_count_; ++index) std::free(pending_[index]);
    pending_count_ = 0;
    if (!healthy() || !pump(deadline)) return nullptr;
  }
}

HMQ LinuxX11Platform::WinCreateMsgQueue(HAB /*anchor_block*/, LONG /*queue_size*/) {
  if (!healthy()) return 0;
  xcb_window_t window = xcb_generate_id(connection_);
  const std::uint32_t events[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
  // An input-only window that is never mapped: the owner needs somewhere to put the data.
  xcb_void_cookie_t created = xcb_create_window_checked(
      connection_, 0, window, root_, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
      XCB_CW_EVENT_MASK, events);
  xcb_intern_atom_cookie_t cookies[kAtomCount];
  for (int index = 0; index < kAtomCount; ++index) {
    cookies[index] = xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(kAtomNames[index])),
                                     kAtomNames[index]);
  }
  bool interned = true;
  for (int index = 0; index < kAtomCount; ++index) {
    xcb_intern_atom_reply_t* reply = wait_reply<xcb_intern_atom_reply_t>(cookies[index].sequence);
    interned = interned && reply != nullptr;
    if (reply != nullptr) atoms_[index] = reply->atom;
    std::free(reply);
  }
  // The atoms' replies came after the window request, so its error, if any, is already here.
  xcb_generic_error_t* error = interned ? xcb_request_check(connection_, created) : nullptr;
  if (!interned || error != nullptr) {
    std::free(error);
    return 0;
  }
  window_ = window;
  return window;
}

// Asks the clipboard's owner for `target` and waits for its answer: the property it wrote,
// or none.
xcb_atom_t LinuxX11Platform::convert(xcb_atom_t target) {
  converted_at_ =
      xcb_convert_selection(connection_, window_, atoms_[kClipboard], target, atoms_[kTransfer], XCB_CURRENT_TIME)
          .sequence;
  auto notified = [](const xcb_generic_event_t* event, const LinuxX11Platform& self) {
    if ((event->response_type & 0x7F) != XCB_SELECTION_NOTIFY) return false;
    auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event);
    // An answer sent before this request belongs to an earlier one.
    auto since = static_cast<std::int16_t>(notify->sequence - static_cast<std::uint16_t>(self.converted_at_));
    return notify->requestor == self.window_ && notify->selection == self.atoms_[kClipboard] && since >= 0;
  };
  xcb_generic_event_t* event = wait_event(notified, now_milliseconds() + kAnswerTimeoutMilliseconds);
  if (event == nullptr) return XCB_NONE;
  xcb_atom_t property = reinterpret_cast<xcb_selection_notify_event_t*>(event)->property;
  std::free(event);
  return property;
}

// One piece of a property as the server gave it.
struct Piece {
  xcb_atom_t type;
  std::uint8_t format;
  const unsigned char* bytes;
  std::size_t length;
};

// Reads the whole transfer property in bounded pieces, handing each to `sink`, which says
// whether to go on; the server deletes the property once its last piece has been read.
template <typename Sink>
bool LinuxX11Platform::read_property(Sink sink) {
  std::uint32_t offset = 0;
  for (;;) {
    xcb_get_property_cookie_t cookie =
        xcb_get_property(connection_, 1, window_, atoms_[kTransfer], XCB_GET_PROPERTY_TYPE_ANY, offset, kPieceUnits);
    xcb_get_property_reply_t* reply = wait_reply<xcb_get_property_reply_t>(cookie.sequence);
    if (reply == nullptr) return false;
    int length = xcb_get_property_value_length(reply);
    bool going_on = reply->type != XCB_NONE && length >= 0 &&
                    sink(Piece{reply->type, reply->format, static_cast<const unsigned char*>(xcb_get_property_value(reply)),
                               static_cast<std::size_t>(length)});
    bool last = reply->bytes_after == 0;
    if (last) deleted_at_ = cookie.sequence;
    std::free(reply);
    if (!going_on) return false;
    if (last) return true;
    offset += static_cast<std::uint32_t>(length) / 4;
  }
}

BOOL LinuxX11Platform::WinQueryClipbrdFmtInfo(HAB /*anchor_block*/, ULONG format, ULONG* format_info) {
  if (format != CF_TEXT || window_ == 0 || !healthy()) return 0;
  // With no owner the server itself answers at once with no property.
  if (convert(atoms_[kTargets]) == XCB_NONE) return 0;
  const xcb_atom_t preferred[kTextTargetCount] = {atoms_[kUtf8String], XCB_ATOM_STRING, atoms_[kText]};
  bool offered_ranks[kTextTargetCount] = {};
  auto scan = [&](const Piece& piece) {
    // Owners label the list ATOM or, in older ones, TARGETS.
    if ((piece.type != XCB_ATOM_ATOM && piece.type != atoms_[kTargets]) || piece.format != 32) return false;
    for (std::size_t at = 0; at + sizeof(xcb_atom_t) <= piece.length; at += sizeof(xcb_atom_t)) {
      xcb_atom_t offered;
      std::memcpy(&offered, piece.bytes + at, sizeof offered);
      for (int rank = 0; rank < kTextTargetCount; ++rank) {
        if (offered == preferred[rank]) offered_ranks[rank] = true;
      }
    }
    return true;
  };
  if (!read_property(scan)) return 0;
  text_target_count_ = 0;
  for (int rank = 0; rank < kTextTargetCount; ++rank) {
    if (offered_ranks[rank]) text_targets_[text_target_count_++] = preferred[rank];
  }
  if (text_target_count_ == 0) return 0;
  *format_info = static_cast<ULONG>(text_targets_[0]);
  return 1;
}

BOOL LinuxX11Platform::WinOpenClipbrd(HAB /*anchor_block*/) {
  // X has no clipboard lock: the selection stays with its owner, and the open state is ours.
  return text_target_count_ > 0 && healthy() ? 1 : 0;
}

// INCR: each deletion of the property asks the owner for its next chunk, and an empty chunk
// ends the transfer.
bool LinuxX11Platform::receive_incrementally(TextBuffer* text) {
  auto new_value = [](const xcb_generic_event_t* event, const LinuxX11Platform& self) {
    if ((event->response_type & 0x7F) != XCB_PROPERTY_NOTIFY) return false;
    auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
    // A new value from before our last deletion is one we have read already.
    auto since = static_cast<std::int16_t>(notify->sequence - static_cast<std::uint16_t>(self.deleted_at_));
    return notify->window == self.window_ && notify->atom == self.atoms_[kTransfer] &&
           notify->state == XCB_PROPERTY_NEW_VALUE && since >= 0;
  };
  for (;;) {
    xcb_generic_event_t* event = wait_event(new_value, now_milliseconds() + kAnswerTimeoutMilliseconds);
    if (event == nullptr) return false;
    std::free(event);
    std::uint64_t before = text->seen;
    Take taken = Take::more;
    auto keep = [&](const Piece& piece) {
      if (piece.format != 8 && piece.length != 0) return false;
      taken = take_bytes(text, piece.bytes, piece.length);
      return taken == Take::more;
    };
    bool read = read_property(keep);
    if (taken == Take::enough) return true;
    if (!read) return false;
    if (text->seen == before) return true;
  }
}

const unsigned char* LinuxX11Platform::WinQueryClipbrdData(HAB /*anchor_block*/, ULONG format, ULONG shared_object) {
  if (format != CF_TEXT || text_target_count_ == 0 || !healthy()) return nullptr;
  // The caller's reservation bounds the text worth receiving: it must hold the NUL as well.
  std::int64_t room = regular_file_size(as_descriptor(shared_object));
  if (room < 1) return nullptr;
  std::uint64_t most = std::min<std::uint64_t>(static_cast<std::uint64_t>(room) - 1, kMostTextBytes - 1);
  void* mapped = map_memory(most + 1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1);
  if (mapped == MAP_FAILED) return nullptr;
  // Large pages, where the system offers them, take a long text in a few faults; a refusal
  // costs only speed.
  (void)advise_memory(mapped, most + 1, MADV_HUGEPAGE);
  text_ = TextBuffer{static_cast<unsigned char*>(mapped), most};

  // An owner may refuse a target it lists: the next one offered is asked for instead.
  int target = 0;
  while (target < text_target_count_ && convert(text_targets_[target]) == XCB_NONE) ++target;
  if (target == text_target_count_) return nullptr;
  Take taken = Take::more;
  bool incremental = false;
  auto keep = [&](const Piece& piece) {
    // The size an INCR announcement carries is only a hint, and some owners give none.
    incremental = piece.type == atoms_[kIncr];
    if (incremental) return true;
    if (piece.format != 8 && piece.length != 0) return false;
    taken = take_bytes(&text_, piece.bytes, piece.length);
    return taken == Take::more;
  };
  bool read = read_property(keep);
  if (taken != Take::enough && !read) return nullptr;
  if (incremental && !receive_incrementally(&text_)) return nullptr;
  text_.bytes[text_.length] = 0;
  return text_.bytes;
}

APIRET LinuxX11Platform::DosGetSharedMem(ULONG shared_object, ULONG /*attributes*/) {
  int descriptor = as_descriptor(shared_object);
  int flags = descriptor < 0 ? -1 : fcntl_flags(descriptor);
  if (flags < 0) return ERROR_INVALID_ADDRESS;
  // The text is written through the descriptor's own mapping, so it must allow both.
  if ((flags & O_ACCMODE) != O_RDWR) return ERROR_ACCESS_DENIED;
  if (regular_file_size(descriptor) < 0) return ERROR_INVALID_ADDRESS;
  return NO_ERROR;
}

APIRET LinuxX11Platform::DosSetMem(ULONG shared_object, ULONG length, ULONG /*flags*/, unsigned char** base) {
  int descriptor = as_descriptor(shared_object);
  std::int64_t size = regular_file_size(descriptor);
  // The caller's size is its reservation; the object is never grown to make room.
  if (size < 0 || static_cast<std::uint64_t>(length) > static_cast<std::uint64_t>(size)) return ERROR_INVALID_ADDRESS;
  void* mapped = map_memory(length, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor);
  if (mapped == MAP_FAILED) return ERROR_ACCESS_DENIED;
  // Committing allocates every page in one call instead of one fault per page; a kernel
  // without it faults them in during the copy.
  if (advise_memory(mapped, length, MADV_POPULATE_WRITE) != 0 && errno != EINVAL) {
    (void)::munmap(mapped, length);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  *base = static_cast<unsigned char*>(mapped);
  return NO_ERROR;
}

APIRET LinuxX11Platform::DosWrite(ULONG handle, const void* buffer, ULONG length, ULONG* written) {
  int descriptor = as_descriptor(handle);
  if (descriptor < 0) return ERROR_INVALID_HANDLE;
  ssize_t result = write_once(descriptor, buffer, length);
  if (result < 0) {
    if (errno == EPIPE) return ERROR_BROKEN_PIPE;
    return errno == EBADF ? ERROR_INVALID_HANDLE : ERROR_WRITE_FAULT;
  }
  *written = static_cast<ULONG>(result);
  return NO_ERROR;
}

BOOL LinuxX11Platform::WinCloseClipbrd(HAB /*anchor_block*/) {
  if (!healthy()) return 0;
  // A transfer cut short leaves its property behind; removing it ends the owner's part too.
  xcb_delete_property(connection_, window_, atoms_[kTransfer]);
  return xcb_flush(connection_) > 0 ? 1 : 0;
}

BOOL LinuxX11Platform::WinDestroyMsgQueue(HMQ message_queue) {
  if (!healthy() || message_queue != window_) return 0;
  xcb_destroy_window(connection_, window_);
  window_ = 0;
  return xcb_flush(connection_) > 0 ? 1 : 0;
}

BOOL LinuxX11Platform::WinTerminate(HAB /*anchor_block*/) {
  if (connection_ == nullptr) return 0;
  for (int index = 0; index < pending_count_; ++index) std::free(pending_[index]);
  pending_count_ = 0;
  xcb_disconnect(connection_);
  connection_ = nullptr;
  return 1;
}

}  // namespace

Platform& linux_x11_platform() {
  static LinuxX11Platform platform;
  return platform;
}

}  // namespace ferrit
