/* Quorvex camera-control library, Nikon driver: host interface. */
#ifndef QUORVEX_PTP_NIKON_INTERFACE_H
#define QUORVEX_PTP_NIKON_INTERFACE_H

#include <stdint.h>

#include "quorvex/PtpGenericInterface.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Fetches the camera's pending events (vendor operation 0x90C7) into a new
 * heap block (*data, freed by the caller) of *length bytes: a 16-bit count,
 * then per event its 16-bit code and 32-bit parameter. blocking as for
 * PtpGenericInterface_SendCommand. The response code. */
int PtpNikonInterface_GetEvent(uint8_t **data, uint32_t *length, uint8_t blocking);

/* 1 for the 39 properties a Nikon session keeps in its table (compared as
 * 16-bit codes), else 0. */
int PtpNikonInterface_PropertyToSave(uint32_t code);
/* Re-reads the description of a kept property into its record and queues a
 * 0x4006 event for it with notification. 1, or -1 (not kept, not in the
 * table, or the description was refused). */
int PtpNikon_RefreshPropertyDescription(uint16_t code);

/* --- Session and properties ------------------------------------------- */

/* Rebuilds the property table from the camera's descriptions of the 39
 * properties a Nikon session keeps (those the camera refuses are left out)
 * and puts the camera in application mode. Always 0x2001. */
int PtpNikonInterface_StartSession(void);
/* Switches the camera to host mode (1) or camera mode (0) with operation
 * 0x90C2; with refresh the descriptions of the metering, focus metering,
 * drive, exposure program and focus modes are read again. The response. */
int PtpNikonInterface_SetCameraMode(int mode, uint8_t refresh);
/* 1 while the camera is in host mode, else 0. */
int PtpNikonInterface_IsHostMode(void);
/* The property that carries the focus mode: 0xD161 when the first camera
 * asked about has it, else 0x500A; decided once for the process. */
uint32_t PtpNikonInterface_GetFocusModePropertyCode(void);
/* Decodes the data of 0x90C7 and queues object-added and property-changed
 * events (without notification); a capture-complete event ends the wait of
 * a capture. 1, or -22 (errno EINVAL) for no data. */
int PtpNikonInterface_ParseEventBuffer(const uint8_t *data, uint32_t length);
/* Writes value to the property with SetDevicePropValue, in the type's width;
 * for a text property value is the value of one of its allowed entries,
 * whose text is sent. The response, -22 for an unknown property, -1 for a
 * text value no entry carries (nothing sent), -12 without memory. */
int PtpNikonInterface_SetProperty(uint32_t code, uint32_t value);
/* 1 when the camera reports value (compared at the type's width) within 10
 * reads 100 ms apart, else 0. Each read queues a 0x4006 event. */
int PtpNikonInterface_CheckPropertyChange(uint32_t code, uint32_t value);
/* Re-reads one property's value into its record and queues a 0x4006 event
 * with notification. 1, or -1 (not in the table, or the read failed). */
int PtpNikonInterface_UpdateProperty(uint32_t code);
/* GetDevicePropValue: the raw value in a heap block; the response. */
int PtpNikonInterface_GetPropertyValue(uint32_t code, uint8_t **data, uint32_t *length);
/* Operation 0x90CA: the camera's vendor property codes, unparsed, in a heap
 * block; the response. */
int PtpNikonInterface_GetVendorPropCodes(uint8_t **data, uint32_t *length);
/* Operation 0x90C8: 0x2001 when the camera is ready, another response
 * (0x2019 busy, 0xA200 bulb exposure running, ...) when not. */
int PtpNikonInterface_GetDeviceStatus(void);
/* Polls the device status up to 10 times, 500 ms apart, until it is
 * 0x2001; the last status. */
int PtpNikonInterface_WaitForDevice(void);

/* --- Model support ------------------------------------------------------ */

/* Recognises the model from the camera's name and sets the per-model
 * switches: 1 when recognised, -1 otherwise (the defaults then apply). */
int PtpNikonInterface_CameraSupported(void);

/* 1 when the shutter speed is bulb, 1 when the camera can end a bulb
 * exposure (lists 0x920C), 1 for Image Format values that include a JPEG. */
int PtpNikonInterface_IsBulbMode(void);
int PtpNikonInterface_IsBulbModeAvailable(void);
int PtpNikonInterface_ImageFormatHasJpg(uint32_t format);

/* --- Capture, bulb and focus ------------------------------------------- */

/* Takes one picture: 0x2001 once the camera has accepted the shot (the
 * capture then stays outstanding until its CaptureComplete event), else
 * the response or device status that stopped it. After the vendor capture
 * the body's device status is polled while it answers busy, for at most
 * PTP_CAPTURE_BUSY_RETRY_MS. */
int PtpNikonInterface_InitiateImageCapture(void);
/* Opens a bulb exposure (autofocusing first in automatic focus mode):
 * 0x2001 while the exposure runs, else the failing result. */
int PtpNikonInterface_BulbStart(void);
/* Ends the bulb exposure (operation 0x920C); the response. */
int PtpNikonInterface_BulbStop(void);
/* The capture-program steps of one bulb exposure of seconds into
 * destination: the bytes written, 0 when they do not fit in capacity. */
uint32_t PtpNikonInterface_PackBulbCommand(uint8_t *destination, uint32_t capacity, uint32_t seconds);
/* A whole bulb capture program as a network message (a heap block in
 * *message, freed by the caller): its length, or 0 (no block). */
