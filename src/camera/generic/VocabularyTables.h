// The constant vocabulary tables behind the name and value lookups: the
// value-name tables (each ends with an entry whose name is "") and the two
// property-name tables (each ends at a fixed last code, not a terminator).
#pragma once

#include <cstdint>

#include "quorvex/PtpGenericInterface.h"

extern const PtpValueName EosApertureNames[];
extern const PtpValueName EosShutterSpeedNames[];
extern const PtpValueName EosIsoNames[];
extern const PtpValueName EosExposureCompensationNames[];
extern const PtpValueName EosAutoExposureModeNames[];
extern const PtpValueName EosDriveModeNames[];
extern const PtpValueName EosMeteringModeNames[];
extern const PtpValueName EosFocusModeNames[];
extern const PtpValueName EosWhiteBalanceNames[];
extern const PtpValueName EosColorSpaceNames[];
extern const PtpValueName EosPictureStyleNames[];
extern const PtpValueName EosImageFormatNames[];
extern const PtpValueName EosAEBNames[];
extern const PtpValueName MovieServoNames[];
extern const PtpValueName EosBatteryLevelNames[];
extern const PtpValueName NikonApertureNames[];
extern const PtpValueName NikonShutterSpeedNames[];
extern const PtpValueName NikonIsoNames[];
extern const PtpValueName Nikon_D3S_IsoNames[];
extern const PtpValueName Nikon_D4_IsoNames[];
extern const PtpValueName NikonExposureProgramModeNames[];
extern const PtpValueName NikonWhiteBalanceNames[];
extern const PtpValueName NikonFocusModeNames[];
extern const PtpValueName NikonExposureMeteringModeNames[];
extern const PtpValueName NikonStillCaputureModeNames[];
extern const PtpValueName NikonLiveViewStillCaptureModeNames[];
extern const PtpValueName NikonImageFormatNames[];
extern const PtpValueName NikonFocusMeteringModeNames[];
extern const PtpValueName NikonSceneModeNames[];
extern const PtpValueName NikonAutoFocusNames[];
extern const PtpValueName NikonLiveViewAutoFocusNames[];
extern const PtpValueName NikonImageSizeNames[];

extern const PtpPropertyName EosPropertyNamesTable[];
extern const PtpPropertyName NikonPropertyNamesTable[];

// The code of each property-name table's last entry.
constexpr uint32_t kEosLastPropertyCode = 0xD1DD;
constexpr uint32_t kNikonLastPropertyCode = 0xD407;
