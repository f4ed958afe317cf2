/*
 * Checks which image the app icon is taken from, and what comes back when there is none. The
 * helpers build icon files in memory from plain filled images, so the colour at the centre of the
 * result tells which source was used. AppIconTest searches a resource folder of its own, while the
 * last test loads the icon through SourceTexts.
 */
#include <QBuffer>
#include <QImage>

#include "app_icon.hpp"
#include "ui_fixture.hpp"

namespace quillmoor::test {
namespace {

QByteArray png_of(int size, QColor fill) {
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(fill);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Low byte first, as ICO files store their numbers: 256 becomes the bytes 0 and 1.
void put16(QByteArray& out, int v) {
    out.append(char(v & 0xff)).append(char((v >> 8) & 0xff));
}
void put32(QByteArray& out, int v) {
    put16(out, v & 0xffff);
    put16(out, (v >> 16) & 0xffff);
}

// An icon file whose images are PNG data, one per size, each of its own colour.
std::string ico_of(const std::vector<std::pair<int, QColor>>& images) {
    QByteArray header, data;
    put16(header, 0);
    put16(header, 1);
    put16(header, static_cast<int>(images.size()));
    // The image data follows the 6-byte header and one 16-byte entry per image, so with three
    // images it starts at 54. The offset then moves on by the size of each PNG.
    int offset = 6 + 16 * static_cast<int>(images.size());
    for (const auto& [size, fill] : images) {
        const QByteArray png = png_of(size, fill);
        // Width and height have one byte each, so the format writes 256 as 0.
        header.append(char(size >= 256 ? 0 : size)).append(char(size >= 256 ? 0 : size));
        header.append(char(0)).append(char(0));
        put16(header, 1);
        put16(header, 32);
        put32(header, static_cast<int>(png.size()));
        put32(header, offset);
        offset += static_cast<int>(png.size());
        data.append(png);
    }
    return (header + data).toStdString();
}

class AppIconTest : public UiTest {
protected:
    AppIconTest() { std::filesystem::create_directories(resources_ / "assets"); }

    static QColor centre(const QImage& image) {
        return image.pixelColor(image.width() / 2, image.height() / 2);
    }

    std::filesystem::path resources_ = folder_ / "resources";
    // Texts whose catalogs would sit in the resource folder: the icon is looked for there.
    const InterfaceTexts resource_texts_{resources_ / "ui" / "i18n"};
};

TEST_F(AppIconTest, NoIconFilesGiveTheCanvasSquare) {
    const QImage icon = load_icon(resource_texts_);
    EXPECT_EQ(icon.size(), QSize(64, 64));
    EXPECT_TRUE(icon.hasAlphaChannel());
    EXPECT_EQ(icon.pixelColor(0, 0), QColor(10, 10, 11, 255));
    EXPECT_EQ(centre(icon), QColor(10, 10, 11, 255));
}

TEST_F(AppIconTest, LargestImageOfAnIconFileIsScaledDown) {
    // The largest image sits between two smaller ones: taking the first or the last would show red
    // or green.
    write_file(resources_ / "icon.ico", ico_of({{16, Qt::red}, {256, Qt::blue}, {32, Qt::green}}));
    const QImage icon = make_icon_image(resource_texts_, 64);
    EXPECT_EQ(icon.size(), QSize(64, 64));
    EXPECT_EQ(centre(icon), QColor(Qt::blue));
}

TEST_F(AppIconTest, PngComesBeforeTheIconFileAndBrokenFilesArePassedOver) {
    write_file(resources_ / "icon.ico", ico_of({{48, Qt::green}}));
    write_file(resources_ / "assets" / "app-icon.png", png_of(128, Qt::magenta).toStdString());
    EXPECT_EQ(centre(make_icon_image(resource_texts_, 32)), QColor(Qt::magenta));

    // The icon file from above is still there, so an unreadable PNG must lead on to it and not to
    // the fallback square.
    write_file(resources_ / "assets" / "app-icon.png", "not an image");
    EXPECT_EQ(centre(make_icon_image(resource_texts_, 32)), QColor(Qt::green));
}

TEST(ShippedIcon, LoadsFromTheSourceTree) {
    const QImage icon = load_icon(SourceTexts());
    EXPECT_EQ(icon.size(), QSize(64, 64));
    // Neither this centre nor the transparent corner fits the fallback square, so an icon that was
    // not found fails here.
    EXPECT_NE(icon.pixelColor(32, 32), QColor(10, 10, 11, 255));
    EXPECT_EQ(icon.pixelColor(0, 0).alpha(), 0);
}

}  // namespace
}  // namespace quillmoor::test
