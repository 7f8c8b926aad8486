// The driver layer's two text rings: errors and warnings, and other messages.
#include "pmx.h"
#include "pmx_env_state.h"
#include "quarn_fatal.h"

namespace {

void Append(PmxTextLog& log, const char* text) {
    for (const char* c = text; *c != '\0'; ++c) {
        const uint32_t position = log.counter >> PMX_LOG_POSITION_SHIFT;
        log.text[position] = *c;
        // The position lives in the top 8 bits, so adding one there wraps at 256 by itself.
        log.counter += 1u << PMX_LOG_POSITION_SHIFT;
    }
}

} // namespace

void PMX_LogMessage(void* /*ignored*/, int kind, const char* text) {
    PMX_EnvBeginBoot();
    if (text == nullptr) {
        text = "";
    }
    if (kind == PMX_LOG_KIND_FATAL || kind == PMX_LOG_KIND_ERROR) {
        orx_int_lock();
        Append(g_PmxEnv.error_log, text);
        orx_int_free();
        if (kind == PMX_LOG_KIND_FATAL) {
            assert_loop(0, __LINE__, "PMXModEnv", text);
        }
        return;
    }
    Append(g_PmxEnv.message_log, text);
}

const PmxTextLog& PMX_ErrorLog() {
    return g_PmxEnv.error_log;
}
const PmxTextLog& PMX_MessageLog() {
    return g_PmxEnv.message_log;
}
