#include "access_trace.h"

#include <algorithm>

namespace simvm {

std::size_t AccessTrace::count(AccessKind kind) const {
    return static_cast<std::size_t>(
        std::count_if(Accesses.begin(), Accesses.end(), [kind](const Access& a) { return a.Kind == kind; }));
}

std::size_t AccessTrace::count_vmcalls(std::uint64_t sub_function) const {
    return static_cast<std::size_t>(std::count_if(Accesses.begin(), Accesses.end(), [&](const Access& a) {
        return a.Kind == AccessKind::TdCall && a.Target == 0 && a.SubFunction == sub_function;
    }));
}

std::vector<Access> AccessTrace::of(AccessKind kind) const {
    std::vector<Access> result;
    std::copy_if(Accesses.begin(), Accesses.end(), std::back_inserter(result),
                 [kind](const Access& a) { return a.Kind == kind; });
    return result;
}

} // namespace simvm
