/*
 * Runs one boot in a forked child and turns what it streams back into a BootReport. The child owns
 * the write end of a pipe through its BootSession; the parent collects bytes until the pipe closes
 * or the time limit passes, reaps the child, and only then decodes the events. What was sent
 * before a crash or a timeout is therefore still in the report.
 */
#include "pei_runner.h"

#include "boot_channel.h"
#include "boot_session.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace simvm::pei {

namespace {

// The stack the migration copies must be the real stack: with the address sanitizer's fake stacks the
// core's frames would live elsewhere.
bool FakeStacksOff() {
#if defined(__SANITIZE_ADDRESS__)
    return __asan_get_current_fake_stack() == nullptr;
#else
    return true;
#endif
}

} // namespace

// Changes only addresses that are zero; a given address stays and moves the starting point for
// those after it. A volume of 0x12345 bytes at 0x01000000 ends at 0x01012345, so the next goes to
// 0x01020000.
void VolumeAddressesAssign(std::vector<VolumeImage>& volumes) {
    std::uint64_t next = kBootVolumeBase;
    for (VolumeImage& volume : volumes) {
        if (volume.address == 0) {
            volume.address = next;
        }
        next = (volume.address + volume.bytes.size() + 0xFFFF) & ~std::uint64_t{0xFFFF};
    }
}

BootReport Boot(const BootConfig& config) {
    BootReport report;
    if (!FakeStacksOff()) {
        report.result = BootResult::Crashed;
        report.stop_reason = "the address sanitizer keeps fake stacks (detect_stack_use_after_return): the "
                             "migration cannot move the stack";
        return report;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        report.stop_reason = std::string("no pipe: ") + std::strerror(errno);
        return report;
    }
    // Empties the stdio buffers before the fork, since the child would inherit pending output and
    // could print it again.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        close(fds[0]);
        close(fds[1]);
        report.stop_reason = std::string("no child process: ") + std::strerror(errno);
        return report;
    }
    // Run ends the process itself; the child must not go on into the parent's code below.
    if (child == 0) {
        close(fds[0]);
        BootSession session(config, fds[1]);
        session.Run();
    }
    // The parent has to drop its copy of the write end: while it is open, read never reports the
    // end of the stream and each boot would last until the deadline.
    close(fds[1]);
    std::vector<std::uint8_t> stream;
    // One deadline for the whole boot, so steady output does not extend it.
    const auto deadline = std::chrono::steady_clock::now() + config.time_limit;
    bool timed_out = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd poll_fd{fds[0], POLLIN, 0};
        const int ready = poll(&poll_fd, 1, static_cast<int>(left.count()));
        // After a signal the remaining time is worked out anew.
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            timed_out = ready == 0;
            break;
        }
        std::uint8_t buffer[65536];
        const ssize_t n = read(fds[0], buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        stream.insert(stream.end(), buffer, buffer + n);
    }
    if (timed_out) {
        // Must come before waitpid, which would otherwise wait for a child that may never end.
        kill(child, SIGKILL);
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Crashed is the result unless the streamed events set another.
    report.result = BootResult::Crashed;
    EventsApply(stream, report);
    // A timeout or a signal overrides the result the events gave. A plain exit does so only if
    // they left no stop reason, which means that the child ended without reporting why.
    if (timed_out) {
        report.result = BootResult::Timeout;
        report.stop_reason = "the boot ran past " + std::to_string(config.time_limit.count()) + " s";
    } else if (WIFSIGNALED(status)) {
        report.result = BootResult::Crashed;
        report.stop_reason = std::string("signal ") + strsignal(WTERMSIG(status));
    } else if (WIFEXITED(status)) {
        report.exit_status = WEXITSTATUS(status);
        if (report.stop_reason.empty()) {
            report.result = BootResult::Crashed;
            report.stop_reason = "the boot process ended with status " + std::to_string(report.exit_status);
        }
    }
    // Needs the HOBs that EventsApply put into the report.
    report.records = RecordsFromHobs(report.hobs);
    return report;
}

} // namespace simvm::pei
