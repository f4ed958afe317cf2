/*
 * Checks how work passes between worker threads and the Qt GUI thread: message boxes, posted calls
 * and windows whose caller waits for them. The test body itself runs on the GUI thread, so it has
 * to keep the event loop turning while a worker waits; `on_worker` does that, and `BoxAnswerer`
 * clicks a button from a timer while the box is open. The remaining tests cover waits that end
 * without a normal answer: a stop request, a closed `gui_`, a failed build, or a parent window
 * that is deleted.
 */
#include <thread>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include "dialog_service.hpp"
#include "log_capture.hpp"
#include "theme.hpp"
#include "ui_fixture.hpp"

namespace quillmoor::test {
namespace {

using GuiThreadTest = UiTest;

// The message box on screen, if any.
QMessageBox* shown_box() {
    // Hidden boxes are passed over, so one that was answered but not yet destroyed is not taken
    // for the next one.
    for (QWidget* widget : QApplication::allWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) return box;
    return nullptr;
}

// Answers the next message box from inside the box's own event loop, noting what it saw.
class BoxAnswerer {
public:
    // Create it on the GUI thread before the box is asked for: a timer fires in the thread it
    // belongs to, and the box's own loop then delivers the ticks.
    explicit BoxAnswerer(QMessageBox::StandardButton button) {
        QObject::connect(&poll_, &QTimer::timeout, [this, button] {
            QMessageBox* box = shown_box();
            if (!box) return;
            // One object answers one box. Stopping first also keeps a tick during the click from
            // answering again.
            poll_.stop();
            // All the details are copied before the click, because the box may be gone once it has
            // been answered.
            thread = box->thread();
            text = box->text().toStdString();
            title = box->windowTitle().toStdString();
            icon = box->icon();
            modality = box->windowModality();
            parent = box->parentWidget();
            // Null when no modal widget is active, which is how a test sees that a box blocks
            // nothing.
            blocking = QApplication::activeModalWidget();
            box->button(button)->click();
        });
        poll_.start(10);
    }

