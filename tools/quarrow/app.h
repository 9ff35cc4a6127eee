#pragma once

namespace quarrow {
namespace cli {

// Exit statuses of the tool.
enum ExitStatus {
    kExitOk = 0,
    kExitFailed = 1,   // the run failed: an engine could not be loaded, output not written
    kExitUsage = 2,    // bad command line
    kExitSkipped = 3,  // the run completed, but some inputs could not be read and were skipped
};

// The whole tool: parses argv, runs the task and returns the exit status. Writes JSON
// Lines to standard output and messages to standard error; never exits the process.
// Called once per process: it takes standard output over for the JSON (see app.cpp).
int runCli(int argc, char** argv);

}  // namespace cli
}  // namespace quarrow
