// PTP (ISO 15740) codes the emulated camera speaks.
#pragma once

#include <cstdint>

namespace emu::ptp {

// Container types.
constexpr uint16_t kCommand = 1;
// The optional middle phase of a transaction, between the command and its response; it carries
// data in either direction.
constexpr uint16_t kData = 2;
constexpr uint16_t kResponse = 3;
// Sent by the device unasked, outside the command, data and response sequence.
constexpr uint16_t kEvent = 4;

// Operations.
constexpr uint16_t kGetDeviceInfo = 0x1001;
constexpr uint16_t kOpenSession = 0x1002;
constexpr uint16_t kCloseSession = 0x1003;
constexpr uint16_t kGetStorageIDs = 0x1004;
constexpr uint16_t kGetStorageInfo = 0x1005;
constexpr uint16_t kGetNumObjects = 0x1006;
constexpr uint16_t kGetObjectHandles = 0x1007;
constexpr uint16_t kGetObjectInfo = 0x1008;
constexpr uint16_t kGetObject = 0x1009;
// Out of numeric order here, next to kGetObject, of which it reads a byte range.
constexpr uint16_t kGetPartialObject = 0x101B;
constexpr uint16_t kGetThumb = 0x100A;
constexpr uint16_t kDeleteObject = 0x100B;
// The only still capture operation a body without the Nikon vendor capture lists, as with the
// D200.
constexpr uint16_t kInitiateCapture = 0x100E;
constexpr uint16_t kGetDevicePropDesc = 0x1014;
constexpr uint16_t kGetDevicePropValue = 0x1015;
constexpr uint16_t kSetDevicePropValue = 0x1016;
// Canon EOS vendor operations.
constexpr uint16_t kEosGetDeviceInfoEx = 0x9108;
// Codes with the top bit set and the next two clear (0x9000 to 0x9FFF) are vendor operations;
// their meaning depends on the vendor extension the body reports.
constexpr uint16_t kEosSetDevicePropValueEx = 0x9110;
constexpr uint16_t kEosKeepDeviceOn = 0x911D;
constexpr uint16_t kEosGetDevicePropValue = 0x9127;
constexpr uint16_t kEosFocusLock = 0x9014;
constexpr uint16_t kEosFocusUnlock = 0x9015;
constexpr uint16_t kEosRemoteRelease = 0x910F;
constexpr uint16_t kEosSetRemoteMode = 0x9114;
constexpr uint16_t kEosSetEventMode = 0x9115;
// EOS bodies report their property values and allowed lists in this operation's data, so a host
// learns of changes by polling it.
constexpr uint16_t kEosGetEvent = 0x9116;
constexpr uint16_t kEosPcHddCapacity = 0x911A;
constexpr uint16_t kEosBulbStart = 0x9125;
constexpr uint16_t kEosBulbEnd = 0x9126;
constexpr uint16_t kEosRemoteReleaseOn = 0x9128;
// Ends what kEosRemoteReleaseOn began, so a host sends the two as a pair.
constexpr uint16_t kEosRemoteReleaseOff = 0x9129;
constexpr uint16_t kEosMovieOn = 0x9133;
constexpr uint16_t kEosMovieOff = 0x9134;
constexpr uint16_t kEosGetThumbnailEx = 0x910A;
constexpr uint16_t kEosGetViewFinderData = 0x9153;
constexpr uint16_t kEosDriveLens = 0x9155;
constexpr uint16_t kEosZoom = 0x9158;
constexpr uint16_t kEosZoomPosition = 0x9159;
constexpr uint16_t kEosDoAf = 0x9154;
constexpr uint16_t kEosAfCancel = 0x9160;
// Nikon vendor operations.
constexpr uint16_t kNikonGetEvent = 0x90C7;

// Responses.
constexpr uint16_t kOk = 0x2001;
constexpr uint16_t kGeneralError = 0x2002;
constexpr uint16_t kSessionNotOpen = 0x2003;
constexpr uint16_t kInvalidTransactionId = 0x2004;
constexpr uint16_t kOperationNotSupported = 0x2005;
constexpr uint16_t kParameterNotSupported = 0x2006;
constexpr uint16_t kInvalidStorageId = 0x2008;
constexpr uint16_t kInvalidObjectHandle = 0x2009;
constexpr uint16_t kDevicePropNotSupported = 0x200A;
constexpr uint16_t kInvalidObjectFormatCode = 0x200B;
constexpr uint16_t kStoreFull = 0x200C;
constexpr uint16_t kObjectWriteProtected = 0x200D;
constexpr uint16_t kAccessDenied = 0x200F;
constexpr uint16_t kNoThumbnailPresent = 0x2010;
constexpr uint16_t kPartialDeletion = 0x2012;
constexpr uint16_t kDeviceBusy = 0x2019;
constexpr uint16_t kInvalidParentObject = 0x201A;
// For a value whose size or type does not match the property; kInvalidDevicePropValue is for a
// well-formed value the property does not allow.
constexpr uint16_t kInvalidDevicePropFormat = 0x201B;
constexpr uint16_t kInvalidDevicePropValue = 0x201C;
constexpr uint16_t kInvalidParameter = 0x201D;
constexpr uint16_t kSessionAlreadyOpen = 0x201E;

// Events.
constexpr uint16_t kObjectAdded = 0x4002;
constexpr uint16_t kObjectRemoved = 0x4003;
constexpr uint16_t kDevicePropChanged = 0x4006;
constexpr uint16_t kDeviceInfoChanged = 0x4008;
constexpr uint16_t kCaptureComplete = 0x400D;

// Standard device properties.
constexpr uint16_t kBatteryLevel = 0x5001;
// Values with the top bit set, such as the 0x8010 to 0x8013 in the Nikon lists, are vendor
// additions to the standard ones.
constexpr uint16_t kWhiteBalance = 0x5005;
// The f-number times 100: 560 is f/5.6.
constexpr uint16_t kFNumber = 0x5007;
// In units of 1/10000 s: 80 is 8 ms, or 1/125 s, and 300000 is 30 s.
constexpr uint16_t kExposureTime = 0x500D;
// Read-only in the shared and Nikon property lists; the D7100 profile makes it writable after its
// list is built.
constexpr uint16_t kExposureProgramMode = 0x500E;
constexpr uint16_t kExposureIndex = 0x500F;
constexpr uint16_t kDateTime = 0x5011;
// A text such as "3840x2560", width before height, which is why the profiles build it with Texts.
constexpr uint16_t kImageSize = 0x5003;
constexpr uint16_t kCompressionSetting = 0x5004;
constexpr uint16_t kArtist = 0x501E;
constexpr uint16_t kCopyrightInfo = 0x501F;
// MTP device properties, which bodies that speak MTP list in DeviceInfo
// like the standard ones (they are not vendor codes).
constexpr uint16_t kSessionInitiatorInfo = 0xD406;
constexpr uint16_t kPerceivedDeviceType = 0xD407;
// Both ends count. These codes lie above 0xD000, so a test for vendor codes by that limit alone
// would take them for vendor ones: 0xD406 gives true here, while Nikon's 0xD1F1 gives false.
constexpr bool IsMtpDeviceProperty(uint16_t code) { return code >= 0xD400 && code <= 0xD4FF; }
// Signed thousandths of a stop in an int16: five stops down is -5000, and a third of a stop is
// written 333.
constexpr uint16_t kExposureBiasCompensation = 0x5010;
// Canon EOS device properties.
constexpr uint16_t kEosAperture = 0xD101;
constexpr uint16_t kEosShutterSpeed = 0xD102;
constexpr uint16_t kEosIso = 0xD103;
constexpr uint16_t kEosExposureCompensation = 0xD104;
constexpr uint16_t kEosAutoExposureMode = 0xD105;
constexpr uint16_t kEosDriveMode = 0xD106;
// Nikon's kAutoFocusArea is also 0xD108: vendor property codes overlap between makers, so a code
// has to be read together with the body's vendor.
constexpr uint16_t kEosFocusMode = 0xD108;
constexpr uint16_t kEosImageFormat = 0xD120;
constexpr uint16_t kEosAutoExposureModeDial = 0xD138;
constexpr uint16_t kEosLensName = 0xD1D8;
constexpr uint16_t kEosEvfOutputDevice = 0xD1B0;
constexpr uint16_t kEosAutoExposureBracketing = 0xD1D9;
// Nikon device properties.
constexpr uint16_t kNikonAutoFocusMode = 0xD161;
constexpr uint16_t kNikonLiveViewFocus = 0xD061;
// Also defined as nikon::kShutterSpeed; keep the two values equal.
constexpr uint16_t kNikonShutterSpeed = 0xD100;

// Data types.
constexpr uint16_t kInt8 = 0x0001;
// Odd integer codes are signed and even ones unsigned, and each pair doubles the width: 1 <<
// ((code - 1) / 2) bytes, so kUint16 (4) gives 2 and kUint64 (8) gives 8.
constexpr uint16_t kUint8 = 0x0002;
constexpr uint16_t kInt16 = 0x0003;
constexpr uint16_t kUint16 = 0x0004;
constexpr uint16_t kInt32 = 0x0005;
constexpr uint16_t kUint32 = 0x0006;
constexpr uint16_t kInt64 = 0x0007;
constexpr uint16_t kUint64 = 0x0008;
// Lies outside the integer numbering, so it must be handled before any width is worked out from
// the code. Its values are held in PropertyValue::text.
constexpr uint16_t kString = 0xFFFF;

// Object formats.
constexpr uint16_t kFormatUndefined = 0x3000;
// A folder, not a file with contents.
constexpr uint16_t kFormatAssociation = 0x3001;
constexpr uint16_t kFormatText = 0x3004;
constexpr uint16_t kFormatAvi = 0x300A;
constexpr uint16_t kFormatMpeg = 0x300B;
constexpr uint16_t kFormatQuickTime = 0x300D;
constexpr uint16_t kFormatExifJpeg = 0x3801;
constexpr uint16_t kFormatBmp = 0x3804;
constexpr uint16_t kFormatPng = 0x380B;
constexpr uint16_t kFormatTiff = 0x380D;
// The top bit marks a vendor format, here and in kFormatCanonMovie; the standard formats above
// start with 0x3.
constexpr uint16_t kFormatCanonCr2 = 0xB103;
constexpr uint16_t kFormatCanonMovie = 0xB105;  // the MOV files of recent EOS bodies

// The one storage of the emulated card.
constexpr uint32_t kStorageId = 0x00010001;

}  // namespace emu::ptp
