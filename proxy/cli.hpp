#pragma once

namespace quillmoor {

// Runs quillmoor-proxy with these arguments; returns its exit status.
int run_cli(int argc, char** argv);

}  // namespace quillmoor
