// Nikon driver: the session's property table, camera and host mode, value
// writes with their confirmation, description refreshes and the device
// status.

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "camera/generic/GenericInternal.h"
#include "camera/nikon/NikonInternal.h"
#include "quorvex/PtpGenericInterface.h"
#include "quorvex/PtpNikonInterface.h"
#include "transport/ByteOrder.h"

namespace nikon {

std::atomic<int> mHostMode{0};

int Command(uint16_t code, const uint32_t *params, uint8_t count) {
    return PtpGenericInterface_SendCommand(code, params, count, nullptr, 0, nullptr, nullptr, 1);
}

void QueuePropertyEvent(const PtpProperty *record, uint8_t notify) {
    if (record == nullptr) return;
    PtpEventRecord event;
    memset(&event, 0, sizeof event);
    event.code = PTP_EVENT_PROPERTY_CHANGED;
    memcpy(event.payload, &record, sizeof record);
    PushEvent(&event, notify);
}

void QueueFocusPropertyEvent() {
    const PtpProperty *record = PtpGenericInterface_GetProperty(kAutoFocusMode);
    if (record == nullptr) record = PtpGenericInterface_GetProperty(kFocusMode);
    QueuePropertyEvent(record, 1);
}

uint32_t ValueOf(uint32_t code, uint32_t fallback) {
    const PtpProperty *record = PtpGenericInterface_GetProperty(code);
    return record != nullptr ? record->value : fallback;
}

}  // namespace nikon

namespace {

using namespace nikon;

// The property table of a Nikon session, in this order.
constexpr uint16_t NikonSessionPropertyCodes[] = {
    0x5001, 0x5004, 0x5005, 0x5007, 0x5008, 0xD161, 0x500A, 0x500B, 0x500C, 0x500E,
    0x500F, 0x5010, 0x5013, 0x5018, 0x501C, 0xD0F9, 0xD100, 0xD1F1, 0xD108, 0xD0C0,
    0xD10B, 0xD0C1, 0xD057, 0xD056, 0xD1A3, 0x5003, 0xD078, 0xD0E0, 0xD048, 0xD049,
    0xD1A0, 0xD1A6, 0xD1F0, 0xD1A8, 0xD1A9, 0xD1AA, 0xD1A1, 0xD1B4, 0xD061,
};
static_assert(sizeof NikonSessionPropertyCodes / sizeof NikonSessionPropertyCodes[0] == 39);

constexpr int kChangeChecks = 10;
constexpr useconds_t kChangeCheckPause = 100000;
constexpr int kDeviceReadyPolls = 10;
constexpr useconds_t kDeviceReadyPause = 500000;

// Decided the first time it is asked for in a session, then kept until the
// next session start (another body may carry its focus mode elsewhere).
std::atomic<uint32_t> mFocusPropertyCode{0};

void PopulateValidPropertiesList() {
    Generic_ClearProperties();
    for (uint16_t code : NikonSessionPropertyCodes) {
        PtpProperty *record = Generic_AppendProperty(code);
        if (record == nullptr) continue;
        if (PtpGenericInterface_PopulatePropertyDescription(record) < 0) {
            Generic_RemoveLastProperty();
            continue;
        }
        // Live view's autofocus must be allowed to drive the lens.
        if (code == kLiveViewFocusMode && record->value == 0)
            Generic_SetPropertyValue(kLiveViewFocusMode, 1, kNoVerify);
    }
}

// The value cut and sign-extended as the type holds it, for comparing.
int64_t AtTypeWidth(uint32_t type, uint32_t value) {
    switch (type) {
    case PTP_TYPE_INT8: return static_cast<int8_t>(value & 0xFFu);
    case PTP_TYPE_UINT8: return value & 0xFFu;
    case PTP_TYPE_INT16: return static_cast<int16_t>(value & 0xFFFFu);
    case PTP_TYPE_UINT16: return value & 0xFFFFu;
    default: return value;
    }
}

// A PTP string of text: count byte (characters and terminator), UTF-16LE
// units, terminator. A heap block of *size bytes, or nullptr.
uint8_t *EncodeString(const char *text, uint32_t *size) {
    const size_t length = strlen(text);
    if (length > 254) return nullptr;
    *size = static_cast<uint32_t>(2 * length + 3);
    auto *bytes = static_cast<uint8_t *>(calloc(*size, 1));
    if (bytes == nullptr) return nullptr;
    bytes[0] = static_cast<uint8_t>(length + 1);
    for (size_t i = 0; i < length; ++i) uint16_to_bytes(static_cast<uint8_t>(text[i]), bytes + 1 + 2 * i);
    return bytes;
}

// The driver's part of a session start: host or camera mode (live view off
// first when the camera refuses the change while it runs), then the table.
int StartNikonSession(uint8_t hostMode) {
    // A bulb exposure left open keeps the body busy for every later shot.
    Nikon_EndOpenExposureAtSessionStart();
    int result = PtpGenericInterface_SetConnectionHostMode(hostMode, 0);
    if (result == kLiveViewRunning) {
        const int off = PtpNikonInterface_ToggleLiveView(0);
        if (off == kOk || off == PTP_ERROR_VALUE_NOT_ALLOWED) result = PtpGenericInterface_SetConnectionHostMode(hostMode, 0);
    }
    if (result != kOk) return result;
    return PtpNikonInterface_StartSession();
}

}  // namespace

