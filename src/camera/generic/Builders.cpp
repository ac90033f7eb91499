// Camera-control library, generic layer: capture-program builders. They pack
// every exchange, pause and progress report of a timed sequence into the
// program format the bridge's executor runs (11-byte header, then sleep,
// feedback and PTP steps, all little-endian), reading only library state.
// A step is written only where it fits the buffer: anything that does not
// fit fails the builder.

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "camera/generic/GenericInternal.h"
#include "quorvex/PtpExposure.h"
#include "quorvex/PtpGenericInterface.h"
#include "transport/ByteOrder.h"
#include "transport/Ptp.h"

namespace {

// Builds timed capture programs as byte sequences, in two layers. The lower layer writes bare
// steps into a buffer it is given and returns the byte count, with 0 meaning failure. The upper
// layer allocates a whole message, writes its header, has the lower layer fill in the steps, and
// writes the lengths last, once the total is known. StepWriter joins the two: a nested builder
// writes at the outer writer's Tail() within Left(), and Took() then moves the outer writer past
// those bytes. The camera maker selects the exchanges, and a maker with no matching branch or
// driver function makes the build fail.
constexpr uint8_t kMessageCaptureProgram = 13;
constexpr uint8_t kStepSleep = 14;
constexpr uint8_t kStepFeedback = 7;
constexpr uint8_t kStepPtp = 10;
// A four-byte step length, which counts these five bytes too, followed by the kind byte.
constexpr uint32_t kStepHeader = 5;
constexpr uint32_t kMessageHeader = 5;  // network length and type
constexpr uint32_t kProgramStart = 16;  // network header and program header
// Counts the feedback body's own length field: 4 for the length, 3 for type, shot and shots, 4 for
// the interval.
constexpr uint32_t kFeedbackLength = 11;

constexpr uint16_t kOpEosRemoteRelease = 0x910F;
constexpr uint16_t kOpEosSetProperty = 0x9110;
constexpr uint16_t kOpEosBulbStart = 0x9125;
constexpr uint16_t kOpEosBulbEnd = 0x9126;
constexpr uint16_t kOpEosPressShutter = 0x9128;
constexpr uint16_t kOpEosReleaseShutter = 0x9129;
constexpr uint16_t kOpSetDevicePropValue = 0x1016;

constexpr uint32_t kEosColorSpace = 0xD10F;
constexpr uint32_t kNikonAperture = 0x5007;
constexpr uint32_t kEosAperture = 0xD101;
constexpr uint32_t kEosShutterSpeed = 0xD102;

constexpr uint32_t kEosBulbBuffer = 128;
// Largest buffer a builder allocates: the program must fit a network
// message whose length is a signed 32-bit count on the host side.
constexpr int64_t kMaxProgramBuffer = 0x7FFFFFFF;

uint16_t Maker() { return PtpGenericInterface_CameraManufacturer(); }

// Appends steps to a caller's buffer; every write checks the room left and
// a failed write leaves the writer failed for good.
class StepWriter {
public:
    // A null buffer gets capacity 0, so the first step fails in Begin and nothing is written
    // through the pointer.
    StepWriter(uint8_t *buffer, uint32_t capacity) : mBuffer(buffer), mCapacity(buffer != nullptr ? capacity : 0) {}

    uint32_t Offset() const { return mOffset; }
    bool Ok() const { return mOk; }

    // The float travels as its raw bit pattern. Sleep(0.5f) has the bits 0x3F000000, so the whole
    // step is 09 00 00 00, 0E, 00 00 00 3F: nine bytes with the header.
    bool Sleep(float seconds) {
        uint8_t *body = Begin(kStepSleep, 4);
        if (body == nullptr) return false;
        uint32_t bits;
        memcpy(&bits, &seconds, sizeof bits);
        uint32_to_bytes(bits, body);
        return End(4);
    }

    // The body repeats its own length of 11 inside the step, whose header says 16. Shot and shots
    // have one byte each, while the interval keeps all 32 bits.
    bool Feedback(uint8_t type, int shot, int shots, uint32_t interval) {
        uint8_t *body = Begin(kStepFeedback, kFeedbackLength);
        if (body == nullptr) return false;
        uint32_to_bytes(kFeedbackLength, body);
        body[4] = type;
        body[5] = static_cast<uint8_t>(shot);
        body[6] = static_cast<uint8_t>(shots);
        uint32_to_bytes(interval, body + 7);
        return End(kFeedbackLength);
    }

