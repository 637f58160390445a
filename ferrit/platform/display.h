// A display system's clipboard as the Linux platform reaches it. Each method stands for the
// platform call of the same name; the Linux platform picks one display at `WinInitialize`
// and sends the run's clipboard calls to it.
#pragma once

#include <cstdint>

#include "platform.h"
#include "text_buffer.h"

namespace ferrit {

class Display {
 public:
  virtual ~Display() = default;

  // Connects, ending every later wait by `deadline` (milliseconds on the monotonic clock);
  // false when the display cannot be reached or offers no clipboard that can be read this way,
  // and then holds nothing: the platform may go on to another display.
  virtual bool WinInitialize(std::int64_t deadline) = 0;
  // Sets up what receives clipboard data.
  virtual bool WinCreateMsgQueue() = 0;
  // True when the clipboard holds text in a form this display can hand over.
  virtual bool WinQueryClipbrdFmtInfo() = 0;
  // True when the clipboard is now open for this process.
  virtual bool WinOpenClipbrd() = 0;
  // Receives the clipboard's text into `text`, stopping as soon as it cannot fit.
  virtual bool WinQueryClipbrdData(TextBuffer* text) = 0;
  virtual bool WinCloseClipbrd() = 0;
  virtual bool WinDestroyMsgQueue() = 0;
  virtual bool WinTerminate() = 0;
};

}  // namespace ferrit
