#pragma once

namespace quillmoor {

// Runs quillmoor-proxy with these arguments; returns its exit status.
int run_cli(int argc, char** argv);

// Ends the process once the log is written, without static destruction: the
// domain-list refresh thread may still be downloading, and it must neither
// keep the process alive nor meet objects already torn down.
[[noreturn]] void exit_process(int status);

}  // namespace quillmoor
