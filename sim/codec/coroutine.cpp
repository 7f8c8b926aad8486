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

namespace codecsim {

namespace {
// The context a switch is leaving; the arriving side records its stack bounds for the sanitizer.
Coroutine* g_switching_from = nullptr;
} // namespace

Coroutine::Coroutine() {
    started_ = true;
}

Coroutine::Coroutine(std::function<void()> body, std::size_t stack_size)
    : stack_(new char[stack_size]), stack_size_(stack_size), body_(std::move(body)) {
    stack_bottom_ = stack_.get();
    stack_bounds_size_ = stack_size_;
    if (getcontext(&context_) != 0) {
        std::fprintf(stderr, "codecsim: getcontext failed\n");
        std::abort();
    }
    context_.uc_stack.ss_sp = stack_.get();
    context_.uc_stack.ss_size = stack_size_;
    context_.uc_link = nullptr;
    auto self = reinterpret_cast<std::uintptr_t>(this);
    makecontext(&context_, reinterpret_cast<void (*)()>(&Coroutine::entry), 2,
                static_cast<unsigned>(self & 0xFFFFFFFFu), static_cast<unsigned>(self >> 32));
}

Coroutine::~Coroutine() {
#ifdef CODECSIM_ASAN
    // Frames that were live on this stack leave poisoned redzones behind; the memory goes back to the heap.
    if (stack_) {
        ASAN_UNPOISON_MEMORY_REGION(stack_.get(), stack_size_);
    }
#endif
}

void Coroutine::finish_switch() {
#ifdef CODECSIM_ASAN
    const void* from_bottom = nullptr;
    std::size_t from_size = 0;
    __sanitizer_finish_switch_fiber(fake_stack_, &from_bottom, &from_size);
    if (g_switching_from != nullptr) {
        g_switching_from->stack_bottom_ = from_bottom;
        g_switching_from->stack_bounds_size_ = from_size;
    }
#endif
    g_switching_from = nullptr;
}

void Coroutine::switch_to(Coroutine& from, Coroutine& to, bool from_dies) {
    g_switching_from = &from;
    to.started_ = true;
#ifdef CODECSIM_ASAN
    __sanitizer_start_switch_fiber(from_dies ? nullptr : &from.fake_stack_, to.stack_bottom_,
                                   to.stack_bounds_size_);
#else
    (void)from_dies;
#endif
    swapcontext(&from.context_, &to.context_);
    from.finish_switch();
}

void Coroutine::entry(unsigned low, unsigned high) {
    auto* self = reinterpret_cast<Coroutine*>(static_cast<std::uintptr_t>(low) |
                                              (static_cast<std::uintptr_t>(high) << 32));
    self->fake_stack_ = nullptr;
    self->finish_switch();
    self->body_();
    std::fprintf(stderr, "codecsim: a coroutine body returned\n");
    std::abort();
}

} // namespace codecsim
