// The X11 display: the clipboard as the CLIPBOARD selection, asked of its owner and received
// through xcb over the connection that x11_connection.h opens.
#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include "ferrit/linux/displays.h"
#include "ferrit/linux/linux_process.h"
#include "ferrit/linux/x11/x11_connection.h"
#include "ferrit/text/text_encoding.h"

namespace ferrit {
namespace {

// A property is read this many 32-bit units at a time (1 MiB): some servers wrap the byte
// count of much larger replies and return nothing, and each piece must arrive within one wait
// of its first bytes, which a link of a few hundred kB/s still does.
constexpr std::uint32_t kPieceUnits = 1u << 18;
// The property on our window that owners write the clipboard's data into is this, followed by
// the window's id.
constexpr char kTransferPropertyPrefix[] = "FERRIT_SELECTION_";
// Once the text has stopped, an INCR transfer is followed to its end as far as its owner
// announced, or, with no announcement, this far: past it, no text that a length word could
// count is being sent.
constexpr std::uint64_t kMostFollowedBytes = 1ull << 32;
// The bit of an event's type that says a client, not the server, sent it.
constexpr std::uint8_t kSentByClient = 0x80;

// An event carries the low 16 bits of the last request the server had read when it sent it:
// true when that is `request` or a later one, so that the event cannot answer an earlier one.
bool sent_since(std::uint16_t sequence, unsigned int request) {
  return static_cast<std::int16_t>(sequence - static_cast<std::uint16_t>(request)) >= 0;
}

// The text targets asked for, in this order of preference: UTF8_STRING, STRING, TEXT.
constexpr int kTextTargetCount = 3;

enum AtomIndex {
  kClipboard,
  kTargets,
  kUtf8String,
  kText,
  kIncr,
  kCompoundText,
  kPlainUtf8,
  kPlain,
  kTransfer,
  kAtomCount
};
// The names of all atoms but the transfer property's, which is made for each window.
constexpr const char* kAtomNames[kTransfer] = {
    "CLIPBOARD", "TARGETS", "UTF8_STRING", "TEXT", "INCR", "COMPOUND_TEXT", "text/plain;charset=utf-8", "text/plain"};
// The atoms that name a text type besides STRING, which has a number of its own.
constexpr AtomIndex kTextTypes[] = {kUtf8String, kText, kCompoundText, kPlainUtf8, kPlain};
constexpr char kStringName[] = "STRING";

// One piece of a property as the server gave it.
struct Piece {
  xcb_atom_t type;
  std::uint8_t format;
  const unsigned char* bytes;
  std::size_t length;
};

// What one answer of the owner came to: its text, a refusal or what is not text (the next
// target may still serve), or a failure that ends the reading.
enum class Answer { text, refused, failed };

// The text of one answer as it arrives, in the encoding its type names.
struct TextReceipt {
  TextBuffer* text = nullptr;
  bool incremental = false;
  xcb_atom_t type = XCB_NONE;  // the type of the text's first piece, once it has come
  bool not_text = false;  // a piece was not text, or held what cannot be handed over
};

class X11Display final : public Display {
 public:
  bool connect(const char* name, EnvironmentLookup environment, std::int64_t deadline) override;
  bool prepare_receiver() override;
  bool offers_text() override;
  bool hold_offer() override;
  bool receive_text(TextBuffer& text) override;
  void release_offer() override;
  void remove_receiver() override;
  void disconnect() override;
  Holder holder() override;

