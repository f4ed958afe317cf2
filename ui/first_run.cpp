/*
 * Fills a window with the first-run instructions: a title, the connection link with the manual
 * settings, a checkbox and a Start button. Small builders make the parts and
 * populate_first_run_window stacks them from top to bottom. The Start button and the window's
 * close event both lead to one closure, which calls the caller's callback at most once with the
 * checkbox's state. Qt's parent ownership keeps the widgets and the event filter alive as long as
 * the window.
 */
#include "first_run.hpp"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>

#include "config.hpp"
#include "i18n.hpp"
#include "qt_text.hpp"
#include "theme.hpp"
#include "window_keys.hpp"

namespace quillmoor {

namespace {

// Sized in pixels, not points, so that the text keeps its proportion to the fixed pixel sizes used
// for the widgets here.
QFont font(const DialogTheme& theme, int size, bool bold = false) {
    QFont f(theme.ui_font_family);
    f.setPixelSize(size);
    f.setBold(bold);
    return f;
}

QWidget* title_row(QWidget* parent, const DialogTheme& theme, const InterfaceTexts& texts) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    auto* bar = new QFrame(row);
    bar->setFixedSize(4, 32);
    bar->setProperty("role", "accent-bar");
    auto* title = new QLabel(qt(texts, "first_run.title"), row);
    title->setObjectName("first-run-title");
    title->setFont(font(theme, 17, true));
    layout->addWidget(bar);
    // The stretch gives the title all the remaining width, while the bar keeps its 4 pixels.
    layout->addWidget(title, 1);
    return row;
}

struct Paragraph {
    QString text;
    bool bold;
};

QTextEdit* instructions(QWidget* parent, const DialogTheme& theme,
                        const std::vector<Paragraph>& paragraphs) {
    auto* box = new QTextEdit(parent);
    box->setObjectName("first-run-instructions");
    box->setFont(font(theme, 13));
    // The height is fixed and the scroll bars are off, so nothing shows that more text lies below.
    // A longer translation or an added paragraph must still fit, or this number has to grow.
    box->setFixedHeight(275);
    box->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    box->setLineWrapMode(QTextEdit::WidgetWidth);
    // The link has no spaces to break at, so wrapping may also split inside a word.
    box->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    box->setFrameShape(QFrame::NoFrame);

    QTextCursor cursor(box->document());
    QTextBlockFormat spacing;
    spacing.setTopMargin(1);
    spacing.setBottomMargin(1);
    bool first = true;
    for (const auto& paragraph : paragraphs) {
        // A new document already holds one empty block, which the first paragraph fills. Inserting
        // a block before it as well would leave a blank line at the top.
        if (!first) cursor.insertBlock();
        first = false;
        cursor.setBlockFormat(spacing);
        QTextCharFormat style;
        style.setFont(font(theme, 13, paragraph.bold));
        cursor.insertText(paragraph.text, style);
    }
    // Stops the user's edits but still lets the text be selected with the mouse, so the link and
    // the secret can be copied.
    box->setReadOnly(true);
    return box;
}

QPushButton* start_button(QWidget* parent, const DialogTheme& theme, const InterfaceTexts& texts) {
    auto* button = new QPushButton(qt(texts, "button.start"), parent);
    button->setObjectName("first-run-start");
    button->setProperty("role", "primary");
    button->setFixedSize(180, 42);
    button->setFont(font(theme, 15, true));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// Turns the window manager's close button into the Start button.
class CloseActsAsStart : public QObject {
public:
    // The window is the parent and deletes the filter, so the creator need not keep a pointer to
    // it.
    CloseActsAsStart(QWidget* window, std::function<void()> start)
        : QObject(window), start_(std::move(start)) {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Close) start_();
        // Returning false lets the event go on to the window, which still closes as usual after
        // start_ has run.
        return false;
    }

private:
    std::function<void()> start_;
};

}  // namespace

void populate_first_run_window(QWidget* window, const DialogTheme& theme,
                               const InterfaceTexts& texts, const std::string& host, int port,
                               const std::string& secret, FirstRunDone on_done) {
    // The same converted host goes into the link and the manual settings, so the two cannot
    // disagree.
    const std::string link_host = get_link_host(host);
    const std::string link = dd_link(link_host, port, secret);

    QFrame* frame =
        main_content_frame(window, FIRST_RUN_FRAME_PAD.width(), FIRST_RUN_FRAME_PAD.height());
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    layout->addWidget(title_row(frame, theme, texts));
    layout->addSpacing(16);
    layout->addWidget(instructions(
        frame, theme,
        {
            {qt(texts, "first_run.how_to"), true},
            {qt(texts, "first_run.auto"), true},
            {qt(texts, "first_run.auto_hint"), false},
            {qt(texts, "first_run.auto_link", {{"url", link}}), false},
            {QString(), false},
            {qt(texts, "first_run.manual"), true},
            {qt(texts, "first_run.manual_path"), false},
            {qt(texts, "first_run.manual_mtproto", {{"host", link_host}, {"port", port}}), false},
            {qt(texts, "first_run.manual_secret", {{"secret", secret}}), false},
        }));
    layout->addSpacing(16);

    auto* separator = new QFrame(frame);
    separator->setProperty("role", "separator");
    separator->setFixedHeight(1);
    layout->addWidget(separator);
    layout->addSpacing(12);

    auto* open_now = new QCheckBox(qt(texts, "first_run.open_now"), frame);
    open_now->setObjectName("first-run-open-now");
    open_now->setChecked(true);
    layout->addWidget(open_now, 0, Qt::AlignLeft);
    layout->addSpacing(16);

    auto* start = start_button(frame, theme, texts);
    layout->addWidget(start, 0, Qt::AlignHCenter);
    layout->addStretch(1);

    // Held on the heap because the closure is copied into the button's connection and into the
    // event filter. A flag captured by value would be separate in each copy, and the callback
    // could then run twice.
    auto finished = std::make_shared<bool>(false);
    const auto finish = [finished, open_now, on_done = std::move(on_done)] {
        // The flag is set before the callback runs: if the callback closes the window, the close
        // event calls this closure again and must find it finished.
        if (*finished) return;
        *finished = true;
        // Read at the moment of finishing, so it reflects the user's last choice; the checkbox
        // must still exist then.
        on_done(open_now->isChecked());
    };
    // With the window as context object, the connection ends when the window is destroyed.
    QObject::connect(start, &QPushButton::clicked, window, finish);
    new CloseActsAsStart(window, finish);
    // The callback given here only closes the window; the filter sees the close event and finishes
    // from there, so this route needs no call of its own.
    bind_window_keys(window, start, [window] { window->close(); });
}

}  // namespace quillmoor
