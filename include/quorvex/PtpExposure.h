/* Camera-control library: exposure stepping and bracketing, the makers'
 * exposure tables, EOS focus stacking and the capture-program builders.
 *
 * A stop is an exposure amount as a single float (positive means more
 * exposure). A step-size code is the finest compensation step the camera
 * offers: 0 whole, 1 half, 2 third stops. Conversions never fail: a missing
 * property record, an unknown value or a maker other than Canon (13) and
 * Nikon (15) gives a neutral result (0, 0.0, 0xFFFF, 2 or -1 as stated).
 *
 * Declared with C linkage so a host in any language can bind it. */
#ifndef QUORVEX_PTP_EXPOSURE_H
#define QUORVEX_PTP_EXPOSURE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* --- Generic layer: forwarded to the maker's driver --------------------- */

/* The camera's own bracketing switched off; the maker's response, -1 for
 * other makers. */
int PtpGenericInterface_TurnOffBracketing(void);
float PtpGenericInterface_StopForExposureCompensationValue(int value);
int PtpGenericInterface_ExposureCompensationValueForStop(float stop);
/* Canon bracket amounts use the compensation code; Nikon's are the values of
 * Exposure Bracketing Step (0xD0C1), 0xFFFF for "off". */
float PtpGenericInterface_StopForExposureBracketValue(int value);
int PtpGenericInterface_ExposureBracketValueForStop(float stop);
int PtpGenericInterface_ExposureCompensationStepSize(void);
/* Writes stop and -stop into stops[0] and stops[1]: 2, or 0 without stops
 * or for other makers. */
int PtpGenericInterface_GetExposureBracketingStops(float stop, float *stops);
float PtpGenericInterface_MaxExposureBracketStop(void);
float PtpGenericInterface_MaxExposureCompensationStop(void);
float PtpGenericInterface_MinExposureCompensationStop(void);
int PtpGenericInterface_IsExposureCompensationEnabled(void);
int PtpGenericInterface_IsExposureBracketingEnabled(void);

/* --- Generic layer: computed from the property table -------------------- */

/* The stop distance that steps steps of the camera's bracket step make. */
float PtpGenericInterface_GetNextBracketStep(float bracketStop, int steps);
/* Moves an EOS ISO value one entry of the ISO list up (direction > 0) or
 * down: the ratio new ISO / old ISO, the new value in *newValue; 0.0 (and
 * *newValue untouched) when no bump is possible. */
float PtpGenericInterface_BumpIso(uint32_t value, int direction, uint32_t *newValue);
/* The ISO speed of an EOS ISO value (0xD103), 0.0 for Auto and unknown
 * values. */
float PtpEosInterface_IntegerForIsoValue(uint32_t value);
/* How many entries of the property's allowed-value list make one stop; 3
 * when that cannot be told. */
int PtpGenericInterfaceStepsForStop(uint32_t code);
/* 1 when the camera focuses automatically, else 0. */
int PtpGenericInterface_IsFocusAuto(void);

/* --- Canon EOS exposure tables ------------------------------------------ */

/* 1 and the pair of values one stop apart for Aperture 0xD101 (0x30, 0x38),
 * Shutter Speed 0xD102 (0x5D, 0x65) and ISO 0xD103 (0x58, 0x60); 0 and the
 * outputs untouched for any other code. */
int PtpEosInterface_GetOneStopInterval(uint32_t code, uint32_t *low, uint32_t *high);
/* EOS compensation codes: eighths of a stop, 0-160 positive, 161-255
 * negative as 256 - magnitude. */
float PtpEosInterface_StopForExposureCompensationValue(uint32_t code);
uint32_t PtpEosInterface_ExposureCompensationValueForStop(float stop);
/* 1 (half stops) when the compensation list offers +1/2, else 2. */
int PtpEosInterface_ExposureCompensationStepSize(void);
int PtpEosInterface_GetExposureBracketingStops(float stop, float *stops);
/* Largest bracketing amount (learnt once per process; 0.0 while the camera
 * offers no bracketing list) and the whole-stop compensation limits (read
 * from the list on every call; 0.0 without whole-stop entries). */
float PtpEosInterface_MaxExposureBracketStop(void);
float PtpEosInterface_MaxExposureCompensationStop(void);
float PtpEosInterface_MinExposureCompensationStop(void);
int PtpEosInterface_IsExposureCompensationEnabled(void);
int PtpEosInterface_IsExposureBracketingEnabled(void);
/* -1 without a bracketing property, 0x2001 when it is off already, else the
 * result of writing 0 to it. */
