// The proxy link as a QR code, for a phone's camera.
#pragma once

#include <string>

#include <QImage>

class QWidget;

namespace quillmoor {

struct DialogTheme;
class InterfaceTexts;

// `text` as a QR code: dark modules on white with the standard quiet zone, each module
// `module_px` pixels. A null image when the text does not fit a QR code.
QImage qr_code_image(const std::string& text, int module_px);

// True when a proxy listening on `host` can be reached from this computer only.
bool loopback_only(const std::string& host);

// Fills `window` with the code of `link`, the link itself, a hint for `host` and a Close
// button, in the language in force of `texts`.
void populate_qr_window(QWidget* window, const DialogTheme& theme, const InterfaceTexts& texts,
                        const std::string& link, const std::string& host);

}  // namespace quillmoor