 private:
  bool healthy() const {
    return connection_ != nullptr && !stalled_ && xcb_connection_has_error(connection_) == 0;
  }
  // When a wait for one answer ends: after the owner's time to answer, or with the run.
  std::int64_t answer_deadline() const { return std::min(now_milliseconds() + kWaitMilliseconds, run_deadline_); }
  template <typename Call> int guarded(Call call);
  bool flush();
  void take_event(xcb_generic_event_t* event);
  bool answers_conversion(xcb_atom_t target) const;
  bool pump(std::int64_t deadline);
  bool answered() const { return answer_seen_; }
  bool new_value_arrived() const { return new_value_seen_ && sent_since(new_value_sequence_, deleted_at_); }
  bool written_before(unsigned int request);
  bool wait_until(bool (X11Display::*ready)() const, std::int64_t deadline);
  template <typename Reply> Reply* wait_reply(unsigned int sequence);
  xcb_window_t owner();
  xcb_window_t window_manager_window();
  void settle_transfer(xcb_window_t transfer_owner);
  xcb_atom_t convert(xcb_atom_t target);
  template <typename Sink> bool read_property(Sink sink);
  bool drop_property(std::uint64_t* length);
  template <typename Sink> bool follow_transfer(Sink sink, std::uint64_t announced);
  bool read_targets(xcb_atom_t answered);
  bool find_other_targets(xcb_atom_t answered);
  bool encoding_of(xcb_atom_t type, TextEncoding* encoding) const;
  Take take_text(TextReceipt* receipt, const Piece& piece) const;
  Answer read_answer(TextBuffer* text);
  Answer receive_answer(xcb_atom_t target, TextBuffer* text);

  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_window_t window_ = 0;
  xcb_atom_t atoms_[kAtomCount] = {};
  xcb_atom_t text_targets_[kTextTargetCount] = {};  // the text targets offered, best first
  int text_target_count_ = 0;
  bool first_answered_ = false;  // the owner has answered UTF8_STRING, and it is not read yet
  unsigned int deleted_at_ = 0;    // the request that last deleted the transfer property
  unsigned int converted_at_ = 0;  // the request that last asked the owner for data
  xcb_atom_t converted_target_ = XCB_NONE;  // and what it asked for
  // The owner's first answer to the latest request, once it has come.
  bool answer_seen_ = false;
  xcb_atom_t answer_property_ = XCB_NONE;
  // The latest new value of the transfer property, told by the sequence it came with.
  bool new_value_seen_ = false;
  std::uint16_t new_value_sequence_ = 0;
  // The request that began the reading of the transfer property's value, and the first new value
  // the property had since: one that came before a later piece was read would mix two values.
  unsigned int read_begun_at_ = 0;
  bool written_while_read_ = false;
  std::uint16_t written_while_read_sequence_ = 0;
  // A peer that has let one wait run out gets no second one.
  bool stalled_ = false;
  std::int64_t run_deadline_ = 0;  // every wait ends by then
};

bool X11Display::connect(const char* name, EnvironmentLookup environment, std::int64_t deadline) {
  run_deadline_ = deadline;
  X11Connection opened = open_x11_connection(name, environment, deadline);
  if (opened.connection == nullptr) return false;
  connection_ = opened.connection;
  root_ = opened.root;
  return true;
}

// Makes one call into libxcb that may read or write: libxcb reads a packet it has begun to its
// end, and writes a request whole, waiting on the socket with no time limit. The alarm, set for
// one wait from now, shuts the socket down if the server stops within it, and the call returns
// with the connection broken.
template <typename Call>
int X11Display::guarded(Call call) {
  if (!guard_call(answer_deadline())) {
    stalled_ = true;
    return 0;
  }
  int result = call();
  end_guarded_call();
  return result;
}

bool X11Display::flush() {
  return healthy() && guarded([this] { return xcb_flush(connection_); }) > 0 && healthy();
}

bool X11Display::encoding_of(xcb_atom_t type, TextEncoding* encoding) const {
  if (type == XCB_ATOM_STRING) return encoding_of_type(kStringName, sizeof kStringName - 1, encoding);
  for (AtomIndex index : kTextTypes) {
    if (type == atoms_[index]) return encoding_of_type(kAtomNames[index], std::strlen(kAtomNames[index]), encoding);
  }
  return false;
}

// An answer sent before the latest request belongs to an earlier one; one for another target
// is no answer to it, except that some owners name the text type they wrote instead of the
// text target asked for.
bool X11Display::answers_conversion(xcb_atom_t target) const {
  TextEncoding encoding;
  return target == converted_target_ || (converted_target_ != atoms_[kTargets] && encoding_of(target, &encoding));
}

// Keeps what an event tells that can still be wanted, and drops the event: our owner's answer
// to our latest request, and a new value of our transfer property. Whatever else any client
// sends costs nothing to keep.
void X11Display::take_event(xcb_generic_event_t* event) {
  std::uint8_t type = event->response_type & static_cast<std::uint8_t>(~kSentByClient);
  if (type == XCB_SELECTION_NOTIFY) {
    auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event);
    if (!answer_seen_ && notify->requestor == window_ && notify->selection == atoms_[kClipboard] &&
        answers_conversion(notify->target) && sent_since(notify->sequence, converted_at_)) {
      answer_seen_ = true;
      answer_property_ = notify->property;
    }
  } else if (type == XCB_PROPERTY_NOTIFY && (event->response_type & kSentByClient) == 0) {
    // Only the server makes these; one that another client sent tells nothing.
    auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
    if (notify->window == window_ && notify->atom == atoms_[kTransfer] && notify->state == XCB_PROPERTY_NEW_VALUE) {
      new_value_seen_ = true;
      new_value_sequence_ = notify->sequence;
      if (!written_while_read_ && sent_since(notify->sequence, read_begun_at_)) {
        written_while_read_ = true;
        written_while_read_sequence_ = notify->sequence;
      }
    }
  }
  std::free(event);
}

// Waits until the server has sent something, then takes every event that arrived; false, and
// the display given up, when nothing came by `deadline` or the connection broke.
bool X11Display::pump(std::int64_t deadline) {
  if (poll_until(xcb_get_file_descriptor(connection_), POLLIN, deadline) <= 0) {
    stalled_ = true;
    return false;
  }
  (void)guarded([this] {
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) take_event(event);
    return 0;
  });
  return healthy();
}

