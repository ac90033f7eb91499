// What sets a Nikon body apart on the wire (part of its profile), and the
// state of its vendor operations.
#pragma once

#include <cstdint>

namespace emu {

struct NikonTraits {
    // Its vendor capture (0x9207) takes the one-parameter form as well as
    // the two-parameter one (the D3X; gphoto2 sends it two).
    bool oneParameterCapture = false;
    // Device-status polls (0x90C8) answered busy after a shot or an
    // autofocus drive.
    int busyPolls = 2;
    // Exposure Program Mode (0x500E) can be set only in host mode, though
    // its description says read-write in camera mode too (the D7100).
    bool programModeNeedsHostMode = false;
    // Device-status polls answered busy while live view starts (the mirror
    // goes up and the sensor comes on).
    int liveViewStartPolls = 1;
    // In live view the body drives its lens (0x9204) and focuses (0x90C1)
    // only while its Auto Focus Mode (0xD161) is not manual, and answers
    // Invalid Status (0xA004) otherwise (the D5000 and the D90).
    bool liveViewDriveNeedsAutofocus = false;
    // The image's pixels: the extent its live-view frames report and in
    // which a focus-area position (0x9205) must lie.
    uint16_t imageWidth = 7360;
    uint16_t imageHeight = 4912;
};

struct NikonState {
    bool hostMode = false;     // 0x90C2
    bool liveView = false;     // 0x9201 / 0x9202
    bool bulbOpen = false;     // 0x9207 at shutter speed bulb, until 0x920C
    bool recording = false;    // 0x920A / 0x920B
    int busyPolls = 0;         // answers of 0x90C8 left to be busy
    int lensDrives = 0;        // 0x9204 taken
    int autoFocusDrives = 0;   // 0x90C1 taken
    int movies = 0;            // movie files written
};

}  // namespace emu
