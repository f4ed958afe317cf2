// Takes the single-instance lock as the packaged program would, starting the
// moment a "go" file appears, reports the outcome on standard error (one line
// ending in ";") and, as the winner, holds the lock until it is terminated.
//   quillmoor_lock_racer <application folder> <go file>
#include <unistd.h>
#include <filesystem>
#include <iostream>

#include "instance_lock.hpp"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const quillmoor::AppPaths paths{argv[1]};
    std::cerr << "ready" << std::endl;
    // Spinning, not sleeping, so that both racers leave the loop within microseconds.
    while (!std::filesystem::exists(argv[2])) {
    }
    const auto lock =
        quillmoor::InstanceLock::acquire(paths, quillmoor::system_process_table(), true);
    std::cerr << (lock ? "result: won;" : "result: lost;") << std::endl;
    if (lock) ::pause();
    return 0;
}
