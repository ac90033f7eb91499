// State and helpers shared by the files of the Canon EOS driver; not part of
// the library's host interface.
#pragma once

#include <cstdint>

#include "quorvex/PtpGenericInterface.h"

// The exposure-mode property of this body: 0xD138 when it reports one, else
// 0xD105 (chosen by the session start).
uint32_t Eos_AutoExposureModeCode();
// Forgets the compensation and bracket limits learnt of the last body.
void Eos_ForgetExposureLimits();
void Eos_SetAutoExposureModeCode(uint32_t code);

// The exposure-mode record, or nullptr.
PtpProperty *Eos_AutoExposureModeRecord();

// Model settings written by the model check (Models.cpp).
uint32_t Eos_AlwaysSendMovieCommand();
uint8_t Eos_NeedToForceLiveViewAF();
double Eos_WidthResolution();
double Eos_HeightResolution();

// Queues a DevicePropChanged event for the record (a reference to it in the
// payload); with notify, the host's event callback follows.
void Eos_QueuePropertyChanged(const PtpProperty *record, uint8_t notify);
// Runs work(context) with every property reported at most once (without
// notify) however many event data it decodes: the session start's polls.
void Eos_ReportEachPropertyOnce(void (*work)(void *), void *context);

// The maker driver table's focus-stack entry: count shots, the lens-drive
// parameter, an unused second argument.
extern "C" int Eos_DoFocusStackEntry(int count, uint32_t lensDrive, uint32_t unused);

// The PTP data type of an EOS property.
extern "C" uint32_t PropertyTypeForEosProperty(uint32_t code);

// The image-format properties, whose values are structures of their own.
inline bool Eos_IsImageFormatCode(uint32_t code) { return code >= 0xD120 && code <= 0xD123; }
