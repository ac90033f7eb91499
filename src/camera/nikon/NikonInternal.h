// State and helpers shared by the files of the Nikon driver; not part of the
// library's host interface.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "quorvex/PtpGenericInterface.h"

namespace nikon {

// Operations.
constexpr uint16_t kOpInitiateCapture = 0x100E;
constexpr uint16_t kOpGetDevicePropValue = 0x1015;
constexpr uint16_t kOpSetDevicePropValue = 0x1016;
constexpr uint16_t kOpAutoFocus = 0x90C1;
constexpr uint16_t kOpChangeCameraMode = 0x90C2;
constexpr uint16_t kOpGetEvent = 0x90C7;
constexpr uint16_t kOpDeviceReady = 0x90C8;
constexpr uint16_t kOpGetVendorPropCodes = 0x90CA;
constexpr uint16_t kOpStartLiveView = 0x9201;
constexpr uint16_t kOpEndLiveView = 0x9202;
constexpr uint16_t kOpDriveLens = 0x9204;
constexpr uint16_t kOpCaptureInMedia = 0x9207;
constexpr uint16_t kOpEndBulb = 0x920C;

// Responses.
constexpr int kOk = 0x2001;
constexpr int kDeviceBusy = 0x2019;
constexpr int kLiveViewRunning = 0xA003;  // the mode change is refused while live view runs
constexpr int kBulbRunning = 0xA200;

// Properties.
constexpr uint32_t kBatteryLevel = 0x5001;
constexpr uint32_t kImageSize = 0x5003;
constexpr uint32_t kFocusMode = 0x500A;
constexpr uint32_t kMeteringMode = 0x500B;
constexpr uint32_t kExposureProgramMode = 0x500E;
constexpr uint32_t kDriveMode = 0x5013;
constexpr uint32_t kFocusMeteringMode = 0x501C;
constexpr uint32_t kAfcPriority = 0xD048;
constexpr uint32_t kAfsPriority = 0xD049;
constexpr uint32_t kLiveViewFocus = 0xD061;
constexpr uint32_t kRecordingMedia = 0xD10B;
constexpr uint32_t kAutoFocusMode = 0xD161;
constexpr uint32_t kLiveViewFocusMode = 0xD1A0;
constexpr uint32_t kLiveViewDriveMode = 0xD1A1;
constexpr uint32_t kContinuousShootingCount = 0xD1B4;
constexpr uint32_t kApplicationMode = 0xD1F0;
constexpr uint32_t kAvailableShots = 0xD1F1;

// Focus Mode (0x500A) values.
constexpr uint32_t kFocusModeManual = 1;
constexpr uint32_t kFocusModeAfS = 0x8010;
constexpr uint32_t kFocusModeAfC = 0x8011;

// Model codes with behaviour of their own.
constexpr uint8_t kModelD5000 = 192;
constexpr uint8_t kModelD700 = 195;
constexpr uint8_t kModelD3X = 198;
constexpr uint8_t kModelD3 = 204;  // also the D2x
constexpr uint8_t kModelD7100 = 205;

// Verify flags of Generic_SetPropertyValue.
constexpr uint8_t kNoVerify = 0;
constexpr uint8_t kVerify = 1;

// --- Driver state ----------------------------------------------------------

// The mode the camera last accepted through 0x90C2: 1 host, 0 camera.
extern std::atomic<int> mHostMode;
// A capture was started and its CaptureComplete event has not arrived.
// Written under mGetLiveViewImageMutex (the event decoder only when it can
// take it at once).
extern std::atomic<uint8_t> mWaitingForCaptureComplete;
// A focus stack runs; written under mGetLiveViewImageMutex.
extern std::atomic<uint8_t> mDoingFocusStack;
// A stopped movie is still being written; guarded by mWaitingForMovieMutex.
extern uint8_t mWaitingForMovie;
extern pthread_mutex_t mWaitingForMovieMutex;
// Serialises live-view frame fetches and lens drives against captures.
extern pthread_mutex_t mGetLiveViewImageMutex;

// Per-model switches, set by the model recognition at each session start.
extern uint8_t mToggleLiveViewAfterCapture;
extern uint8_t mDoLiveViewFocusToggle;
extern uint8_t mResetLiveViewDriveMode;
extern uint32_t m100ZoomLevel;

// Sets or clears mWaitingForCaptureComplete under mGetLiveViewImageMutex.
void SetWaitingForCapture(bool waiting);

// A transaction without data phases, waiting for the command lock.
int Command(uint16_t code, const uint32_t *params, uint8_t count);

// Queues a 0x4006 event for the record (nothing without one).
void QueuePropertyEvent(const PtpProperty *record, uint8_t notify);
// The same for the focus-mode record: 0xD161, or 0x500A without it.
void QueueFocusPropertyEvent();

// The record's current value, or fallback without a record.
uint32_t ValueOf(uint32_t code, uint32_t fallback);

}  // namespace nikon

// Each file's part of forgetting the last camera (the driver table's
// forgetCamera entry calls them all).
void Nikon_ForgetCaptureState();
void Nikon_ForgetLiveViewState();
void Nikon_ForgetMovieState();
void Nikon_ForgetExposureLimits();
void Nikon_ForgetFocusModeCode();
void Nikon_ForgetLiveViewInfo();
// Forgets that this library left a bulb exposure open (another maker's
// camera is on the link now).
void Nikon_ForgetOpenExposure();
// A session start ends an exposure left open on the body, by this library
// (its own note) or by another host (the body's status says bulb running),
// with 0x920C; the end's result, or 0x2001 with nothing to end.
int Nikon_EndOpenExposureAtSessionStart();

// The driver's part of a session start (the driver table's entry): host or
// camera mode, live view off and a second try when the camera refuses the
// change while it runs, then the property table.
int Nikon_StartSessionHook(uint8_t hostMode);

// The pause after a CaptureComplete event before live view may fetch again
// (250 ms; the fuzz target shortens it).
void Nikon_SetCaptureCompleteSettle(unsigned microseconds);
