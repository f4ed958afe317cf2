#include "cli.hpp"

int main(int argc, char** argv) {
    quillmoor::exit_process(quillmoor::run_cli(argc, argv));
}
