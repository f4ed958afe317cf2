// The keyboard of the tray's windows, and how a new window comes to the front.
#pragma once

#include <functional>

class QPushButton;
class QWidget;

namespace quillmoor {

// In `window`, Enter presses `primary` (when enabled) and Escape runs `escape`, for the keys
// that the widget with focus leaves to its window: Enter in a line of text is the
// window's, in a box of several lines it stays a new line.
void bind_window_keys(QWidget* window, QPushButton* primary, std::function<void()> escape);

// Shows `window`, then raises it and gives it focus: a window asked to take focus before it
// is on screen may open behind the others.
void present(QWidget* window);

}  // namespace quillmoor