    QThread* thread = nullptr;
    std::string text, title;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    // Starts with a value that no test expects, so a box that was never seen cannot pass the
    // modality checks. `icon` starts as `NoIcon` for the same effect.
    Qt::WindowModality modality = Qt::ApplicationModal;
    QWidget* parent = nullptr;
    QWidget* blocking = nullptr;

private:
    // Declared last and so destroyed first, before the fields its callback writes to.
    QTimer poll_;
};

// Runs `ask` on a worker thread and keeps the GUI thread's loop going until it returns.
void on_worker(const std::function<void()>& ask) {
    // Written by the worker and read here, hence atomic. The worker refers to this local, which is
    // fine because the thread is joined before the function returns.
    std::atomic<bool> finished = false;
    std::thread worker([&] {
        ask();
        finished = true;
    });
    // `qWaitFor` processes events while it waits, and the worker's request needs that. Joining
    // straight away would leave the worker waiting for this thread and this thread waiting for the
    // worker.
    const bool returned = QTest::qWaitFor([&] { return finished.load(); });
    worker.join();
    EXPECT_TRUE(returned);
}

TEST_F(GuiThreadTest, BoxAskedByAWorkerIsShownOnTheGuiThreadAndAnswersIt) {
    QtMessageBoxes boxes(gui_, texts_);
    for (const auto button : {QMessageBox::Yes, QMessageBox::No}) {
        BoxAnswerer answerer(button);
        // Empty until the worker has an answer, so a missing answer cannot pass for No.
        std::optional<bool> answer;
        on_worker([&] { answer = boxes.ask_yes_no("Open the page?", "Update"); });
        EXPECT_EQ(answerer.thread, QApplication::instance()->thread());
        EXPECT_EQ(answerer.text, "Open the page?");
        EXPECT_EQ(answerer.title, "Update");
        EXPECT_EQ(answer, button == QMessageBox::Yes);
    }
}

TEST_F(GuiThreadTest, BoxKindsTakeTheirOwnTitleWhenNoneIsGiven) {
    QtMessageBoxes boxes(gui_, texts_);
    const struct {
        std::function<void()> ask;
        QMessageBox::StandardButton answer;
        QMessageBox::Icon icon;
        const char* title;
    } cases[] = {
        {[&] { boxes.show_error("e"); }, QMessageBox::Ok, QMessageBox::Critical,
         "Quillmoor: error"},
        {[&] { boxes.show_info("i"); }, QMessageBox::Ok, QMessageBox::Information, "Quillmoor"},
        {[&] { boxes.ask_yes_no("q"); }, QMessageBox::No, QMessageBox::Question, "Quillmoor"},
    };
    // The table gives no titles to the calls, so the expected titles are the defaults: errors get
    // one of their own, while info and questions share "Quillmoor".
    for (const auto& c : cases) {
        BoxAnswerer answerer(c.answer);
        on_worker(c.ask);
        EXPECT_EQ(answerer.icon, c.icon) << c.title;
        EXPECT_EQ(answerer.title, c.title);
    }
}

TEST_F(GuiThreadTest, ABoxAboutAWindowBlocksThatWindowAloneAndAnyOtherBlocksNothing) {
    QtMessageBoxes boxes(gui_, texts_);
    QWidget window;
    window.show();
    {
        BoxAnswerer answerer(QMessageBox::Ok);
        on_worker([&] { boxes.show_info("update", "Quillmoor"); });
        EXPECT_EQ(answerer.modality, Qt::NonModal);
        EXPECT_EQ(answerer.blocking, nullptr) << "nothing is blocked";
    }
    {
        BoxAnswerer answerer(QMessageBox::Ok);
        // Called directly on the GUI thread. The timer in `answerer` can still fire because the
        // box runs a loop of its own until it is answered.
        boxes.show_error("bad port", {}, &window);
        EXPECT_EQ(answerer.modality, Qt::WindowModal);
        EXPECT_EQ(answerer.parent, &window);
    }
}

TEST_F(GuiThreadTest, ABoxWhoseWindowGoesAnswersNo) {
    QtMessageBoxes boxes(gui_, texts_);
    auto* window = new QWidget;
    window->show();
    QTimer close_window;
    QObject::connect(&close_window, &QTimer::timeout, [&] {
        // Deleting the parent takes the box with it. Later ticks then find no box, so `window` is
        // deleted once and not again.
        if (shown_box()) delete window;
    });
    close_window.start(10);
    EXPECT_FALSE(boxes.ask_yes_no("Restart?", {}, window));
}

TEST_F(GuiThreadTest, AStopReleasesAWorkerWaitingForTheGuiThread) {
    std::stop_source stop;
    // Starts as false so that the empty result checked below must have come from `call`.
    std::optional<bool> answer = false;
    // This thread runs no events until the worker is back, so only the stop can release it.
    std::jthread worker([&] { answer = gui_.call([] { return true; }, stop.get_token()); });
    stop.request_stop();
    worker.join();
    EXPECT_EQ(answer, std::nullopt);
    // Lets anything the abandoned call left in the queue run here and not in a later test.
    QApplication::processEvents();
}

TEST_F(GuiThreadTest, AQueuedCallRunsOnTheGuiThreadUnlessItsContextIsGoneFirst) {
    QObject context;
    auto* gone = new QObject;
    QThread* ran_on = nullptr;
    bool dropped_ran = false;
    // The temporary thread is joined at the end of the statement, so both calls are already
    // queued, and neither has run, when the next line is reached.
    std::jthread([&] {
        post_to_gui_thread(&context, [&] { ran_on = QThread::currentThread(); });
        post_to_gui_thread(gone, [&] { dropped_ran = true; });
    }).join();
    // Deleting the context before the loop runs drops the call that was queued for it.
    delete gone;
    EXPECT_EQ(ran_on, nullptr) << "ran before the loop took it";
    QApplication::processEvents();
    EXPECT_EQ(ran_on, QApplication::instance()->thread());
    EXPECT_FALSE(dropped_ran);
}

TEST_F(GuiThreadTest, WorkerWaitsForItsWindowUntilTheWindowIsDone) {
    ASSERT_TRUE(ensure_dialog_thread(gui_, "dark"));
    std::atomic<bool> returned = false;
    QThread* built_on = nullptr;
    // Set by the builder on the GUI thread, inside the `qWaitFor` below, and read on that same
    // thread, so it needs no lock. `returned` crosses threads and is atomic.
    Done finish_window;
    std::thread worker([&] {
        run_dialog(gui_, [&](const Done& done) {
            built_on = QThread::currentThread();
            finish_window = done;
        });
        returned = true;
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return finish_window != nullptr; }));
    EXPECT_EQ(built_on, QApplication::instance()->thread());
    // Gives the worker time to return too early, if it were going to, while events keep being
    // processed. The window is not finished until `finish_window` is called.
    QTest::qWait(50);
    EXPECT_FALSE(returned);
    finish_window();
    worker.join();
    EXPECT_TRUE(returned);
}

TEST_F(GuiThreadTest, DialogServiceKeepsTheAppearanceAlreadyInForce) {
    // Both directions are tried, so the test cannot pass merely because the platform's default
    // happens to match one of them.
    const std::pair<const char*, const char*> cases[] = {{"light", "dark"}, {"dark", "light"}};
    for (const auto& [in_force, asked] : cases) {
        apply_appearance(in_force);
        ASSERT_TRUE(ensure_dialog_thread(gui_, asked));
        EXPECT_EQ(appearance_setting(), in_force) << in_force;
    }
}

TEST_F(GuiThreadTest, FailingBuildIsLoggedAndReleasesTheCaller) {
    const auto log = LogCapture::attach();
    std::thread worker([this] {
        run_dialog(gui_, [](const Done&) { throw std::runtime_error("no window today"); });
    });
    // The build runs on the GUI thread, so the loop has to turn before the exception can be thrown
    // and logged. The join then proves that the caller was released although `done` was never
    // called.
    ASSERT_TRUE(QTest::qWaitFor([&] { return log->count("no window today") > 0; }));
    worker.join();
    EXPECT_EQ(log->count("Failed to build a window"), 1u) << log->text();
    log->detach();
}

TEST_F(GuiThreadTest, QuitReleasesWaitingCallersAndShowsNoMoreWindows) {
    std::atomic<bool> built = false;
    std::thread worker([&] { run_dialog(gui_, [&](const Done&) { built = true; }); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return built.load(); }));
    // The builder ignored its `done`, so closing `gui_` is what lets the worker return.
    gui_.close();
    worker.join();

    bool built_after_quit = false;
    run_dialog(gui_, [&](const Done& done) {
        built_after_quit = true;
        // If the window were built after all, this call would let `run_dialog` return, so the test
        // would fail on the flag and not hang.
        done();
    });
    EXPECT_FALSE(built_after_quit);
    EXPECT_FALSE(ensure_dialog_thread(gui_));
}

TEST_F(GuiThreadTest, CallerOnTheGuiThreadKeepsTheLoopRunningWhileItWaits) {
    bool other_work_ran = false;
    // Both timers are set before the blocking call. They can fire only if `run_dialog` processes
    // events on this thread while it waits, and the second one is what ends that wait.
    QTimer::singleShot(0, [&] { other_work_ran = true; });
    Done finish_window;
    QTimer::singleShot(20, [&] { finish_window(); });
    run_dialog(gui_, [&](const Done& done) { finish_window = done; });
    EXPECT_TRUE(other_work_ran);
}

}  // namespace
}  // namespace quillmoor::test
