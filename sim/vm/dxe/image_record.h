// The DXE core stand-in's record of a loaded image (shared by the core and its image loaders).
#pragma once

#include "dxe/dxe_core.h"
#include "module_loader.h"

#include "Protocol/LoadedImage.h"

#include <csetjmp>
#include <memory>
#include <vector>

#include <sys/mman.h>

namespace simvm::dxe {

struct DxeCore::Image {
    ~Image() {
        library.reset();
        if (pe_memory != nullptr) {
            munmap(pe_memory, pe_size);
        }
    }
    EFI_HANDLE handle = nullptr;
    std::unique_ptr<LoadedModule> library; // one of our modules (a shared object)
    void* pe_memory = nullptr;             // a PE32+ image: its pages, relocated
    std::size_t pe_size = 0;
    EFI_IMAGE_ENTRY_POINT entry = nullptr;
    EFI_LOADED_IMAGE_PROTOCOL loaded{};
    std::vector<std::uint8_t> file_path; // the loaded image's own copy of the caller's path
    bool started = false;
    std::jmp_buf exit_jump{};
    EFI_STATUS exit_status = EFI_SUCCESS;
    UINTN exit_data_size = 0;
    CHAR16* exit_data = nullptr;
};

} // namespace simvm::dxe
