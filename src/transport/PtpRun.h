// Checking a run of PTP containers that lie back to back in one buffer.
#pragma once

#include <cstdint>

// True when the run holds at least one container and every container
// length is at least 12 and the lengths add up exactly to length, so that
// walking the run container by container stays inside it.
bool PtpRun_IsWellFormed(const uint8_t *containers, uint32_t length);

// What an app may hand the camera as one request: exactly one transaction.
enum PtpRequestCheck {
    kRequestUsable = 0,
    // The container lengths do not add up (PtpRun_IsWellFormed fails).
    kRequestMalformed,
    // The first container is not a command (a data, response or event
    // container, or an unknown type).
    kRequestNotCommand,
    // A command container with more than five parameters, or whose length
    // is not a header plus whole parameters.
    kRequestCommandMalformed,
    // More after the command than the one data container of its data phase:
    // a second command, a response, a second data container.
    kRequestSeveralTransactions,
};

// Checks a run of containers that is to go to the camera as one request:
// a command container, optionally followed by one data container, nothing
// else. kRequestUsable or the first reason it is not. Reads only inside
// length.
int PtpRun_CheckRequest(const uint8_t *containers, uint32_t length);

// A short description of a check result for the log.
const char *PtpRun_RequestCheckText(int check);
