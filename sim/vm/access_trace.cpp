/*
 * Keeps the accesses in one vector behind one mutex, so their order is the order in which the
 * adding threads got the lock. Ports are filtered when an access is added, so records made before
 * a port was left out stay until clear().
 */
#include "access_trace.h"

#include <algorithm>

#include "machine.h"

namespace simvm {

void AccessTrace::clear() {
    std::lock_guard<std::mutex> guard(Lock);
    Accesses.clear();
    LeftOutPorts.clear();
}

void AccessTrace::leave_out_port(std::uint64_t port) {
    std::lock_guard<std::mutex> guard(Lock);
    LeftOutPorts.insert(port);
}

void AccessTrace::add(Access access) {
    const bool port = access.Kind == AccessKind::PortIn || access.Kind == AccessKind::PortOut ||
                      access.Kind == AccessKind::RepIns || access.Kind == AccessKind::RepOuts;
    access.Processor = machine().processor().index();
    std::lock_guard<std::mutex> guard(Lock);
    // Target is a port only for these four kinds: with port 0x70 left out, a Cpuid of leaf 0x70 is
    // still recorded.
    if (port && LeftOutPorts.count(access.Target) != 0) {
        return;
    }
    Accesses.push_back(std::move(access));
}

std::size_t AccessTrace::count(AccessKind kind) const {
    std::lock_guard<std::mutex> guard(Lock);
    return static_cast<std::size_t>(
        std::count_if(Accesses.begin(), Accesses.end(), [kind](const Access& a) { return a.Kind == kind; }));
}

std::size_t AccessTrace::count_vmcalls(std::uint64_t sub_function) const {
    std::lock_guard<std::mutex> guard(Lock);
    return static_cast<std::size_t>(std::count_if(Accesses.begin(), Accesses.end(), [&](const Access& a) {
        return a.Kind == AccessKind::TdCall && a.Target == 0 && a.SubFunction == sub_function;
    }));
}

std::vector<Access> AccessTrace::of(AccessKind kind) const {
    std::lock_guard<std::mutex> guard(Lock);
    std::vector<Access> result;
    std::copy_if(Accesses.begin(), Accesses.end(), std::back_inserter(result),
                 [kind](const Access& a) { return a.Kind == kind; });
    // A copy, so it stays valid while processors go on adding.
    return result;
}

} // namespace simvm
