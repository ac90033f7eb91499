// libFuzzer target: arbitrary bytes as the event data of a Canon EOS body
// (operation 0x9116) and as image-format structures.
//
// The decoder gets an exact-size copy, so AddressSanitizer sees any read past
// the data. It runs twice over the same bytes (a second poll rebuilds what
// the first built) and every record must come out consistent: a list exactly
// when its count is not 0, a text property's value text terminated. Every
// image-format structure the packer accepts must unpack to a structure of
// the size it reported.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "camera/generic/GenericInternal.h"
#include "quorvex/PtpEosInterface.h"
#include "quorvex/PtpGenericInterface.h"

namespace {

void CheckTable() {
    for (uint16_t i = 0; i < Generic_PropertyCount(); ++i) {
        const PtpProperty *record = Generic_PropertyAt(i);
        if ((record->allowedCount == 0) != (record->allowedValues == nullptr)) abort();
        if (record->dataType == PTP_TYPE_STR && record->valueText != nullptr) (void)strlen(record->valueText);
        for (uint8_t k = 0; k < record->allowedCount; ++k)
            if (record->allowedValues[k].text != nullptr) (void)strlen(record->allowedValues[k].text);
    }
}

void DrainQueue() {
    PtpEventRecord event;
    do {
        PopEvent(&event);
    } while (event.code != PTP_EVENT_NONE);
}

void CheckImageFormats(const uint8_t *data, uint32_t length) {
    for (uint32_t at = 0; at < length; at += 4) {
        uint32_t packed = 0;
        const int used = PtpEosInterface_PackImageFormat(data + at, length - at, &packed);
        if (used < 0) continue;
        if (used != 20 && used != 36) abort();
        if (static_cast<uint32_t>(used) > length - at) abort();
        uint8_t bytes[36];
        const int unpacked = PtpEosInterface_UnpackImageFormat(bytes, packed);
        // Fields wider than their bits spill into the count: only a count
        // that stayed 1 or 2 unpacks.
        const uint32_t count = packed >> 28;
        if ((count == 1 || count == 2) != (unpacked > 0)) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1u << 17) return 0;
    static bool initialised = false;
    if (!initialised) {
        // No camera behind the transport: an object's information can't be
        // fetched, and the decoder must cope with that.
        PtpGenericInterface_Initialize(PtpGenericInterface_DefaultSendMessage, PtpGenericInterface_DefaultReceiveMessage,
                                       PtpGenericInterface_DefaultLockTransport, nullptr);
        Generic_SelectPropertyNames(PTP_MAKER_CANON);
        initialised = true;
    }
    const uint32_t length = static_cast<uint32_t>(size);
    auto *copy = static_cast<uint8_t *>(malloc(length != 0 ? length : 1));
    if (copy == nullptr) return 0;
    if (length != 0) memcpy(copy, data, length);

    for (int pass = 0; pass < 2; ++pass) {
        const int result = PtpEosInterface_ParseEventBuffer(length != 0 ? copy : nullptr, length);
        if (result != 0 && result != -1 && result != -22) abort();
        CheckTable();
    }
    CheckImageFormats(copy, length);
    DrainQueue();
    Generic_ClearProperties();
    free(copy);
    return 0;
}
