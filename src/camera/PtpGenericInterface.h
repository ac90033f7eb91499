/* Camera-control library, generic layer: the host interface.
 *
 * Declared with C linkage so that a host written in any language (Java
 * through JNI, Swift, Python through ctypes) can bind it. Records hold
 * host-order values decoded from the camera's little-endian datasets;
 * strings are NUL-terminated 8-bit text in fixed 256-byte fields. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PTP_MAX_CODES 256
#define PTP_STRING_FIELD 256

/* Parsed DeviceInfo. */
typedef struct PtpCameraInfo {
    uint16_t standardVersion;
    uint32_t vendorExtensionId;
    uint16_t vendorExtensionVersion;
    char vendorExtensionDesc[PTP_STRING_FIELD];
    uint16_t functionalMode;
    uint32_t operationCount;
    uint16_t operations[PTP_MAX_CODES];
    uint32_t eventCount;
    uint16_t events[PTP_MAX_CODES];
    uint32_t propertyCount;
    uint16_t properties[PTP_MAX_CODES];
    uint32_t captureFormatCount;
    uint16_t captureFormats[PTP_MAX_CODES];
    uint32_t imageFormatCount;
    uint16_t imageFormats[PTP_MAX_CODES];
    char manufacturer[PTP_STRING_FIELD];
    char model[PTP_STRING_FIELD];
    char deviceVersion[PTP_STRING_FIELD];
    char serialNumber[PTP_STRING_FIELD];
} PtpCameraInfo;

/* Parsed StorageInfo. */
typedef struct PtpStorageInfo {
    uint16_t storageType;
    uint16_t filesystemType;
    uint16_t accessCapability;
    uint64_t maxCapacity;
    uint64_t freeSpaceInBytes;
    uint32_t freeSpaceInImages;
    char storageDescription[PTP_STRING_FIELD];
    char volumeLabel[PTP_STRING_FIELD];
} PtpStorageInfo;

/* Parsed ObjectInfo, packed: queued and handed to the host as a 576-byte
 * block (this record and 2 bytes that carry nothing). */
#pragma pack(push, 1)
typedef struct PtpObjectInfo {
    uint32_t objectHandle; /* the dataset's StorageID until the handle is filled in */
    uint16_t objectFormat;
    uint16_t protectionStatus;
    uint32_t compressedSize;
    uint16_t thumbFormat;
    uint32_t thumbCompressedSize;
    uint32_t thumbWidth;
    uint32_t thumbHeight;
    uint32_t imageWidth;
    uint32_t imageHeight;
    uint32_t imageBitDepth;
    uint32_t parentObject;
    uint16_t associationType;
    uint32_t associationDesc;
    uint32_t sequenceNumber;
    char fileName[PTP_STRING_FIELD];
    uint16_t fileNameLength; /* string length plus its NUL */
    uint32_t firstDateField;  /* the 4 bytes after the file name, as they come */
    uint32_t secondDateField; /* the next 4 bytes, as they come */
    char keywords[PTP_STRING_FIELD];
} PtpObjectInfo;
#pragma pack(pop)

#define PTP_OBJECT_INFO_BLOCK 576

/* Library results beside the PTP response codes. */
#define PTP_ERROR_GENERAL (-1)
#define PTP_ERROR_NO_MEMORY (-12)
#define PTP_ERROR_BAD_ARGUMENT (-22)
#define PTP_ERROR_MALFORMED_STRING (-0xFF06)

/* Decodes one PTP string (count byte, then count UTF-16LE units including
 * the NUL) into destination, keeping the low byte of each unit. Returns the
 * bytes consumed, or -22 (errno EINVAL) when it does not fit. */
int PtpGenericInterface_ParsePtpString(const uint8_t *source, uint32_t sourceLength,
                                       char *destination, uint32_t destinationSize);

/* Dataset parsers: 0 when complete, 22 when the dataset ended early (the
 * fields read so far are kept), -22 for a missing argument, -0xFF06 for a
 * string that does not fit. */
int PtpGenericInterface_ParseDeviceInfo(PtpCameraInfo *record, const uint8_t *data, uint32_t length);
int PtpGenericInterface_ParseStorageInfo(PtpStorageInfo *record, const uint8_t *data, uint32_t length);
int PtpGenericInterface_ParseObjectInfo(PtpObjectInfo *record, const uint8_t *data, uint32_t length);

/* Diagnostics hooks kept for hosts that call them; they print nothing. */
void PtpGenericInterface_PrintDeviceInfo(const PtpCameraInfo *record);
void PtpGenericInterface_SPrintDeviceInfo(const PtpCameraInfo *record);
void PtpGenericInterface_PrintObjectInfo(const PtpObjectInfo *record);

#ifdef __cplusplus
}
#endif