int PtpEosInterface_TurnOffBracketing(void);

/* --- Nikon exposure tables ---------------------------------------------- */

int PtpNikonInterface_GetOneStopInterval(uint32_t code, uint32_t *low, uint32_t *high);
/* Exposure compensation (0x5010): thousandths of a stop, signed 16-bit (a
 * zero-extended record value is read as signed). */
float PtpNikonInterface_StopForExposureCompensationValue(int value);
int16_t PtpNikonInterface_ExposureCompensationValueForStop(float stop);
/* Bracket step values (0xD0C1) by the model's table; without ignoreState 0.0
 * while Image Bracketing (0xD0C0) is off or missing. */
float PtpNikonInterface_StopForExposureBracketValue(uint32_t value, uint8_t ignoreState);
uint16_t PtpNikonInterface_ExposureBracketValueForStop(float stop);
int PtpNikonInterface_ExposureCompensationStepSize(void);
int PtpNikonInterface_GetExposureBracketingStops(float stop, float *stops);
/* Largest bracket step in stops, learnt once per process; 0.0 while the
 * camera has no bracket-step list. */
float PtpNikonInterface_MaxExposureBracketStop(void);
float PtpNikonInterface_MaxExposureCompensationStop(void);
float PtpNikonInterface_MinExposureCompensationStop(void);
int PtpNikonInterface_IsExposureCompensationEnabled(void);
int PtpNikonInterface_IsExposureBracketingEnabled(void);
/* 0xFFFF switches bracketing off; another value sets Bracketing Type,
 * Image Bracketing and the bracket step, each confirmed. The response of
 * the last write, or the first negative result. */
int PtpNikonInterface_SetBracketing(uint32_t value);
int PtpNikonInterface_TurnOffBracketing(void);

/* --- Capture-program builders ------------------------------------------- */

/* Program types the builders write (status bytes echo them). */
#define PTP_PROGRAM_BULB 36
#define PTP_PROGRAM_REPEAT_CAPTURE 40
#define PTP_PROGRAM_STEP_PROPERTY 48

/* Step writers: append steps to buffer (capacity bytes) and return the bytes
 * written, 0 on failure (nothing is written past capacity). */
int PtpGenericInterface_PackImageCaptureInDelay(uint8_t *buffer, uint32_t capacity, int bulbDuration,
                                                uint8_t seriesFlag, uint32_t seriesProperty,
                                                uint32_t seriesCentreValue, int seriesStep, int seriesCount,
                                                uint8_t seriesMode);
/* An exposure series: the property set to count list values around (mode 0),
 * below (1) or above (2) the centre value, step entries apart, one shot and a
 * 0.5 s pause each; cut short at the ends of the list. */
int PtpGenericInterface_PackHdrShots(uint32_t property, uint32_t centreValue, int step, int count,
                                     uint8_t *buffer, uint32_t capacity, uint8_t mode);
/* Canon bulb steps: press, a pause of duration milliseconds, release. */
int PtpEosInterface_PackBulbCommand(uint8_t *buffer, uint32_t capacity, uint32_t duration);

/* Program builders: a complete network message (type 13) carrying one
 * capture program in a heap block that the caller frees. */
uint8_t *PtpGenericInterface_PackRepeatImageCapture(int shots, uint32_t initialDelay, uint32_t interval,
                                                    int bulbDuration, uint8_t seriesFlag,
                                                    uint32_t seriesProperty, uint32_t seriesCentreValue,
                                                    int seriesStep, int seriesCount, uint8_t seriesMode,
                                                    uint8_t feedbackFlag);
/* The message's length with the block in *out, or 0 (no block). */
int PtpGenericInterface_PackStepPropertyWithShots(uint32_t property, uint32_t centreValue, int step, int count,
                                                  uint32_t initialDelay, uint8_t **out, uint8_t mode);
int PtpGenericInterface_PackBulbCapture(int delay, int bulbDuration, uint8_t **out);
/* delay in whole seconds (16 bits used), duration in milliseconds. */
int PtpEosInterface_PackBulbCapture(int delay, uint32_t duration, uint8_t **out);
/* The largest series count PackHdrShots can fill for these arguments; 0
 * without the property, its list or the centre value, or for a step below
 * 1. */
int PtpGenericInterface_GetMaxNumberOfHdrSteps(uint32_t property, uint32_t centreValue, int step, uint8_t mode);

#ifdef __cplusplus
}
#endif

#endif /* QUORVEX_PTP_EXPOSURE_H */