    bool Ptp(uint16_t code, const uint32_t *params = nullptr, uint8_t count = 0, const uint8_t *data = nullptr,
             uint32_t dataLength = 0) {
        // The body length is not known yet, so only the header is reserved here. The packer gets
        // the remaining room and its result sets the step length.
        uint8_t *body = Begin(kStepPtp, 0);
        if (body == nullptr) return false;
        const int packed = Ptp_PackageCommand(code, params, count, data, dataLength, body, Room());
        if (packed < 0) return Fail();
        return End(static_cast<uint32_t>(packed));
    }

    // A PTP step whose containers the maker's driver packs.
    bool PtpPacked(int (*pack)(uint8_t *, uint32_t)) {
        uint8_t *body = Begin(kStepPtp, 0);
        if (body == nullptr || pack == nullptr) return Fail();
        const int packed = pack(body, Room());
        // Unlike Ptp, a result of 0 is also a failure here, and the size the driver reports is
        // checked against the room before the offset moves.
        if (packed <= 0 || static_cast<uint32_t>(packed) > Room()) return Fail();
        return End(static_cast<uint32_t>(packed));
    }

    // Takes bytes another writer appended at Tail(); 0 bytes is a failure.
    bool Took(uint32_t bytes) {
        // A negative int result cast by the caller turns into a huge unsigned number and fails the
        // room check, so error codes and 0 both end up here as failures. The bytes already hold
        // complete steps with their own headers, so none is added.
        if (!mOk || bytes == 0 || bytes > mCapacity - mOffset) return Fail();
        mOffset += bytes;
        return true;
    }
    // Null after a failure, paired with Left() returning 0, so a nested builder must accept or be
    // shielded from a null buffer.
    uint8_t *Tail() const { return mOk ? mBuffer + mOffset : nullptr; }
    uint32_t Left() const { return mOk ? mCapacity - mOffset : 0; }

private:
    // Room behind the step header that Begin reserved.
    uint32_t Room() const { return mCapacity - mOffset - kStepHeader; }

    // Reserves a step without moving the offset. The length is still unwritten at this point, and
    // only End makes the step count, so a step that fails halfway is not included in Offset().
    uint8_t *Begin(uint8_t kind, uint32_t bodyLength) {
        if (!mOk || mCapacity - mOffset < kStepHeader + bodyLength) {
            Fail();
            return nullptr;
        }
        mBuffer[mOffset + 4] = kind;
        return mBuffer + mOffset + kStepHeader;
    }
    bool End(uint32_t bodyLength) {
        // The length is written at the step's start, so the offset may move only after this line.
        uint32_to_bytes(kStepHeader + bodyLength, mBuffer + mOffset);
        mOffset += kStepHeader + bodyLength;
        return true;
    }
    bool Fail() {
        mOk = false;
        return false;
    }

    uint8_t *mBuffer;
    uint32_t mCapacity;
    uint32_t mOffset = 0;
    bool mOk = true;
};

// Canon set-property exchange: 12-byte data of size, code and value.
bool EosSetProperty(StepWriter &writer, uint32_t code, uint32_t value) {
    uint8_t data[12];
    uint32_to_bytes(12, data);
    uint32_to_bytes(code, data + 4);
    uint32_to_bytes(Generic_WireWord(code, value), data + 8);
    return writer.Ptp(kOpEosSetProperty, nullptr, 0, data, sizeof data);
}

// The exchanges of one shot.
bool CaptureSteps(StepWriter &writer) {
    switch (Maker()) {
    case PTP_MAKER_CANON:
        // The press and release pair needs both the camera's support and a focus parameter of
        // exactly 1. In every other case a single remote release command takes the shot.
        if (PtpGenericInterface_SupportsCommand(kOpEosPressShutter) && Generic_FocusParam() == 1) {
            const uint32_t press[] = {3, 1};
            const uint32_t release = 3;
            return writer.Ptp(kOpEosPressShutter, press, 2) && writer.Ptp(kOpEosReleaseShutter, &release, 1);
        }
        return writer.Ptp(kOpEosRemoteRelease);
    case PTP_MAKER_NIKON: {
        const MakerDriver *driver = MakerDriverFor(PTP_MAKER_NIKON);
        // A missing driver is passed on as a null function, which PtpPacked turns into a writer
        // failure.
        return writer.PtpPacked(driver != nullptr ? driver->packImageCapture : nullptr);
    }
    default: return false;
    }
}

// The Color Space record fetched when a Canon program is built; the camera
// is told to keep the value it has. The value is copied at fetch time.
struct ColorSpace {
    bool present = false;
    uint32_t code = 0;
    uint32_t value = 0;

