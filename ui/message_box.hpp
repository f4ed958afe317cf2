// The tray's standard message boxes: error, information and a yes/no question,
// asked for from any thread and always shown on the GUI thread. A box about an open
// window blocks that window alone; any other box blocks nothing.
#pragma once

#include <string>

#include "gui_thread.hpp"
#include "i18n.hpp"

class QWidget;

namespace quillmoor {

enum class MessageKind { error, info, question };

class MessageBoxes {
public:
    // Default titles come in the language in force of `texts`.
    explicit MessageBoxes(const InterfaceTexts& texts) : texts_(texts) {}
    virtual ~MessageBoxes() = default;

    // Shows one box and returns once it is answered: true for Yes (questions). `over` is the
    // window the box is about, or null.
    virtual bool msgbox(MessageKind kind, const std::string& text, const std::string& title,
                        QWidget* over) = 0;

    // An empty title stands for the box kind's own: app.error_title for errors, else app.name.
    void show_error(const std::string& text, const std::string& title = {},
                    QWidget* over = nullptr);
    void show_info(const std::string& text, const std::string& title = {}, QWidget* over = nullptr);
    bool ask_yes_no(const std::string& text, const std::string& title = {},
                    QWidget* over = nullptr);

private:
    std::string title_or_default(MessageKind kind, const std::string& title) const;

    const InterfaceTexts& texts_;
};

// Qt's message boxes, above all other windows; the asking thread waits for the answer.
// Without a GUI (console mode, or after the tray loop ended) the text goes to standard
// error and a question is answered No.
class QtMessageBoxes final : public MessageBoxes {
public:
    QtMessageBoxes(GuiThread& gui, const InterfaceTexts& texts) : MessageBoxes(texts), gui_(gui) {}
    bool msgbox(MessageKind kind, const std::string& text, const std::string& title,
                QWidget* over) override;

private:
    GuiThread& gui_;
};

}  // namespace quillmoor
