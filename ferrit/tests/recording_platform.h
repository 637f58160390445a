// A platform that records every call with its values and can be told to fail any one of
// them: for checking the run's order, values and clean-up without a display.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "ferrit/seam/platform.h"

namespace ferrit {

struct RecordedCall {
  std::string name;
  std::vector<std::uint64_t> values;  // the arguments that are numbers, in order
  bool operator==(const RecordedCall&) const = default;
};

class RecordingPlatform final : public Platform {
 public:
  // The handles this platform gives out.
  static constexpr HAB kAnchorBlock = 0x5101;
  static constexpr HMQ kMessageQueue = 0x5202;

  // Makes the named operation fail from now on.
  void fail(const std::string& name) { failing_.insert(name); }
  // The clipboard's text, the NUL added by this platform.
  void set_text(std::string text) { text_ = std::move(text); }
  // Ends the process as the platform would: runs the exit list once.
  void end_process();

  const std::vector<RecordedCall>& calls() const { return calls_; }
  std::vector<std::string> call_names() const;
  const std::vector<unsigned char>& shared_object() const { return shared_object_; }
  const std::vector<unsigned char>& reply() const { return reply_; }
  // Whether the clipboard was open when the reply was written.
  bool open_at_reply() const { return open_at_reply_; }

  APIRET DosQueryMem(ULONG shared_object) override;
  APIRET DosQueryHType(ULONG handle) override;
  APIRET DosExitList(ULONG order_code, ExitRoutine routine) override;
  HAB WinInitialize(ULONG options) override;
  HMQ WinCreateMsgQueue(HAB anchor_block, LONG queue_size) override;
  BOOL WinQueryClipbrdFmtInfo(HAB anchor_block, ULONG format, ULONG* format_info) override;
  BOOL WinOpenClipbrd(HAB anchor_block) override;
  ClipboardText WinQueryClipbrdData(HAB anchor_block, ULONG format, ULONG shared_object) override;
  APIRET DosGetSharedMem(ULONG shared_object, ULONG attributes) override;
  APIRET DosSetMem(ULONG shared_object, ULONG length, ULONG flags) override;
  APIRET copy_text_block(ULONG shared_object, const unsigned char* text, ULONG length) override;
  APIRET DosWrite(ULONG handle, const void* buffer, ULONG length, ULONG* written) override;
  BOOL WinCloseClipbrd(HAB anchor_block) override;
  BOOL WinDestroyMsgQueue(HMQ message_queue) override;
  BOOL WinTerminate(HAB anchor_block) override;

 private:
  bool record(const std::string& name, std::vector<std::uint64_t> values);

  std::set<std::string> failing_;
  std::vector<RecordedCall> calls_;
  std::string text_;
  std::vector<ExitRoutine> exit_list_;
  std::vector<unsigned char> shared_object_;
  ULONG committed_ = 0;
  std::vector<unsigned char> reply_;
  bool open_ = false;
  bool open_at_reply_ = false;
};

}  // namespace ferrit
