// Load-option variables as the boot-manager library reads them: the input is the value of "Boot0001" (listed
// in "BootOrder"), read alone and with the whole list, as FrontMenu does at every start and menu.
#include "../library_in_process.h"

#include "Library/UefiBootManagerLib.h"
#include "Library/UefiLib.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bm_in_process::Library library;
    auto& variables = library.Core().Variables();
    if (variables.SetUnlogged(u"Boot0001", &gEfiGlobalVariableGuid, 7, size, data) != EFI_SUCCESS) {
        return 0;
    }
    const std::uint16_t order[] = {1};
    variables.SetUnlogged(u"BootOrder", &gEfiGlobalVariableGuid, 7, sizeof(order), order);
    LoadOptionRecord option;
    if (LoadOptionVariableRead(u"Boot0001", &gEfiGlobalVariableGuid, &option) == EFI_SUCCESS) {
        LoadOptionFree(&option);
    }
    UINTN count = 0;
    LoadOptionRecord* options = BootOptionsGet(&count);
    if (options != nullptr) {
        LoadOptionArrayFree(options, count);
    }
    return 0;
}
