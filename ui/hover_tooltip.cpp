/*
 * Opens a tip once the pointer has stayed on a widget for the delay, by filtering the widget's
 * events. Entering starts a single-shot timer whose timeout builds the label; leaving or pressing
 * a button stops the timer and deletes the label. The guarded pointer tip_ reads null once the
 * label is gone, whoever deleted it.
 */
#include "hover_tooltip.hpp"

#include <QEvent>
#include <QLabel>
#include <QTimer>
#include <QWidget>

namespace quillmoor {

HoverTooltip::HoverTooltip(QWidget* widget, QString text, int delay_ms, int wraplength)
    : QObject(widget),
      widget_(widget),
      text_(std::move(text)),
      wraplength_(wraplength),
      timer_(new QTimer(this)) {
    timer_->setSingleShot(true);
    timer_->setInterval(delay_ms);
    connect(timer_, &QTimer::timeout, this, &HoverTooltip::show_tip);
    widget->installEventFilter(this);
}

HoverTooltip::~HoverTooltip() {
    // The label's parent is the window, not this object, so it would stay open if only the widget
    // went. Deleting null does nothing.
    delete tip_.data();
}

bool HoverTooltip::pending() const {
    return timer_->isActive();
}

bool HoverTooltip::eventFilter(QObject* watched, QEvent* event) {
    if (watched == widget_) {
        switch (event->type()) {
            case QEvent::Enter:
                schedule();
                break;
            case QEvent::Leave:
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonDblClick:
                hide_tip();
                break;
            default:
                break;
        }
    }
    return QObject::eventFilter(watched, event);
}

void HoverTooltip::schedule() {
    // Starting a running timer begins the delay again.
    timer_->start();
}

void HoverTooltip::show_tip() {
    // The widget may have been hidden during the delay; an open tip is kept rather than doubled.
    if (tip_ || !widget_->isVisible()) return;
    // A child of the widget's window, so that it never outlives the window.
    auto* tip = new QLabel(text_, widget_->window(),
                           Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    tip->setObjectName("hover-tip");
    tip->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    tip->setWordWrap(true);
    tip->setMaximumWidth(wraplength_ + 20);
    tip->adjustSize();
    tip->move(widget_->mapToGlobal(QPoint(12, widget_->height() + 4)));
    tip->show();
    tip_ = tip;
}

void HoverTooltip::hide_tip() {
    timer_->stop();
    delete tip_.data();
}

void attach_tooltip(QWidget* widget, const QString& text, int delay_ms, int wraplength) {
    new HoverTooltip(widget, text, delay_ms, wraplength);
}

}  // namespace quillmoor
