// What sets a Nikon body apart on the wire (part of its profile), and the
// state of its vendor operations.
#pragma once

#include <chrono>
#include <cstdint>

namespace emu {

struct NikonTraits {
    // Its vendor capture (0x9207) takes the one-parameter form as well as
    // the two-parameter one (the D3X; gphoto2 sends it two).
    bool oneParameterCapture = false;
    // How long the body is busy, in milliseconds (scaled by the camera's
    // time scale): writing a JPEG shot, writing a RAW (NEF) one, an
    // autofocus drive, starting live view (the mirror goes up and the sensor
    // comes on), and a lens drive per thousand steps.
    int releaseMs = 100;  // the mirror going up and the shutter opening
    int writeMs = 300;
    int rawWriteMs = 900;
    int autoFocusMs = 200;
    int liveViewStartMs = 300;
    int lensDriveMsPer1000 = 20;
    // The lens drive's range in steps (0x9204 counts them); the body keeps
    // its lens position in it and starts half-way.
    int lensRange = 20000;
    // Exposure Program Mode (0x500E) can be set only in host mode, though
    // its description says read-write in camera mode too (the D7100).
    bool programModeNeedsHostMode = false;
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
    int busyPolls = 0;         // answers of 0x90C8 left to be busy (a fault)
    // The body is busy until busyUntil, answering 0x90C8 with busyAnswer
    // (0x2019, or 0xA201 in quiet release, 0xA202 while a movie records,
    // 0xA204 while a long exposure runs until exposedAt).
    std::chrono::steady_clock::time_point busyUntil{};
    std::chrono::steady_clock::time_point exposedAt{};
    uint16_t busyAnswer = 0x2019;
    bool autoFocusFails = false;  // the next drives find no focus (a fault)
    bool outOfFocus = false;      // the last autofocus failed: 0x90C8 says 0xA002
    int lensPosition = -1;        // in [0, lensRange]; -1 until first asked
    uint16_t lensStatus = 0;      // 0xA00C / 0xA00E after a drive that met the end
    int lensDrives = 0;        // 0x9204 taken
    int autoFocusDrives = 0;   // 0x90C1 taken
    int movies = 0;            // movie files written
    int writesPending = 0;     // shots taken and not yet on the card
};

}  // namespace emu
