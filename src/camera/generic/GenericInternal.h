// Library state and hooks shared by the files of the camera-control library;
// not part of its host interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "quorvex/PtpGenericInterface.h"

// The camera's DeviceInfo as last read successfully.
extern PtpCameraInfo mCameraInfo;

// What a maker's driver contributes to the generic layer. A driver fills
// the entries it implements (designated initializers); an empty entry gives
// the generic layer's neutral result for that maker.
struct MakerDriver {
    // 0 not supported, -1 partly supported, other values supported; sets the
    // model code.
    int (*cameraSupported)() = nullptr;
    // The maker's part of starting a session; a response code.
    int (*startSession)(uint8_t hostMode) = nullptr;
    // The maker's keep-alive transaction; a response code.
    int (*keepAlive)() = nullptr;
    // Re-reads one property description; a driver result.
    int (*refreshPropertyDescription)(uint16_t propertyCode) = nullptr;
    // Forgets what the driver learnt of the camera of the last session
    // (waits, saved modes, live-view state, learnt limits), so nothing of
    // it reaches the next camera. nextIsThisMaker: the camera now on the
    // link is of this driver's maker (and may be the same body).
    void (*forgetCamera)(bool nextIsThisMaker) = nullptr;

    // --- Properties (the generic set, get and query operations) ----------
    // Writes a value; the response code or a negative driver result.
    int (*setProperty)(uint32_t code, uint32_t value) = nullptr;
    // 1 when the camera reports value for the property in time, else 0.
    int (*checkPropertyChange)(uint32_t code, uint32_t value) = nullptr;
    // The raw current value (*outData a heap block); the response code.
    int (*getPropertyValue)(uint32_t code, uint8_t **outData, uint32_t *outLength) = nullptr;
    // Switches bracketing; the response of the last write.
    int (*setBracketing)(uint32_t value) = nullptr;
    // Nikon: the camera/host mode switch (mode 0 or 1); the response code.
    int (*setCameraMode)(int mode, uint8_t refresh) = nullptr;
    // Nikon: 1 while the camera is in host mode.
    int (*isHostMode)() = nullptr;
    int (*imageFormatHasJpg)(uint32_t value) = nullptr;
    int (*isBulbMode)() = nullptr;
    int (*isBulbModeAvailable)() = nullptr;
    int (*supportsFocusChange)() = nullptr;
    int (*isDriveModeContinuous)(uint32_t code, uint32_t value) = nullptr;
    // Fetches the camera's pending events into a new heap block; the
    // response code.
    int (*getEvent)(uint8_t **data, uint32_t *length, uint8_t blocking) = nullptr;
    // Decodes fetched events, queueing them with PushEvent.
    int (*parseEventBuffer)(const uint8_t *data, uint32_t length) = nullptr;

    // --- Objects and capture ---------------------------------------------
    // The maker's thumbnail of an object (a heap block) and its orientation
    // code; a response code. Empty: the standard GetThumb.
    int (*getThumbnail)(uint32_t handle, uint8_t **data, uint32_t *length, uint8_t *orientation) = nullptr;
    // Strips the maker's wrapping off a thumbnail in place and reads its
    // orientation; the new length.
    uint32_t (*extractThumbnail)(uint8_t *data, uint32_t *length, uint8_t *orientation) = nullptr;
    // One capture; a response code. Empty: the standard InitiateCapture.
    int (*initiateImageCapture)() = nullptr;
    // Presses and releases the shutter; a response code. Empty: nothing to do.
    int (*initiateShutterRelease)() = nullptr;
    // Opens and closes a bulb exposure; response codes. Empty: -1.
    int (*bulbStart)() = nullptr;
    int (*bulbStop)() = nullptr;
    // Sets the body's PC connection mode; a response code.
    int (*setPcConnectionMode)(uint8_t mode) = nullptr;

    // --- Exposure and capture programs -------------------------------------
    // 1 when the camera focuses automatically.
    int (*isAutoFocus)() = nullptr;
    // Packs the PTP exchange of one shot (no step header) into destination:
    // its bytes, or negative when it does not fit. Empty: the maker's
    // captures can't be put in a program.
    int (*packImageCapture)(uint8_t *destination, uint32_t capacity) = nullptr;
    // Appends the steps of one bulb exposure: bytes written, 0 on failure.
    uint32_t (*packBulbCommand)(uint8_t *destination, uint32_t capacity, uint32_t duration) = nullptr;
    // A whole bulb program (heap block in *message): its length, or 0.
    uint32_t (*packBulbCapture)(uint16_t delay, uint32_t duration, uint8_t **message) = nullptr;

