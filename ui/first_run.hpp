// The first-run window's content: how to connect Telegram to the proxy, and a box
// that asks to open the proxy link at once.
#pragma once

#include <functional>
#include <string>

class QWidget;

namespace quillmoor {

struct DialogTheme;
class InterfaceTexts;

// Called once, with the check box's state, when the user presses Start or closes the window.
using FirstRunDone = std::function<void(bool open_tg)>;

// Fills `window`, in the language in force of `texts`, with the steps that connect Telegram
// to the proxy at `host`:`port` with `secret`, the "open now" box and the Start button.
void populate_first_run_window(QWidget* window, const DialogTheme& theme,
                               const InterfaceTexts& texts, const std::string& host, int port,
                               const std::string& secret, FirstRunDone on_done);

}  // namespace quillmoor