    void Fetch() {
        if (Maker() != PTP_MAKER_CANON) return;
        const PtpProperty *record = PtpGenericInterface_GetProperty(kEosColorSpace);
        if (record == nullptr) return;
        present = true;
        code = record->code;
        value = record->value;
    }
    // Having no record counts as success, so programs for other makers, or for a Canon body
    // without this property, go on without the extra step.
    bool Touch(StepWriter &writer) const { return !present || EosSetProperty(writer, code, value); }
};

// The duration is in milliseconds on the Canon path. After a failure Tail() is null: the Canon
// packer copes with that itself, while the driver is not called at all. Took(0) then records the
// failure.
bool BulbSteps(StepWriter &writer, int duration) {
    if (Maker() == PTP_MAKER_CANON)
        return writer.Took(static_cast<uint32_t>(
            PtpEosInterface_PackBulbCommand(writer.Tail(), writer.Left(), static_cast<uint32_t>(duration))));
    const MakerDriver *driver = MakerDriverFor(Maker());
    if (driver == nullptr || driver->packBulbCommand == nullptr || writer.Tail() == nullptr) return writer.Took(0);
    return writer.Took(driver->packBulbCommand(writer.Tail(), writer.Left(), static_cast<uint32_t>(duration)));
}

// A series that packs no shot returns 0 bytes and therefore fails the writer, so an empty series
// never yields a successful program.
bool SeriesSteps(StepWriter &writer, uint32_t property, uint32_t centre, int step, int count, uint8_t mode) {
    if (writer.Tail() == nullptr) return writer.Took(0);
    return writer.Took(static_cast<uint32_t>(
        PtpGenericInterface_PackHdrShots(property, centre, step, count, writer.Tail(), writer.Left(), mode)));
}

// Stepping an aperture or an EOS shutter speed through its list runs the
// other way: their lists go from more light to less.
int SeriesDirection(uint32_t property) {
    return property == kNikonAperture || property == kEosAperture || property == kEosShutterSpeed ? -1 : 1;
}

// Whether a series may set the property to value: the automatic settings
// (Auto ISO, Auto Aperture, Auto Shutter) are no exposure of their own, and
// a shot at bulb opens an exposure that only a bulb program closes (a Nikon
// body then answers busy to everything until it is ended).
bool IsExposureValue(uint32_t code, uint32_t value) {
    struct Excluded {
        uint16_t maker;
        uint32_t code;
        std::initializer_list<uint32_t> values;
    };
    static const Excluded kExcluded[] = {
        {PTP_MAKER_CANON, 0xD101, {0x0000, 0xFFFF}},          // Auto Aperture
        {PTP_MAKER_CANON, 0xD102, {0x0000, 0x0004, 0x000C}},  // Auto Shutter, bulb
        {PTP_MAKER_CANON, 0xD103, {0x0000}},                  // Auto ISO
        {PTP_MAKER_NIKON, 0x5007, {0x0000, 0xFFFF}},          // Auto aperture
        {PTP_MAKER_NIKON, 0xD100, {0x00000000, 0xFFFFFFFF}},  // Auto, bulb
        {PTP_MAKER_NIKON, 0xD1A8, {0x00000000, 0xFFFFFFFF}},  // movie shutter speed: Auto, bulb
        {PTP_MAKER_NIKON, 0xD1A9, {0x0000, 0xFFFF}},          // movie aperture: Auto
    };
    const uint16_t maker = Maker();
    for (const Excluded &excluded : kExcluded) {
        if (excluded.maker != maker || excluded.code != code) continue;
        for (uint32_t skipped : excluded.values)
            if (skipped == value) return false;
    }
    return true;
}

// The positions in the allowed list that a series steps over: every entry
// that is an exposure value, in list order.
std::vector<int> SeriesEntries(const PtpProperty *record) {
    std::vector<int> entries;
    if (record->allowedValues == nullptr) return entries;
    for (int i = 0; i < record->allowedCount; ++i)
        if (IsExposureValue(record->code, record->allowedValues[i].value)) entries.push_back(i);
    return entries;
}

// Position among entries of the first allowed entry equal to value, or -1
// (also for a value a series can't use, such as Auto ISO).
int IndexOf(const PtpProperty *record, const std::vector<int> &entries, uint32_t value) {
    for (size_t i = 0; i < entries.size(); ++i)
        if (record->allowedValues[entries[i]].value == value) return static_cast<int>(i);
    return -1;
}

// The network header and program header of a builder's message.
void WriteProgramHeader(uint8_t *message, uint8_t type, uint16_t initialDelay) {
    message[4] = kMessageCaptureProgram;
    message[9] = type;
    uint16_to_bytes(0, message + 10);  // repeat count: one pass
    uint16_to_bytes(initialDelay, message + 12);
    uint16_to_bytes(0, message + 14);  // interval
}

// The first length covers the whole message, the second leaves out the five network bytes. A
// program with one sleep step has a total of 16 + 9 = 25 and a program length of 20.
void WriteProgramLength(uint8_t *message, uint32_t total) {
    uint32_to_bytes(total, message);
    uint32_to_bytes(total - kMessageHeader, message + kMessageHeader);
}

}  // namespace

