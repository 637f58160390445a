// The X11 display: the clipboard as the CLIPBOARD selection, reached through xcb. This is
// the only file of the product that sees X.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include "displays.h"
#include "linux_process.h"

namespace ferrit {
namespace {

// An owner that has not answered within this long is taken to have no text for us: its user
// gets a failure, never a hang.
constexpr int kAnswerTimeoutMilliseconds = 3000;
// A property is read this many 32-bit units at a time (4 MiB): some servers wrap the byte
// count of much larger replies and return nothing.
constexpr std::uint32_t kPieceUnits = 1u << 20;
// Events kept aside while a reply is awaited; the owner sends us a handful at most.
constexpr int kMostPendingEvents = 64;
// The property on our window that owners write the clipboard's data into.
constexpr char kTransferPropertyName[] = "FERRIT_SELECTION";

// An event carries the low 16 bits of the last request the server had read when it sent it:
// true when that is `request` or a later one, so that the event cannot answer an earlier one.
bool sent_since(std::uint16_t sequence, unsigned int request) {
  return static_cast<std::int16_t>(sequence - static_cast<std::uint16_t>(request)) >= 0;
}

// ---- The X11 clipboard -------------------------------------------------------------------

// The text targets asked for, in this order of preference: UTF8_STRING, STRING, TEXT.
constexpr int kTextTargetCount = 3;

enum AtomIndex { kClipboard, kTargets, kUtf8String, kText, kIncr, kTransfer, kAtomCount };
constexpr const char* kAtomNames[kAtomCount] = {"CLIPBOARD", "TARGETS", "UTF8_STRING", "TEXT", "INCR",
                                                kTransferPropertyName};

class X11Display final : public Display {
 public:
  bool WinInitialize(std::int64_t deadline) override;
  bool WinCreateMsgQueue() override;
  bool WinQueryClipbrdFmtInfo() override;
  bool WinOpenClipbrd() override;
  bool WinQueryClipbrdData(TextBuffer* text) override;
  bool WinCloseClipbrd() override;
  bool WinDestroyMsgQueue() override;
  bool WinTerminate() override;

