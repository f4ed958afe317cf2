// The application's icon, for the tray icon and the windows.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include <QImage>

#include "i18n.hpp"

class QWidget;

namespace quillmoor {

// The folder the program's resources hang from: the one that holds the catalogs' ui/i18n.
std::filesystem::path resource_dir(const InterfaceTexts& texts);

// The icon files looked for in the resource folder, in order.
std::vector<std::filesystem::path> icon_candidates(const InterfaceTexts& texts);

// The first candidate that loads (for an icon file with several images, its largest),
// scaled to `size` × `size` with alpha; else a square of the canvas colour.
QImage make_icon_image(const InterfaceTexts& texts, int size = 64);
QImage load_icon(const InterfaceTexts& texts);
// `image` greyed and faded, for a program that is not doing its work.
QImage dimmed(const QImage& image);

// What gives a new window the application icon as its own.
std::function<void(QWidget* window)> apply_window_icon(const InterfaceTexts& texts);

}  // namespace quillmoor
