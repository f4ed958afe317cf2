#include "cli.hpp"
#include "tray_main.hpp"

int main(int argc, char** argv) {
    quillmoor::exit_process(quillmoor::tray_main(argc, argv));
}
