// The host transport's message decoder on its own, without a connection:
// for the fuzz target and tests.
#pragma once

#include <cstddef>
#include <cstdint>

using HostControlSink = void (*)(uint8_t code, const uint8_t *data, uint32_t length);

// Drops any connection, then decodes stream as if it had arrived from a
// bridge, up to its end or the first message that breaks the framing.
// Control replies are handed to controlSink (may be null) and released;
// the finished containers stay queued, to be taken with
// PtpHostTransport_ReceiveMessage (which answers "not connected" once the
// queue is empty). Returns how many containers were queued.
int HostTransport_DecodeStream(const uint8_t *stream, size_t length, HostControlSink controlSink);
