#include "window_keys.hpp"

#include <QEvent>
#include <QKeyEvent>
#include <QPushButton>
#include <QWidget>

namespace quillmoor {

namespace {

// Sees the key presses that reach the window itself, after its children passed them on.
class WindowKeys : public QObject {
public:
    WindowKeys(QWidget* window, QPushButton* primary, std::function<void()> escape)
        : QObject(window), window_(window), primary_(primary), escape_(std::move(escape)) {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != window_ || event->type() != QEvent::KeyPress) return false;
        const auto* press = static_cast<QKeyEvent*>(event);
        if (press->modifiers() & ~Qt::KeypadModifier) return false;
        const bool enter = press->key() == Qt::Key_Return || press->key() == Qt::Key_Enter;
        if (!enter && press->key() != Qt::Key_Escape) return false;
        // A held key acts once: its repeats would answer the box that follows.
        if (press->isAutoRepeat()) return true;
        if (enter)
            primary_->click();
        else
            escape_();
        return true;
    }

private:
    QWidget* window_;
    QPushButton* primary_;
    std::function<void()> escape_;
};

}  // namespace

void bind_window_keys(QWidget* window, QPushButton* primary, std::function<void()> escape) {
    new WindowKeys(window, primary, std::move(escape));
}

void present(QWidget* window) {
    window->show();
    window->raise();
    window->activateWindow();
}

}  // namespace quillmoor
