#pragma once

namespace quillmoor {

// Runs quillmoor-proxy with these arguments; returns its exit status.
int run_cli(int argc, char** argv);

// Ends the process once the log is written, without static destruction: the
// last resort of a program whose threads did not end in time, which must
// neither wait for them nor let them meet objects already torn down.
[[noreturn]] void exit_process(int status);

}  // namespace quillmoor