    // --- Live view, focus and movie (the generic dispatch) ----------------
    // Empty entries give the dispatch's neutral result (-1 unless it says
    // otherwise).
    int (*toggleLiveView)(int on) = nullptr;
    // One frame, extracted (*data a heap block); a response code.
    int (*getLiveViewImage)(uint8_t **data, uint32_t *length) = nullptr;
    // A raw frame of the maker's frame operation, extracted in place or
    // replaced; the driver's result.
    int (*extractLiveViewImage)(uint8_t **data, uint32_t *length) = nullptr;
    int (*setMagnification)(int level) = nullptr;
    int (*setLiveViewPosition)(double x, double y) = nullptr;
    // The lens drive and the focus stack with the maker's own encoding of
    // the step (Canon: one value, second unused; Nikon: direction and
    // distance).
    int (*driveLens)(uint32_t first, uint32_t second) = nullptr;
    int (*doFocusStack)(int count, uint32_t first, uint32_t second) = nullptr;
    int (*cancelFocusStack)() = nullptr;
    int (*isFocusStackSupported)() = nullptr;
    int (*canFocus)() = nullptr;
    int (*focus)() = nullptr;
    int (*stopFocus)() = nullptr;
    int (*setStandardLiveViewFocus)() = nullptr;
    // Nikon: the camera's focus mode for the library's modes 0 and 1.
    int (*setFocusMode)(int mode) = nullptr;
    int (*supportsMovieRecording)() = nullptr;
    int (*startMovieMode)() = nullptr;
    int (*stopMovieMode)() = nullptr;
    int (*startRecordMovie)() = nullptr;
    int (*stopRecordMovie)() = nullptr;
    // --- Capture and wait (Capture.cpp) ------------------------------------
    // Asks the body once whether it is ready for a shot: 0x2001, a busy
    // answer (0x2019, 0xA102) or another response. Empty: the body has no
    // such query and the shot itself tells.
    int (*deviceReady)() = nullptr;
    // Ends the driver's record of a shot under way once its object is on
    // the card. Empty: nothing is kept.
    void (*finishCapture)() = nullptr;
};

// The drivers known to the generic layer, by maker code.
const MakerDriver *MakerDriverFor(uint16_t makerCode);

// Model code, set by the maker's driver when it accepts the camera.
void Generic_SetCameraModel(uint8_t model);

// The focus mode the host chose (0 automatic, 1 manual); the drivers read
// it and their focus operations change it.
int Generic_FocusParam();
void Generic_SetFocusParam(int mode);
// The live-view magnification (1 or 5); a live-view switch resets it to 1.
uint8_t Generic_MagnificationLevel();
void Generic_SetMagnificationLevel(uint8_t level);
// Whether live view runs as far as the library knows (the maker's live-view
// switch keeps it).
bool Generic_LiveViewOn();
void Generic_SetLiveViewOn(bool on);

// The event callback the host installed, called when there is one.
void Generic_NotifyEvent();

// --- Property vocabulary ------------------------------------------------------

// Makes the maker's property-name table the active one (Canon: the EOS table,
// last code 0xD1DD; Nikon: the Nikon table, last code 0xD407); any other maker
// leaves no table active.
void Generic_SelectPropertyNames(uint16_t makerCode);
// No table active: every name and value lookup yields NULL.
void Generic_ForgetPropertyNames();

// --- The property table ---------------------------------------------------------
//
// mProperties: at most PTP_MAX_PROPERTIES records in order of addition, with
// unique codes. The table has a lock of its own, the property-table lock (a
// recursive mutex): every change of a record holds it (the functions below
// take it themselves; a driver that writes a record's fields directly holds
// a PropertyTableLock), and the host's reads hold it while they copy a
// record out. It is held only for the change or the copy, never across a
// camera exchange, so a read never waits for a poll's transaction or for a
// shutter press; it is a leaf but for the event queue's mutex (a change
// queues its event inside it). Every record owns its allowed list,
// the texts of a text property's list entries and a text property's current
// text; the functions below release what they replace, and slots beyond the
// count own nothing.

void Generic_LockPropertyTable();
void Generic_UnlockPropertyTable();

// Holds the property-table lock for its scope.
class PropertyTableLock {
public:
    PropertyTableLock() { Generic_LockPropertyTable(); }
    ~PropertyTableLock() { Generic_UnlockPropertyTable(); }
    PropertyTableLock(const PropertyTableLock &) = delete;
    PropertyTableLock &operator=(const PropertyTableLock &) = delete;
};

uint16_t Generic_PropertyCount();
// The record at index (order of addition), or nullptr beyond the count.
PtpProperty *Generic_PropertyAt(uint16_t index);
// Index of the record with code, or -1.
int Generic_PropertyIndex(uint32_t code);
// Appends an empty record (all fields zero but the code) at the end. nullptr
// when the table is full or already holds the code.
PtpProperty *Generic_AppendProperty(uint32_t code);
// PtpGenericInterface_SetPropertyValue without its refusal of read-only
// properties: the drivers' own writes (live-view switches, application
// mode, focus drives) go to properties the host may not set itself.
int Generic_SetPropertyValue(uint32_t code, uint32_t value, uint8_t verify);

