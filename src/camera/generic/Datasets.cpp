// Parsers for the PTP datasets DeviceInfo, StorageInfo and ObjectInfo.
//
// Each parser walks the dataset with a cursor that knows how many bytes are
// left; every field is checked against that count before it is read, so a
// short or lying dataset can end a parse early but never make it read past
// the data. A dataset that ends early is still accepted (result 22) with the
// fields read so far, because cameras in the field send shortened datasets.

#include <cerrno>
#include <cstring>

#include "quorvex/PtpGenericInterface.h"
#include "transport/ByteOrder.h"

namespace {

constexpr int kComplete = 0;
constexpr int kEndedEarly = 22;

enum class Step { kOk, kEnded, kBadString };

class Cursor {
public:
    Cursor(const uint8_t *data, uint32_t length) : mData(data), mLeft(length) {}

    Step U16(uint16_t &out) {
        if (mLeft < 2) return Step::kEnded;
        out = bytes_to_uint16(mData);
        Advance(2);
        return Step::kOk;
    }

    Step U32(uint32_t &out) {
        if (mLeft < 4) return Step::kEnded;
        out = bytes_to_uint32(mData);
        Advance(4);
        return Step::kOk;
    }

    Step U64(uint64_t &out) {
        if (mLeft < 8) return Step::kEnded;
        out = static_cast<uint64_t>(bytes_to_uint32(mData)) |
              (static_cast<uint64_t>(bytes_to_uint32(mData + 4)) << 32);
        Advance(8);
        return Step::kOk;
    }

    // Four bytes kept exactly as they are in the dataset.
    Step Raw32(uint32_t &out) {
        if (mLeft < 4) return Step::kEnded;
        memcpy(&out, mData, 4);
        Advance(4);
        return Step::kOk;
    }

    Step String(char *field) {
        if (mLeft < 1) return Step::kEnded;
        int used = PtpGenericInterface_ParsePtpString(mData, mLeft, field, PTP_STRING_FIELD);
        if (used < 0) return Step::kBadString;
        Advance(static_cast<uint32_t>(used));
        return Step::kOk;
    }

    // A code list: a u32 count, then that many u16 codes. A count above the
    // field or beyond the data ends the parse before any code is taken.
    Step CodeList(uint32_t &count, uint16_t *codes) {
        uint32_t announced;
        if (mLeft < 4) return Step::kEnded;
        announced = bytes_to_uint32(mData);
        if (announced > PTP_MAX_CODES || (mLeft - 4) / 2 < announced) return Step::kEnded;
        Advance(4);
        count = announced;
        for (uint32_t i = 0; i < announced; ++i) codes[i] = bytes_to_uint16(mData + 2 * i);
        Advance(2 * announced);
        return Step::kOk;
    }

private:
    void Advance(uint32_t bytes) {
        mData += bytes;
        mLeft -= bytes;
    }

    const uint8_t *mData;
    uint32_t mLeft;
};

// Maps the outcome of the first step that did not succeed to a result.
int Finish(Step step) {
    switch (step) {
    case Step::kOk: return kComplete;
    case Step::kEnded: errno = -EINVAL; return kEndedEarly;
    case Step::kBadString: return PTP_ERROR_MALFORMED_STRING;
    }
    return kComplete;
}

int MissingArgument() {
    errno = EINVAL;
    return PTP_ERROR_BAD_ARGUMENT;
}

// Runs parse steps in order until one does not succeed.
#define PARSE_STEP(expression)                         \
    do {                                               \
        Step step_ = (expression);                     \
        if (step_ != Step::kOk) return Finish(step_); \
    } while (0)

}  // namespace

extern "C" int PtpGenericInterface_ParsePtpString(const uint8_t *source, uint32_t sourceLength,
                                                  char *destination, uint32_t destinationSize) {
    if (source == nullptr || destination == nullptr || sourceLength < 1) return MissingArgument();
    uint32_t count = source[0];
    if (count == 0) {
        if (destinationSize != 0) destination[0] = '\0';
        return 1;
    }
    if (sourceLength < 2 * count + 1 || destinationSize < count) return MissingArgument();
    for (uint32_t i = 0; i < count; ++i) destination[i] = static_cast<char>(source[2 * i + 1]);
    if (destination[count - 1] != '\0' && count < destinationSize) destination[count] = '\0';
    return static_cast<int>(2 * count + 1);
}

