// A host-stack coroutine for the simulated control processor: every firmware context (the reset context and
// each kernel task) runs on one of these, all in one host thread. A switch saves and restores only the
// callee-saved registers and the stack pointer (no system call: the host's signal mask is the same in every
// context). Switches are annotated for AddressSanitizer so that it follows the stack changes.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace codecsim {

class Coroutine {
public:
    // The host thread's own context; it has no stack of its own to manage.
    Coroutine();
    // A new context that runs body on a fresh stack of stack_size bytes when first switched to. The body
    // must never return: it switches away for good instead.
    Coroutine(std::function<void()> body, std::size_t stack_size);
    ~Coroutine();
    Coroutine(const Coroutine&) = delete;
    Coroutine& operator=(const Coroutine&) = delete;

    // Leaves from (the running context) and runs to. Returns when something switches back to from.
    // from_dies tells the sanitizer that from will never run again.
    static void switch_to(Coroutine& from, Coroutine& to, bool from_dies = false);

    bool started() const { return started_; }

private:
    // What a switch hands to the arriving side: who left, and whom it resumed.
    struct Handoff;
    // Runs a new coroutine's body on its own stack.
    struct Entry;
    // Records the suspended context of the coroutine that just left, on the arriving side.
    void finish_switch(void* suspended, const Handoff& handoff);

    // The saved stack pointer while this coroutine is suspended (null while it runs, and for the host
    // context before its first switch away).
    void* context_ = nullptr;
    std::unique_ptr<char[]> stack_;
    std::size_t stack_size_ = 0;
    std::function<void()> body_;
    bool started_ = false;
    // Sanitizer bookkeeping: this context's stack bounds and its saved fake stack while suspended.
    const void* stack_bottom_ = nullptr;
    std::size_t stack_bounds_size_ = 0;
    void* fake_stack_ = nullptr;
};

} // namespace codecsim
