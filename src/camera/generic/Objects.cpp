// Camera-control library, generic layer: storages, object handles and
// information, whole objects and thumbnails with the image cache in front,
// deletion, and the capture and bulb entry points that the maker's driver
// serves.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "camera/generic/GenericInternal.h"
#include "quorvex/PtpGenericInterface.h"
#include "quorvex/PtpUtilityInterface.h"
#include "transport/ByteOrder.h"

namespace {

constexpr uint16_t kOpGetStorageIds = 0x1004;
constexpr uint16_t kOpGetStorageInfo = 0x1005;
constexpr uint16_t kOpGetObjectHandles = 0x1007;
constexpr uint16_t kOpGetObjectInfo = 0x1008;
constexpr uint16_t kOpGetObject = 0x1009;
constexpr uint16_t kOpGetThumb = 0x100A;
constexpr uint16_t kOpDeleteObject = 0x100B;
constexpr uint16_t kOpInitiateCapture = 0x100E;
constexpr uint16_t kOpEosGetThumbnail = 0x910A;
constexpr uint16_t kOpEosPcConnectionListed = 0x9128;

constexpr int kResponseOk = 0x2001;
constexpr uint8_t kOrientationNormal = 1;

constexpr size_t kPathSize = 2048;
constexpr size_t kSaveFolderSize = 1024;

PtpStorageInfo mStorageInfo;
// Backs the pointer that GetObjectCachePath returns, so the text lasts only until the next call of
// that function.
char path[kPathSize];
char saveFolder[kSaveFolderSize];

// Looked up afresh on each call, because the answer depends on the current camera's maker. It can
// be null, and a driver can lack an entry, so callers test both before calling through it.
const MakerDriver *Driver() { return MakerDriverFor(PtpGenericInterface_CameraManufacturer()); }

// Clears the outputs before sending, so a caller can pass its data pointer to free on every path,
// including a transaction that delivered nothing.
int Command(uint16_t code, const uint32_t *params, uint8_t count, uint8_t **data, uint32_t *length) {
    if (data != nullptr) *data = nullptr;
    if (length != nullptr) *length = 0;
    return PtpGenericInterface_SendCommand(code, params, count, nullptr, 0, data, length, 1);
}

// A PTP array (u32 count, then u32 values) turned in place into host-order
// values at the start of its block. At most wanted values, and never more
// than the data holds; the number of values.
uint32_t ArrayInPlace(uint8_t *data, uint32_t length, uint32_t wanted) {
    // Below 4 bytes there is no count, and length - 4 would wrap to a huge number.
    if (data == nullptr || length < 4) return 0;
    // Whole values only: a length of 14 leaves 10 bytes after the count, so 2 values are present
    // and the odd 2 bytes are ignored.
    const uint32_t present = (length - 4) / 4;
    const uint32_t count = wanted < present ? wanted : present;
    for (uint32_t i = 0; i < count; ++i) {
        // Value i sits at 4 + 4i and lands at 4i: each value is read before
        // anything overwrites it.
        const uint32_t value = bytes_to_uint32(data + 4 + 4 * i);
        memcpy(data + 4 * i, &value, sizeof value);
    }
    return count;
}

// Replaces an existing file. A length of 0 makes an empty file, and data may then be null. A
// failed write can leave a partial file behind.
int WriteWhole(const char *file, const uint8_t *data, uint32_t length) {
    FILE *stream = fopen(file, "w+");
    if (stream == nullptr) return 0;
    const bool written = length == 0 || fwrite(data, 1, length, stream) == length;
    // Closing flushes what is still buffered, so a full disk may show up only here. The stream is
    // closed even after a short write.
    const bool closed = fclose(stream) == 0;
    return written && closed ? 1 : 0;
}

// Leaves path empty for a null or an overlong source; 2047 characters is the longest that fits
// with its terminator.
void CopyPath(const char *from) {
    path[0] = '\0';
    // A path that does not fit whole would name another file.
    if (from != nullptr && strlen(from) < kPathSize) memcpy(path, from, strlen(from) + 1);
}

}  // namespace

