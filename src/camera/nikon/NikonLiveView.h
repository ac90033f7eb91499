// Live-view state of the Nikon driver shared with its other files and its
// tests; not part of the library's host interface.
#pragma once

#include <array>
#include <cstdint>

// A copy of the ten header fields of the last live-view frame, in host order
// (fields 2 and 3: the extent of the focus-area coordinates); all 0 before
// the first frame. A copy: frames are extracted on one host thread while
// another may move the focus area.
std::array<uint16_t, 10> Nikon_LiveViewInfo();

// The driver table's frame extraction: the block itself goes to the
// extraction, and a released block leaves *data null. 1 or 0.
int Nikon_ExtractLiveViewImageEntry(uint8_t **data, uint32_t *length);

// Driver-table forms of the live-view switch and the autofocus drive.
int Nikon_ToggleLiveViewEntry(int on);
int Nikon_FocusEntry();

// The two bytes of value exchanged.
extern "C" uint16_t swap_uint16(uint16_t value);
