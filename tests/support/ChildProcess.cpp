/*
 * Starts a program with fork and execv, with its stdout and stderr piped back to the parent.
 * Finish reads both pipes with poll until both close or the deadline passes. It kills the child if
 * a pipe is still open, then reaps it with waitpid for the exit status or signal. SpawnWithInput
 * adds a stdin pipe whose read end only the child keeps. Every pipe is made close-on-exec; dup2
 * clears that flag on the copies at 0, 1 and 2, so only those reach the program.
 */
#include "ChildProcess.h"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace testsupport {

namespace {

// `in`: the pipe for standard input, or null to leave the test's own.
Child SpawnChild(const std::string& program, const std::vector<std::string>& args, int* in) {
    // Built before the fork: the chain's thread may hold the allocator's
    // lock at that moment, and the child must not allocate.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int out[2], err[2];
    // On failure a default Child with pid -1 comes back, which Finish turns into an empty result
    // with status -1.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        if (in != nullptr) dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        execv(argv[0], argv.data());
        // Reached only when execv fails: the child leaves at once with status 127, without running
        // the parent's atexit handlers or flushing copied stdio buffers.
        _exit(127);
    }
    // The parent drops its write ends so that read reports end of file once the child closes its
    // own.
    close(out[1]);
    close(err[1]);
    return {pid, out[0], err[0]};
}

}  // namespace

Child Spawn(const std::string& program, const std::vector<std::string>& args) {
    return SpawnChild(program, args, nullptr);
}

Child SpawnWithInput(const std::string& program, const std::vector<std::string>& args, int& input) {
    input = -1;
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return {};
    const Child child = SpawnChild(program, args, in);
    // After the fork the read end belongs to the child alone; the parent keeps only in[1].
    close(in[0]);
    if (child.pid <= 0) {
        close(in[1]);
        return child;
    }
    input = in[1];
    return child;
}

RunResult Finish(Child child, std::chrono::milliseconds timeout) {
    RunResult run;
    if (child.pid <= 0) return run;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string* sinks[2] = {&run.out, &run.err};
    int fds[2] = {child.out, child.err};
    while (fds[0] >= 0 || fds[1] >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) break;
        pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
        // A failed poll, such as one cut short by a signal, loops back, and the deadline check
        // above ends the loop.
        if (poll(p, 2, static_cast<int>(left.count())) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i] < 0 || p[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i], buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                // A read of 0 (end of file) or an error ends that stream; poll ignores a negative
                // descriptor, so the other stream goes on alone.
                close(fds[i]);
                fds[i] = -1;
            }
        }
    }
    for (int fd : fds) {
        if (fd >= 0) close(fd);
    }
    // fds still holds the numbers just closed, so this is true only when the deadline ended the
    // loop with a stream open; SIGKILL keeps the waitpid below from blocking.
    if (fds[0] >= 0 || fds[1] >= 0) kill(child.pid, SIGKILL);
    int status = 0;
    // The streams closed or the child was killed: it is gone or going.
    if (waitpid(child.pid, &status, 0) == child.pid) {
        if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
        // A killed child leaves status at -1 and only sets signal.
        if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    }
    return run;
}

}  // namespace testsupport