extern "C" int PtpGenericInterface_ParseDeviceInfo(PtpCameraInfo *record, const uint8_t *data,
                                                   uint32_t length) {
    if (record == nullptr || data == nullptr) return MissingArgument();
    Cursor in(data, length);
    PARSE_STEP(in.U16(record->standardVersion));
    PARSE_STEP(in.U32(record->vendorExtensionId));
    PARSE_STEP(in.U16(record->vendorExtensionVersion));
    PARSE_STEP(in.String(record->vendorExtensionDesc));
    PARSE_STEP(in.U16(record->functionalMode));
    PARSE_STEP(in.CodeList(record->operationCount, record->operations));
    PARSE_STEP(in.CodeList(record->eventCount, record->events));
    PARSE_STEP(in.CodeList(record->propertyCount, record->properties));
    PARSE_STEP(in.CodeList(record->captureFormatCount, record->captureFormats));
    PARSE_STEP(in.CodeList(record->imageFormatCount, record->imageFormats));
    PARSE_STEP(in.String(record->manufacturer));
    PARSE_STEP(in.String(record->model));
    PARSE_STEP(in.String(record->deviceVersion));
    PARSE_STEP(in.String(record->serialNumber));
    return kComplete;
}

extern "C" int PtpGenericInterface_ParseStorageInfo(PtpStorageInfo *record, const uint8_t *data,
                                                    uint32_t length) {
    if (record == nullptr || data == nullptr) return MissingArgument();
    Cursor in(data, length);
    PARSE_STEP(in.U16(record->storageType));
    PARSE_STEP(in.U16(record->filesystemType));
    PARSE_STEP(in.U16(record->accessCapability));
    PARSE_STEP(in.U64(record->maxCapacity));
    PARSE_STEP(in.U64(record->freeSpaceInBytes));
    PARSE_STEP(in.U32(record->freeSpaceInImages));
    PARSE_STEP(in.String(record->storageDescription));
    PARSE_STEP(in.String(record->volumeLabel));
    return kComplete;
}

extern "C" int PtpGenericInterface_ParseObjectInfo(PtpObjectInfo *record, const uint8_t *data,
                                                   uint32_t length) {
    if (record == nullptr || data == nullptr) return MissingArgument();
    Cursor in(data, length);
    // The fields of a packed record are read into locals first: no reference
    // to a possibly misaligned member is ever formed.
    uint16_t u16;
    uint32_t u32;
#define FIELD16(member)                  \
    PARSE_STEP(in.U16(u16));             \
    record->member = u16
#define FIELD32(member)                  \
    PARSE_STEP(in.U32(u32));             \
    record->member = u32
    FIELD32(objectHandle);
    FIELD16(objectFormat);
    FIELD16(protectionStatus);
    FIELD32(compressedSize);
    FIELD16(thumbFormat);
    FIELD32(thumbCompressedSize);
    FIELD32(thumbWidth);
    FIELD32(thumbHeight);
    FIELD32(imageWidth);
    FIELD32(imageHeight);
    FIELD32(imageBitDepth);
    FIELD32(parentObject);
    FIELD16(associationType);
    FIELD32(associationDesc);
    FIELD32(sequenceNumber);
    PARSE_STEP(in.String(record->fileName));
    record->fileNameLength = static_cast<uint16_t>(strnlen(record->fileName, PTP_STRING_FIELD) + 1);
    PARSE_STEP(in.Raw32(u32));
    record->firstDateField = u32;
    PARSE_STEP(in.Raw32(u32));
    record->secondDateField = u32;
    PARSE_STEP(in.String(record->keywords));
#undef FIELD16
#undef FIELD32
    return kComplete;
}

extern "C" void PtpGenericInterface_PrintDeviceInfo(const PtpCameraInfo *) {}
extern "C" void PtpGenericInterface_SPrintDeviceInfo(const PtpCameraInfo *) {}
extern "C" void PtpGenericInterface_PrintObjectInfo(const PtpObjectInfo *) {}