extern "C" {

// The ids stay in the block the transaction delivered, moved to its start, so the pointer handed
// out is the one the caller passes to free. That block can be there even when the count is 0.
int PtpGenericInterface_GetStorageIds(uint32_t **ids, uint32_t *count) {
    uint8_t *data = nullptr;
    uint32_t length = 0;
    int result = Command(kOpGetStorageIds, nullptr, 0, &data, &length);
    if (ids != nullptr) *ids = nullptr;
    if (count != nullptr) *count = 0;
    // Only negative results stop here. A response code other than OK is positive and goes on, and
    // is returned along with whatever data came.
    if (result < 0) {
        free(data);
        return result;
    }
    uint32_t reported = 0;
    if (data != nullptr && length >= 4) {
        // Read before the conversion, which overwrites these four bytes with the first id. The
        // test for 0 below keeps the subtraction from wrapping to 0xFFFFFFFF, which would let
        // through everything the data holds.
        const uint32_t arrayCount = bytes_to_uint32(data);
        // The count handed out is one less than the camera's; the ids are
        // the camera's first ones, and only those the data really holds.
        reported = ArrayInPlace(data, length, arrayCount != 0 ? arrayCount - 1 : 0);
    }
    if (ids != nullptr) {
        *ids = reinterpret_cast<uint32_t *>(data);
    } else {
        free(data);
    }
    if (count != nullptr) *count = reported;
    return result;
}

// Answers 1 whenever the ids could not be read with an OK response, so a failed query is not
// distinguishable from a single card.
int PtpGenericInterface_GetNumStorageCards(void) {
    uint32_t *ids = nullptr;
    uint32_t count = 0;
    int result = PtpGenericInterface_GetStorageIds(&ids, &count);
    free(ids);
    return result == kResponseOk ? static_cast<int>(count) : 1;
}

// Success is 1 here, not the 0x2001 that GetObjectInfo returns. Any other positive result is the
// camera's response code, so a caller must compare with 1 rather than test for a positive value.
int PtpGenericInterface_GetStorageInfo(uint32_t storageId, PtpStorageInfo *record) {
    if (record == nullptr) {
        errno = EINVAL;
        return PTP_ERROR_BAD_ARGUMENT;
    }
    uint8_t *data = nullptr;
    uint32_t length = 0;
    int result = Command(kOpGetStorageInfo, &storageId, 1, &data, &length);
    if (result != kResponseOk) {
        // A failed transaction's data is not a dataset to trust.
        free(data);
        return result;
    }
    int parsed = PtpGenericInterface_ParseStorageInfo(record, data, length);
    free(data);
    if (parsed < 0) return parsed;
    mStorageInfo = *record;
    return 1;
}

// The caller owns the handles block and frees it, as with GetStorageIds, but here the camera's
// full count is used, limited to what the data holds.
int PtpGenericInterface_GetObjectHandles(uint32_t storageId, uint16_t format, uint16_t association,
                                         uint32_t **handles, uint32_t *count) {
    // The order is fixed by the operation; the 16-bit format and association are widened because
    // command parameters are 32 bits each.
    const uint32_t params[3] = {storageId, format, association};
    uint8_t *data = nullptr;
    uint32_t length = 0;
    int result = Command(kOpGetObjectHandles, params, 3, &data, &length);
    if (handles != nullptr) *handles = nullptr;
    if (count != nullptr) *count = 0;
    if (result < 0) {
        free(data);
        return result;
    }
    // The count is read as an argument, before ArrayInPlace overwrites it with the first handle.
    const uint32_t found = (data != nullptr && length >= 4) ? ArrayInPlace(data, length, bytes_to_uint32(data)) : 0;
    if (handles != nullptr) {
        *handles = reinterpret_cast<uint32_t *>(data);
    } else {
        free(data);
    }
    if (count != nullptr) *count = found;
    // EOS bodies without the PC-connection listing drop out of PC mode when
    // asked for their handles; put them back.
    if (result == kResponseOk && PtpGenericInterface_CameraManufacturer() == PTP_MAKER_CANON &&
        !PtpGenericInterface_SupportsCommand(kOpEosPcConnectionListed)) {
        // The outputs are already filled in, and the driver's answer is dropped: failing to
        // restore the mode does not turn a good handle list into an error.
        const MakerDriver *driver = Driver();
        if (driver != nullptr && driver->setPcConnectionMode != nullptr) driver->setPcConnectionMode(1);
    }
    return result;
}

int PtpGenericInterface_GetObjectInfo(uint32_t handle, PtpObjectInfo *record) {
    if (record == nullptr) {
        errno = EINVAL;
        return PTP_ERROR_BAD_ARGUMENT;
    }
    uint8_t *data = nullptr;
    uint32_t length = 0;
    int result = Command(kOpGetObjectInfo, &handle, 1, &data, &length);
    if (result != kResponseOk) {
        free(data);
        return result;
    }
    int parsed = PtpGenericInterface_ParseObjectInfo(record, data, length);
    free(data);
    // The parser's own error value is replaced by the general one, unlike in GetStorageInfo, which
    // passes it on.
    if (parsed < 0) return PTP_ERROR_GENERAL;
    // The PTP dataset does not carry the object's handle, so it is filled in from the request.
    record->objectHandle = handle;
    return result;
}

// The caller frees *data whether it came from the cache or the camera, and should do so after a
// failure too, as the callers here do.
int PtpGenericInterface_GetObject(uint32_t handle, uint8_t **data, uint32_t *length) {
    if (data == nullptr || length == nullptr) {
        errno = EINVAL;
        return PTP_ERROR_BAD_ARGUMENT;
    }
    *data = nullptr;
    *length = 0;
    if (PtpUtilityInterface_GetCachedImage(PTP_CACHE_KIND_OBJECT, handle, data, length) == 1) return kResponseOk;
    int result = Command(kOpGetObject, &handle, 1, data, length);
    // The cache's answer is ignored: an object that could not be stored is still delivered.
    if (result == kResponseOk) PtpUtilityInterface_AddImageToCache(PTP_CACHE_KIND_OBJECT, handle, 0, *data, *length);
    return result;
}

// Returns a pointer to the shared path buffer, not null: an empty text means that no path could be
// given. Copy the text to keep it, and don't free it.
const char *PtpGenericInterface_GetObjectCachePath(uint32_t handle, uint32_t hint) {
    memset(path, 0, sizeof path);
    // The existence check drops an entry whose file has gone, so the path
    // handed out always names a file that is there.
    if (PtpUtilityInterface_IsImageCached(PTP_CACHE_KIND_OBJECT, handle) == 1) {
        CopyPath(PtpUtilityInterface_CachedImagePath(PTP_CACHE_KIND_OBJECT, handle));
        return path;
    }
    // Fetched directly instead of through GetObject, which would store the object with a hint of 0
    // instead of the caller's.
    uint8_t *data = nullptr;
    uint32_t length = 0;
    // Each step depends on the one before: only an OK response is cached, and the path is asked
    // for only once the cache has accepted the image.
    if (Command(kOpGetObject, &handle, 1, &data, &length) == kResponseOk &&
        PtpUtilityInterface_AddImageToCache(PTP_CACHE_KIND_OBJECT, handle, hint, data, length) == 1)
        CopyPath(PtpUtilityInterface_CachedImagePath(PTP_CACHE_KIND_OBJECT, handle));
    free(data);
    return path;
}

const char *PtpGenericInterface_GetObjectCachePathForHandle(uint32_t handle) {
    return PtpGenericInterface_GetObjectCachePath(handle, 0);
}

int PtpGenericInterface_GetAndWriteObject(const char *file, uint32_t handle) {
    if (file == nullptr) {
        errno = EINVAL;
        return PTP_ERROR_BAD_ARGUMENT;
    }
    uint8_t *data = nullptr;
    uint32_t length = 0;
    int result = PtpGenericInterface_GetObject(handle, &data, &length);
    // The file is opened only after a successful fetch, so a failed one leaves an existing file as
    // it was.
    if (result == kResponseOk && !WriteWhole(file, data, length)) result = PTP_ERROR_GENERAL;
    free(data);
    return result;
}

// All three outputs are required. A cache hit does not write orientation, so callers set it to a
// value of their own beforehand. The caller frees *data.
int PtpGenericInterface_GetThumbnail(uint32_t handle, uint8_t **data, uint32_t *length, uint8_t *orientation) {
    if (data == nullptr || length == nullptr || orientation == nullptr) {
        errno = EINVAL;
        return PTP_ERROR_BAD_ARGUMENT;
    }
    *data = nullptr;
    *length = 0;
    if (PtpUtilityInterface_GetCachedImage(PTP_CACHE_KIND_THUMBNAIL, handle, data, length) == 1) return kResponseOk;
    const MakerDriver *driver = Driver();
    int result;
    if (PtpGenericInterface_CameraManufacturer() == PTP_MAKER_CANON && driver != nullptr &&
        driver->getThumbnail != nullptr) {
        result = driver->getThumbnail(handle, data, length, orientation);
    } else {
        *orientation = kOrientationNormal;
        // The standard operation brings no orientation with it, so other makers, and a Canon
        // driver without the entry, report the normal one.
        result = Command(kOpGetThumb, &handle, 1, data, length);
    }
    if (result == kResponseOk)
        PtpUtilityInterface_AddImageToCache(PTP_CACHE_KIND_THUMBNAIL, handle, 0, *data, *length);
    return result;
}

int PtpGenericInterface_GetAndWriteThumbnail(const char *file, uint32_t handle) {
    if (file == nullptr) {
        errno = EINVAL;
        return PTP_ERROR_BAD_ARGUMENT;
    }
    uint8_t *data = nullptr;
    uint32_t length = 0;
    // Passed only because GetThumbnail refuses a null orientation; the value is not used here.
    uint8_t orientation = kOrientationNormal;
    int result = PtpGenericInterface_GetThumbnail(handle, &data, &length, &orientation);
    if (result == kResponseOk && !WriteWhole(file, data, length)) result = PTP_ERROR_GENERAL;
    free(data);
    return result;
}

// Returns the number of bytes copied, so each failure has to come back as something that can't be
// read as a length. Nothing is copied unless the whole thumbnail fits.
int PtpGenericInterface_GetThumbnailWithBuffer(uint32_t handle, uint8_t *buffer, uint32_t capacity) {
    uint8_t *data = nullptr;
    uint32_t length = 0;
    uint8_t orientation = kOrientationNormal;
    int result = PtpGenericInterface_GetThumbnail(handle, &data, &length, &orientation);
    if (result != kResponseOk) {
        free(data);
        // A response code is positive and would pass for a length: busy, 0x2019, would read as
        // 8217 bytes, so it is returned as -8217.
        return result > 0 ? -result : result;
    }
    // The length is handed back as an int: a thumbnail beyond that range
    // cannot be reported, like one beyond the buffer.
    if (length > capacity || (length != 0 && buffer == nullptr) || length > 0x7FFFFFFFu) {
        free(data);
        return -1;
    }
    // An empty thumbnail is accepted with a null buffer, which memcpy must not be given.
    if (length != 0) memcpy(buffer, data, length);
    free(data);
    return static_cast<int>(length);
}

// Chosen by the operation the data came from, not by the connected camera. For any operation but
// 0x910A the data is left alone and its whole length is the thumbnail.
uint32_t PtpGenericInterface_ExtractThumbnail(uint8_t *data, uint32_t *length, uint8_t *orientation,
                                              uint16_t operationCode) {
    if (length == nullptr) return 0;
    const MakerDriver *driver = MakerDriverFor(PTP_MAKER_CANON);
    if (operationCode == kOpEosGetThumbnail && driver != nullptr && driver->extractThumbnail != nullptr)
        return driver->extractThumbnail(data, length, orientation);
    if (orientation != nullptr) *orientation = kOrientationNormal;
    return *length;
}

int PtpGenericInterface_DeleteObject(uint32_t handle, uint32_t format) {
    const uint32_t params[2] = {handle, format};
    int result = Command(kOpDeleteObject, params, 2, nullptr, nullptr);
    // Canon bodies report the removal in their own event stream; Nikon
    // bodies do not, so the library queues it.
    if (result == kResponseOk && PtpGenericInterface_CameraManufacturer() == PTP_MAKER_NIKON) {
        PtpEventRecord event;
        // Cleared first so the payload bytes after the handle are zero rather than leftovers from
        // the stack.
        memset(&event, 0, sizeof event);
        event.code = PTP_EVENT_OBJECT_REMOVED;
        memcpy(event.payload, &handle, sizeof handle);
        PushEvent(&event, 1);
    }
    return result;
}

int PtpGenericInterface_InitiateImageCapture(void) {
    const uint16_t maker = PtpGenericInterface_CameraManufacturer();
    const MakerDriver *driver = Driver();
    // At bulb a plain shot opens an exposure that only a bulb stop ends:
    // refused before anything is sent.
    if ((maker == PTP_MAKER_CANON || maker == PTP_MAKER_NIKON) && PtpGenericInterface_IsBulbMode())
        return PTP_ERROR_BULB_MODE;
    if ((maker == PTP_MAKER_CANON || maker == PTP_MAKER_NIKON) && driver != nullptr &&
        driver->initiateImageCapture != nullptr)
        return driver->initiateImageCapture();
    return Command(kOpInitiateCapture, nullptr, 0, nullptr, nullptr);
}

// Cameras without a driver entry for this get OK with nothing sent, so an OK alone does not prove
// that a shutter was released.
int PtpGenericInterface_InitiateShutterRelease(void) {
    const MakerDriver *driver = Driver();
    if (PtpGenericInterface_CameraManufacturer() == PTP_MAKER_CANON && driver != nullptr &&
        driver->initiateShutterRelease != nullptr)
        return driver->initiateShutterRelease();
    return kResponseOk;
}

// Unlike capture, there is no standard command to fall back on: without a driver entry the answer
// is an error.
int PtpGenericInterface_StartBulb(void) {
    const MakerDriver *driver = Driver();
    return driver != nullptr && driver->bulbStart != nullptr ? driver->bulbStart() : PTP_ERROR_GENERAL;
}

// No record is kept here of whether a bulb exposure is running, so the stop goes to the driver
// regardless.
int PtpGenericInterface_StopBulb(void) {
    const MakerDriver *driver = Driver();
    return driver != nullptr && driver->bulbStop != nullptr ? driver->bulbStop() : PTP_ERROR_GENERAL;
}

void PtpGenericInterface_SetSaveFolder(const char *folder) {
    if (folder == nullptr) {
        saveFolder[0] = '\0';
        return;
    }
    // A folder longer than 1023 characters is cut to fit. Passing it through "%s" keeps any
    // percent sign in the name from being taken as a format.
    snprintf(saveFolder, sizeof saveFolder, "%s", folder);
}

}  // extern "C"
