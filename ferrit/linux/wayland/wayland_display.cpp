// The Wayland display: the clipboard through the compositor's data-control protocol, which
// lets a client with no surface and no focus read the selection; the standard protocol where
// the compositor offers it, the wlr one otherwise. It speaks the wire protocol itself
// (wayland_client.h), so that nothing is loaded at run time. No file of the product outside
// this folder sees Wayland.
#include "ferrit/linux/displays.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/un.h>
#include <unistd.h>

#include "ferrit/linux/linux_process.h"
#include "ferrit/linux/wayland/wayland_client.h"
#include "ferrit/linux/wayland/wayland_wire.h"
#include "ferrit/text/text_encoding.h"

namespace ferrit {

namespace {

// The owner's text is read this much at a time: large enough that a long text takes few
// calls, small enough to stay in the processor's cache between the read and the search for
// its NUL.
constexpr std::size_t kPieceBytes = 256 << 10;
// The pipe is asked to hold this much, so that the owner writes in long runs; a system that
// refuses keeps its default size.
constexpr int kPipeBytes = 1 << 20;

// ---- Linux calls: each gives its own result, and errno where it failed -------------------

ssize_t read_some(int descriptor, void* buffer, std::size_t length) {
  ssize_t got;
  do got = ::read(descriptor, buffer, length); while (got < 0 && errno == EINTR);
  return got;
}

std::uintptr_t page_bytes() {
  static const long bytes = ::sysconf(_SC_PAGESIZE);
  return bytes > 0 ? static_cast<std::uintptr_t>(bytes) : 0;
}

// How many bytes the pipe holds now, 0 when it cannot tell: only those pages are worth
// preparing, so that a short text never costs a large page.
std::size_t waiting_bytes(int descriptor) {
  int count = 0;
  return ::ioctl(descriptor, FIONREAD, &count) == 0 && count > 0 ? static_cast<std::size_t>(count) : 0;
}

// The pages of a receiving buffer that have their memory, from the page of its start. Pages
// keep their memory once given it, so each is prepared once.
struct PreparedPages {
  const unsigned char* buffer = nullptr;
  std::uintptr_t end = 0;
};

// Allocates the pages that the next read of `length` bytes at `at` lands in before it starts,
// as far as the pipe holds bytes for them: a page fault taken inside the read would hold the
// pipe against the owner while the page is cleared. A page's worth the read may as well fault
// in itself; a refusal leaves the faults to the read.
void prepare_pages(PreparedPages* prepared, int descriptor, unsigned char* at, std::size_t length) {
  std::uintptr_t page = page_bytes();
  if (page == 0) return;
  auto start = reinterpret_cast<std::uintptr_t>(at);
  if (prepared->buffer != at) *prepared = PreparedPages{at, start & ~(page - 1)};
  if (start + length <= prepared->end) return;
  std::size_t waiting = std::min(length, waiting_bytes(descriptor));
  if (waiting <= page) return;
  std::uintptr_t end = (start + waiting + page - 1) & ~(page - 1);
  if (end <= prepared->end) return;
  (void)::madvise(reinterpret_cast<void*>(prepared->end), end - prepared->end, MADV_POPULATE_WRITE);
  prepared->end = end;
}

// ---- The display -------------------------------------------------------------------------

class WaylandDisplay final : public Display {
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
  void set_bridge_check(BridgeCheck check) override;

 private:
  std::int64_t wait_end() const { return std::min(deadline_, now_milliseconds() + kWaitMilliseconds); }
  wire::Session& session() { return client_.session(); }
  bool offer_was_replaced();
  bool wait_for_pipe(int descriptor, std::int64_t until);
  bool read_pipe(int descriptor, TextBuffer* text);
  bool receive_answer(TextBuffer* text);

