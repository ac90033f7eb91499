// The image cache's side of the camera session (which camera's images the
// cache serves), and its helpers shared with its tests; not part of the
// library's host interface.
#pragma once

#include <cstdint>

// Object handles name objects of one camera session only: another body, or
// the same body after a new session (its card may have changed meanwhile),
// can give handle 1 to another image. The library calls this whenever it
// learns the camera's serial number or opens a session. When (serial,
// session) differs from the cache's current camera, every entry of another
// camera is dropped and its image and derived files deleted; lookups find
// only entries added for the current camera. Entries registered from the
// directory at start-up belong to no camera and are dropped at the first
// call.
void ImageCache_SelectCamera(const char *serialNumber, uint32_t session);

// 1 when both are given and text ends with suffix (an empty suffix
// matches), else 0.
int CheckStringSuffix(const char *text, const char *suffix);
