/*
 * Checks the window that shows the proxy link as a QR code. The first tests call the helpers
 * directly, for the kind of address and for the pixels of the image. The fixture tests then build
 * the window and look up its widgets by object name, and finally present it to check focus and the
 * closing keys.
 */
#include <QLabel>
#include <QPointer>
#include <QTest>
#include <QTextEdit>
#include <QWidget>

#include "qr_window.hpp"
#include "theme.hpp"
#include "ui_fixture.hpp"
#include "window_keys.hpp"

namespace quillmoor::test {
namespace {

TEST(LoopbackOnly, OnlyLoopbackAddressesKeepTheLinkOnThisComputer) {
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true}, {"127.8.9.10", true},   {"::1", true},        {"localhost", true},
        {"0.0.0.0", false},  {"192.168.1.5", false}, {"128.0.0.1", false}, {"::", false},
    };
    for (const auto& [host, local] : cases) EXPECT_EQ(loopback_only(host), local) << host;
}

TEST(QrCode, DarkModulesOnWhiteInsideAQuietZone) {
    const QImage code =
        qr_code_image("tg://proxy?server=127.0.0.1&port=1443&secret=dd" + std::string(32, 'a'), 5);
    ASSERT_FALSE(code.isNull());
    ASSERT_EQ(code.width(), code.height());
    ASSERT_EQ(code.width() % 5, 0);
    // The code is drawn at 5 pixels a module with a margin of 4 modules on each side, so 8 are
    // taken off. A width of 205 pixels gives 205 / 5 - 8 = 33 modules, and (33 - 17) % 4 is 0.
    const int modules = code.width() / 5 - 8;
    EXPECT_EQ((modules - 17) % 4, 0) << "a QR code is 17 + 4n modules wide";
    // Pixel (19, 19) is the last one of the margin on the diagonal; the code itself begins at (20,
    // 20).
    EXPECT_EQ(code.pixelColor(4 * 5 - 1, 4 * 5 - 1), QColor(Qt::white));
    // Every code starts with a dark finder pattern in its top-left corner.
    EXPECT_EQ(code.pixelColor(4 * 5, 4 * 5), QColor(Qt::black));
    // Pixel (50, 50) begins module 6, counted from 0: the far corner of the finder pattern, which
    // is 7 modules wide and dark along its edge.
    EXPECT_EQ(code.pixelColor(4 * 5 + 6 * 5, 4 * 5 + 6 * 5), QColor(Qt::black));
}

class QrWindowTest : public UiTest {};

TEST_F(QrWindowTest, HintFollowsTheListenAddress) {
    const struct {
        const char* host;
        const char* hint;
        const char* mentions;
    } cases[] = {{"127.0.0.1", "qr-local-only", "127.0.0.1"}, {"0.0.0.0", "qr-scan-hint", "phone"}};
    for (const auto& c : cases) {
        QWidget window;
        populate_qr_window(&window, theme_for_platform(), texts_, "tg://proxy?server=x", c.host);
        // The two hints have different object names, so finding the label already shows which one
        // was chosen for the host.
        const auto* hint = window.findChild<QLabel*>(c.hint);
        ASSERT_NE(hint, nullptr) << c.host;
        EXPECT_TRUE(hint->text().contains(c.mentions)) << hint->text().toStdString();
        EXPECT_FALSE(window.findChild<QLabel*>("qr-code")->pixmap().isNull());
        EXPECT_EQ(window.findChild<QTextEdit*>("qr-link")->toPlainText(), "tg://proxy?server=x");
    }
}

TEST_F(QrWindowTest, APresentedWindowHasFocusAndEnterAndEscapeCloseIt) {
    for (const auto key : {Qt::Key_Return, Qt::Key_Escape}) {
        // Becomes null when the widget is deleted, so the wait below checks that the window is
        // destroyed and not just hidden.
        QPointer<QWidget> window =
            create_toplevel("qr", QR_WINDOW_SIZE, theme_for_platform(), false);
        populate_qr_window(window, theme_for_platform(), texts_, "tg://proxy?server=x",
                           "127.0.0.1");
        present(window);
        EXPECT_TRUE(QTest::qWaitForWindowActive(window));
        // Sent to the text box holding the link, a child that could otherwise keep Enter for
        // itself.
        QTest::keyClick(window->findChild<QTextEdit*>("qr-link"), key);
        EXPECT_TRUE(QTest::qWaitFor([&] { return window.isNull(); })) << key;
    }
}

}  // namespace
}  // namespace quillmoor::test