 private:
  bool healthy() const { return connection_ != nullptr && xcb_connection_has_error(connection_) == 0; }
  // When a wait for one answer ends: after the owner's time to answer, or with the run.
  std::int64_t answer_deadline() const {
    return std::min(now_milliseconds() + kAnswerTimeoutMilliseconds, run_deadline_);
  }
  bool pump(std::int64_t deadline);
  bool keep_event(xcb_generic_event_t* event);
  template <typename Reply> Reply* wait_reply(unsigned int sequence);
  xcb_generic_event_t* wait_event(bool (*wanted)(const xcb_generic_event_t*, const X11Display&),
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
  std::int64_t run_deadline_ = 0;  // every wait ends by then
};

bool X11Display::WinInitialize(std::int64_t deadline) {
  run_deadline_ = deadline;
  int screen_number = 0;
  xcb_connection_t* connection = xcb_connect(nullptr, &screen_number);
  if (xcb_connection_has_error(connection) != 0) {
    xcb_disconnect(connection);
    return false;
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int index = 0; index < screen_number && screens.rem > 0; ++index) xcb_screen_next(&screens);
  if (screens.rem == 0) {
    xcb_disconnect(connection);
    return false;
  }
  connection_ = connection;
  root_ = screens.data->root;
  return true;
}

bool X11Display::keep_event(xcb_generic_event_t* event) {
  if (pending_count_ == kMostPendingEvents) {
    std::free(event);
    overflowed_ = true;
    return false;
  }
  pending_[pending_count_++] = event;
  return true;
}

// Reads what the server has sent, waiting for it until `deadline`; false when nothing came.
bool X11Display::pump(std::int64_t deadline) {
  int remaining = static_cast<int>(std::max<std::int64_t>(0, deadline - now_milliseconds()));
  if (wait_readable(xcb_get_file_descriptor(connection_), remaining) <= 0) return false;
  // Polling for an event reads the socket, replies included; the events are kept for later.
  while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
    if (!keep_event(event)) return false;
  }
  return healthy();
}

template <typename Reply>
Reply* X11Display::wait_reply(unsigned int sequence) {
  if (xcb_flush(connection_) <= 0) return nullptr;
  std::int64_t deadline = answer_deadline();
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

xcb_generic_event_t* X11Display::wait_event(
    bool (*wanted)(const xcb_generic_event_t*, const X11Display&), std::int64_t deadline) {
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

bool X11Display::WinCreateMsgQueue() {
  if (!healthy()) return false;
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
    return false;
  }
  window_ = window;
  return true;
}

// Asks the clipboard's owner for `target` and waits for its answer: the property it wrote,
// or none.
xcb_atom_t X11Display::convert(xcb_atom_t target) {
  converted_at_ =
      xcb_convert_selection(connection_, window_, atoms_[kClipboard], target, atoms_[kTransfer], XCB_CURRENT_TIME)
          .sequence;
  auto notified = [](const xcb_generic_event_t* event, const X11Display& self) {
    if ((event->response_type & 0x7F) != XCB_SELECTION_NOTIFY) return false;
    auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event);
    // An answer sent before this request belongs to an earlier one.
    return notify->requestor == self.window_ && notify->selection == self.atoms_[kClipboard] &&
           sent_since(notify->sequence, self.converted_at_);
  };
  xcb_generic_event_t* event = wait_event(notified, answer_deadline());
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
bool X11Display::read_property(Sink sink) {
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

bool X11Display::WinQueryClipbrdFmtInfo() {
  if (window_ == 0 || !healthy()) return false;
  // With no owner the server itself answers at once with no property.
  if (convert(atoms_[kTargets]) == XCB_NONE) return false;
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
  if (!read_property(scan)) return false;
  text_target_count_ = 0;
  for (int rank = 0; rank < kTextTargetCount; ++rank) {
    if (offered_ranks[rank]) text_targets_[text_target_count_++] = preferred[rank];
  }
  return text_target_count_ > 0;
}

bool X11Display::WinOpenClipbrd() {
  // X has no clipboard lock: the selection stays with its owner, and the open state is ours.
  return text_target_count_ > 0 && healthy();
}

// INCR: each deletion of the property asks the owner for its next chunk, and an empty chunk
// ends the transfer.
bool X11Display::receive_incrementally(TextBuffer* text) {
  auto new_value = [](const xcb_generic_event_t* event, const X11Display& self) {
    if ((event->response_type & 0x7F) != XCB_PROPERTY_NOTIFY) return false;
    auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
    // A new value from before our last deletion is one we have read already.
    return notify->window == self.window_ && notify->atom == self.atoms_[kTransfer] &&
           notify->state == XCB_PROPERTY_NEW_VALUE && sent_since(notify->sequence, self.deleted_at_);
  };
  for (;;) {
    xcb_generic_event_t* event = wait_event(new_value, answer_deadline());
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

bool X11Display::WinQueryClipbrdData(TextBuffer* text) {
  if (text_target_count_ == 0 || !healthy()) return false;
  // An owner may refuse a target it lists: the next one offered is asked for instead.
  int target = 0;
  while (target < text_target_count_ && convert(text_targets_[target]) == XCB_NONE) ++target;
  if (target == text_target_count_) return false;
  Take taken = Take::more;
  bool incremental = false;
  auto keep = [&](const Piece& piece) {
    // The size an INCR announcement carries is only a hint, and some owners give none.
    incremental = piece.type == atoms_[kIncr];
    if (incremental) return true;
    if (piece.format != 8 && piece.length != 0) return false;
    taken = take_bytes(text, piece.bytes, piece.length);
    return taken == Take::more;
  };
  bool read = read_property(keep);
  if (taken != Take::enough && !read) return false;
  return !incremental || receive_incrementally(text);
}

bool X11Display::WinCloseClipbrd() {
  if (!healthy()) return false;
  // A transfer cut short leaves its property behind; removing it ends the owner's part too.
  xcb_delete_property(connection_, window_, atoms_[kTransfer]);
  return xcb_flush(connection_) > 0;
}

bool X11Display::WinDestroyMsgQueue() {
  if (!healthy() || window_ == 0) return false;
  xcb_destroy_window(connection_, window_);
  window_ = 0;
  return xcb_flush(connection_) > 0;
}

bool X11Display::WinTerminate() {
  if (connection_ == nullptr) return false;
  for (int index = 0; index < pending_count_; ++index) std::free(pending_[index]);
  pending_count_ = 0;
  xcb_disconnect(connection_);
  connection_ = nullptr;
  return true;
}

}  // namespace

Display* x11_display() {
  static X11Display display;
  return &display;
}

}  // namespace ferrit