  // The connection and the piece, whose buffers a run touches only in part, come last.
  std::int64_t deadline_ = 0;
  int reading_ = -1;  // the read end of the pipe the owner writes into
  std::size_t pipe_bytes_ = 0;  // what that pipe holds when it is full
  BridgeCheck bridge_check_;
  bool bridge_checked_ = false;
  PreparedPages prepared_;
  WaylandClient client_;
  unsigned char piece_[kPieceBytes];
};

// ---- The clipboard's steps ---------------------------------------------------------------

bool WaylandDisplay::connect(const char* name, EnvironmentLookup environment, std::int64_t deadline) {
  deadline_ = deadline;
  sockaddr_un address;
  if (!compositor_address(name, environment("XDG_RUNTIME_DIR"), &address)) return false;
  bool connected = client_.connect(address, wait_end()) && wire::request_registry(&session()) &&
                   client_.round_trip(wait_end()) && wire::can_read_clipboard(session());
  if (connected) return true;
  // A compositor we cannot read from is left at once, so that the next display can be tried.
  disconnect();
  return false;
}

bool WaylandDisplay::prepare_receiver() {
  if (!client_.healthy() || !wire::request_device(&session())) return false;
  // The compositor tells the clipboard's state as soon as the device exists.
  return client_.round_trip(wait_end()) && !session().finished;
}

bool WaylandDisplay::offers_text() {
  if (session().device == 0 || !client_.take_arrived(wait_end())) return false;
  return !session().finished && session().current.text_types != 0;
}

bool WaylandDisplay::hold_offer() {
  // A newer selection that has come meanwhile takes the place of the one asked about.
  return session().device != 0 && client_.take_arrived(wait_end()) && wire::hold_current(&session());
}

// True once the compositor's answer to the receive's round trip shows that the held offer was
// no longer the clipboard's when it passed the request on: an offer that is no longer the
// clipboard's has no owner behind it, and nothing its pipe gives is the text.
bool WaylandDisplay::offer_was_replaced() {
  return session().callback_done && session().current_when_done != session().held.id;
}

// Waits until the pipe has bytes or has ended, taking the compositor's events as they come
// meanwhile, so that a protocol error, a lost connection or a replaced offer ends the read at
// once, and a flood of events still leaves the pipe its turn; false when `until` comes first or
// the read is to end.
bool WaylandDisplay::wait_for_pipe(int descriptor, std::int64_t until) {
  for (;;) {
    if (now_milliseconds() >= until) return false;
    pollfd watched[] = {{descriptor, POLLIN, 0}, {client_.socket(), POLLIN, 0}};
    if (poll_until(watched, 2, until) <= 0) return false;
    if (watched[1].revents != 0 && (!client_.take_some(until) || offer_was_replaced())) return false;
    if (watched[0].revents != 0) return true;
  }
}

// Reads the owner's bytes into `text` until the owner closes its end, the text is whole, or it
// cannot fit.
bool WaylandDisplay::read_pipe(int descriptor, TextBuffer* text) {
  std::int64_t until = wait_end();
  // A read that left the pipe empty is followed by one that finds little or nothing: there is
  // nothing to prepare for it. A fresh pipe is empty until the owner has been told to write.
  bool drained = true;
  for (;;) {
    // The text's bytes are read into the staging buffer the text lends out, and go from there
    // into the caller's object; once the text has ended, the room is full or the object has
    // failed, what comes is read into the piece, only to be counted or refused.
    unsigned char* at = nullptr;
    std::size_t room = free_room(text, &at);
    bool straight = room != 0;
    std::size_t wanted = straight ? std::min(room, kPieceBytes) : kPieceBytes;
    if (straight && !drained) prepare_pages(&prepared_, descriptor, at, wanted);
    ssize_t got = read_some(descriptor, straight ? at : piece_, wanted);
    if (got == 0) return true;  // the owner closed its end: the text is complete
    if (got < 0) {
      if (errno != EAGAIN || !wait_for_pipe(descriptor, until)) return false;
      drained = false;
      continue;
    }
    drained = static_cast<std::size_t>(got) < wanted;
    Take taken = straight ? keep_received(text, static_cast<std::size_t>(got))
                          : take_bytes(text, piece_, static_cast<std::size_t>(got));
    if (taken == Take::enough) return true;
    if (taken == Take::refused) return false;
    // A compositor's bridge cuts a text short only where it finds the pipe full: until the
    // owner has written a pipe's worth, what came is whole.
    if (!bridge_checked_ && text->seen >= pipe_bytes_) {
      bridge_checked_ = true;
      if (bridge_check_.read_elsewhere != nullptr && bridge_check_.read_elsewhere(bridge_check_.context)) return false;
    }
    until = wait_end();
  }
}

// Asks the held offer's owner for its best text type left and receives the answer into `text`,
// in UTF-8.
bool WaylandDisplay::receive_answer(TextBuffer* text) {
  const char* type = wire::best_text_type(session().held);
  TextEncoding encoding;
  if (type == nullptr || !encoding_of_type(type, std::strlen(type), &encoding)) return false;
  expect_encoding(text, encoding);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  // Only our end is non-blocking: the owner writes as it always does. A fresh pipe's end has
  // no other status flag to keep.
  bool ready = ::fcntl(ends[0], F_SETFL, O_NONBLOCK) == 0;
  // A refusal costs only speed.
  int pipe_bytes = ::fcntl(ends[0], F_SETPIPE_SZ, kPipeBytes);
  if (pipe_bytes <= 0) pipe_bytes = ::fcntl(ends[0], F_GETPIPE_SZ);
  pipe_bytes_ = pipe_bytes > 0 ? static_cast<std::size_t>(pipe_bytes) : 0;
  bool sent = ready && client_.send_receive(ends[1], wait_end());
  // The compositor has its own copy once the request is sent; ours would hide the owner's end.
  (void)::close(ends[1]);
  reading_ = ends[0];
  // The text is read while the compositor answers the round trip sent with the request; it is
  // no text when the offer had been replaced by then, nor when the compositor has ended the
  // session over it by the time its pipe closed.
  bool received = sent && read_pipe(reading_, text) && client_.finish_round_trip(wait_end()) &&
                  !offer_was_replaced() && convert_latin1(text);
  (void)::close(reading_);
  reading_ = -1;
  return received;
}

bool WaylandDisplay::receive_text(TextBuffer& text) {
  if (session().held.id == 0 || !client_.healthy() || session().finished) return false;
  // An owner may close one type's pipe empty while it serves another: the held offer's types
  // are asked for in turn, best first, and an empty text stands only once each has given it.
  for (;;) {
    restart_text(&text);
    if (!receive_answer(&text)) return false;
    session().held.text_types &= session().held.text_types - 1;
    if (text.length != 0 || session().held.text_types == 0) return true;
  }
}

void WaylandDisplay::release_offer() {
  if (reading_ >= 0) {
    (void)::close(reading_);
    reading_ = -1;
  }
  // Sent with the disconnection: nothing waits on the compositor once the text is handed over.
  wire::release_held(&session());
}

void WaylandDisplay::remove_receiver() {
  if (session().device == 0) return;
  (void)wire::request_release(&session());
}

void WaylandDisplay::disconnect() { client_.disconnect(); }

Holder WaylandDisplay::holder() {
  if (session().device == 0 || session().finished || session().failed) return Holder::unknown;
  // The compositor names no program behind an offer: only an empty clipboard is told apart.
  return session().current.id == 0 ? Holder::nobody : Holder::unknown;
}

void WaylandDisplay::set_bridge_check(BridgeCheck check) {
  bridge_check_ = check;
  bridge_checked_ = false;
}

}  // namespace

Display* wayland_display() {
  static WaylandDisplay display;
  return &display;
}

}  // namespace ferrit
