// Runs a program of ours as a child process, with both output streams
// collected and a deadline after which it is killed, so no test hangs here.
#pragma once

#include <chrono>
#include <string>
#include <vector>
#include <sys/types.h>

namespace testsupport {

struct RunResult {
    int status = -1;  // exit status; -1 when it did not exit normally in time
    int signal = 0;   // the signal that ended it, if one did
    std::string out;
    std::string err;
};

// Starts `program` with `args`, collects both output streams and waits for
// it; a run that outlives `timeout` is killed, so no test can hang here.
struct Child {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
};

Child Spawn(const std::string& program, const std::vector<std::string>& args);
// As Spawn, with the child's standard input a pipe whose writing end is
// left in `input`: write the child's input there, and close it to end it.
Child SpawnWithInput(const std::string& program, const std::vector<std::string>& args, int& input);
RunResult Finish(Child child, std::chrono::milliseconds timeout);

}  // namespace testsupport
