/*
 * Shows message boxes for callers on any thread and brings back the answer. The helpers fill in a
 * missing title and go through the virtual msgbox; the Qt version hands the work to the GUI
 * thread, where show_box runs a nested event loop until the box is finished or destroyed. If no
 * answer comes back, the text goes to standard error.
 */
#include "message_box.hpp"

#include <iostream>

#include <QEventLoop>
#include <QMessageBox>
#include <QPointer>

#include "gui_thread.hpp"

namespace quillmoor {

namespace {

bool show_box(MessageKind kind, const QString& text, const QString& title, QWidget* over) {
    // On the heap: the window it is about takes it along if it goes first.
    QPointer<QMessageBox> box = new QMessageBox(over);
    box->setWindowModality(over ? Qt::WindowModal : Qt::NonModal);
    if (!over) box->setWindowFlag(Qt::WindowStaysOnTopHint);
    box->setWindowTitle(title);
    box->setText(text);
    switch (kind) {
        case MessageKind::error:
            box->setIcon(QMessageBox::Critical);
            break;
        case MessageKind::info:
            box->setIcon(QMessageBox::Information);
            break;
        case MessageKind::question:
            box->setIcon(QMessageBox::Question);
            box->setStandardButtons(QMessageBox::Yes | QMessageBox::No);
            box->setDefaultButton(QMessageBox::Yes);
            break;
    }
    // Not exec(), which would block every window of the application.
    QEventLoop answered;
    QObject::connect(box, &QDialog::finished, &answered, &QEventLoop::quit);
    // A box destroyed along with its window may never emit finished; without this connection the
    // loop would not end.
    QObject::connect(box, &QObject::destroyed, &answered, &QEventLoop::quit);
    box->show();
    // Other events of the GUI thread are handled in here, so `over` and the box may be gone
    // afterwards.
    answered.exec();
    // The guarded pointer is null when the window took the box along, which counts as No.
    if (!box) return false;
    const bool yes = box->result() == QMessageBox::Yes;
    delete box;
    return yes;
}

}  // namespace

std::string MessageBoxes::title_or_default(MessageKind kind, const std::string& title) const {
    if (!title.empty()) return title;
    return texts_.t(kind == MessageKind::error ? "app.error_title" : "app.name");
}

void MessageBoxes::show_error(const std::string& text, const std::string& title, QWidget* over) {
    msgbox(MessageKind::error, text, title_or_default(MessageKind::error, title), over);
}

void MessageBoxes::show_info(const std::string& text, const std::string& title, QWidget* over) {
    msgbox(MessageKind::info, text, title_or_default(MessageKind::info, title), over);
}

bool MessageBoxes::ask_yes_no(const std::string& text, const std::string& title, QWidget* over) {
    return msgbox(MessageKind::question, text, title_or_default(MessageKind::question, title),
                  over);
}

bool QtMessageBoxes::msgbox(MessageKind kind, const std::string& text, const std::string& title,
                            QWidget* over) {
    // The queued work owns its captures because call can return on a closing door before the work
    // has run. The guarded `over` turns null if the window goes first, and the box then opens
    // without a parent.
    const auto answer = gui_.call(
        [kind, text = QString::fromStdString(text), title = QString::fromStdString(title),
         over = QPointer<QWidget>(over)] { return show_box(kind, text, title, over.data()); });
    // Empty also when the door closes while the box is still open.
    if (answer) return *answer;
    std::cerr << title << ": " << text << '\n';
    return false;
}

}  // namespace quillmoor
