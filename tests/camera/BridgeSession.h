// The library in a test process, connected to a bridge (quorvex-sim) on
// loopback through the host transport, as an app connects.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "quorvex/PtpHostTransport.h"
#include "support/TestSupport.h"

namespace camera_test {

// Whether the bridge's own camera session is open (control 0x10 answers 1).
inline bool BridgeSessionOpen() {
    uint8_t *reply = nullptr;
    uint32_t length = 0;
    const int result = PtpHostTransport_SendControl(0x10, nullptr, 0, &reply, &length);
    const bool open = result == 1 && length >= 1 && reply[0] == 1;
    free(reply);
    return open;
}

// Connects the host transport to the bridge's master port and installs it
// in the library, then waits for the bridge's camera session. The bridge
// listens before it announces its port, so the first connect must succeed.
// Use with ASSERT_NO_FATAL_FAILURE.
inline void ConnectLibraryToBridge(int port) {
    using namespace std::chrono_literals;
    ASSERT_EQ(PtpHostTransport_Connect("127.0.0.1", static_cast<uint16_t>(port)), 1);
    PtpHostTransport_Install(nullptr);
    ASSERT_TRUE(qtest::WaitUntil(BridgeSessionOpen, 10s)) << "the bridge's camera session never opened";
}

}  // namespace camera_test
