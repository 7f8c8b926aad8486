// The CA list "TlsCaCertificate" from the fuzzer, as fw_cfg may give it: the delete page's walk over its
// signature lists and the deletion of the certificate the first byte names.
#include "CertList.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::vector<std::uint8_t> list(data + 1, data + size);
    CertListWalk(
        list.data(), list.size(), [](VOID*, UINTN, const EFI_SIGNATURE_DATA*) {}, nullptr);
    std::vector<std::uint8_t> output(list.size());
    UINTN written = 0;
    if (CertListDelete(list.data(), list.size(), data[0], output.data(), &written) && written > list.size()) {
        __builtin_trap();
    }
    return 0;
}
