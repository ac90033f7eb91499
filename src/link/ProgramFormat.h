// Capture-program layout, shared by the files of the camera-link module; not
// part of its interface.
//
// A capture program is an 11-byte header (program length, type, repeat
// count, initial delay, interval) followed by steps. The master reader leaves
// the header fields in host order; everything after the header is the wire's
// little-endian bytes. Every step begins with a 4-byte step length and a kind
// byte:
//   14 sleep     4-byte float seconds; the walk moves on by 9
//   7  feedback  a message of n bytes whose first 4 bytes are n; moves 5 + n
//   10 PTP       step length - 5 bytes: one command container, optionally
//                followed by its data container; moves by the step length
//                (which must equal 5 + the containers)
// Any other kind ends a run with failure when the walk reaches it.
#pragma once

#include <cstdint>

constexpr uint32_t kProgramHeaderLength = 11;
constexpr uint32_t kStepHeaderLength = 5;
constexpr uint8_t kStepSleep = 14;
constexpr uint8_t kStepFeedback = 7;
constexpr uint8_t kStepPtp = 10;

constexpr uint32_t kMinFeedbackLength = 4;
// The feedback writer forwards messages out of a buffer of this size, so a
// longer feedback message could never be delivered whole: it is refused
// before the program runs.
constexpr uint32_t kMaxFeedbackLength = 1024;
constexpr uint32_t kPtpContainerHeaderLength = 12;

// The header with every field in host order.
struct CaptureProgramHeader {
    uint32_t length;
    uint8_t type;
    uint16_t repeatCount;
    uint16_t initialDelay;
    uint16_t interval;
};

// One step as the walk sees it. body is the offset of what follows the step
// header; bodyLength is what the step acts on (4 for a sleep, n for a
// feedback message, the container run for a PTP step); next is where the
// walk moves on to (meaningless for an unknown kind).
struct CaptureStep {
    uint8_t kind;
    uint32_t body;
    uint32_t bodyLength;
    uint32_t next;
    float seconds;  // sleep steps only
};

// Why a program or a step is unusable; kProgramUsable when it is fine.
enum ProgramCheck {
    kProgramUsable = 0,
    kProgramShorterThanHeader,
    kProgramLengthNotPayload,
    kProgramTypeZero,
    kStepHeaderOutside,
    kSleepOutside,
    kSleepNotFinite,
    kFeedbackLengthOutside,
    kFeedbackTooShort,
    kFeedbackTooLong,
    kFeedbackOutside,
    kPtpStepWithoutContainer,
    kPtpStepOutside,
    kPtpContainersMalformed,
    // The containers add up but are not one transaction: the first is not a
    // command, or more follows it than its one data container.
    kPtpStepNotOneTransaction,
};

// A short description of a check result for the log.
const char *ProgramCheckText(int check);

// Reads the header of a program whose first 11 bytes are present and whose
// header fields are in host order.
CaptureProgramHeader ReadProgramHeader(const uint8_t *program);

// Decodes the step at position (< programLength) of a program of
// programLength bytes. Every byte it reads, and every byte the step tells the
// walk to act on, lies before programLength; otherwise it returns the reason
// and leaves step undefined.
int ReadCaptureStep(const uint8_t *program, uint32_t programLength, uint32_t position,
                    CaptureStep *step);

// Checks a received program (received bytes, header fields in host order)
// before it may run: it must be at least a header, its program length must
// equal the bytes received, its type must not be 0 (the value that means no
// program runs), and one pass of the walk must find every step well formed up
// to the end of the program or up to a step of unknown kind (where a run
// stops with failure anyway).
int CheckCaptureProgram(const uint8_t *program, uint32_t received);

// A pause of seconds split as the executor waits it: whole seconds truncated
// toward zero and the rest in microseconds (computed in double precision,
// truncated). Anything not above 0 (NaN included) is no pause; anything
// above kMaxSleepSeconds is kMaxSleepSeconds.
struct SleepParts {
    int64_t seconds;
    int64_t microseconds;
};
constexpr int64_t kMaxSleepSeconds = 1000000000;  // about 31 years
SleepParts SplitSleepSeconds(float seconds);
