// libFuzzer target: arbitrary bytes as an uploaded capture program (the
// payload of a type 0x0D message), checked the way the executor checks it
// before it may run.
//
// When the check accepts a program, one pass of the walk must stay inside
// it: every step the walk reads is read here from an exact-size copy, so
// AddressSanitizer sees a step that reaches past the end.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "link/ProgramFormat.h"
#include "transport/ByteOrder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1u << 20) return 0;
    auto *program = static_cast<uint8_t *>(malloc(size != 0 ? size : 1));
    if (program == nullptr) return 0;
    if (size > 0) memcpy(program, data, size);
    const uint32_t length = static_cast<uint32_t>(size);
    // The master reader puts the header fields into host order first.
    if (length >= kProgramHeaderLength) {
        uint32_t programLength = bytes_to_uint32(program);
        memcpy(program, &programLength, sizeof programLength);
        for (uint32_t offset : {5u, 7u, 9u}) {
            uint16_t value = bytes_to_uint16(program + offset);
            memcpy(program + offset, &value, sizeof value);
        }
    }
    if (CheckCaptureProgram(program, length) == kProgramUsable) {
        const CaptureProgramHeader header = ReadProgramHeader(program);
        if (header.length != length) abort();
        uint32_t position = kProgramHeaderLength;
        while (position < header.length) {
            CaptureStep step;
            if (ReadCaptureStep(program, header.length, position, &step) != kProgramUsable) abort();
            if (step.kind != kStepSleep && step.kind != kStepFeedback && step.kind != kStepPtp) break;
            if (uint64_t{step.body} + step.bodyLength > header.length) abort();
            volatile uint8_t touch = step.bodyLength > 0 ? program[step.body + step.bodyLength - 1] : 0;
            (void)touch;
            if (step.next <= position) abort();
            position = step.next;
        }
    }
    free(program);
    return 0;
}