uint32_t PtpNikonInterface_PackBulbCapture(uint16_t delay, uint32_t seconds, uint8_t **message);
/* The packaged PTP command of one shot, without step header: its length,
 * or negative when it does not fit. */
int PtpNikonInterface_PackImageCapture(uint8_t *destination, uint32_t capacity);
/* One autofocus drive (0x90C1); wait polls until the camera is ready;
 * forceManual switches to manual focus first in live view. The result. */
int PtpNikonInterface_Focus(uint8_t wait, uint8_t forceManual);
/* 1 manual, anything else automatic: the response of the property write,
 * or -1 when the camera has no property to switch with. */
int PtpNikonInterface_SetFocusMode(int mode);
/* The same for live view's focus property (0xD061); -1 without it. */
int PtpNikonInterface_SetLiveViewFocusMode(int mode);
/* Prepares the focus properties for live view (AF-F and lens MF off). */
void PtpNikonInterface_CheckAfLiveViewFocusMode(void);
int PtpNikonInterface_IsAutoFocus(void);
int PtpNikonInterface_SupportsFocusChange(void);
/* The autofocus-priority record that stands for the focus mode: 0xD049 for
 * AF-S (0x8010), 0xD048 for AF-C (0x8011), else NULL. */
const PtpProperty *PtpNikonInterface_GetDynamicAfProperty(uint32_t focusMode);
int PtpNikonInterface_LiveViewFocusForCurrentFocusValue(void);
int PtpNikonInterface_FocusForCurrentLiveViewFocusValue(void);
int PtpNikonInterface_IsFocusStackSupported(void);
/* count shots with a lens drive (direction, amount) between two shots;
 * 0x2001, the first failing result, or -1 when cancelled. */
int PtpNikonInterface_DoFocusStack(int count, uint32_t direction, uint32_t amount);
/* Asks a running focus stack to stop after the shot in progress; 0, or the
 * lock error. */
int PtpNikonInterface_CancelFocusStack(void);
int PtpNikonInterface_IsDriveModeContinuous(uint32_t code, uint32_t value);
/* The smaller of Available Shots and Continuous Shooting Count (low 8
 * bits), or 30 when the camera lacks either. */
int PtpNikonInterface_GetMaxContinuousShots(void);

/* --- Live view (the parts capture and session start use) --------------- */

/* Switches live view on (non-zero) or off; the response or a library
 * error. */
int PtpNikonInterface_ToggleLiveView(uint8_t on);
/* One manual-focus drive in live view (direction 1 or 2, amount); 0x2019
 * while a capture is outstanding. */
int PtpNikonInterface_DriveLens(uint32_t direction, uint32_t amount);

/* --- Live-view frames and raw files ------------------------------------- */

/* Keeps the frame's ten big-endian header fields (at offset 8 for the
 * D600/D610, D7100, D5200 and D5300, else 0) and moves the JPEG (the first
 * FF D8 FF C4 or FF D8 FF DB) to the front of buffer: 1, or 0 after freeing
 * buffer (length 0) when the frame is shorter than its header or holds no
 * JPEG. */
int PtpNikonInterface_ExtractLiveViewImage(uint8_t *buffer, uint32_t *length);
/* One live-view frame (0x9203), its JPEG in *buffer (a heap block): the
 * response; 0x2019 without asking the camera while a capture or a focus
 * stack runs; 0xA00B when live view was off (it is switched on, the next
 * fetch gets a frame); -1 for a frame without a JPEG. */
int PtpNikonInterface_GetLiveViewImage(uint8_t **buffer, uint32_t *length);
/* Live View Zoom Ratio (0xD1A3): the model's full zoom for level 5, else
 * 0. The result of the verified write. */
int PtpNikonInterface_SetMagnification(int level);
/* Movie mode on and off (host mode, live view, the live-view selector) and
 * recording (0x920A / 0x920B). Start refuses with -1 while live view is off
 * and answers 0x2019 while the previous movie is still being stored (up to
 * about 5 s of waiting); a stop leaves the library waiting for the movie's
 * ObjectAdded event. Each returns the first failing result. */
int PtpNikonInterface_StartMovieMode(void);
int PtpNikonInterface_StopMovieMode(void);
int PtpNikonInterface_StartRecordMovie(void);
int PtpNikonInterface_StopRecordMovie(void);
/* Moves the focus area (0x9205) to the fractions x, y of the extent the
 * last frame's header gave (0, 0 before the first frame). The response. */
int PtpNikonInterface_SetLiveViewPosition(double x, double y);
/* 1 when the camera lists movie recording (0x920A). */
int PtpNikonInterface_SupportsMovieRecording(void);
/* The length of the JPEG stream at data (up to and including its end of
 * image), or 0 when none ends inside length bytes. */
uint32_t PtpNikonInterface_LengthOfJpg(const uint8_t *data, uint32_t length);
/* The preview JPEG of a TIFF-based raw file ("MM" or "II"): 1 with the
 * offset and length of the third JPEG found at a 4-byte boundary (or of the
 * last one when there are fewer), else 0 with both 0. */
int PtpNikonInterface_ExtractQuickRaster(const uint8_t *data, uint32_t length, uint32_t *offset,
                                         uint32_t *jpegLength);

#ifdef __cplusplus
}
#endif

#endif /* QUORVEX_PTP_NIKON_INTERFACE_H */
