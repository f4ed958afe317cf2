// The tray program: the lock, the start-up, the tray loop and the shutdown.
#pragma once

namespace quillmoor {

// The whole program; returns its exit status.
int tray_main(int argc, char** argv);

}  // namespace quillmoor
