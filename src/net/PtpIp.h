// PTP/IP: standard tethering clients (gphoto2 and the programs built on it)
// use the camera through the bridge over TCP.
//
// A client opens a command/data connection and an event connection to the
// same port. Each Operation Request becomes a transaction relayed to the
// camera under the transport lock, exactly as the master's requests are;
// the camera's data phase streams back as Start Data / Data / End Data
// packets, one Data packet per relay piece. The bridge owns the camera's
// session: OpenSession and CloseSession are answered here and never reach
// the camera. Camera events read from its interrupt endpoint go to the
// client's event connection. One client at a time.
#pragma once

#include <cstdint>

// PTP/IP packet types.
enum : uint32_t {
    kPtpIpInitCommandRequest = 1,
    kPtpIpInitCommandAck = 2,
    kPtpIpInitEventRequest = 3,
    kPtpIpInitEventAck = 4,
    kPtpIpInitFail = 5,
    kPtpIpOperationRequest = 6,
    kPtpIpOperationResponse = 7,
    kPtpIpEvent = 8,
    kPtpIpStartData = 9,
    kPtpIpData = 10,
    kPtpIpCancel = 11,
    kPtpIpEndData = 12,
    kPtpIpProbeRequest = 13,
    kPtpIpProbeResponse = 14,
};

// Every packet starts with its length (header included) and its type.
constexpr uint32_t kPtpIpHeaderLength = 8;
// Largest packet other than data accepted from a client; larger ones close
// the client's connections before anything is allocated.
constexpr uint32_t kPtpIpMaxControlPacket = 64u * 1024u;
// Largest data phase a client may send (SendObject and the like): what one
// data container's length field can carry. It is never held whole: its
// Data packets go to the camera transfer by transfer as they arrive.
constexpr uint32_t kPtpIpMaxDataOut = 0xFFFFFFFFu - 12u;
// A client that sends no byte for this long in the middle of a packet is
// given up. Sends follow the bridge's rule for every peer: they wait as
// long as the client takes bytes, and fail after kSendStallSeconds without.
constexpr int kPtpIpStallSeconds = 10;

// Liveness of an admitted client: after this many seconds without a packet
// from it (on either connection, and not while one of its operations is
// served) it is sent a Probe Request, on its event connection (on the
// command connection while it has none)...
constexpr int kPtpIpProbeIdleSeconds = 5;
// ...and when nothing at all comes from it within this many seconds more,
// a client that speaks probes (it has answered or sent one) is dropped and
// the next client is admitted: it is gone at most
// kPtpIpProbeIdleSeconds + kPtpIpProbeAnswerSeconds (8 s, plus half a
// second of checking) after its last packet. A client that has never
// answered a probe (gphoto2 does not) is not taken for gone for that; TCP
// keep-alive on the same timers (5 s idle, then 3 probes 1 s apart) finds
// any peer whose host no longer answers, also in the middle of an
// operation, within about 8 s.
constexpr int kPtpIpProbeAnswerSeconds = 3;

// A packet's fields after its header, checked against its length.
struct PtpIpPacket {
    uint32_t type = 0;
    uint32_t length = 0;  // whole packet
    // Operation Request.
    uint32_t dataPhase = 0;
    uint16_t code = 0;
    uint32_t transactionId = 0;  // also Start Data, Data, End Data, Cancel
    uint32_t params[5] = {};
    uint8_t paramCount = 0;
    // Start Data.
    uint64_t totalLength = 0;
    // Init Event Request.
    uint32_t connectionNumber = 0;
    // Init Command Request: the client's name, as ASCII (other characters
    // become '?'), cut to fit.
    char name[64] = {};
};

// Parses one whole packet of length bytes (header included). Data and End
// Data packets are checked for their transaction id only; their payload
// starts at offset 12. False when the packet is malformed: a length that
// disagrees with the bytes, a field cut short, an unknown type, more than
// five parameters.
bool PtpIp_ParsePacket(const uint8_t *bytes, uint32_t length, PtpIpPacket *out);

// Starts the listener on port (1..65535) on a thread of its own, and the
// thread that forwards camera events. 0, or -1 when a thread can't start.
int PtpIp_Start(int port);

// The master's viewer switch also admits or refuses PTP/IP clients:
// refusing drops the current client at once.
void PtpIp_SetClientsAllowed(bool allowed);
