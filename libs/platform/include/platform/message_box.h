// A message box: a small window with a text, a picture for its kind and an OK button, shown to the
// person at the session's desktop when a program has no window of its own to say something in
// (the desktop client's start-up failures).
//
// Windows: MessageBoxW on the calling thread, no owner window, topmost and brought to the
// foreground; it waits until the person presses OK or closes it, at most `timeout` (then it closes
// by itself: a thread timer of the box's own message loop ends it), so that no run is held
// forever by a box nobody sees. A process without an interactive window station (a service)
// shows nothing and fails with 1459.
//
// Here the stand-in shows nothing: it records the box for the simulated machine's user, as the
// file <profile>/.desktop/message-boxes/<pid>-<n>.box (the title, a NUL, the text), and returns at
// once, as if the person had pressed OK. platform/testing/message_boxes.h reads the boxes of a
// process on both systems.
#pragma once

#include <chrono>
#include <string>

#include "base/result.h"

namespace corvane::platform {

enum class MessageBoxKind { error, warning, information };

struct MessageBoxContent {
  std::string title;
  std::string text;  // lines separated by "\n"
  MessageBoxKind kind = MessageBoxKind::error;
};

// Shows `box` and returns once it is closed. Errors: 87 for a title or text that is not UTF-8 or
// holds a NUL; 1459 without an interactive desktop (Windows); the system's failure.
Status show_message_box(const MessageBoxContent& box, std::chrono::milliseconds timeout);

}  // namespace corvane::platform
