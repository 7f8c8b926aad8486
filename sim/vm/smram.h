// SMRAM: a TSEG-like range of guest memory. It is reachable while it is open (the chipset's open bit, set
// while the SMM core stand-in loads SMM drivers) or while any processor is in SMM; otherwise its host pages
// are inaccessible, so that firmware code outside SMM cannot touch it. Host code that must (the processor
// writing a save-state map, tests) uses host_access().
#pragma once

#include <cstdint>
#include <mutex>

namespace simvm {

class Smram {
public:
    // The range must be page aligned and inside guest memory. It starts closed.
    Smram(std::uint64_t base, std::uint64_t size);
    ~Smram();
    Smram(const Smram&) = delete;
    Smram& operator=(const Smram&) = delete;

    [[nodiscard]] std::uint64_t base() const { return Base; }
    [[nodiscard]] std::uint64_t size() const { return Size; }
    [[nodiscard]] bool contains(std::uint64_t address) const {
        return address >= Base && address - Base < Size;
    }
    [[nodiscard]] bool open() const { return Open; }
    [[nodiscard]] bool accessible() const;

    void set_open(bool open);
    // Protects the range again as its state says (after something else changed the host pages).
    void refresh();
    void enter_smm();
    void leave_smm();

    // The lock of the range's state; the paging guard takes the same one, so that the two never wait for
    // each other in opposite orders.
    std::recursive_mutex& lock() { return Lock; }

    // Runs Body with the range reachable, whatever its state.
    template <typename F> void host_access(F&& body) {
        std::lock_guard<std::recursive_mutex> guard(Lock);
        ++HostAccess;
        apply();
        body();
        --HostAccess;
        apply();
    }

private:
    void apply();

    std::uint64_t Base;
    std::uint64_t Size;
    mutable std::recursive_mutex Lock;
    bool Open = false;
    unsigned InSmm = 0;
    unsigned HostAccess = 0;
    bool Reachable = true; // what the host pages allow now
};

} // namespace simvm
