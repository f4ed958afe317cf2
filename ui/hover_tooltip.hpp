// A tip that opens below a widget when the pointer rests on it, in the colours the
// window's style sheet gives QLabel#hover-tip.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class QLabel;
class QTimer;
class QWidget;

namespace quillmoor {

// Owned by its widget: it goes, with its timer and tip window, when the widget goes.
class HoverTooltip : public QObject {
public:
    HoverTooltip(QWidget* widget, QString text, int delay_ms = 450, int wraplength = 320);
    ~HoverTooltip() override;

    bool pending() const;
    QLabel* tip() const { return tip_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void schedule();
    void show_tip();
    void hide_tip();

    QWidget* widget_;
    QString text_;
    int wraplength_;
    QTimer* timer_;
    QPointer<QLabel> tip_;
};

void attach_tooltip(QWidget* widget, const QString& text, int delay_ms = 450, int wraplength = 320);

}  // namespace quillmoor
