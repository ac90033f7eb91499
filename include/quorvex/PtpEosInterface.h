/* Canon EOS driver: host interface. */
#ifndef QUORVEX_PTP_EOS_INTERFACE_H
#define QUORVEX_PTP_EOS_INTERFACE_H

#include <stdint.h>

#include "quorvex/PtpGenericInterface.h"

#ifdef __cplusplus
extern "C" {
#endif

/* --- Session and model ------------------------------------------------ */

/* Prepares a Canon session: PC connection mode 1 (0x9114), extended events
 * (0x9115), one event poll that builds the property table, the exposure-mode
 * property (0xD138 when the body has it, else 0xD105). The poll's response,
 * or a negative error of an earlier step. */
int PtpEosInterface_StartSession(void);
/* Keeps an EOS body awake (vendor operation 0x911D); the response code. */
int PtpEosInterface_KeepAlive(void);
int PtpEosInterface_SetPcConnectionMode(uint8_t mode);
int PtpEosInterface_SetHdCapacity(uint32_t first, uint32_t second, uint32_t third);
/* 1 on a body with the shutter-button operation (0x9128); otherwise sets
 * the PC connection mode to 1 and returns that response. */
int PtpEosInterface_FinishedCardController(void);
/* The model's abilities from its DeviceInfo model name: 1 supported, -1
 * usable with limitations. Every call starts from the defaults, so a body
 * never inherits a previous one's settings. */
int PtpEosInterface_CameraSupported(void);
int PtpEosInterface_CanFocus(void);

/* --- Events and properties -------------------------------------------- */

/* Fetches the body's event data (0x9116) into a heap block the caller
 * frees; the response code. */
int PtpEosInterface_GetEvent(uint8_t **data, uint32_t *length, uint8_t blocking);
/* Decodes event data into the property table and the event queue: 0, -1 (a
 * record of size 0, a record running past the data, no memory) or -22. */
int PtpEosInterface_ParseEventBuffer(const uint8_t *data, uint32_t length);
/* Stores a raw value into the property's record (a text property's value is
 * plain bytes); 1 or the generic decoder's result, -1 without a record. */
int PtpEosInterface_PopulatePropertyFromPropertyValueBuffer(uint32_t code, const uint8_t *bytes, uint32_t length);
/* Reads one image-format structure into its packed form: the bytes it
 * occupies (20 or 36), -0xFF05 when available bytes don't hold it, -22 for a
 * count other than 1 and 2. */
int PtpEosInterface_PackImageFormat(const uint8_t *bytes, uint32_t available, uint32_t *packed);
/* Recomputes the get/set flags and value texts of Aperture and Shutter Speed
 * for the exposure-mode record's value. */
void PtpEosInterface_AutoExposureModeUpdate(const PtpProperty *exposureMode);
/* 1 when the body reports value for the property within 5 polls, else 0. */
int PtpEosInterface_CheckPropertyChange(uint32_t code, uint32_t value);
/* Extended event information on or off (0x9115); the response code. */
int PtpEosInterface_SetExtendedEventInfo(uint32_t value);

/* Writes a property value with the EOS set operation (0x9110): a 32-bit word,
 * or for the image-format properties 0xD120-0xD123 the image-format
 * structure of a packed value. The response code, -1 or -12 when no buffer
 * could be allocated, or the unpacking error. */
int PtpEosInterface_SetProperty(uint32_t code, uint32_t value);
/* Reads a property's raw value (0x9127); *outData is a heap block the caller
 * frees. The response code. */
int PtpEosInterface_GetPropertyValue(uint32_t code, uint8_t **outData, uint32_t *outLength);
/* Writes the image-format structure of a packed value (count in bits 28-31,
 * block 1 kind/size/quality in bits 24-27/18-23/14-17, block 2 in 10-13/4-9/
 * 0-3) into bytes, which must hold 36 bytes. 20 or 36, or -22 for missing
 * bytes or a count other than 1 and 2. */
int PtpEosInterface_UnpackImageFormat(uint8_t *bytes, uint32_t packed);

/* --- Focus ------------------------------------------------------------- */

int PtpEosInterface_Focus(void);
int PtpEosInterface_StopFocus(void);
int PtpEosInterface_FocusLock(void);
int PtpEosInterface_FocusUnlock(void);
int PtpEosInterface_SetStandardLiveViewFocus(void);

/* --- Shutter, capture and bulb --------------------------------------------- */

int PtpEosInterface_PressShutter(uint32_t depth, uint32_t focus);
int PtpEosInterface_PressShutterHalfway(uint32_t depth, uint32_t focus);
int PtpEosInterface_ReleaseShutter(uint32_t depth);
/* A full press; the event loop stays locked until the release, which may
 * come from another thread. PTP_ERROR_SHUTTER_HELD (nothing sent) while an
 * earlier press still holds the button down. */
int PtpEosInterface_InitiateShutterPress(void);
/* The release owed by the last press (0x2001 when none is owed). */
int PtpEosInterface_InitiateShutterRelease(void);
/* One capture: a shutter press (continuous or silent drive, manual focus,
 * bulb) on bodies with 0x9128, else the one-shot capture 0x910F. With
 * releaseNow a press is released before returning. -1 when the shutter lock
 * can't be taken; PTP_ERROR_SHUTTER_HELD, with nothing sent, while a press
 * holds the button down (continuous drive, a bulb exposure): release it
 * first. */
int PtpEosInterface_InitiateImageCapture(uint8_t releaseNow);
int PtpEosInterface_WaitForCaptureComplete(void);
int PtpEosInterface_BulbStart(void);
int PtpEosInterface_BulbStop(void);
int PtpEosInterface_IsBulbMode(void);
int PtpEosInterface_IsDriveModeContinuous(uint32_t mode);

/* --- Live view, preview and movie ---------------------------------------- */

int PtpEosInterface_ToggleLiveView(int on, uint8_t setEvfMode);
int PtpEosInterface_StartDepthOfFieldPreview(void);
int PtpEosInterface_StopDepthOfFieldPreview(void);
int PtpEosInterface_SupportsMovieRecording(void);
int PtpEosInterface_ShouldSendMovieCommand(void);
int PtpEosInterface_StartMovieMode(void);
int PtpEosInterface_StopMovieMode(void);
int PtpEosInterface_StartRecordMovie(void);
int PtpEosInterface_StopRecordMovie(void);
int PtpEosInterface_HasMovieServo(void);

/* --- Images ---------------------------------------------------------------- */

int PtpEosInterface_ImageFormatHasJpg(uint32_t packed);
/* 1 when bytes 8 and 9 of the image file are "CR"; image holds at least 10
 * bytes. */
int PtpEosInterface_IsImageRaw(const uint8_t *image);
PtpObjectInfo *PtpEosInterface_AdjustRawPixelSize(PtpObjectInfo *info);

/* --- Live view and thumbnails ------------------------------------------ */

/* One live-view frame (0x9153, parameter 0x100000), extracted: *buffer a
 * heap block holding a JPEG or a 32-bit BMP (none, length 0, when a YUV
 * frame could not be converted). The response code. */
int PtpEosInterface_GetLiveViewImage(uint8_t **buffer, uint32_t *length);
/* Turns a raw 0x9153 frame into a JPEG (a start marker within its first 256
 * bytes: the bytes before it are dropped, in place) or a BMP converted from
 * its YUV data (the frame block is freed and replaced). 0x2001, or -22 for
 * missing arguments. */
int PtpEosInterface_ExtractLiveViewImage(uint8_t **buffer, uint32_t *length);
/* A YUV 4:2:2 frame as a 32-bit BMP file image in a new heap block: its
 * length, or 0 (no block) for a frame below 256 bytes or one whose header
 * announces more pixels than it holds. */
uint32_t PtpEosInterface_ConvertYuvToBmp(const uint8_t *frame, uint32_t length, uint8_t **bmp);
/* The same frame as an RGB buffer: width and trunc(0.59 x width) as 32-bit
 * little-endian numbers, then per pixel red, green, blue and a zero byte,
 * rows in frame order. Its length, or 0 (no block). */
uint32_t PtpEosInterface_ConvertYUV(const uint8_t *frame, uint32_t length, uint8_t **rgb);
/* A thumbnail through 0x910A (sizes 102400, 102639, 103521 in turn), else
 * the standard GetThumb (orientation 1); *buffer a heap block holding the
 * JPEG. The response code, or -1 when the data held no JPEG. */
int PtpEosInterface_GetThumbnail(uint32_t handle, uint8_t **buffer, uint32_t *length, uint8_t *orientation);
/* Reads the TIFF orientation (tag 0x0112) and moves the JPEG that follows
 * it to the front: 0x2001, or -1 (no tag, or no JPEG after it). */
int PtpEosInterface_ExtractThumbnail(uint8_t *data, uint32_t *length, uint8_t *orientation);
/* One lens drive (0x9155): step n >= 0 near-to-far, 0x8000 + k for -k.
 * Success switches the library focus mode to manual. The response. */
int PtpEosInterface_DriveLens(uint32_t step);

/* Focus stacking: shots captures with the lens driven by lensDrive (the
 * lens-drive parameter) between them, with pauses of 1.5 s before and 1 s
 * after each drive. 0x2001 when every shot was taken, -1 when cancelled,
 * else the failing response. Autofocus stays off afterwards. */
int PtpEosInterface_DoFocusStack(int shots, uint32_t lensDrive);
/* Makes a running stack stop before its next lens movement: 0, or the
 * error of the lock operation. */
int PtpEosInterface_CancelFocusStack(void);
/* Magnification 5 for level 5, 1 for any other (0x9158). The response. */
int PtpEosInterface_SetMagnification(int level);
/* Moves the magnified area to the fractions x, y of the picture (0 left or
 * top, 1 right or bottom) with 0x9159. The response. */
int PtpEosInterface_SetLiveViewPosition(double x, double y);
/* Selects the live-view display type (property 0xD1BC, verified). */
int PtpEosInterface_SetLiveViewMode(uint32_t mode);

#ifdef __cplusplus
}
#endif

#endif /* QUORVEX_PTP_EOS_INTERFACE_H */
