/*
 * Draws a link as a QR code and fills a window with the picture, the same link as selectable text,
 * a hint and a Close button. The host does not affect the code; it only chooses the hint, since a
 * loopback address cannot be reached from another device. The widgets are children of the content
 * frame, which owns them.
 */
#include "qr_window.hpp"

#include <memory>

#include <arpa/inet.h>

#include <QFontMetrics>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QWidget>

#include <qrencode.h>

#include "i18n.hpp"
#include "qt_text.hpp"
#include "theme.hpp"
#include "window_keys.hpp"

namespace quillmoor {

namespace {

constexpr int QUIET_ZONE = 4;  // modules of white around the code, as scanners expect

}  // namespace

QImage qr_code_image(const std::string& text, int module_px) {
    // Version 0 lets the library pick the smallest symbol that holds the text, and the final 1
    // keeps upper and lower case apart. The result must be released with QRcode_free, hence the
    // custom deleter.
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
    // Encoding fails, for example, when the text is too long for a QR code. The null image then
    // leaves the label without a picture.
    if (!code) return {};
    const int modules = code->width;
    // The quiet zone counts on both sides: 29 modules at 5 px give (29 + 8) * 5 = 185 px.
    const int side = (modules + 2 * QUIET_ZONE) * module_px;
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    // The data is one byte per module, row by row, with the dark flag in the lowest bit; the other
    // bits must be masked off. At 5 px, module (0, 0) is painted from pixel (20, 20).
    for (int y = 0; y < modules; ++y)
        for (int x = 0; x < modules; ++x)
            if (code->data[y * modules + x] & 1)
                painter.fillRect((x + QUIET_ZONE) * module_px, (y + QUIET_ZONE) * module_px,
                                 module_px, module_px, Qt::black);
    return image;
}

bool loopback_only(const std::string& host) {
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    return host == "::1" || host == "localhost";
}

void populate_qr_window(QWidget* window, const DialogTheme& theme, const InterfaceTexts& texts,
                        const std::string& link, const std::string& host) {
    QFrame* frame =
        main_content_frame(window, FIRST_RUN_FRAME_PAD.width(), FIRST_RUN_FRAME_PAD.height());
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);

    auto* code = new QLabel(frame);
    code->setObjectName("qr-code");
    code->setPixmap(QPixmap::fromImage(qr_code_image(link, 5)));
    code->setAlignment(Qt::AlignCenter);
    layout->addWidget(code, 0, Qt::AlignHCenter);

    // A text box rather than a label: the link breaks anywhere yet copies as it is.
    auto* text = new QTextEdit(frame);
    text->setObjectName("qr-link");
    text->setPlainText(QString::fromStdString(link));
    text->setReadOnly(true);
    text->setFrameShape(QFrame::NoFrame);
    text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    text->setWordWrapMode(QTextOption::WrapAnywhere);
    QFont mono(theme.mono_font_family);
    mono.setStyleHint(QFont::Monospace);
    mono.setPixelSize(11);
    text->setFont(mono);
    // The fixed height below leaves room for two text lines and 2 px, so the document's default
    // margin would take space from them.
    text->document()->setDocumentMargin(0);
    text->setFixedHeight(2 * QFontMetrics(mono).lineSpacing() + 2);
    text->setProperty("role", "secondary");
    layout->addWidget(text);

    const bool local = loopback_only(host);
    auto* hint = new QLabel(
        local ? qt(texts, "qr.local_only", {{"host", host}}) : qt(texts, "qr.scan_hint"), frame);
    hint->setObjectName(local ? "qr-local-only" : "qr-scan-hint");
    hint->setWordWrap(true);
    layout->addWidget(hint);
    // Takes up spare height, so the button stays at the bottom when the window is taller than its
    // content.
    layout->addStretch(1);

    auto* close = new QPushButton(qt(texts, "button.close"), frame);
    close->setProperty("role", "secondary");
    close->setFixedSize(140, 36);
    QObject::connect(close, &QPushButton::clicked, window, &QWidget::close);
    layout->addWidget(close, 0, Qt::AlignHCenter);
    bind_window_keys(window, close, [window] { window->close(); });
}

}  // namespace quillmoor
