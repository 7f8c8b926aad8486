/*
 * Runs swtpm as a child process and exchanges TPM commands with it over TCP. The constructor picks
 * a pair of ports, forks, execs swtpm and then polls the command port until a connection succeeds.
 * A positive pid_ is the mark of a running child: every failure path leaves it at -1 and sets
 * error_, and the destructor signals and reaps only a positive pid. Execute does not depend on the
 * process owner; it needs just a host and port.
 */
#include "swtpm.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

namespace simvm {

namespace {

int Connect(const std::string& host, std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
        connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool PortFree(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return free;
}

// TCP may deliver a response in pieces, so this loops until size bytes have arrived. An error or a
// connection closed early gives false.
bool ReadAll(int fd, std::uint8_t* buffer, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = recv(fd, buffer + done, size - done, 0);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

std::vector<std::uint8_t> SwtpmClient::Execute(const std::vector<std::uint8_t>& command) const {
    const int fd = Connect(host_, port_);
    if (fd < 0) {
        return {};
    }
    std::vector<std::uint8_t> response(10);
    // MSG_NOSIGNAL turns a connection closed by the peer into a failed send instead of a SIGPIPE
    // that would end the test process.
    if (send(fd, command.data(), command.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(command.size()) ||
        !ReadAll(fd, response.data(), 10)) {
        close(fd);
        return {};
    }
    // The big-endian size counts the header too: 00 00 00 0C means 12 bytes, of which 2 are still
    // to be read.
    const std::uint32_t size = (std::uint32_t{response[2]} << 24) | (std::uint32_t{response[3]} << 16) |
                               (std::uint32_t{response[4]} << 8) | response[5];
    // The lower bound keeps size - 10 from wrapping around and the upper one limits the
    // allocation; outside them the caller gets the bare header.
    if (size < 10 || size > 0x10000) {
        close(fd);
        return response;
    }
    response.resize(size);
    if (!ReadAll(fd, response.data() + 10, size - 10)) {
        response.resize(10);
    }
    close(fd);
    return response;
}

SwtpmProcess::SwtpmProcess(const std::string& state_dir, bool keep_state) {
    if (!keep_state) {
        std::filesystem::remove_all(state_dir);
    }
    std::filesystem::create_directories(state_dir);
    std::mt19937 random(static_cast<unsigned>(getpid()) ^
                        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int attempt = 0; attempt < 50 && port_ == 0; ++attempt) {
        const auto candidate = static_cast<std::uint16_t>(20000 + random() % 30000);
        // The control channel uses the port after the command port, so both must be free. The
        // highest candidate is 49999, so adding 1 stays within 16 bits.
        if (PortFree(candidate) && PortFree(static_cast<std::uint16_t>(candidate + 1))) {
            port_ = candidate;
        }
    }
    if (port_ == 0) {
        error_ = "no two free loopback ports";
        return;
    }
    const std::string server = "type=tcp,port=" + std::to_string(port_) + ",bindaddr=127.0.0.1";
    const std::string control = "type=tcp,port=" + std::to_string(port_ + 1) + ",bindaddr=127.0.0.1";
    const std::string state = "dir=" + state_dir;
    const pid_t child = fork();
    if (child == 0) {
        execlp("swtpm", "swtpm", "socket", "--tpm2", "--server", server.c_str(), "--ctrl", control.c_str(),
               "--tpmstate", state.c_str(), "--flags", "not-need-init,startup-clear",
               static_cast<char*>(nullptr));
        // Reached only when execlp fails. _exit ends the child without running the exit handlers
        // or flushing the stdio buffers it inherited from the parent.
        _exit(127);
    }
    if (child < 0) {
        error_ = "cannot start swtpm";
        return;
    }
    pid_ = child;
    for (int wait = 0; wait < 500; ++wait) {
        const int fd = Connect("127.0.0.1", port_);
        if (fd >= 0) {
            close(fd);
            return;
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child has been reaped, so its pid may be reused; clearing it keeps the
            // destructor from signalling another process.
            pid_ = -1;
            error_ = "swtpm did not start (scripts/setup.sh installs it)";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    error_ = "swtpm does not answer on port " + std::to_string(port_);
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

SwtpmProcess::~SwtpmProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

} // namespace simvm
