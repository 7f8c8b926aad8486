// The fatal assertion path, first form: records the failure and stops the processor. The complete path
// (hardware idle, failure-reason buffer, system-error event) builds on this without changing its callers.
#include "quarn_fatal.h"

#include "hal_boot.h"
#include "hal_cpu.h"

namespace {

QuarnFatalRecord record;
uint32_t record_generation = 0;

void copy_text(char (&destination)[QUARN_FATAL_TEXT_SIZE], const char* source) {
    uint32_t length = 0;
    if (source != nullptr) {
        while (length < QUARN_FATAL_TEXT_SIZE - 1 && source[length] != '\0') {
            destination[length] = source[length];
            ++length;
        }
    }
    destination[length] = '\0';
}

} // namespace

const QuarnFatalRecord& quarn_fatal_record() {
    if (record_generation != hal_boot_generation()) {
        record = QuarnFatalRecord{};
        record_generation = hal_boot_generation();
    }
    return record;
}

void assert_loop(int condition, int line, const char* source, const char* message) {
    if (condition != 0) {
        return;
    }
    record_generation = hal_boot_generation();
    record.valid = 1;
    record.line = line;
    copy_text(record.source, source);
    copy_text(record.message, message);
    hal_halt();
}
