// libFuzzer target: arbitrary bytes as the DeviceInfo, StorageInfo and
// ObjectInfo datasets a camera sends, and as a PTP string. The parsers get an
// exact-size copy, so AddressSanitizer sees any read past the dataset; every
// string they fill must stay terminated inside its field.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "quorvex/PtpGenericInterface.h"

namespace {

void CheckTerminated(const char *field) {
    if (memchr(field, '\0', PTP_STRING_FIELD) == nullptr) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1u << 20) return 0;
    auto *copy = static_cast<uint8_t *>(malloc(size != 0 ? size : 1));
    if (copy == nullptr) return 0;
    if (size > 0) memcpy(copy, data, size);
    const uint32_t length = static_cast<uint32_t>(size);

    static PtpCameraInfo camera;
    memset(&camera, 0, sizeof camera);
    if (PtpGenericInterface_ParseDeviceInfo(&camera, copy, length) >= 0) {
        for (const char *field : {camera.vendorExtensionDesc, camera.manufacturer, camera.model,
                                  camera.deviceVersion, camera.serialNumber})
            CheckTerminated(field);
        if (camera.operationCount > PTP_MAX_CODES || camera.propertyCount > PTP_MAX_CODES) abort();
    }
    PtpStorageInfo storage;
    memset(&storage, 0, sizeof storage);
    if (PtpGenericInterface_ParseStorageInfo(&storage, copy, length) >= 0) {
        CheckTerminated(storage.storageDescription);
        CheckTerminated(storage.volumeLabel);
    }
    PtpObjectInfo object;
    memset(&object, 0, sizeof object);
    if (PtpGenericInterface_ParseObjectInfo(&object, copy, length) >= 0) {
        CheckTerminated(object.fileName);
        CheckTerminated(object.keywords);
    }
    char text[PTP_STRING_FIELD];
    memset(text, 'x', sizeof text);
    int used = PtpGenericInterface_ParsePtpString(copy, length, text, sizeof text);
    if (used > 0 && static_cast<uint32_t>(used) > length) abort();
    free(copy);
    return 0;
}