template <typename Reply>
Reply* X11Display::wait_reply(unsigned int sequence) {
  if (!flush()) return nullptr;
  std::int64_t deadline = answer_deadline();
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (guarded([&] { return xcb_poll_for_reply(connection_, sequence, &reply, &error); }) != 0) {
      std::free(error);
      return static_cast<Reply*>(reply);
    }
    if (!healthy() || !pump(deadline)) return nullptr;
  }
}

bool X11Display::wait_until(bool (X11Display::*ready)() const, std::int64_t deadline) {
  if (!flush()) return false;
  for (;;) {
    // Waiting for a reply reads the socket, and with it events that libxcb then holds: those
    // are looked at first, since the socket may have nothing more to say.
    while (xcb_generic_event_t* event = xcb_poll_for_queued_event(connection_)) take_event(event);
    if ((this->*ready)()) return true;
    if (!pump(deadline)) return false;
  }
}

bool X11Display::prepare_receiver() {
  if (!healthy()) return false;
  xcb_window_t window = xcb_generate_id(connection_);
  if (window == static_cast<xcb_window_t>(-1)) return false;
  const std::uint32_t events[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
  // An input-only window that is never mapped: the owner needs somewhere to put the data.
  xcb_void_cookie_t created = xcb_create_window_checked(
      connection_, 0, window, root_, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
      XCB_CW_EVENT_MASK, events);
  // No other live window has this id, so runs at the same time never share a transfer, even
  // with owners that tell transfers apart by the property alone; ids, and so the names the
  // server keeps for good, repeat from one run to the next.
  char transfer_name[sizeof kTransferPropertyPrefix + 8];
  std::snprintf(transfer_name, sizeof transfer_name, "%s%08" PRIX32, kTransferPropertyPrefix, window);
  xcb_intern_atom_cookie_t cookies[kAtomCount];
  for (int index = 0; index < kAtomCount; ++index) {
    const char* name = index == kTransfer ? transfer_name : kAtomNames[index];
    cookies[index] = xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
  }
  bool interned = true;
  for (int index = 0; index < kAtomCount && interned; ++index) {
    xcb_intern_atom_reply_t* reply = wait_reply<xcb_intern_atom_reply_t>(cookies[index].sequence);
    interned = reply != nullptr;
    if (reply != nullptr) atoms_[index] = reply->atom;
    std::free(reply);
  }
  if (!interned) return false;
  // The atoms' replies came after the window request, so its error, if any, is already here.
  void* reply = nullptr;
  xcb_generic_error_t* error = nullptr;
  int known = guarded([&] { return xcb_poll_for_reply(connection_, created.sequence, &reply, &error); });
  bool made = known != 0 && error == nullptr && healthy();
  std::free(reply);
  std::free(error);
  if (!made) return false;
  window_ = window;
  return true;
}

// The window that owns the clipboard, or none.
xcb_window_t X11Display::owner() {
  xcb_get_selection_owner_cookie_t cookie = xcb_get_selection_owner(connection_, atoms_[kClipboard]);
  xcb_get_selection_owner_reply_t* reply = wait_reply<xcb_get_selection_owner_reply_t>(cookie.sequence);
  xcb_window_t owner = reply != nullptr ? reply->owner : XCB_NONE;
  std::free(reply);
  return owner;
}

// Some owners still send to our window once an INCR transfer has ended (xsel tells the end
// to itself with the deletion of the last, empty chunk), and die if the window has gone by
// then. Asking the same owner once more, and waiting for its answer, lets all it sent before
// arrive first; this comes before the length word, so that nothing waits on an owner after
// it, and only while `transfer_owner` still owns the clipboard: a new owner knows nothing of
// the transfer, and may never answer.
void X11Display::settle_transfer(xcb_window_t transfer_owner) {
  if (!healthy() || transfer_owner == XCB_NONE || owner() != transfer_owner) return;
  // Its answer is left unread: the text is whole whatever it says, or whether it comes.
  (void)convert(atoms_[kTargets]);
}

// Asks the clipboard's owner for `target` and waits for its answer: the property it wrote,
// or none.
xcb_atom_t X11Display::convert(xcb_atom_t target) {
  answer_seen_ = false;
  converted_target_ = target;
  converted_at_ =
      xcb_convert_selection(connection_, window_, atoms_[kClipboard], target, atoms_[kTransfer], XCB_CURRENT_TIME)
          .sequence;
  if (!wait_until(&X11Display::answered, answer_deadline())) return XCB_NONE;
  return answer_property_;
}

// The bytes of a property reply's value, or -1 when the reply does not hold as many as it
// claims: a server's word is checked before anything is read through it.
std::int64_t value_length(const xcb_get_property_reply_t* reply) {
  if (reply->format != 8 && reply->format != 16 && reply->format != 32) return reply->value_len == 0 ? 0 : -1;
  std::uint64_t length = static_cast<std::uint64_t>(reply->value_len) * (reply->format / 8u);
  if (length > 4 * static_cast<std::uint64_t>(reply->length)) return -1;
  return static_cast<std::int64_t>(length);
}

// True when the transfer property had a new value after its reading began and before the server
// read `request`: the event that tells it comes before the reply to `request`, so it is here by
// now. A new value after `request` (an INCR owner's next chunk, once the last piece has deleted
// this one) is no part of what `request` read.
bool X11Display::written_before(unsigned int request) {
  while (xcb_generic_event_t* event = xcb_poll_for_queued_event(connection_)) take_event(event);
  return written_while_read_ && !sent_since(written_while_read_sequence_, request);
}

// Reads the whole transfer property in bounded pieces, handing each to `sink`, which says
// whether to go on; the server deletes the property once its last piece has been read. A value
// written again before its last piece is read fails the reading: its pieces would be of two.
template <typename Sink>
bool X11Display::read_property(Sink sink) {
  std::uint32_t offset = 0;
  for (;;) {
    xcb_get_property_cookie_t cookie =
        xcb_get_property(connection_, 1, window_, atoms_[kTransfer], XCB_GET_PROPERTY_TYPE_ANY, offset, kPieceUnits);
    if (offset == 0) {
      read_begun_at_ = cookie.sequence;
      written_while_read_ = false;
    }
    xcb_get_property_reply_t* reply = wait_reply<xcb_get_property_reply_t>(cookie.sequence);
    if (reply == nullptr) return false;
    std::int64_t length = value_length(reply);
    bool last = reply->bytes_after == 0;
    // Every piece but the last is a whole number of units, or the next would overlap it.
    bool whole = length >= 0 && (last || (length > 0 && length % 4 == 0)) &&
                 (offset == 0 || !written_before(cookie.sequence));
    bool going_on = reply->type != XCB_NONE && whole &&
                    sink(Piece{reply->type, reply->format, static_cast<const unsigned char*>(xcb_get_property_value(reply)),
                               static_cast<std::size_t>(length)});
    if (last) deleted_at_ = cookie.sequence;
    std::free(reply);
    if (!going_on) return false;
    if (last) return true;
    offset += static_cast<std::uint32_t>(length / 4);
  }
}

// Deletes the transfer property without receiving its value, giving its length: the owner
// is asked for its next chunk as if it had been read.
bool X11Display::drop_property(std::uint64_t* length) {
  xcb_get_property_cookie_t measured =
      xcb_get_property(connection_, 0, window_, atoms_[kTransfer], XCB_GET_PROPERTY_TYPE_ANY, 0, 0);
  xcb_get_property_reply_t* reply = wait_reply<xcb_get_property_reply_t>(measured.sequence);
  if (reply == nullptr) return false;
  bool present = reply->type != XCB_NONE;
  std::uint32_t total = reply->bytes_after;
  std::free(reply);
  if (!present) return false;
  // Asking for what is left after the last whole unit deletes the property.
  xcb_get_property_cookie_t deleted =
      xcb_get_property(connection_, 1, window_, atoms_[kTransfer], XCB_GET_PROPERTY_TYPE_ANY, total / 4, 1);
  reply = wait_reply<xcb_get_property_reply_t>(deleted.sequence);
  if (reply == nullptr) return false;
  bool gone = reply->bytes_after == 0;
  std::free(reply);
  if (!gone) return false;
  deleted_at_ = deleted.sequence;
  *length = total;
  return true;
}

// INCR: each deletion of the property asks the owner for its next chunk, and an empty chunk
// ends the transfer. Each chunk goes to `sink` until it says that it has enough or can take no
// more; the owner announced a lower bound of the whole length, and a transfer that ends short
// of it has lost bytes. True when the transfer ended whole or the sink had enough.
//
// Once the sink has stopped, the rest is deleted unread to the end of the transfer (as far as
// the owner announced, when it did): an owner such as xclip, left in the middle of one, writes
// its next chunk to a window that is gone and dies of it, and the clipboard with it.
template <typename Sink>
bool X11Display::follow_transfer(Sink sink, std::uint64_t announced) {
  bool dropping = false;
  bool handed_over = false;  // once dropping: whether the sink had enough
  std::uint64_t received = 0;
  std::uint64_t followed = announced != 0 ? announced : kMostFollowedBytes;
  for (;;) {
    if (dropping && received > followed) return handed_over;
    if (!wait_until(&X11Display::new_value_arrived, answer_deadline())) return handed_over;
    if (dropping) {
      std::uint64_t length = 0;
      if (!drop_property(&length) || length == 0) return handed_over;
      received += length;
      continue;
    }
    std::uint64_t before = received;
    Take taken = Take::more;
    auto keep = [&](const Piece& piece) {
      received += piece.length;
      // The rest of a chunk after the sink stopped is read to its end, which deletes it.
      if (taken == Take::more) taken = sink(piece);
      return true;
    };
    if (!read_property(keep)) return taken == Take::enough;
    if (taken != Take::more) {
      dropping = true;
      handed_over = taken == Take::enough;
    } else if (received == before) {
      return received >= announced;
    }
  }
}

// Reads the owner's list of targets, by INCR too, and keeps the text targets among them but
// `answered`, which the owner has answered already; false when the answer is no list.
bool X11Display::read_targets(xcb_atom_t answered) {
  const xcb_atom_t preferred[kTextTargetCount] = {atoms_[kUtf8String], XCB_ATOM_STRING, atoms_[kText]};
  bool offered_ranks[kTextTargetCount] = {};
  bool incremental = false;
  std::uint32_t announced = 0;
  auto scan = [&](const Piece& piece) {
    // Owners label the list ATOM or, in older ones, TARGETS; an INCR transfer ends with an
    // empty chunk of any type.
    bool list = (piece.type == XCB_ATOM_ATOM || piece.type == atoms_[kTargets]) && piece.format == 32;
    if (!list) return incremental && piece.length == 0 ? Take::more : Take::refused;
    for (std::size_t at = 0; at + sizeof(xcb_atom_t) <= piece.length; at += sizeof(xcb_atom_t)) {
      xcb_atom_t offered;
      std::memcpy(&offered, piece.bytes + at, sizeof offered);
      for (int rank = 0; rank < kTextTargetCount; ++rank) {
        if (offered == preferred[rank]) offered_ranks[rank] = true;
      }
    }
    return Take::more;
  };
  auto keep = [&](const Piece& piece) {
    if (piece.type != atoms_[kIncr]) return scan(piece) == Take::more;
    incremental = true;
    // Some owners announce nothing: the lower bound is 0 then.
    if (piece.format == 32 && piece.length >= sizeof announced) std::memcpy(&announced, piece.bytes, sizeof announced);
    return true;
  };
  if (!read_property(keep)) return false;
  if (incremental && !follow_transfer(scan, announced)) return false;
  text_target_count_ = 0;
  for (int rank = 0; rank < kTextTargetCount; ++rank) {
    if (offered_ranks[rank] && preferred[rank] != answered) text_targets_[text_target_count_++] = preferred[rank];
  }
  return true;
}

// The window that the window manager names as its own on the root window, or none. Under a
// Wayland compositor the window manager is the compositor itself.
xcb_window_t X11Display::window_manager_window() {
  static constexpr char kCheckName[] = "_NET_SUPPORTING_WM_CHECK";
  xcb_intern_atom_cookie_t interned = xcb_intern_atom(connection_, 1, sizeof kCheckName - 1, kCheckName);
  xcb_intern_atom_reply_t* atom = wait_reply<xcb_intern_atom_reply_t>(interned.sequence);
  xcb_atom_t check = atom != nullptr ? atom->atom : XCB_NONE;
  std::free(atom);
  if (check == XCB_NONE) return XCB_NONE;
  xcb_get_property_cookie_t cookie = xcb_get_property(connection_, 0, root_, check, XCB_ATOM_WINDOW, 0, 1);
  xcb_get_property_reply_t* reply = wait_reply<xcb_get_property_reply_t>(cookie.sequence);
  xcb_window_t window = XCB_NONE;
  if (reply != nullptr && reply->type == XCB_ATOM_WINDOW && reply->format == 32 && value_length(reply) == 4) {
    std::memcpy(&window, xcb_get_property_value(reply), sizeof window);
  }
  std::free(reply);
  return window;
}

Holder X11Display::holder() {
  if (window_ == 0 || !healthy()) return Holder::unknown;
  xcb_window_t holding = owner();
  if (!healthy()) return Holder::unknown;
  if (holding == XCB_NONE) return Holder::nobody;
  xcb_window_t manager = window_manager_window();
  if (!healthy()) return Holder::unknown;
  // The windows of one client share the bits of their ids above the server's resource mask;
  // the window manager owns the clipboard for what it passes on from Wayland.
  std::uint32_t client_bits = ~xcb_get_setup(connection_)->resource_id_mask;
  bool managers = manager != XCB_NONE && (holding & client_bits) == (manager & client_bits);
  return managers ? Holder::bridge : Holder::own_client;
}

// The text targets to ask for once the owner has answered `answered` with no text: the others
// it lists or, when it lists none, each of the others in turn; false when none is left.
bool X11Display::find_other_targets(xcb_atom_t answered) {
  text_target_count_ = 0;
  // With no owner the server itself answers at once with no property.
  bool listed = convert(atoms_[kTargets]) != XCB_NONE && read_targets(answered);
  if (!healthy()) return false;
  if (!listed) {
    // An owner that lists no targets may still serve text: each text target is asked for.
    if (owner() == XCB_NONE) return false;
    const xcb_atom_t every[kTextTargetCount] = {atoms_[kUtf8String], XCB_ATOM_STRING, atoms_[kText]};
    for (xcb_atom_t target : every) {
      if (target != answered) text_targets_[text_target_count_++] = target;
    }
  }
  return text_target_count_ > 0;
}

bool X11Display::offers_text() {
  if (window_ == 0 || !healthy()) return false;
  // Most owners serve UTF8_STRING, the first text target: asking for it at once spares a round
  // trip through the owner for its list of targets, which is asked for only when it has none.
  first_answered_ = convert(atoms_[kUtf8String]) != XCB_NONE;
  if (!healthy()) return false;
  return first_answered_ || find_other_targets(atoms_[kUtf8String]);
}

bool X11Display::hold_offer() {
  // The selection stays with its owner, who may change at any moment: the offer held is its
  // answer to UTF8_STRING or the text targets found, asked for in turn.
  return (first_answered_ || text_target_count_ > 0) && healthy();
}

// Keeps one piece of an answer's text, as long as it is text of one type in bytes, and stops as
// soon as the text, in UTF-8, cannot fit.
Take X11Display::take_text(TextReceipt* receipt, const Piece& piece) const {
  // An INCR transfer ends with an empty chunk, of whatever type.
  if (receipt->incremental && piece.length == 0) return Take::more;
  if (receipt->type == XCB_NONE) {
    TextEncoding encoding;
    if (piece.format != 8 || !encoding_of(piece.type, &encoding)) {
      receipt->not_text = true;
      return Take::refused;
    }
    expect_encoding(receipt->text, encoding);
    receipt->type = piece.type;
  } else if (piece.type != receipt->type || piece.format != 8) {
    receipt->not_text = true;
    return Take::refused;
  }
  Take taken = take_bytes(receipt->text, piece.bytes, piece.length);
  if (receipt->text->scan.refused) {
    receipt->not_text = true;
    return Take::refused;
  }
  return taken;
}

// Receives the owner's answer to the latest request, on the transfer property, into `text`.
Answer X11Display::read_answer(TextBuffer* text) {
  TextReceipt receipt;
  receipt.text = text;
  Take taken = Take::more;
  bool incremental = false;
  std::uint32_t announced = 0;
  auto keep = [&](const Piece& piece) {
    if (piece.type == atoms_[kIncr]) {
      incremental = true;
      // Some owners announce nothing: the lower bound is 0 then.
      if (piece.format == 32 && piece.length >= sizeof announced) std::memcpy(&announced, piece.bytes, sizeof announced);
      return true;
    }
    taken = take_text(&receipt, piece);
    return taken == Take::more;
  };
  bool read = read_property(keep);
  bool whole = taken == Take::enough || read;
  if (incremental && whole) {
    receipt.incremental = true;
    xcb_window_t transfer_owner = owner();
    whole = follow_transfer([&](const Piece& piece) { return take_text(&receipt, piece); }, announced);
    settle_transfer(transfer_owner);
  }
  if (receipt.not_text) return healthy() ? Answer::refused : Answer::failed;
  return whole && convert_latin1(text) ? Answer::text : Answer::failed;
}

// Asks the owner for `target` and receives its answer into `text`.
Answer X11Display::receive_answer(xcb_atom_t target, TextBuffer* text) {
  if (convert(target) == XCB_NONE) return healthy() ? Answer::refused : Answer::failed;
  return read_answer(text);
}

bool X11Display::receive_text(TextBuffer& text) {
  if (!healthy()) return false;
  if (first_answered_) {
    first_answered_ = false;
    restart_text(&text);
    Answer answer = read_answer(&text);
    if (answer != Answer::refused) return answer == Answer::text;
    // Its answer was no text: the others it offers are asked for instead.
    if (!find_other_targets(atoms_[kUtf8String])) return false;
  }
  // An owner may refuse a target it lists, or answer it with what is not text: the next one
  // offered is asked for instead.
  for (int target = 0; target < text_target_count_ && healthy(); ++target) {
    restart_text(&text);
    Answer answer = receive_answer(text_targets_[target], &text);
    if (answer != Answer::refused) return answer == Answer::text;
  }
  return false;
}

// The selection stays with its owner: there is nothing to give back, and nothing may wait on
// an owner once the length word is out (an INCR transfer was settled before it). An answer that
// was never read, the run having failed before, is read to its end and dropped, so that an
// owner that began an INCR transfer for it is left serving.
void X11Display::release_offer() {
  if (!first_answered_ || !healthy()) return;
  first_answered_ = false;
  TextBuffer nothing = text_buffer(TextSink{}, nullptr, 0, 0);
  (void)read_answer(&nothing);
}

// The server destroys the window with the connection, which disconnect closes: a request to
// destroy it first would only give a server that has stopped reading something to wait on.
void X11Display::remove_receiver() { window_ = 0; }

void X11Display::disconnect() {
  if (connection_ == nullptr) return;
  close_x11_connection(connection_);
  connection_ = nullptr;
}

}  // namespace

Display* x11_display() {
  static X11Display display;
  return &display;
}

}  // namespace ferrit
