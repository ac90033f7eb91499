// Helpers of the image cache shared with its tests; not part of the
// library's host interface.
#pragma once

// 1 when both are given and text ends with suffix (an empty suffix
// matches), else 0.
int CheckStringSuffix(const char *text, const char *suffix);
