/*
 * Hands the command line to run_cli() and exits with its result.
 */
#include "cli.hpp"

int main(int argc, char** argv) {
    return quillmoor::run_cli(argc, argv);
}