int Nikon_StartSessionHook(uint8_t hostMode) { return StartNikonSession(hostMode); }

void Nikon_ForgetFocusModeCode() {
    mFocusPropertyCode = 0;
    // A new body starts in camera mode until it accepts host mode.
    mHostMode = 0;
}

extern "C" {

int PtpNikonInterface_StartSession(void) {
    PopulateValidPropertiesList();
    Generic_SetPropertyValue(kApplicationMode, 1, kVerify);
    return kOk;
}

int PtpNikonInterface_PropertyToSave(uint32_t code) {
    for (uint16_t saved : NikonSessionPropertyCodes)
        if (saved == static_cast<uint16_t>(code)) return 1;
    return 0;
}

int PtpNikonInterface_SetCameraMode(int mode, uint8_t refresh) {
    const uint32_t parameter = static_cast<uint32_t>(mode);
    const int result = Command(kOpChangeCameraMode, &parameter, 1);
    if (result != kOk) return result;
    mHostMode = mode;
    if (refresh != 0) {
        for (uint32_t code : {kMeteringMode, kFocusMeteringMode, kDriveMode, kExposureProgramMode})
            PtpNikon_RefreshPropertyDescription(static_cast<uint16_t>(code));
        PtpNikon_RefreshPropertyDescription(static_cast<uint16_t>(PtpNikonInterface_GetFocusModePropertyCode()));
    }
    return kOk;
}

int PtpNikonInterface_IsHostMode(void) { return mHostMode.load() == 1 ? 1 : 0; }

uint32_t PtpNikonInterface_GetFocusModePropertyCode(void) {
    uint32_t code = mFocusPropertyCode.load();
    if (code != 0) return code;
    // Before a session has filled the table the camera's properties are
    // unknown: answer without deciding for the rest of the process.
    if (Generic_PropertyCount() == 0) return kFocusMode;
    code = PtpGenericInterface_IsPropertySupported(kAutoFocusMode) ? kAutoFocusMode : kFocusMode;
    uint32_t unset = 0;
    mFocusPropertyCode.compare_exchange_strong(unset, code);
    return mFocusPropertyCode.load();
}

int PtpNikonInterface_SetProperty(uint32_t code, uint32_t value) {
    const PtpProperty *record = PtpGenericInterface_GetProperty(code);
    if (record == nullptr) return PTP_ERROR_BAD_ARGUMENT;
    uint8_t *bytes = nullptr;
    uint32_t size = 0;
    if (record->dataType == PTP_TYPE_STR) {
        const PtpAllowedValue *list = record->allowedValues;
        const char *text = nullptr;
        for (uint8_t i = 0; list != nullptr && i < record->allowedCount; ++i)
            if (list[i].value == value && list[i].text != nullptr) {
                text = list[i].text;
                break;
            }
        if (text == nullptr) return PTP_ERROR_GENERAL;
        bytes = EncodeString(text, &size);
        if (bytes == nullptr) return strlen(text) > 254 ? PTP_ERROR_GENERAL : PTP_ERROR_NO_MEMORY;
    } else {
        size = PtpGenericInterface_NumBytesForProperty(record);
        if (size == 0) return PTP_ERROR_GENERAL;  // a type without a fixed width
        bytes = static_cast<uint8_t *>(calloc(size, 1));
        if (bytes == nullptr) return PTP_ERROR_NO_MEMORY;
        if (size == 1)
            bytes[0] = static_cast<uint8_t>(value);
        else if (size == 2)
            uint16_to_bytes(static_cast<uint16_t>(value), bytes);
        else
            uint32_to_bytes(value, bytes);
    }
    const int result =
        PtpGenericInterface_SendCommand(kOpSetDevicePropValue, &code, 1, bytes, size, nullptr, nullptr, 1);
    free(bytes);
    return result;
}

int PtpNikonInterface_GetPropertyValue(uint32_t code, uint8_t **data, uint32_t *length) {
    if (data == nullptr || length == nullptr) {
        errno = EINVAL;
        return PTP_ERROR_BAD_ARGUMENT;
    }
    return PtpGenericInterface_SendCommand(kOpGetDevicePropValue, &code, 1, nullptr, 0, data, length, 1);
}

int PtpNikonInterface_UpdateProperty(uint32_t code) {
    const PtpProperty *record = PtpGenericInterface_GetProperty(code);
    if (record == nullptr) return -1;
    uint8_t *data = nullptr;
    uint32_t length = 0;
    const int result = PtpNikonInterface_GetPropertyValue(code, &data, &length);
    // A read the camera did not complete has nothing to decode.
    if (result != kOk) {
        free(data);
        return -1;
    }
    // The decoder also sets the value's display text and, for a text
    // property, the index of the allowed entry with that text.
    PtpGenericInterface_PopulatePropertyFromPropertyValueBuffer(code, data, length);
    QueuePropertyEvent(record, 1);
    free(data);
    return 1;
}

int PtpNikonInterface_CheckPropertyChange(uint32_t code, uint32_t value) {
    for (int attempt = 0; attempt < kChangeChecks; ++attempt) {
        PtpNikonInterface_UpdateProperty(code);
        const PtpProperty *record = PtpGenericInterface_GetProperty(code);
        if (record != nullptr && AtTypeWidth(record->dataType, record->value) == AtTypeWidth(record->dataType, value))
            return 1;
        usleep(kChangeCheckPause);
    }
    return 0;
}

int PtpNikon_RefreshPropertyDescription(uint16_t code) {
    if (!PtpNikonInterface_PropertyToSave(code)) return -1;
    PtpProperty *record = PtpGenericInterface_GetEditableProperty(code);
    if (PtpGenericInterface_PopulatePropertyDescription(record) < 0) return -1;
    // The D7100 lets the host change its exposure program only in host
    // mode, whatever its description says.
    if (PtpGenericInterface_CameraModel() == kModelD7100 && code == kExposureProgramMode) {
        PropertyTableLock table;
        record->getSet = mHostMode.load() == 1 ? 1 : 0;
    }
    QueuePropertyEvent(record, 1);
    return 1;
}

int PtpNikonInterface_GetVendorPropCodes(uint8_t **data, uint32_t *length) {
    if (data == nullptr || length == nullptr) {
        errno = EINVAL;
        return PTP_ERROR_BAD_ARGUMENT;
    }
    return PtpGenericInterface_SendCommand(kOpGetVendorPropCodes, nullptr, 0, nullptr, 0, data, length, 1);
}

int PtpNikonInterface_GetDeviceStatus(void) { return Command(kOpDeviceReady, nullptr, 0); }

int PtpNikonInterface_WaitForDevice(void) {
    int status = 0;
    for (int poll = 0; poll < kDeviceReadyPolls; ++poll) {
        status = PtpNikonInterface_GetDeviceStatus();
        if (status == kOk) return status;
        if (poll + 1 < kDeviceReadyPolls) usleep(kDeviceReadyPause);
    }
    return status;
}

}  // extern "C"
