#include "transport/PtpRun.h"

#include "transport/ByteOrder.h"

namespace {
constexpr uint32_t kContainerHeaderSize = 12;
}  // namespace

bool PtpRun_IsWellFormed(const uint8_t *containers, uint32_t length) {
    if (containers == nullptr || length == 0) return false;
    for (uint32_t offset = 0; offset < length;) {
        uint32_t left = length - offset;
        if (left < kContainerHeaderSize) return false;
        uint32_t size = bytes_to_uint32(containers + offset);
        // Anything under 12 could stall the loop (0 forever); comparing with left keeps offset
        // from passing length.
        if (size < kContainerHeaderSize || size > left) return false;
        offset += size;
    }
    return true;
}

namespace {
constexpr uint16_t kContainerCommand = 1;
constexpr uint16_t kContainerData = 2;
constexpr uint32_t kMaxCommandLength = kContainerHeaderSize + 5 * 4;
}  // namespace

int PtpRun_CheckRequest(const uint8_t *containers, uint32_t length) {
    if (!PtpRun_IsWellFormed(containers, length)) return kRequestMalformed;
    // Well formed: at least one container, each inside the run.
    if (bytes_to_uint16(containers + 4) != kContainerCommand) return kRequestNotCommand;
    const uint32_t command = bytes_to_uint32(containers);
    if (command > kMaxCommandLength || (command - kContainerHeaderSize) % 4 != 0) return kRequestCommandMalformed;
    if (command == length) return kRequestUsable;
    const uint8_t *data = containers + command;
    if (bytes_to_uint16(data + 4) != kContainerData) return kRequestSeveralTransactions;
    if (command + bytes_to_uint32(data) != length) return kRequestSeveralTransactions;
    return kRequestUsable;
}

const char *PtpRun_RequestCheckText(int check) {
    switch (check) {
    case kRequestUsable: return "usable";
    case kRequestMalformed: return "container lengths do not add up";
    case kRequestNotCommand: return "first container is not a command";
    case kRequestCommandMalformed: return "command container of a wrong length";
    case kRequestSeveralTransactions: return "more than one command and its data phase";
    default: return "unknown check";
    }
}
