// Library state and hooks shared by the files of the camera-control library;
// not part of its host interface.
#pragma once

#include <cstdint>

#include "quorvex/PtpGenericInterface.h"

// The camera's DeviceInfo as last read successfully.
extern PtpCameraInfo mCameraInfo;

// What a maker's driver contributes to the generic layer. A driver fills
// the entries it implements; an empty entry gives the generic layer's
// neutral result for that maker.
struct MakerDriver {
    // 0 not supported, -1 partly supported, other values supported; sets the
    // model code.
    int (*cameraSupported)();
    // The maker's part of starting a session; a response code.
    int (*startSession)(uint8_t hostMode);
    // The maker's keep-alive transaction; a response code.
    int (*keepAlive)();
    // Re-reads one property description; a driver result.
    int (*refreshPropertyDescription)(uint16_t propertyCode);
    // The maker's thumbnail of an object (a heap block) and its orientation
    // code; a response code. Empty: the standard GetThumb.
    int (*getThumbnail)(uint32_t handle, uint8_t **data, uint32_t *length, uint8_t *orientation);
    // Strips the maker's wrapping off a thumbnail in place and reads its
    // orientation; the new length.
    uint32_t (*extractThumbnail)(uint8_t *data, uint32_t *length, uint8_t *orientation);
    // One capture; a response code. Empty: the standard InitiateCapture.
    int (*initiateImageCapture)();
    // Presses and releases the shutter; a response code. Empty: nothing to do.
    int (*initiateShutterRelease)();
    // Opens and closes a bulb exposure; response codes. Empty: -1.
    int (*bulbStart)();
    int (*bulbStop)();
    // Sets the body's PC connection mode; a response code.
    int (*setPcConnectionMode)(uint8_t mode);
};

// The drivers known to the generic layer, by maker code.
const MakerDriver *MakerDriverFor(uint16_t makerCode);

// Model code, set by the maker's driver when it accepts the camera.
void Generic_SetCameraModel(uint8_t model);
