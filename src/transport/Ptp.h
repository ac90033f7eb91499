// PTP transactions: packing a command (and its data) into containers,
// sending them through an installed send function and waiting for the data
// phase and the response through an installed receive function.
//
// The layer knows nothing about USB. A transaction is one send call, then
// Ptp_WaitForResponse or Ptp_WaitForData with the id the send returned.
//
// Results: the camera's response code (positive, 0x2001 OK) or a negative
// failure: -1 no memory, -22 bad argument (errno EINVAL), -0xFF05 buffer
// too small, -0xFF09 short send, -0xFF02 unexpected container, -0x2004
// container of another transaction, minus a response code for a data
// request answered without data, or a negative value of the send or
// receive function.
#pragma once

#include <cstdint>

#include "quorvex/PtpTransport.h"


enum {
    PTP_ERROR_UNEXPECTED_CONTAINER = -0xFF02,
    PTP_ERROR_BUFFER_TOO_SMALL = -0xFF05,
    PTP_ERROR_SHORT_SEND = -0xFF09,
    PTP_ERROR_FOREIGN_TRANSACTION = -0x2004,
};

// Installs both functions; the transaction id starts at 0.
void Ptp_Initialize(PtpSendFunction send, PtpReceiveFunction receive);

void Ptp_ResetTransactionId();
void Ptp_SetTransactionId(uint32_t id);

// The id the next send will use.
uint32_t Ptp_GetLatestTransactionId();

// Packs a command container with count parameters (at most 5; with no
// parameter array the slots stay zero) and, when data is given, a data
// container behind it, into out. Bytes packed, or negative. Does not advance
// the transaction id.
int Ptp_PackageCommand(uint16_t code, const uint32_t *params, uint8_t count, const uint8_t *data,
                       uint32_t dataLength, uint8_t *out, uint32_t outSize);

// Packs and sends; the transaction id used (which then advances), or
// negative.
int Ptp_SendDataCommand(uint16_t code, const uint32_t *params, uint8_t count, const uint8_t *data,
                        uint32_t dataLength);
int Ptp_SendStdCommand(uint16_t code, const uint32_t *params, uint8_t count);

// Waits for the response of transaction id: its response code, or negative.
int Ptp_WaitForResponse(uint32_t transactionId);

// Waits for the data phase and the response of transaction id. On a
// non-negative result *data (heap block, payload only, freed by the caller)
// and *length hold the data; a response without a data phase gives no data
// and 0x2001, or minus its code when that is not OK.
int Ptp_WaitForData(uint8_t **data, uint32_t *length, uint32_t transactionId);
