// swtpm as the TPM behind the device model: a client that sends each command over the TPM's TCP socket (one
// connection per command, so that other clients such as tpm2-tools can use the same TPM between commands),
// and a process owner that starts swtpm on loopback with its own state folder and stops it again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace simvm {

class SwtpmClient {
public:
    SwtpmClient(std::string host, std::uint16_t port) : host_(std::move(host)), port_(port) {}
    // The response, or nothing when the TPM cannot be reached or answers short.
    std::vector<std::uint8_t> Execute(const std::vector<std::uint8_t>& command) const;

private:
    std::string host_;
    std::uint16_t port_;
};

class SwtpmProcess {
public:
    // Starts swtpm (TPM 2.0, started up with TPM2_Startup(CLEAR)) on two free loopback ports, its state in
    // state_dir (created; emptied first unless keep_state, which restarts the TPM of an earlier process on
    // its saved state). ok() tells whether it runs.
    explicit SwtpmProcess(const std::string& state_dir, bool keep_state = false);
    ~SwtpmProcess();
    SwtpmProcess(const SwtpmProcess&) = delete;
    SwtpmProcess& operator=(const SwtpmProcess&) = delete;

    [[nodiscard]] bool ok() const { return pid_ > 0; }
    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] const std::string& error() const { return error_; }
    // The TCTI of tpm2-tools for this TPM.
    [[nodiscard]] std::string Tcti() const { return "swtpm:host=127.0.0.1,port=" + std::to_string(port_); }

private:
    int pid_ = -1;
    std::uint16_t port_ = 0;
    std::string error_;
};

} // namespace simvm
