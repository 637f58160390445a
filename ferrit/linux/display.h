// A display system's clipboard, as ferrit reads it on Linux: connect to the display's server,
// make ready to receive, see whether the clipboard offers text, hold that offer, receive its
// text, then let go of each in the reverse order. The Linux platform picks one display and
// drives it through these steps.
#pragma once

#include <cstdint>

#include "ferrit/text/text_buffer.h"

namespace ferrit {

// Gives an environment variable's value, or null when it is not set.
using EnvironmentLookup = const char* (*)(const char* name);

// Who holds the clipboard, as far as a display can tell without asking the holder anything.
enum class Holder {
  unknown,
  nobody,      // the clipboard has no owner at all
  own_client,  // a program of the display's own, such as an X11 program on X11
  bridge,      // the compositor, passing on what a program of another display system offers
};

// Asked by a display whose text can come through a compositor's bridge from another display
// system, once the text has come far enough that the bridge could have cut it short without a
// sign: true when it is to be read through that other system instead, and the receive is then
// given up.
struct BridgeCheck {
  bool (*read_elsewhere)(void* context) = nullptr;
  void* context = nullptr;
};

class Display {
 public:
  virtual ~Display() = default;

  // Connects to the server that `name` names (never null or empty), ending every later wait by
  // `deadline` (milliseconds on the monotonic clock); `environment` gives whatever else the
  // display system reads to find its server. False when the server cannot be reached or offers
  // no clipboard that can be read this way, and then nothing is held: another display may be
  // tried.
  virtual bool connect(const char* name, EnvironmentLookup environment, std::int64_t deadline) = 0;
  // Sets up what the clipboard's owner hands its data to.
  virtual bool prepare_receiver() = 0;
  // True when the clipboard holds text in a form this display can receive.
  virtual bool offers_text() = 0;
  // Takes the clipboard's current offer of text as the one to receive; false when there is none.
  virtual bool hold_offer() = 0;
  // Receives the held offer's text into `text`, stopping as soon as it cannot fit.
  virtual bool receive_text(TextBuffer& text) = 0;
  // Each undoes one step above, and does nothing when that step was not taken.
  virtual void release_offer() = 0;
  virtual void remove_receiver() = 0;
  virtual void disconnect() = 0;

  // Who holds the clipboard now, once the receiver is prepared.
  virtual Holder holder() { return Holder::unknown; }
  // The check the next `receive_text` makes, where its text can come through a bridge; a
  // display whose texts never do ignores it.
  virtual void set_bridge_check(BridgeCheck check) { (void)check; }
};

}  // namespace ferrit
