#include "coroutine.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define CODECSIM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CODECSIM_ASAN 1
#endif
#endif

#ifdef CODECSIM_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

#if !defined(__x86_64__)
#error "the coroutine switch is written for x86-64 hosts"
#endif

namespace codecsim {

namespace {

// What a jump hands to the arriving side (returned in RAX:RDX): the saved stack pointer of the context that
// just left, and the word it passed along.
struct Transfer {
    void* suspended;
    void* data;
};

} // namespace

// Saves the callee-saved registers of the System V ABI on the running stack, stores nothing else (the
// floating-point control words and the signal mask are the same in every context, so nothing needs to
// change them), moves to the stack of the context to resume and restores its registers. It ends in a
// return: every context left through the same call, and mostly through the same chain of calls above it
// (the kernel switches in one place), so the processor's return predictions made on the old stack hold on
// the new one.
//
// A saved context, from its stack pointer up: r12, r13, r14, r15, rbx, rbp, the address to resume at.
extern "C" Transfer codecsim_jump_context(void* to, void* data);
// First code of a new context: calls the entry function kept in rbx with the transfer of its first jump.
extern "C" void codecsim_context_trampoline();

asm(R"(
    .text
    .globl codecsim_jump_context
    .type codecsim_jump_context, @function
    .p2align 4
codecsim_jump_context:
    leaq -0x30(%rsp), %rsp
    movq %r12, 0x00(%rsp)
    movq %r13, 0x08(%rsp)
    movq %r14, 0x10(%rsp)
    movq %r15, 0x18(%rsp)
    movq %rbx, 0x20(%rsp)
    movq %rbp, 0x28(%rsp)
    movq %rsp, %rax
    movq %rdi, %rsp
    movq 0x00(%rsp), %r12
    movq 0x08(%rsp), %r13
    movq 0x10(%rsp), %r14
    movq 0x18(%rsp), %r15
    movq 0x20(%rsp), %rbx
    movq 0x28(%rsp), %rbp
    leaq 0x30(%rsp), %rsp
    movq %rsi, %rdx
    movq %rax, %rdi
    ret
    .size codecsim_jump_context, .-codecsim_jump_context

    .globl codecsim_context_trampoline
    .type codecsim_context_trampoline, @function
codecsim_context_trampoline:
    movq %rdx, %rsi
    callq *%rbx
    ud2
    .size codecsim_context_trampoline, .-codecsim_context_trampoline
)");

// Lives on the leaving side's stack for the length of the jump.
struct Coroutine::Handoff {
    Coroutine* from;
    Coroutine* to;
};

struct Coroutine::Entry {
    static void run(void* suspended, void* data) {
        const Handoff& handoff = *static_cast<const Handoff*>(data);
        Coroutine* self = handoff.to;
        self->fake_stack_ = nullptr;
        self->finish_switch(suspended, handoff);
        self->body_();
        std::fprintf(stderr, "codecsim: a coroutine body returned\n");
        std::abort();
    }
};

namespace {

// The saved context of a new coroutine: its first jump resumes in the trampoline with the stack pointer
// 16-byte aligned, as the ABI wants it at the trampoline's call of entry.
void* initial_context(char* stack, std::size_t size, void (*entry)(void*, void*)) {
    constexpr std::size_t kSavedWords = 7;
    const auto aligned_top = reinterpret_cast<std::uintptr_t>(stack + size) & ~std::uintptr_t{15};
    auto* frame = reinterpret_cast<void**>(aligned_top - 16 - 8 * kSavedWords);
    for (std::size_t word = 0; word < kSavedWords; ++word) {
        frame[word] = nullptr;
    }
    frame[4] = reinterpret_cast<void*>(entry);                        // rbx
    frame[6] = reinterpret_cast<void*>(&codecsim_context_trampoline); // where the first jump resumes
    return frame;
}

} // namespace

Coroutine::Coroutine() {
    started_ = true;
}

Coroutine::Coroutine(std::function<void()> body, std::size_t stack_size)
    : stack_(new char[stack_size]), stack_size_(stack_size), body_(std::move(body)) {
    stack_bottom_ = stack_.get();
    stack_bounds_size_ = stack_size_;
    context_ = initial_context(stack_.get(), stack_size_, &Entry::run);
}

Coroutine::~Coroutine() {
#ifdef CODECSIM_ASAN
    // Frames that were live on this stack leave poisoned redzones behind; the memory goes back to the heap.
    if (stack_) {
        ASAN_UNPOISON_MEMORY_REGION(stack_.get(), stack_size_);
    }
#endif
}

inline void Coroutine::finish_switch(void* suspended, const Handoff& handoff) {
#ifdef CODECSIM_ASAN
    const void* from_bottom = nullptr;
    std::size_t from_size = 0;
    __sanitizer_finish_switch_fiber(fake_stack_, &from_bottom, &from_size);
    handoff.from->stack_bottom_ = from_bottom;
    handoff.from->stack_bounds_size_ = from_size;
#endif
    // The context that left resumes from here next time (a dying one never does).
    handoff.from->context_ = suspended;
}

void Coroutine::switch_to(Coroutine& from, Coroutine& to, bool from_dies) {
    to.started_ = true;
#ifdef CODECSIM_ASAN
    __sanitizer_start_switch_fiber(from_dies ? nullptr : &from.fake_stack_, to.stack_bottom_,
                                   to.stack_bounds_size_);
#else
    (void)from_dies;
#endif
    Handoff handoff{&from, &to};
    void* target = to.context_;
    to.context_ = nullptr;
    const Transfer arrival = codecsim_jump_context(target, &handoff);
    // Something switched back to from.
    from.finish_switch(arrival.suspended, *static_cast<const Handoff*>(arrival.data));
}

} // namespace codecsim
