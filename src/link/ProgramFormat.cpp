// Decoding and checking capture programs.
//
// The walk of a running program and the check before it runs both go
// through ReadCaptureStep, so a program that passed the check is walked over
// exactly the bytes the check looked at.

#include "link/ProgramFormat.h"

#include <cmath>
#include <cstring>

#include "transport/ByteOrder.h"
#include "transport/PtpRun.h"

const char *ProgramCheckText(int check) {
    switch (check) {
    case kProgramUsable: return "usable";
    case kProgramShorterThanHeader: return "shorter than its header";
    case kProgramLengthNotPayload: return "program length differs from the bytes received";
    case kProgramTypeZero: return "program type 0";
    case kStepHeaderOutside: return "step header runs past the program";
    case kSleepOutside: return "sleep step runs past the program";
    case kSleepNotFinite: return "sleep step is not a finite number of seconds";
    case kFeedbackLengthOutside: return "feedback length runs past the program";
    case kFeedbackTooShort: return "feedback message shorter than its length field";
    case kFeedbackTooLong: return "feedback message longer than 1024 bytes";
    case kFeedbackOutside: return "feedback message runs past the program";
    case kPtpStepWithoutContainer: return "PTP step too short for a container";
    case kPtpStepOutside: return "PTP step runs past the program";
    case kPtpContainersMalformed: return "PTP containers too short or not adding up to the step";
    case kPtpStepNotOneTransaction: return "PTP step is not one command and its data phase";
    default: return "unknown check";
    }
}

CaptureProgramHeader ReadProgramHeader(const uint8_t *program) {
    // Host-order fields, left there by the master reader: copied, not decoded.
    CaptureProgramHeader header;
    memcpy(&header.length, program, sizeof header.length);
    header.type = program[4];
    memcpy(&header.repeatCount, program + 5, sizeof header.repeatCount);
    memcpy(&header.initialDelay, program + 7, sizeof header.initialDelay);
    memcpy(&header.interval, program + 9, sizeof header.interval);
    return header;
}

int ReadCaptureStep(const uint8_t *program, uint32_t programLength, uint32_t position,
                    CaptureStep *step) {
    if (position >= programLength || programLength - position < kStepHeaderLength)
        return kStepHeaderOutside;
    // Bytes of the program from the step's start on; every comparison below
    // is against it, so no sum can wrap.
    const uint32_t left = programLength - position;
    const uint8_t *at = program + position;
    const uint32_t stepLength = bytes_to_uint32(at);
    step->kind = at[4];
    step->body = position + kStepHeaderLength;
    step->seconds = 0;

    switch (step->kind) {
    case kStepSleep:
        // Always 4 bytes, whatever the step length says.
        if (left - kStepHeaderLength < 4) return kSleepOutside;
        step->seconds = bytes_to_float32(at + kStepHeaderLength);
        if (!std::isfinite(step->seconds)) return kSleepNotFinite;
        step->bodyLength = 4;
        step->next = position + kStepHeaderLength + 4;
        return kProgramUsable;

    case kStepFeedback: {
        // The message's own length decides, whatever the step length says.
        if (left - kStepHeaderLength < 4) return kFeedbackLengthOutside;
        uint32_t messageLength = bytes_to_uint32(at + kStepHeaderLength);
        if (messageLength < kMinFeedbackLength) return kFeedbackTooShort;
        if (messageLength > kMaxFeedbackLength) return kFeedbackTooLong;
        if (messageLength > left - kStepHeaderLength) return kFeedbackOutside;
        step->bodyLength = messageLength;
        step->next = position + kStepHeaderLength + messageLength;
        return kProgramUsable;
    }

    case kStepPtp: {
        if (stepLength < kStepHeaderLength + kPtpContainerHeaderLength) return kPtpStepWithoutContainer;
        if (stepLength > left) return kPtpStepOutside;
        // Each container at least a header long, together exactly the step,
        // and one transaction: a second command would be answered too, and
        // its answer taken for the next exchange's.
        uint32_t runLength = stepLength - kStepHeaderLength;
        const int request = PtpRun_CheckRequest(at + kStepHeaderLength, runLength);
        if (request == kRequestMalformed) return kPtpContainersMalformed;
        if (request != kRequestUsable) return kPtpStepNotOneTransaction;
        step->bodyLength = runLength;
        step->next = position + stepLength;
        return kProgramUsable;
    }

    default:
        // Nothing after the header is read: the walk fails here.
        step->bodyLength = 0;
        step->next = programLength;
        return kProgramUsable;
    }
}

int CheckCaptureProgram(const uint8_t *program, uint32_t received) {
    if (program == nullptr || received < kProgramHeaderLength) return kProgramShorterThanHeader;
    CaptureProgramHeader header = ReadProgramHeader(program);
    if (header.length != received) return kProgramLengthNotPayload;
    if (header.type == 0) return kProgramTypeZero;

    uint32_t position = kProgramHeaderLength;
    while (position < header.length) {
        CaptureStep step;
        int check = ReadCaptureStep(program, header.length, position, &step);
        if (check != kProgramUsable) return check;
        if (step.kind != kStepSleep && step.kind != kStepFeedback && step.kind != kStepPtp) break;
        position = step.next;  // always at least 9 further on
    }
    return kProgramUsable;
}

SleepParts SplitSleepSeconds(float seconds) {
    if (!(seconds > 0)) return {0, 0};
    if (seconds >= static_cast<float>(kMaxSleepSeconds)) return {kMaxSleepSeconds, 0};
    int64_t whole = static_cast<int64_t>(seconds);
    int64_t micro = static_cast<int64_t>((static_cast<double>(seconds) - static_cast<double>(whole)) * 1000000.0);
    return {whole, micro};
}
