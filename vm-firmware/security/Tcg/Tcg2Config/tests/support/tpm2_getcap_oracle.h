// What tpm2_getcap reads from a TPM, in the terms of the TCG2 configuration form: the PCR banks (all of them,
// and those with PCRs selected, upper case as the form names them) and the HID text the manufacturer and
// firmware version give.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <regex>
#include <string>

#include <sys/wait.h>

namespace tcg2_oracle {

// tpm2_getcap WHAT on the TPM the TCTI names; its exit status must be 0.
inline std::string Tpm2Getcap(const std::string& tcti, const std::string& what) {
    std::string output;
    FILE* pipe = popen(("tpm2_getcap -T '" + tcti + "' " + what + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run tpm2_getcap";
        return output;
    }
    std::array<char, 512> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) {
        output += buffer.data();
    }
    const int status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    return output;
}

struct Banks {
    std::string supported; // ", "-joined
    std::string active;
};

inline Banks PcrBanks(const std::string& tcti) {
    Banks banks;
    const std::string pcrs = Tpm2Getcap(tcti, "pcrs");
    const std::regex bank(R"(- (\w+): \[([^\]]*)\])");
    for (std::sregex_iterator it(pcrs.begin(), pcrs.end(), bank), end; it != end; ++it) {
        std::string name = (*it)[1];
        for (char& c : name) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        banks.supported += (banks.supported.empty() ? "" : ", ") + name;
        if (std::regex_search((*it)[2].str(), std::regex(R"(\d)"))) {
            banks.active += (banks.active.empty() ? "" : ", ") + name;
        }
    }
    return banks;
}

struct Hid {
    std::string manufacturer; // as tpm2_getcap shows the letters
    std::string text;         // the manufacturer and "%02d%02d" of the two halves of firmware version 1
};

inline Hid HidOf(const std::string& tcti) {
    Hid hid;
    const std::string fixed = Tpm2Getcap(tcti, "properties-fixed");
    std::smatch manufacturer;
    std::smatch version;
    if (!std::regex_search(
            fixed, manufacturer,
            std::regex(R"(TPM2_PT_MANUFACTURER:\s*raw:\s*0x[0-9A-Fa-f]+\s*value:\s*"([^"]*)\")")) ||
        !std::regex_search(fixed, version,
                           std::regex(R"(TPM2_PT_FIRMWARE_VERSION_1:\s*raw:\s*0x([0-9A-Fa-f]+))"))) {
        ADD_FAILURE() << fixed;
        return hid;
    }
    hid.manufacturer = manufacturer[1].str();
    const unsigned long version1 = std::stoul(version[1].str(), nullptr, 16);
    char digits[32];
    std::snprintf(digits, sizeof(digits), "%02lu%02lu", version1 >> 16, version1 & 0xFFFF);
    hid.text = hid.manufacturer + std::string(digits).substr(0, 4);
    return hid;
}

} // namespace tcg2_oracle
