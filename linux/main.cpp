/*
 * Hands the command line to tray_main and returns its result.
 */
#include "tray_main.hpp"

int main(int argc, char** argv) {
    return quillmoor::tray_main(argc, argv);
}