// The 32-bit word that carries value for the property in a maker's value
// write: a signed 8- or 16-bit property's value sign-extended (-9 of an
// INT16 goes out as 0xFFFFFFF7, as bodies list it), any other as it is.
uint32_t Generic_WireWord(uint32_t code, uint32_t value);
// Drops the last record (the adder's undo when its description failed).
void Generic_RemoveLastProperty();
// Drops every record (PtpGenericInterface_Initialize, a driver's rebuild).
void Generic_ClearProperties();
// Releases the record's allowed list (and the texts it owns): count 0, none.
void Generic_ReleaseAllowedValues(PtpProperty *record);
// Gives the record a new allowed list of count entries, zeroed; the texts
// are then set by the caller (owned ones with malloc for a text property).
// Releases the old list first. false when it can't be allocated (the record
// then has no list).
bool Generic_AllocateAllowedValues(PtpProperty *record, uint8_t count);
// Changes the record's data type, releasing a text property's owned current
// text when the type changes away from text.
void Generic_SetPropertyType(PtpProperty *record, uint32_t type);
// Makes text (a malloc block, taken over) the text property's current value
// and value text; its value becomes the index of the first allowed entry with
// that text, or PTP_STRING_NOT_LISTED.
void Generic_SetStringValue(PtpProperty *record, char *text);
// Decodes a property description already fetched from the camera into the
// record (PtpGenericInterface_PopulatePropertyDescription after its fetch):
// 1 or -1. Never reads outside description[0, length).
int Generic_DecodePropertyDescription(PtpProperty *record, const uint8_t *description, uint32_t length);

// --- The event-loop lock ------------------------------------------------------
//
// Held around each event poll and by SetPropertyValue while it sets and
// confirms a value, so the two never interleave. Taken before the command
// lock. false when it can't be taken / released.
bool Generic_LockEventLoop();
bool Generic_UnlockEventLoop();
// Waits for the lock as Generic_LockEventLoop does, but gives up (false,
// lock not taken) once *stop is non-zero and a wake-up came
// (Generic_WakeEventLoopWaiters, or any release).
bool Generic_LockEventLoopUnless(const std::atomic<uint8_t> *stop);
void Generic_WakeEventLoopWaiters();
// Releases the lock whichever thread took it: a Canon shutter release ends
// the hold its press began, possibly on another thread. false when the lock
// was not held.
bool Generic_HandOverEventLoop();
// true on the thread that holds the event-loop lock (the polling thread while
// it calls the event callback).
bool Generic_EventLoopHeldByCaller();

// Longest movie the host should record, set by the maker's model support.
void Generic_SetMaxMovieRecordingMinutes(uint8_t minutes);

// --- Event queues (Events.cpp) ----------------------------------------------

// Sets up the host's event and new-object semaphores (process-shared, value
// 0) the first time it runs; later calls keep them, so a host thread blocked
// on one is never left waiting on a semaphore set up again under it.
void Generic_InitHostSemaphores();

// The event queue. PushEvent appends a copy of the record, sets the
// new-events flag and, with notify, calls the event callback; it returns the
// new node or null (nothing queued) when the queue can't be updated. PopEvent
// moves the oldest record into out, or makes out all zero when the queue is
// empty; it returns out.
void *PushEvent(const PtpEventRecord *event, uint8_t notify);
PtpEventRecord *PopEvent(PtpEventRecord *out);
// Whether anything was appended since the flag was last cleared.
bool Generic_NewEvents();
void Generic_ClearNewEvents();
// Empties the event queue and both host queues (set-up: the queues live from
// one set-up to the next, and nothing of an earlier camera is delivered).
void Generic_EmptyQueues();

// The host's queues; each push posts its semaphore once. Pops behave as
// PopEvent does (PopObject: handle 0 when empty).
void *PushJniEvent(const PtpHostEvent *event);
PtpHostEvent *PopJniEvent(PtpHostEvent *out);
void *PushJniObject(const PtpObjectRecord *object);
PtpObjectRecord *PopObject(PtpObjectRecord *out);

// Fills a host property record from a record of the property table; the
// whole record is defined (zero where nothing applies, all zero without a
// record). Returns out.
PtpHostProperty *ConvertToJniProperty(PtpHostProperty *out, const PtpProperty *record);

// The active property-name table's entry for code, or NULL (what
// PtpGenericInterface_PropertyNameEntry answers).
extern "C" const PtpPropertyName *PropertyNameFromTable(uint32_t code);

// The polling thread's error callback under its historical name: the same
// function as PtpGenericInterface_EventCheckLoopError.
extern "C" void Internal_EventCheckLoopError(int result);

// Pause between two polls of the polling thread (1 s; tests shorten it).
void Generic_SetEventPollPause(unsigned microseconds);
// Whether the polling thread runs.
bool Generic_EventLoopRunning();

// --- Value texts (ValueText.cpp) ----------------------------------------------

// The display text of value for the record: the vocabulary's, a Nikon
// exposure compensation in stops, a battery level as a percentage, else the
// number (signed for a signed type); a text property's own text. Read with
// the event-loop lock held or on a record the caller owns.
std::string Generic_ValueText(const PtpProperty *record, uint32_t value);

// --- Capture and wait (Capture.cpp) -------------------------------------------

// How long a capture waits for a busy body: PTP_CAPTURE_BUSY_RETRY_MS (tests
// shorten it). The Nikon driver's wait after a shot is bounded by it too.
uint32_t Generic_CaptureBusyRetryMs();
void Generic_SetCaptureBusyRetryMs(uint32_t milliseconds);
