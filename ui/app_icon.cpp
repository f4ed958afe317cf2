/*
 * Finds the application's icon among the resource files and prepares it for windows and for a
 * faded variant. Candidates are tried in order until one decodes, and a plain square takes over if
 * none does, so callers get an image either way.
 */
#include "app_icon.hpp"

#include <QIcon>
#include <QImageReader>
#include <QPixmap>
#include <QWidget>

namespace quillmoor {

namespace {

// The largest image of the file: an .ico holds several sizes.
QImage largest_image(const std::filesystem::path& file) {
    QImageReader reader(QString::fromStdString(file.string()));
    QImage best;
    // A reader that can't tell its image count reports 0; the file is still read once.
    const int count = std::max(1, reader.imageCount());
    for (int i = 0; i < count; ++i) {
        // The first image is read without a jump, since not every format supports jumping.
        if (i > 0 && !reader.jumpToImage(i)) break;
        QImage image = reader.read();
        if (!image.isNull() &&
            (best.isNull() || image.width() * image.height() > best.width() * best.height()))
            best = std::move(image);
    }
    return best;
}

}  // namespace

std::filesystem::path resource_dir(const InterfaceTexts& texts) {
    return texts.locales_dir().parent_path().parent_path();
}

std::vector<std::filesystem::path> icon_candidates(const InterfaceTexts& texts) {
    const auto dir = resource_dir(texts);
    return {dir / "assets" / "app-icon.png", dir / "icon.ico", dir / "icon.icns"};
}

QImage make_icon_image(const InterfaceTexts& texts, int size) {
    for (const auto& candidate : icon_candidates(texts)) {
        if (!std::filesystem::exists(candidate)) continue;
        const QImage image = largest_image(candidate);
        // A file that exists but doesn't decode gives way to the next candidate.
        if (image.isNull()) continue;
        return image.convertToFormat(QImage::Format_ARGB32)
            .scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    QImage square(size, size, QImage::Format_ARGB32);
    square.fill(QColor(10, 10, 11, 255));
    return square;
}

QImage load_icon(const InterfaceTexts& texts) {
    return make_icon_image(texts, 64);
}

QImage dimmed(const QImage& image) {
    QImage grey = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < grey.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(grey.scanLine(y));
        for (int x = 0; x < grey.width(); ++x) {
            const int level = qGray(line[x]);
            // Alpha drops to two fifths: 255 becomes 102, and transparent pixels stay transparent.
            line[x] = qRgba(level, level, level, qAlpha(line[x]) * 2 / 5);
        }
    }
    return grey;
}

// The returned function keeps a reference to the texts, so they must outlive it.
std::function<void(QWidget* window)> apply_window_icon(const InterfaceTexts& texts) {
    return [&texts](QWidget* window) {
        window->setWindowIcon(QIcon(QPixmap::fromImage(load_icon(texts))));
    };
}

}  // namespace quillmoor
