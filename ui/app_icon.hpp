// The application's icon, for the tray icon and the windows.
#pragma once

#include <filesystem>
#include <vector>

#include <QImage>

class QWidget;

namespace quillmoor {

// The folder the program's resources hang from: the one that holds ui/i18n.
std::filesystem::path resource_dir();

// The icon files looked for in the resource folder, in order.
std::vector<std::filesystem::path> icon_candidates();

// The first candidate that loads (for an icon file with several images, its largest),
// scaled to `size` × `size` with alpha; else a square of the canvas colour.
QImage make_icon_image(int size = 64);
QImage load_icon();

// Gives `window` the application icon as its own.
void apply_window_icon(QWidget* window);

}  // namespace quillmoor
