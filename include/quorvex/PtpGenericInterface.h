/* Camera-control library, generic layer: the host interface.
 *
 * Declared with C linkage so that a host written in any language (Java
 * through JNI, Swift, Python through ctypes) can bind it. Records hold
 * host-order values decoded from the camera's little-endian datasets;
 * strings are NUL-terminated 8-bit text in fixed 256-byte fields. */
#ifndef QUORVEX_PTP_GENERIC_INTERFACE_H
#define QUORVEX_PTP_GENERIC_INTERFACE_H

#include <stddef.h>
#include <stdint.h>

#include "quorvex/PtpTransport.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Record sizes are part of the interface: every record handed to the host
 * (the datasets, the host property and event records) has the same size and
 * field offsets on every platform the library builds for. The vocabulary and
 * property-table types further down (PtpValueName, PtpPropertyName,
 * PtpAllowedValue, PtpProperty) are the library's own, with native pointers:
 * C and C++ code may read them; a binding from another language reads a
 * property through PtpHostProperty and the queries that go with it. */
#ifdef __cplusplus
#define QUORVEX_STATIC_ASSERT(condition, text) static_assert(condition, text)
#else
#define QUORVEX_STATIC_ASSERT(condition, text) _Static_assert(condition, text)
#endif
#define QUORVEX_RECORD_SIZE(type, size) QUORVEX_STATIC_ASSERT(sizeof(type) == (size), #type " is " #size " bytes")
#define QUORVEX_RECORD_OFFSET(type, field, offset) \
    QUORVEX_STATIC_ASSERT(offsetof(type, field) == (offset), #type "." #field " is at " #offset)

#define PTP_MAX_CODES 256
#define PTP_STRING_FIELD 256

/* Parsed DeviceInfo. */
typedef struct PtpCameraInfo {
    uint16_t standardVersion;
    uint8_t reserved0[2];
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
QUORVEX_RECORD_SIZE(PtpCameraInfo, 3872);
QUORVEX_RECORD_OFFSET(PtpCameraInfo, operationCount, 268);
QUORVEX_RECORD_OFFSET(PtpCameraInfo, manufacturer, 2848);

/* Parsed StorageInfo. */
typedef struct PtpStorageInfo {
    uint16_t storageType;
    uint16_t filesystemType;
    uint16_t accessCapability;
    uint8_t reserved0[2];
    uint64_t maxCapacity;
    uint64_t freeSpaceInBytes;
    uint32_t freeSpaceInImages;
    char storageDescription[PTP_STRING_FIELD];
    char volumeLabel[PTP_STRING_FIELD];
    uint8_t reserved1[4];
} PtpStorageInfo;
QUORVEX_RECORD_SIZE(PtpStorageInfo, 544);
QUORVEX_RECORD_OFFSET(PtpStorageInfo, maxCapacity, 8);
QUORVEX_RECORD_OFFSET(PtpStorageInfo, volumeLabel, 284);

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
QUORVEX_RECORD_SIZE(PtpObjectInfo, 574);

/* An object info record as queued and handed to the host: 576 bytes, the
 * record and 2 bytes that carry nothing. */
typedef struct PtpObjectRecord {
    PtpObjectInfo info;
    uint8_t unused[2];
} PtpObjectRecord;
QUORVEX_RECORD_SIZE(PtpObjectRecord, 576);

#define PTP_OBJECT_INFO_BLOCK 576

/* A pointer in a record occupies an 8-byte slot, so that offsets are the
 * same for 32-bit and 64-bit hosts; a 32-bit pointer takes the slot's first
 * 4 bytes and the other 4 are zero. */
#define QUORVEX_POINTER_SLOT(type, name) \
    union {                              \
        type name;                       \
        uint64_t name##Slot;             \
    }

/* A property as handed to the host: 38 bytes (layout in docs/library.md).
 * Text pointers point at the library's constant vocabulary and stay valid
 * for the life of the process; a text the camera supplied (a string
 * property's value or allowed values) is never pointed at: it is copied out
 * with PtpGenericInterface_GetPropertyText and
 * PtpGenericInterface_GetPropertyOption. */
typedef struct PtpHostProperty {
    uint32_t code;                                /* 0: PTP device property code */
    QUORVEX_POINTER_SLOT(const char *, name);     /* 4: display name, or NULL */
    uint16_t dataType;                            /* 12: PTP data type (1-6, 0xFFFF string) */
    uint8_t getSet;                               /* 14: 0 read-only, 1 the host may set it */
    uint8_t allowedCount;                         /* 15: allowed values; 0 = any value */
    uint32_t value;                               /* 16: current value (see docs/library.md) */
    QUORVEX_POINTER_SLOT(const char *, valueText); /* 20: display text of the value, or NULL */
    uint8_t reserved[10];                         /* 28: zero */
} PtpHostProperty;
QUORVEX_RECORD_SIZE(PtpHostProperty, 38);
QUORVEX_RECORD_OFFSET(PtpHostProperty, name, 4);
QUORVEX_RECORD_OFFSET(PtpHostProperty, dataType, 12);
QUORVEX_RECORD_OFFSET(PtpHostProperty, value, 16);
QUORVEX_RECORD_OFFSET(PtpHostProperty, valueText, 20);

/* An event as the library queues it: the event code (0 for none) and 576
 * bytes whose meaning depends on the code. */
typedef struct PtpEventRecord {
    uint32_t code;
    uint8_t payload[576];
} PtpEventRecord;
QUORVEX_RECORD_SIZE(PtpEventRecord, 580);

/* An event as handed to the host: 622 bytes. */
typedef struct PtpHostEvent {
    PtpEventRecord event;
    PtpHostProperty property;
    uint8_t unused[4];
} PtpHostEvent;
QUORVEX_RECORD_SIZE(PtpHostEvent, 622);
QUORVEX_RECORD_OFFSET(PtpHostEvent, property, 580);
#pragma pack(pop)

/* Event codes of the event record. */
#define PTP_EVENT_NONE 0
#define PTP_EVENT_OBJECT_ADDED 0x4002    /* payload: the new object's PtpObjectRecord */
#define PTP_EVENT_OBJECT_REMOVED 0x4003  /* payload: the object handle (u32, host order) */
#define PTP_EVENT_PROPERTY_CHANGED 0x4006 /* payload: the changed record of the property table */
#define PTP_EVENT_CAPTURE_COMPLETE 0x400D /* payload: the event parameter (u32, host order) */
#define PTP_EVENT_POLLING_STOPPED 0x4444 /* the polling thread ended after an error */

/* Library results beside the PTP response codes. */
#define PTP_ERROR_GENERAL (-1)
#define PTP_ERROR_NO_MEMORY (-12)
#define PTP_ERROR_BAD_ARGUMENT (-22)
#define PTP_ERROR_MALFORMED_STRING (-0xFF06)
/* A press (a capture, a bulb start, a focus stack's shot) while an earlier
 * press still holds a Canon body's shutter button down: refused, nothing
 * sent, the held press left as it is. Release it first. */
#define PTP_ERROR_SHUTTER_HELD (-0xFF12)

#define PTP_ERROR_NOT_SUPPORTED (-0xFF0B)
#define PTP_ERROR_LOCK (-0xFF0C)
#define PTP_ERROR_NOT_CONFIRMED (-0xFF0D)
#define PTP_ERROR_VALUE_NOT_ALLOWED (-0x2006)
/* A plain capture while the camera is set to bulb: refused, nothing sent (it
 * would open an exposure nothing closes; PtpGenericInterface_StartBulb takes
 * bulb exposures). */
#define PTP_ERROR_BULB_MODE (-0xFF0E)
/* A write to a property the camera lists as read-only: refused, nothing sent. */
#define PTP_ERROR_READ_ONLY (-0x200F)

/* Positive session-start results. */
#define PTP_MODEL_NOT_SUPPORTED 0xFF0F
#define PTP_MODEL_PARTLY_SUPPORTED 0xFF10
#define PTP_DEVICE_INFO_UNREADABLE 0xFF11

/* Maker codes. */
#define PTP_MAKER_CANON 13
#define PTP_MAKER_NIKON 15

/* PTP data types of device properties. Integer values of every width are
 * held zero-extended in 32 bits (an INT16 of -1 is 0xFFFF). */
#define PTP_TYPE_INT8 0x0001
#define PTP_TYPE_UINT8 0x0002
#define PTP_TYPE_INT16 0x0003
#define PTP_TYPE_UINT16 0x0004
#define PTP_TYPE_INT32 0x0005
#define PTP_TYPE_UINT32 0x0006
#define PTP_TYPE_STR 0xFFFF

/* --- Vocabulary -------------------------------------------------------- */

/* One display text of a property value. A table of these ends with an entry
 * whose name is the empty text. */
typedef struct PtpValueName {
    const char *name;
    uint32_t value;
} PtpValueName;

/* One property of a maker's property-name table: its code, display name,
 * the data type listed with the name (records take theirs from the camera)
 * and the table of its value texts, or NULL. */
typedef struct PtpPropertyName {
    uint32_t code;
    const char *name;
    uint32_t type;
    const PtpValueName *values;
} PtpPropertyName;

/* --- Property table ---------------------------------------------------- */

#define PTP_MAX_PROPERTIES 300

/* The value of a text property whose allowed-value list does not hold its
 * current text (or that has no list): the text itself is in valueText. */
#define PTP_STRING_NOT_LISTED 0xFFFFFFFFu

/* One allowed value of a property. For a text property the text is owned by
 * the record and the value is the entry's index; otherwise the text comes
 * from the vocabulary (or is NULL). */
typedef struct PtpAllowedValue {
    const char *text;
    uint32_t value;
} PtpAllowedValue;

/* One device property, packed. value holds the current value zero-extended;
 * for a text property it is the index of the allowed entry equal to the
 * current text, or PTP_STRING_NOT_LISTED, and valueText is the text itself
 * (owned by the record). For other types valueText is the vocabulary's
 * display text of the value, or NULL. allowedCount 0 means no list: any value
 * is accepted. getSet is 0 read-only, 1 read-write. Records belong to the
 * library and live until the next PtpGenericInterface_Initialize. Being
 * packed, their fields may lie at any address: read and write them through
 * the record, never through a pointer or reference to a field. */
#pragma pack(push, 1)
typedef struct PtpProperty {
    uint32_t code;
    const char *name;
    uint32_t dataType;
    uint32_t value;
    const char *valueText;
    uint8_t allowedCount;
    PtpAllowedValue *allowedValues;
    uint8_t getSet;
} PtpProperty;
#pragma pack(pop)
/* Packed: three 32-bit fields, two bytes and three pointers, no padding. */
QUORVEX_STATIC_ASSERT(sizeof(PtpProperty) == 14 + 3 * sizeof(void *), "PtpProperty is packed");

/* --- Set-up ------------------------------------------------------------ */

void PtpGenericInterface_Initialize(PtpSendFunction send, PtpReceiveFunction receive,
                                    PtpLockFunction lock, PtpEventCallback eventCallback);
/* Initialises with do-nothing transport functions (every transaction then
 * fails) and the default event callback, and sets up the host semaphores. */
void PtpJniInterface_SyncronousInitialize(void);
int PtpGenericInterface_DefaultSendMessage(uint8_t *containers, uint32_t length);
int PtpGenericInterface_DefaultReceiveMessage(uint8_t **container);
int PtpGenericInterface_DefaultLockTransport(int lock);
void PtpGenericInterface_DefaultEventCallback(void);

/* --- Commands ---------------------------------------------------------- */

/* 1 when the camera lists the operation (GetDeviceInfo, OpenSession,
 * GetNumObjects and GetObject always pass), else 0. */
int PtpGenericInterface_SupportsCommand(uint16_t code);

/* One transaction: command, optional outgoing data, optional incoming data
 * (*outData is a heap block the caller frees). blocking 1 waits up to 10 s
 * for the command lock, 0 gives up at once. Returns the response code or a
 * negative library result. */
int PtpGenericInterface_SendCommandFunc(uint16_t code, const uint32_t *params, uint8_t count,
                                        const uint8_t *data, uint32_t dataLength, uint8_t **outData,
                                        uint32_t *outLength, uint8_t blocking);
/* SendCommandFunc, repeated once after 50 ms when the camera is busy. */
int PtpGenericInterface_SendCommand(uint16_t code, const uint32_t *params, uint8_t count,
                                    const uint8_t *data, uint32_t dataLength, uint8_t **outData,
                                    uint32_t *outLength, uint8_t blocking);

/* --- Session ----------------------------------------------------------- */

int PtpGenericInterface_OpenSession(void);
int PtpGenericInterface_CloseSession(void);
int PtpGenericInterface_KeepAlive(void);
int PtpGenericInterface_PowerDown(void);
int PtpGenericInterface_ResetPropertyValue(uint16_t propertyCode);
int PtpGenericInterface_GetPropertyDescription(uint16_t propertyCode, uint8_t **outData,
                                               uint32_t *outLength);
int PtpGenericInterface_StartSession(uint8_t hostMode);

/* Reads DeviceInfo and records the maker: 13, 15, another value for other
 * makers, or 0xFF11 when DeviceInfo could not be read. */
int PtpGenericInterface_GetCameraManufacturer(void);
uint16_t PtpGenericInterface_CameraManufacturer(void);
int PtpGenericInterface_CameraSupported(void);
uint8_t PtpGenericInterface_CameraModel(void);
int PtpGenericInterface_IsNikon(void);
int PtpGeneric_RefreshPropertyDescription(uint16_t propertyCode);

/* Reads DeviceInfo into record (and the library's copy). 0x2001, another
 * response code, or negative. */
int PtpGenericInterface_GetCameraInfo(PtpCameraInfo *record);
/* The model string, reading DeviceInfo first when needed; NULL on failure. */
const char *PtpGenericInterface_GetCameraName(void);
const char *PtpGenericInterface_CameraSerialNumber(void);

/* --- Vocabulary -------------------------------------------------------- */

/* The active property-name table's entry for code (Canon or Nikon, chosen
 * when a session starts), or NULL. Texts returned here and below point into
 * constant tables: copy them, never free them. */
const PtpPropertyName *PtpGenericInterface_PropertyNameEntry(uint32_t code);
const char *PtpGenericInterface_StringForPropertyCode(uint32_t code);
/* The display text of value for a property-name entry (all 32 bits are
 * compared: a signed 8-bit -1/3 is 0xFD), or NULL. */
const char *PtpGenericInterface_StringForPropertyValue(const PtpPropertyName *entry, uint32_t value);
const char *PtpGenericInterface_StringForPropertyCodeValue(uint32_t code, uint32_t value);

/* --- Properties -------------------------------------------------------- */

/* The record of a property in the table, or NULL. */
const PtpProperty *PtpGenericInterface_GetProperty(uint32_t code);
/* The number of records in the table, and the record at index (0 to that
 * number - 1, in the order the camera's properties were added), or NULL. */
uint32_t PtpGenericInterface_NumberOfProperties(void);
const PtpProperty *PtpGenericInterface_GetPropertyAtIndex(uint32_t index);
PtpProperty *PtpGenericInterface_GetEditableProperty(uint32_t code);
int PtpGenericInterface_IsPropertySupported(uint32_t code);
/* Bytes of the record's value: 1, 2 or 4, the text's length, 0 for other
 * types. */
uint32_t PtpGenericInterface_NumBytesForProperty(const PtpProperty *record);
/* Decodes one little-endian value of type from bytes (which must hold the
 * type's width) into *value, zero-extended; other types leave *value alone. */
void PtpGenericInterface_ReadTypeValue(uint32_t type, const uint8_t *bytes, uint32_t *value);
/* Reads the camera's description of the record's property (GetDevicePropDesc)
 * into the record: type, get/set, name, current value and allowed values.
 * 1, or -1 (no answer, an unsupported type, no range or enumeration, or a
 * description that ends before its counts and sizes say). */
int PtpGenericInterface_PopulatePropertyDescription(PtpProperty *record);
/* Stores a raw PTP value (a PTP string for text) into the record with code.
 * The record's index, or -1 (unknown code, too few bytes: record unchanged). */
int PtpGenericInterface_PopulatePropertyFromPropertyValueBuffer(uint32_t code, const uint8_t *bytes,
                                                                uint32_t length);
/* 1 when value (cut to the type's width) may be set, -1 when the list does
 * not hold it or the property is unknown. */
int PtpGenericInterface_IsPropertyChangeSupported(uint32_t code, uint32_t value);
/* The property's raw current value from the camera (*outData a heap block
 * the caller frees). Response code, -1 for an unknown property, -22 for
 * missing outputs. */
int PtpGenericInterface_GetPropertyValue(uint32_t code, uint8_t **outData, uint32_t *outLength);
/* Sets a property through the maker's driver. verify 0: a busy answer counts
 * as success, nothing confirmed; 0xFF: the camera's answer unchanged; other
 * values: confirm that the camera took the value (-0xFF0D when it did not).
 * -0x2006 (nothing sent) for an unknown property or a value outside its
 * list, -0x200F (nothing sent) for a property whose get/set flag says
 * read-only, -0xFF0C when the event-loop lock can't be taken. */
int PtpGenericInterface_SetPropertyValue(uint32_t code, uint32_t value, uint8_t verify);
int PtpGenericInterface_SetBracketing(uint32_t value);

/* --- Maker-aware queries ------------------------------------------------ */

/* "mode" is the value of the maker's exposure-mode property. Other makers get
 * 0 (or NULL, -1 where stated). */
int PtpGenericInterface_IsImagePropertyRawOnly(uint32_t value);
int PtpGenericInterface_IsRawFormat(uint16_t objectFormat);
int PtpGenericInterface_IsJpgFormat(uint16_t objectFormat);
int PtpGenericInterface_IsMovieFormat(uint16_t objectFormat);
int PtpGenericInterface_ImageFormatHasJpg(uint32_t value);
int PtpGenericInterface_IsAutoExposureModeManual(uint32_t mode);
int PtpGenericInterface_ApertureEnabled(uint32_t mode);
int PtpGenericInterface_ShutterSpeedEnabled(uint32_t mode);
int PtpGenericInterface_ExposureCompensationEnabled(uint32_t mode);
int PtpGenericInterface_IsMovieModeForcedEnabled(uint32_t mode);
int PtpGenericInterface_BatteryPercentage(uint32_t level);
/* Canon: the lens name (NULL without that property); Nikon: ""; others NULL.
 * The text is a copy in a buffer of the calling thread: it stays as it is
 * until that thread calls again, whatever the camera reports meanwhile. */
const char *PtpGenericInterface_LensName(void);
int PtpGenericInterface_SupportsFocusChange(void);
int PtpGenericInterface_CanStartBulb(void);
int PtpGenericInterface_IsBulbMode(void);
int PtpGenericInterface_IsBulbAvailable(void);
int PtpGenericInterface_ShouldPresentBurstPicker(uint32_t a, uint32_t b);
/* Nikon: switches between host mode (hostMode not 0) and camera mode and
 * returns the response; -1 for other makers. */
int PtpGenericInterface_SetConnectionHostMode(uint8_t hostMode, uint8_t refresh);
uint8_t PtpGenericInterface_MaxMovieRecordingMinutes(void);

/* --- Events ------------------------------------------------------------ */

/* Called by the polling thread with the negative poll result that ended it. */
typedef void (*PtpEventLoopErrorCallback)(int result);

/* Fetches the camera's pending events with the maker's vendor operation and
 * queues them. blocking 1 waits for the command lock, 0 gives up at once.
 * The fetch result (a response code), -0xFF0C when another poll runs, -1
 * for a maker the library does not poll. */
int PtpGenericInterface_EventCheck(uint8_t blocking);
/* Starts the polling thread: one poll a second until stopped or until a poll
 * fails; errorCallback (may be NULL) then gets the failing result. 0 when
 * started, 1 when it already runs, or the thread-creation error. */
int PtpGenericInterface_StartEventCheckLoop(PtpEventLoopErrorCallback errorCallback);
/* Asks the polling thread to stop and waits for it: 0, or -0xFF0C. */
int PtpGenericInterface_StopEventCheckLoop(void);
/* An error callback for StartEventCheckLoop: queues an event 0x4444 and
 * notifies the host, so that a host blocked in BlockForEvent learns that
 * polling has stopped. */
void PtpGenericInterface_EventCheckLoopError(int result);

/* Waits until an event is queued and takes it: for 0x4002 and 0x4003 the
 * payload is copied into object, for 0x4006 the changed property into
 * property; other codes are only returned. The event code, or -1 when an
 * output is missing. */
int PtpJniInterface_BlockForEvent(PtpHostProperty *property, PtpObjectRecord *object);
/* Waits for the next entry of the new-object queue (handle not 0) and
 * copies it into out; returns out (NULL when out is missing). */
PtpObjectRecord *PtpJniInterface_BlockForNewObject(PtpObjectRecord *out);

/* --- Objects, thumbnails and storage ---------------------------------- */

/* Image-cache kinds the library files objects and thumbnails under. */
#define PTP_CACHE_KIND_OBJECT 0u
#define PTP_CACHE_KIND_THUMBNAIL 1u

/* The camera's storage ids (GetStorageIDs) in a heap block of host-order
 * values; *count is one less than the camera's array count (at most the
 * ids the data holds), the first ids in the camera's order. The response
 * code or negative. */
int PtpGenericInterface_GetStorageIds(uint32_t **ids, uint32_t *count);
/* The count GetStorageIds reports, or 1 when the request fails. */
int PtpGenericInterface_GetNumStorageCards(void);
/* GetStorageInfo into record (and the library's copy): 1, the response
 * code, or a negative transaction or parse result. */
int PtpGenericInterface_GetStorageInfo(uint32_t storageId, PtpStorageInfo *record);
/* GetObjectHandles with its three filters; the handles in host order in a
 * heap block, *count limited to the values the data holds. */
int PtpGenericInterface_GetObjectHandles(uint32_t storageId, uint16_t format, uint16_t association,
                                         uint32_t **handles, uint32_t *count);
/* GetObjectInfo into record, its handle field set to handle: the response
 * code, -1 for a dataset that cannot be parsed, or negative. */
int PtpGenericInterface_GetObjectInfo(uint32_t handle, PtpObjectInfo *record);
/* The whole object in a heap block, from the image cache when it holds it
 * (0x2001 without a transaction), else from the camera (then cached). */
int PtpGenericInterface_GetObject(uint32_t handle, uint8_t **data, uint32_t *length);
/* The cached file's path of the object, fetching and caching it first when
 * needed; "" when it cannot be cached. Points into one library buffer that
 * the next call overwrites. */
const char *PtpGenericInterface_GetObjectCachePath(uint32_t handle, uint32_t hint);
const char *PtpGenericInterface_GetObjectCachePathForHandle(uint32_t handle);
/* GetObject written to a file: the GetObject result, or -1 when the file
 * cannot be written. */
int PtpGenericInterface_GetAndWriteObject(const char *path, uint32_t handle);
/* The thumbnail in a heap block, from the image cache when it holds it
 * (orientation then left as it was), else from the camera (orientation 1
 * unless the maker's driver reads another), then cached. */
int PtpGenericInterface_GetThumbnail(uint32_t handle, uint8_t **data, uint32_t *length, uint8_t *orientation);
int PtpGenericInterface_GetAndWriteThumbnail(const char *path, uint32_t handle);
/* The thumbnail copied into the caller's buffer: its length, -1 when it
 * does not fit, or the failure made negative (0x2009 gives -0x2009). */
int PtpGenericInterface_GetThumbnailWithBuffer(uint32_t handle, uint8_t *buffer, uint32_t capacity);
/* Unwraps a thumbnail that arrived with the given operation; the length. */
uint32_t PtpGenericInterface_ExtractThumbnail(uint8_t *data, uint32_t *length, uint8_t *orientation,
                                              uint16_t operationCode);
/* DeleteObject; on a Nikon body a success also queues an object-removed
 * event (0x4003) with the handle. */
int PtpGenericInterface_DeleteObject(uint32_t handle, uint32_t format);
int PtpGenericInterface_InitiateImageCapture(void);
int PtpGenericInterface_InitiateShutterRelease(void);
/* The maker's bulb exposure; -1 for a maker without one. */
int PtpGenericInterface_StartBulb(void);
int PtpGenericInterface_StopBulb(void);
/* Keeps the host's folder text (at most 1023 characters). */
void PtpGenericInterface_SetSaveFolder(const char *folder);
/* --- Properties as the host sees them ---------------------------------- */

/* Fills out with the property's host record (layout in docs/library.md); all
 * 38 bytes are zero when the table does not hold the code. */
void PtpGenericInterface_GetJniProperty(PtpHostProperty *out, uint32_t code);
/* Copies the display text of the property's current value (a text
 * property's string itself) into text, cut to size bytes and terminated;
 * empty when there is none. 1, or 0 for a property the table does not
 * hold. */
int PtpGenericInterface_GetPropertyText(uint32_t code, char *text, uint32_t size);
/* Entry index (0 to allowedCount - 1) of the property's allowed values: its
 * value (what PtpGenericInterface_SetPropertyValue takes; for a text
 * property the entry's index) into *value and its display text into text,
 * as above. 1, or 0 when the property or the entry does not exist. */
int PtpGenericInterface_GetPropertyOption(uint32_t code, uint32_t index, uint32_t *value, char *text,
                                          uint32_t size);

/* --- Memory ------------------------------------------------------------ */

void *PtpGenericInterface_AllocateMemory(void **out, uint32_t size);
void PtpGenericInterface_FreePointer(void *pointer);

/* --- Host glue self-tests (no camera involved) ------------------------- */

/* Copy or point at fixed records, so a host can check how its glue passes
 * records and pointers. */
void PtpGenericInterface_TestPropertyReturn(PtpHostProperty *out);
PtpHostProperty *PtpGenericInterface_TestPropertyPointerReturn(void);
void PtpGenericInterface_TestEventReturn(PtpHostEvent *out);
PtpHostEvent *PtpGenericInterface_TestEventPointerReturn(void);
/* Hands out a new block of size bytes (0 to 255) holding 0, 1, 2, ...
 * Returns 1, or 0 when it can't be allocated. */
int PtpGenericInterface_PointerTest(uint8_t size, uint8_t **outBlock, uint32_t *outSize);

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

/* --- Live view, focus and movie ------------------------------------------
 * Each goes to the camera's maker driver; another maker (or a driver
 * without the operation) gives -1 unless said otherwise. */

int PtpGenericInterface_ToggleLiveView(int on);
/* One live-view frame: *data a heap block holding a JPEG (or, for EOS YUV
 * frames, a BMP). The driver's result. */
int PtpGenericInterface_GetLiveViewImage(uint8_t **data, uint32_t *length);
/* The frame copied into buffer: 0x2001 with *capacity set to its length;
 * -1 with *capacity 0 when it does not fit; any other result negated. */
int PtpGenericInterface_GetLiveViewImageWithBuffer(uint8_t *buffer, uint32_t *capacity);
/* Extracts a raw frame fetched with operation 0x9153 (EOS) or 0x9203
 * (Nikon) by other means; -1 for another operation. */
int PtpGenericInterface_ExtractLiveViewImage(uint8_t **data, uint32_t *length, uint16_t operationCode);
int PtpGenericInterface_SetMagnification(int level);
/* Switches between magnification 1 and 5; the level changes only when the
 * camera accepted it. The result of the change. */
int PtpGenericInterface_ToggleMagnification(void);
uint8_t PtpGenericInterface_GetMagnificationLevel(void);
/* Moves the magnified or focus area to the fractions x, y of the picture. */
int PtpGenericInterface_SetLiveViewPosition(double x, double y);
/* Drives the lens by a signed step (negative: towards the camera). */
int PtpGenericInterface_DriveLens(int amount);
/* count shots with a lens drive of step between two. */
int PtpGenericInterface_DoFocusStack(int count, int step);
int PtpGenericInterface_CancelFocusStack(void);
/* 1 on Canon bodies, the Nikon driver's answer, else 0. */
int PtpGenericInterface_IsFocusStackSupported(void);
/* 1 on Nikon bodies, the EOS driver's answer, else 0. */
int PtpGenericInterface_CanFocus(void);
int PtpGenericInterface_Focus(void);
/* 0x2001 on Nikon bodies without a transaction. */
int PtpGenericInterface_StopFocus(void);
int PtpGenericInterface_SetStandardLiveViewFocus(void);
/* 1 for the Nikon model code 0xC4, else 0. */
int PtpGenericInterface_DoLiveViewFocusHack(void);
int PtpGenericInterface_SupportsMovieRecording(void);
int PtpGenericInterface_StartMovieMode(void);
int PtpGenericInterface_StopMovieMode(void);
int PtpGenericInterface_StartRecordMovie(void);
int PtpGenericInterface_StopRecordMovie(void);
/* The focus mode the host chose: 0 automatic, 1 manual. */
int PtpGenericInterface_FocusMode(void);
/* Modes 0 and 1 on a Nikon body go to the camera; anything else is only
 * stored. 0x2001 (the mode stored) or the Nikon driver's result. */
int PtpGenericInterface_SetFocusMode(int mode);

/* --- Values as text, capture and wait, waits with a time limit ----------- */

/* Results of the calls below beside the response codes. */
#define PTP_ERROR_TIMEOUT (-0xFF20) /* nothing came within the time given */
#define PTP_WAIT_WOKEN (-0xFF21)    /* PtpJniInterface_WakeWaiters (or stopping the event loop) ended the wait */

/* The display text of value for the property with code, into text (cut to
 * size bytes, always terminated). Every value has one, on both makers: the
 * vocabulary's text ("ISO 800", "f5.6", "1/125"), the stops of a Nikon
 * exposure compensation given in thousandths ("-1/3", "0", "+1 2/3"), the
 * percentage of a battery level ("80%"), else the number itself, signed
 * for a signed type ("-2"). A text property's current text may be empty.
 * 1, or 0 when the table does not hold the property. */
int PtpGenericInterface_GetValueText(uint32_t code, uint32_t value, char *text, uint32_t size);

/* Flags of PtpGenericInterface_FindPropertyValue. */
#define PTP_MATCH_RAW 1u /* a number that matches no text is taken as the raw value */

/* Results of PtpGenericInterface_FindPropertyValue. */
#define PTP_VALUE_FOUND 1
#define PTP_VALUE_UNKNOWN 0    /* no allowed value has that text */
#define PTP_VALUE_AMBIGUOUS 2  /* the text stands for more than one allowed value */
#define PTP_VALUE_NO_PROPERTY (-1)

/* The value (what PtpGenericInterface_SetPropertyValue takes) that text
 * stands for among the property's allowed values: first a text equal to it
 * (any case), then one equal once the property's usual prefix or unit is
 * dropped from both ("800" is "ISO 800", "5.6" is "f5.6", "30" is 30",
 * "1" is "+1"), then, with PTP_MATCH_RAW, a number (negative numbers for
 * signed types), which must be in the list when there is one. A property
 * without a list takes any number as its text. *value is set only with
 * PTP_VALUE_FOUND. */
int PtpGenericInterface_FindPropertyValue(uint32_t code, const char *text, uint32_t flags, uint32_t *value);

/* How long PtpGenericInterface_CaptureAndWait keeps retrying while the body
 * answers busy (Device Busy 0x2019 or 0xA102) before it gives up with
 * 0x2019. */
#define PTP_CAPTURE_BUSY_RETRY_MS 10000u

/* Takes one picture on either maker and waits for it: waits while the body
 * is busy (a Nikon body's device-ready poll, a body still writing the last
 * picture), takes the picture, waits up to timeoutMs for its new object and
 * sets *handle to it. The shutter is released and the library's pending
 * shot state cleared, so live view and another capture may follow at once.
 * Objects are seen by comparing the cards' object lists, so the event queue
 * is left to the host. 0x2001; 0x2019 when the body stayed busy for
 * PTP_CAPTURE_BUSY_RETRY_MS; PTP_ERROR_TIMEOUT when no new object came in
 * time (*handle 0); -22 without handle; another response code or negative
 * library result as the camera answered. */
int PtpGenericInterface_CaptureAndWait(uint32_t timeoutMs, uint32_t *handle);

/* BlockForEvent with a time limit: the event code as BlockForEvent returns
 * it; 0 (PTP_EVENT_NONE) when no event came within timeoutMs;
 * PTP_WAIT_WOKEN when PtpJniInterface_WakeWaiters ran or the event loop was
 * stopped while waiting; -1 when an output is missing. */
int PtpJniInterface_BlockForEventTimeout(PtpHostProperty *property, PtpObjectRecord *object, uint32_t timeoutMs);
/* BlockForNewObject with a time limit: 1 with the record in out, 0 when none
 * came within timeoutMs, PTP_WAIT_WOKEN, or -22 without out. The library
 * queues every object-added event's record here as well. */
int PtpJniInterface_BlockForNewObjectTimeout(PtpObjectRecord *out, uint32_t timeoutMs);
/* Ends every wait in BlockForEvent, BlockForNewObject and their timeout
 * forms that is under way: each returns PTP_WAIT_WOKEN (BlockForNewObject
 * returns out with handle 0). Waits that begin afterwards are not
 * affected. PtpGenericInterface_StopEventCheckLoop calls it. */
void PtpJniInterface_WakeWaiters(void);

/* The event queue keeps at most this many events; when it is full the
 * oldest is dropped to make room, and counted. */
#define PTP_EVENT_QUEUE_LIMIT 1024u
/* Events dropped from the full event queue since the library was loaded. */
uint32_t PtpGenericInterface_DroppedEvents(void);

#ifdef __cplusplus
}
#endif

#endif /* QUORVEX_PTP_GENERIC_INTERFACE_H */
