// The syntax-element reader on a booted core controller: the test body runs in a task of its own that
// holds core 0's copy engine (CceDecStart for H.264), with the reader pointed at bytes the test gives.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "cce_reader.h"
#include "corectrl_test_support.h"
#include "orx_kernel_boot.h"
#include "quarn_corectrl_units.h"

namespace ccetest {

inline constexpr uint32_t kStreamBase = 0x20000000;
inline constexpr uint32_t kStreamSize = 0x10000;

struct ReaderTask {
    orxtest::TestTask task;
    SignalEvent* event = nullptr;
    SignalRef done{};
    CceReader reader{};
    std::function<void(CceReader&)> body;
};

inline ReaderTask& Task() {
    static ReaderTask task;
    return task;
}

class ReaderRig : public corectrltest::Rig {
public:
    ReaderRig() { machine.back_region(kStreamBase, kStreamSize, "stream"); }

    // Copies the bytes to the stream buffer, loads the reader over them (mode 0xC00 unless given) and
    // runs body in the task; returns how the run ended.
    codecsim::RunResult Run(const std::vector<uint8_t>& bytes, std::function<void(CceReader&)> body,
                            uint32_t mode = CCE_MODE_H26X, uint64_t duration = 0) {
        machine.preset(kStreamBase, bytes);
        const auto count = static_cast<uint32_t>(bytes.size());
        Task().body = [body = std::move(body), mode, count](CceReader& reader) {
            CceReader_Load(&reader, mode, kStreamBase, kStreamSize, 0, count, 0, 0);
            body(reader);
        };
        return Boot(
            [] {
                ReaderTask& t = Task();
                (void)QuarnSignal_CreateEvent(&t.event, nullptr);
                QuarnSignal_Bind(&t.done, t.event, QUARN_SIG_TASK_8);
                QuarnCoreTaskSignals signals{};
                signals.worker = &t.done;
                QuarnCoreCtrl_BindTaskSignals(0, signals);
                CceReader_Init(&t.reader, 0, &t.done);
                t.task.define("reader", 150, [] {
                    ReaderTask& r = Task();
                    QuarnCoreCtrl_CceDecStart(0, 0, QUARN_CODEC_H264);
                    r.body(r.reader);
                    QuarnCoreCtrl_CceDecDone(0, QUARN_CODEC_H264);
                    for (;;) { // parked
                        (void)QuarnSignal_Clear(&r.done);
                        (void)QuarnSignal_Wait(&r.done);
                    }
                });
            },
            duration);
    }
};

} // namespace ccetest