extern "C" {

int PtpGenericInterface_PackHdrShots(uint32_t property, uint32_t centreValue, int step, int count, uint8_t *buffer,
                                     uint32_t capacity, uint8_t mode) {
    if (buffer == nullptr || capacity < 12) return 0;
    const PtpProperty *record = PtpGenericInterface_GetProperty(property);
    if (record == nullptr) return 0;
    const std::vector<int> entries = SeriesEntries(record);
    const int centre = IndexOf(record, entries, centreValue);
    if (centre < 0) return 0;
    const int64_t listed = static_cast<int64_t>(entries.size());
    const uint16_t maker = Maker();
    uint32_t width = 0;
    if (maker == PTP_MAKER_NIKON) {
        width = PtpGenericInterface_NumBytesForProperty(record);
        if (record->dataType == PTP_TYPE_STR || (width != 1 && width != 2 && width != 4)) return 0;
    } else if (maker != PTP_MAKER_CANON) {
        return 0;
    }
    const uint32_t code = record->code;

    int direction = SeriesDirection(property);
    if (mode == 1) direction = -direction;
    int64_t first = centre;
    if (mode == 0)
        first = centre - static_cast<int64_t>(std::floor(count / 2.0) * step * direction);

    StepWriter writer(buffer, capacity);
    for (int k = 0; k < count; ++k) {
        const int64_t index = first + int64_t{direction} * k * step;
        if (index < 0 || index >= listed) break;
        const uint32_t value = record->allowedValues[entries[static_cast<size_t>(index)]].value;
        bool ok;
        if (maker == PTP_MAKER_CANON) {
            ok = EosSetProperty(writer, code, value);
        } else {
            uint8_t data[4];
            if (width == 1) data[0] = static_cast<uint8_t>(value);
            else if (width == 2) uint16_to_bytes(static_cast<uint16_t>(value), data);
            else uint32_to_bytes(value, data);
            ok = writer.Ptp(kOpSetDevicePropValue, &code, 1, data, width);
        }
        if (!ok || !CaptureSteps(writer) || !writer.Sleep(0.5f)) return 0;
    }
    return static_cast<int>(writer.Offset());
}

int PtpGenericInterface_PackImageCaptureInDelay(uint8_t *buffer, uint32_t capacity, int bulbDuration,
                                                uint8_t seriesFlag, uint32_t seriesProperty,
                                                uint32_t seriesCentreValue, int seriesStep, int seriesCount,
                                                uint8_t seriesMode) {
    ColorSpace colorSpace;
    colorSpace.Fetch();
    StepWriter writer(buffer, capacity);
    bool ok;
    // A nonzero bulb duration takes precedence over the series flag. Only the plain capture adds
    // the colour space step. The result is bare steps with no message header.
    if (bulbDuration != 0) ok = BulbSteps(writer, bulbDuration);
    else if (seriesFlag != 0)
        ok = SeriesSteps(writer, seriesProperty, seriesCentreValue, seriesStep, seriesCount, seriesMode);
    else ok = CaptureSteps(writer) && colorSpace.Touch(writer);
    return ok ? static_cast<int>(writer.Offset()) : 0;
}

uint8_t *PtpGenericInterface_PackRepeatImageCapture(int shots, uint32_t initialDelay, uint32_t interval,
                                                    int bulbDuration, uint8_t seriesFlag,
                                                    uint32_t seriesProperty, uint32_t seriesCentreValue,
                                                    int seriesStep, int seriesCount, uint8_t seriesMode,
                                                    uint8_t feedbackFlag) {
    if (shots < 0) shots = 0;
    // Allows 256 bytes for a shot and for each member of its series. This is an estimate; the
    // writer's room checks are what enforce the limit.
    int64_t perShot = int64_t{256} * (int64_t{seriesCount} + 1);
    if (perShot < 0) perShot = 0;
    // Dividing avoids the product, which could overflow even 64 bits. With seriesCount 0 the limit
    // is (2147483647 - 40) / 256 = 8388607 shots.
    if (perShot != 0 && shots > (kMaxProgramBuffer - 40) / perShot) return nullptr;
    // The fixed 40 bytes hold the 16-byte header and the optional 9-byte initial sleep. Ten shots
    // with seriesCount 0 give 10 * 256 + 40 = 2600.
    const int64_t size = int64_t{shots} * perShot + 40;
    ColorSpace colorSpace;
    colorSpace.Fetch();
    auto *message = static_cast<uint8_t *>(calloc(1, static_cast<size_t>(size)));
    if (message == nullptr) return nullptr;
    WriteProgramHeader(message, PTP_PROGRAM_REPEAT_CAPTURE, 0);

    StepWriter writer(message + kProgramStart, static_cast<uint32_t>(size) - kProgramStart);
    // The delay becomes a step of its own, and the header's delay field stays 0, so the wait is
    // not counted twice.
    bool ok = initialDelay == 0 || writer.Sleep(static_cast<float>(initialDelay));
    for (int i = 0; ok && i < shots; ++i) {
        if (bulbDuration != 0) ok = BulbSteps(writer, bulbDuration);
        else if (seriesFlag != 0)
            ok = SeriesSteps(writer, seriesProperty, seriesCentreValue, seriesStep, seriesCount, seriesMode);
        else ok = CaptureSteps(writer);
        if (ok && feedbackFlag != 0) ok = writer.Feedback(PTP_PROGRAM_REPEAT_CAPTURE, i + 1, shots, interval);
        // Pauses lie only between shots: three shots get two. The colour space step follows the
        // pause, just ahead of the next shot.
        if (ok && i + 1 < shots) ok = writer.Sleep(static_cast<float>(interval)) && colorSpace.Touch(writer);
    }
    if (!ok) {
        free(message);
        return nullptr;
    }
    WriteProgramLength(message, kProgramStart + writer.Offset());
    // The caller owns the buffer and must free it. Its size is not returned separately, but the
    // first four bytes hold it.
    return message;
}

int PtpGenericInterface_PackStepPropertyWithShots(uint32_t property, uint32_t centreValue, int step, int count,
                                                  uint32_t initialDelay, uint8_t **out, uint8_t mode) {
    if (out == nullptr) return 0;
    PtpGenericInterface_TurnOffBracketing();  // the series sets every value itself
    const int64_t size = int64_t{count > 0 ? count : 0} * 256 + 40;
    // This return comes before *out is written, so callers must go by the result and not by the
    // pointer.
    if (size > kMaxProgramBuffer) return 0;
    auto *message = static_cast<uint8_t *>(calloc(1, static_cast<size_t>(size)));
    *out = message;
    if (message == nullptr) return 0;
    WriteProgramHeader(message, PTP_PROGRAM_STEP_PROPERTY, 0);
    StepWriter writer(message + kProgramStart, static_cast<uint32_t>(size) - kProgramStart);
    bool ok = initialDelay == 0 || writer.Sleep(static_cast<float>(initialDelay));
    // A count of 0 or less still allocates 40 bytes, then fails here because no shot is packed.
    ok = ok && SeriesSteps(writer, property, centreValue, step, count, mode);
    if (!ok) {
        free(message);
        *out = nullptr;
        return 0;
    }
    const uint32_t total = kProgramStart + writer.Offset();
    WriteProgramLength(message, total);
    return static_cast<int>(total);
}

int PtpEosInterface_PackBulbCommand(uint8_t *buffer, uint32_t capacity, uint32_t duration) {
    StepWriter writer(buffer, capacity);
    // Press and release share these two parameters, unlike the plain capture, whose release sends
    // only the first.
    const uint32_t button[] = {3, static_cast<uint32_t>(Generic_FocusParam())};
    bool ok = PtpGenericInterface_SupportsCommand(kOpEosPressShutter) ? writer.Ptp(kOpEosPressShutter, button, 2)
                                                                      : writer.Ptp(kOpEosBulbStart);
    // This sleep is the exposure time, held between the opening and closing commands. The duration
    // is in milliseconds and the step in seconds, so 2500 becomes 2.5.
    ok = ok && writer.Sleep(static_cast<float>(static_cast<float>(duration) / 1000.0));
    // The closing command has its own support check and does not depend on which opening command
    // was chosen.
    ok = ok && (PtpGenericInterface_SupportsCommand(kOpEosReleaseShutter) ? writer.Ptp(kOpEosReleaseShutter, button, 2)
                                                                          : writer.Ptp(kOpEosBulbEnd));
    return ok ? static_cast<int>(writer.Offset()) : 0;
}

int PtpEosInterface_PackBulbCapture(int delay, uint32_t duration, uint8_t **out) {
    if (out == nullptr) return 0;
    auto *message = static_cast<uint8_t *>(calloc(1, kEosBulbBuffer));
    *out = message;
    if (message == nullptr) return 0;
    // The delay goes into the header's 16-bit field here, not into a sleep step as in the repeat
    // and series builders.
    WriteProgramHeader(message, PTP_PROGRAM_BULB, static_cast<uint16_t>(delay));
    const int bytes = PtpEosInterface_PackBulbCommand(message + kProgramStart, kEosBulbBuffer - kProgramStart, duration);
    if (bytes == 0) {
        free(message);
        *out = nullptr;
        return 0;
    }
    const uint32_t total = kProgramStart + static_cast<uint32_t>(bytes);
    WriteProgramLength(message, total);
    return static_cast<int>(total);
}

int PtpGenericInterface_PackBulbCapture(int delay, int bulbDuration, uint8_t **out) {
    switch (Maker()) {
    // The null check on out is left to the Canon builder, while the Nikon branch makes it before
    // calling the driver.
    case PTP_MAKER_CANON: return PtpEosInterface_PackBulbCapture(delay, static_cast<uint32_t>(bulbDuration), out);
    case PTP_MAKER_NIKON: {
        const MakerDriver *driver = MakerDriverFor(PTP_MAKER_NIKON);
        if (driver == nullptr || driver->packBulbCapture == nullptr || out == nullptr) return 0;
        return static_cast<int>(
            driver->packBulbCapture(static_cast<uint16_t>(delay), static_cast<uint32_t>(bulbDuration), out));
    }
    default: return 0;
    }
}

int PtpGenericInterface_GetMaxNumberOfHdrSteps(uint32_t property, uint32_t centreValue, int step, uint8_t mode) {
    const PtpProperty *record = PtpGenericInterface_GetProperty(property);
    if (record == nullptr) return 0;
    const std::vector<int> entries = SeriesEntries(record);
    const int centre = IndexOf(record, entries, centreValue);
    if (centre < 0) return 0;
    // A step below 1 never leaves the centre: there is no bound to report.
    if (step < 1) return 0;
    const int count = static_cast<int>(entries.size());
    const int direction = SeriesDirection(property);
    // Indices centre, centre + d*step, ... inside the list, the centre
    // included.
    auto reach = [&](int d) {
        int n = 0;
        for (int64_t index = centre; index >= 0 && index < count; index += int64_t{d} * step) ++n;
        return n;
    };
    switch (mode) {
    case 0: {
        const int up = reach(direction);
        const int down = reach(-direction);
        return 2 * ((up < down ? up : down) - 1) + 1;
    }
    case 1: return reach(-direction);
    case 2: return reach(direction);
    default: return 1;
    }
}

}  // extern "C"
