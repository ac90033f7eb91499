// Nikon live view: frame extraction and the header kept from it, the JPEG
// length walk and the preview JPEG of raw files on hand-made data, and
// frames and the focus-area position through the real transport against an
// emulated Nikon body.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "LibraryFixture.h"
#include "camera/nikon/NikonInternal.h"
#include "camera/nikon/NikonLiveView.h"
#include "emulator/LiveViewFrames.h"
#include "quorvex/PtpNikonInterface.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A small JPEG stream: a quantisation-table segment, a scan with a stuffed
// FF 00 in its data, the end of image; 19 bytes.
const Bytes kJpeg = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x04, 0x01, 0x02, 0xFF, 0xDA,
                     0x00, 0x03, 0x05, 0x11, 0xFF, 0x00, 0x22, 0xFF, 0xD9};

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A frame with ten big-endian fields 100, 101, ... at the offset, the JPEG
// at jpegAt.
Bytes Frame(uint32_t headerAt, uint32_t jpegAt) {
    Bytes frame(jpegAt, 0);
    for (int i = 0; i < 10; ++i) {
        frame[headerAt + 2 * i] = static_cast<uint8_t>((0x0100 + i) >> 8);
        frame[headerAt + 2 * i + 1] = static_cast<uint8_t>(0x0100 + i);
    }
    frame.insert(frame.end(), kJpeg.begin(), kJpeg.end());
    return frame;
}

// The extraction on a heap copy; out gets what came back.
int Extract(const Bytes &frame, Bytes *out) {
    auto *buffer = static_cast<uint8_t *>(malloc(frame.size()));
    memcpy(buffer, frame.data(), frame.size());
    uint32_t length = static_cast<uint32_t>(frame.size());
    const int result = PtpNikonInterface_ExtractLiveViewImage(buffer, &length);
    out->clear();
    if (result == 1) {
        out->assign(buffer, buffer + length);
        free(buffer);
    } else {
        EXPECT_EQ(length, 0u);
    }
    return result;
}

class NikonFrames : public ::testing::Test {
protected:
    void TearDown() override { Generic_SetCameraModel(0); }
};

TEST_F(NikonFrames, HeaderOffsetByModelAndJpegAt384) {
    struct Case {
        const char *body;
        uint8_t model;
        uint32_t headerAt;
    } cases[] = {{"D800", 0, 0}, {"D4", 200, 0}, {"D600", 197, 8}, {"D7100", 205, 8}, {"D5200", 207, 8},
                 {"D5300", 208, 8}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        Generic_SetCameraModel(c.model);
        Bytes out;
        ASSERT_EQ(Extract(Frame(c.headerAt, 384), &out), 1);
        EXPECT_EQ(out, kJpeg);
        for (int i = 0; i < 10; ++i) EXPECT_EQ(Nikon_LiveViewInfo()[i], 0x0100 + i) << i;
    }
    // A D7100 frame read at 0 would give other fields.
    Generic_SetCameraModel(0);
    Bytes out;
    ASSERT_EQ(Extract(Frame(8, 384), &out), 1);
    EXPECT_EQ(Nikon_LiveViewInfo()[4], 0x0100);
    EXPECT_EQ(swap_uint16(0x1234), 0x3412);
}

TEST_F(NikonFrames, FramesWithoutJpegOrHeaderAreReleased) {
    Bytes out;
    EXPECT_EQ(Extract(Bytes(400, 0), &out), 0);
    Bytes noTables = Frame(0, 100);
    noTables[103] = 0xE0;  // FF D8 FF E0 is not a frame's JPEG start
    EXPECT_EQ(Extract(noTables, &out), 0);
    Generic_SetCameraModel(205);
    EXPECT_EQ(Extract(Bytes(27, 0), &out), 0);  // shorter than offset 8 + 20
    uint32_t length = 5;
    EXPECT_EQ(PtpNikonInterface_ExtractLiveViewImage(nullptr, &length), 0);
    EXPECT_EQ(length, 0u);
}

TEST(NikonJpeg, LengthOfJpg) {
    struct Case {
        const char *what;
        Bytes data;
        uint32_t length;
    } cases[] = {
        {"end of image at the very end", {0xFF, 0xD8, 0xFF, 0xD9}, 0},
        {"end of image, two bytes more", {0xFF, 0xD8, 0xFF, 0xD9, 0x00, 0x00}, 4},
        {"segments and a scan", Concat({kJpeg, {0, 0}}), 19},
        {"no start of image", Concat({{0x00}, kJpeg, {0, 0}}), 0},
        {"no end of image", Bytes(kJpeg.begin(), kJpeg.end() - 2), 0},
        {"segment length beyond the data", {0xFF, 0xD8, 0xFF, 0xDB, 0xFF, 0xF0, 0, 0, 0, 0}, 0},
        {"a scan that never ends", {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02, 0xFF, 0x00, 0x11, 0x22}, 0},
        {"two bytes", {0xFF, 0xD8}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(PtpNikonInterface_LengthOfJpg(c.data.data(), static_cast<uint32_t>(c.data.size())), c.length);
    }
    EXPECT_EQ(PtpNikonInterface_LengthOfJpg(nullptr, 10), 0u);
}

// A TIFF-based raw file with JPEGs at 8, 40, 72, ... (every 32 bytes).
Bytes RawFile(const char *order, int jpegs) {
    Bytes file = {static_cast<uint8_t>(order[0]), static_cast<uint8_t>(order[1]), 0, 42, 0, 0, 0, 8};
    for (int i = 0; i < jpegs; ++i) {
        file.insert(file.end(), kJpeg.begin(), kJpeg.end());
        file.resize(8 + 32 * (i + 1), 0x77);
    }
    return file;
}

TEST(NikonJpeg, ExtractQuickRaster) {
    struct Case {
        const char *what;
        Bytes file;
        int result;
        uint32_t offset, length;
    } cases[] = {
        {"three JPEGs: the third", RawFile("MM", 3), 1, 72, 19},
        {"four JPEGs: still the third", RawFile("II", 4), 1, 72, 19},
        {"two JPEGs: the second", RawFile("II", 2), 1, 40, 19},
        {"one", RawFile("MM", 1), 1, 8, 19},
        {"none", RawFile("MM", 0), 0, 0, 0},
        {"no byte-order mark", RawFile("XX", 3), 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t offset = 99, length = 99;
        EXPECT_EQ(PtpNikonInterface_ExtractQuickRaster(c.file.data(), static_cast<uint32_t>(c.file.size()), &offset,
                                                       &length),
                  c.result);
        EXPECT_EQ(offset, c.offset);
        EXPECT_EQ(length, c.length);
    }
    // A JPEG without an end stops the walk: the ones before it count.
    Bytes broken = RawFile("MM", 3);
    broken[40 + 17] = 0x00;
    broken[40 + 18] = 0x00;
    memset(broken.data() + 40 + 19, 0, broken.size() - 40 - 19);
    uint32_t offset = 0, length = 0;
    EXPECT_EQ(PtpNikonInterface_ExtractQuickRaster(broken.data(), static_cast<uint32_t>(broken.size()), &offset,
                                                   &length),
              1);
    EXPECT_EQ(offset, 8u);
    EXPECT_EQ(PtpNikonInterface_ExtractQuickRaster(nullptr, 10, &offset, &length), 0);
    EXPECT_EQ(offset, 0u);
}

// --- Against the emulated body ----------------------------------------------

class NikonLiveView : public camera_test::LibraryOnCamera {
protected:
    void Start(const char *model, uint8_t modelCode) {
        emu::Profile profile = *emu::FindProfile("nikon");
        profile.model = model;
        for (uint16_t op : {0x9201, 0x9202, 0x9203, 0x9205}) profile.operations.push_back(op);
        Connect(profile);
        // A session start as a host makes it, so nothing of the previous
        // body's frames is left; then the model the case is about.
        const int started = PtpGenericInterface_StartSession(1);
        ASSERT_TRUE(started == 0x2001 || started == PTP_MODEL_PARTLY_SUPPORTED) << started;
        Generic_SetCameraModel(modelCode);
    }
    void TearDown() override {
        Generic_SetCameraModel(0);
        LibraryOnCamera::TearDown();
    }
    // One frame fetched with 0x9203 and extracted: 1 or 0, or the failed
    // exchange's result.
    int Fetch(Bytes *jpeg) {
        uint8_t *data = nullptr;
        uint32_t length = 0;
        const int result = PtpGenericInterface_SendCommand(0x9203, nullptr, 0, nullptr, 0, &data, &length, 1);
        if (result != 0x2001) {
            free(data);
            return result;
        }
        const int extracted = PtpNikonInterface_ExtractLiveViewImage(data, &length);
        if (extracted == 1) {
            jpeg->assign(data, data + length);
            free(data);
        }
        return extracted;
    }
};

TEST_F(NikonLiveView, FramesAndFocusAreaOfAD7100) {
    Start("D7100", 205);
    Bytes jpeg;
    EXPECT_EQ(Fetch(&jpeg), -0xA00B);  // live view not running
    ASSERT_EQ(PtpGenericInterface_SendCommand(0x9201, nullptr, 0, nullptr, 0, nullptr, nullptr, 1), 0x2001);
    ASSERT_EQ(Fetch(&jpeg), 1);
    EXPECT_EQ(jpeg, emu::LiveViewJpeg(1));
    // The header's extent is the whole image's, far larger than the frame,
    // and the focus area is placed in it.
    EXPECT_EQ(Nikon_LiveViewInfo()[0], 640);
    EXPECT_EQ(Nikon_LiveViewInfo()[2], 7360);
    EXPECT_EQ(Nikon_LiveViewInfo()[3], 4912);

    EXPECT_EQ(PtpNikonInterface_SetLiveViewPosition(0.5, 0.25), 0x2001);
    EXPECT_EQ(camera->Requests().back().params, (std::vector<uint32_t>{3680, 1228}));
    ASSERT_EQ(Fetch(&jpeg), 1);
    EXPECT_EQ(Nikon_LiveViewInfo()[4], 3680);
    EXPECT_EQ(Nikon_LiveViewInfo()[5], 1228);
    // The body refuses a position outside the image.
    const uint32_t outside[2] = {7361, 0};
    EXPECT_EQ(PtpGenericInterface_SendCommand(0x9205, outside, 2, nullptr, 0, nullptr, nullptr, 1), 0x201D);
}

TEST_F(NikonLiveView, AD800FrameHeaderAtZero) {
    Start("D800", 0);
    // Before the first frame the extent is 0: the position sent is 0, 0.
    ASSERT_EQ(PtpGenericInterface_SendCommand(0x9201, nullptr, 0, nullptr, 0, nullptr, nullptr, 1), 0x2001);
    EXPECT_EQ(PtpNikonInterface_SetLiveViewPosition(0.5, 0.5), 0x2001);
    EXPECT_EQ(camera->Requests().back().params, (std::vector<uint32_t>{0, 0}));
    Bytes jpeg;
    ASSERT_EQ(Fetch(&jpeg), 1);
    EXPECT_EQ(Nikon_LiveViewInfo()[0], 640);
    EXPECT_EQ(Nikon_LiveViewInfo()[2], 7360);
}

}  // namespace

namespace {

// With the driver's session start: live view, frames, recording.
class NikonSession : public camera_test::LibraryOnCamera {
protected:
    void SetUp() override {
        emu::Profile profile = *emu::FindProfile("nikon");
        for (uint16_t op : {0x9203, 0x9205}) profile.operations.push_back(op);
        Connect(profile);
        ASSERT_EQ(PtpGenericInterface_StartSession(1), 0x2001);
    }
    void TearDown() override {
        nikon::SetWaitingForCapture(false);
        PtpEventRecord event;
        do PopEvent(&event);
        while (event.code != 0);
        LibraryOnCamera::TearDown();
    }
};

TEST_F(NikonSession, FetchSwitchesLiveViewOnAndIsRefusedDuringACapture) {
    uint8_t *data = nullptr;
    uint32_t length = 0;
    // Live view off: 0xA00B, live view switched on, the next fetch a frame.
    EXPECT_EQ(PtpGenericInterface_GetLiveViewImage(&data, &length), 0xA00B);
    EXPECT_EQ(data, nullptr);
    EXPECT_TRUE(camera->Nikon().liveView);
    ASSERT_EQ(PtpGenericInterface_GetLiveViewImage(&data, &length), 0x2001);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(Bytes(data, data + length), emu::LiveViewJpeg(1));
    free(data);

    nikon::SetWaitingForCapture(true);
    const int fetches = Received(0x9203);
    data = nullptr;
    EXPECT_EQ(PtpGenericInterface_GetLiveViewImage(&data, &length), 0x2019);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(Received(0x9203), fetches);
    EXPECT_EQ(PtpGenericInterface_DriveLens(-3), 0x2019);
    nikon::SetWaitingForCapture(false);

    // Generic step -3: direction 2, distance 32 x 9.
    EXPECT_EQ(PtpGenericInterface_DriveLens(-3), 0x2001);
    bool found = false;
    for (const emu::Request &request : camera->Requests())
        if (request.code == 0x9204) found = request.params == std::vector<uint32_t>{2, 288};
    EXPECT_TRUE(found);
}

TEST_F(NikonSession, RecordingNeedsLiveViewAndWaitsForTheMovie) {
    EXPECT_EQ(PtpNikonInterface_StartRecordMovie(), -1);
    EXPECT_EQ(Received(0x920A), 0);
    ASSERT_EQ(PtpNikonInterface_ToggleLiveView(1), 0x2001);
    EXPECT_EQ(PtpGenericInterface_StartRecordMovie(), 0x2001);
    EXPECT_TRUE(camera->Nikon().recording);
    const size_t objects = camera->ObjectHandles().size();
    EXPECT_EQ(PtpGenericInterface_StopRecordMovie(), 0x2001);
    EXPECT_EQ(camera->ObjectHandles().size(), objects + 1);  // the movie file
    // Until the movie's ObjectAdded event arrives a new recording waits.
    pthread_mutex_lock(&nikon::mWaitingForMovieMutex);
    EXPECT_EQ(nikon::mWaitingForMovie, 1);
    pthread_mutex_unlock(&nikon::mWaitingForMovieMutex);
    PtpGenericInterface_EventCheck(1);
    pthread_mutex_lock(&nikon::mWaitingForMovieMutex);
    EXPECT_EQ(nikon::mWaitingForMovie, 0);
    pthread_mutex_unlock(&nikon::mWaitingForMovieMutex);
    EXPECT_EQ(PtpGenericInterface_StartRecordMovie(), 0x2001);
}

}  // namespace

namespace {

// A focus stack's step goes the opposite way of a lens drive's: -3 near,
// direction 1; 3 far, direction 2; distance 32 x 9 both ways.
TEST_F(NikonSession, FocusStackStepEncoding) {
    ASSERT_EQ(PtpNikonInterface_ToggleLiveView(1), 0x2001);
    Generic_SetEventPollPause(50000);
    for (int step : {-3, 3}) {
        PtpGenericInterface_StartEventCheckLoop(nullptr);
        const int result = PtpGenericInterface_DoFocusStack(2, step);
        PtpGenericInterface_StopEventCheckLoop();
        EXPECT_EQ(result, 0x2001) << step;
        std::vector<uint32_t> last;
        for (const emu::Request &request : camera->Requests())
            if (request.code == 0x9204) last = request.params;
        EXPECT_EQ(last, (std::vector<uint32_t>{step < 0 ? 1u : 2u, 288u})) << step;
    }
}

}  // namespace

namespace {

// The bodies whose live view has switches of its own, against the library.
class NikonLiveViewBodies : public camera_test::LibraryOnCamera {
protected:
    void Start(const char *name) {
        Connect(*emu::FindProfile(name));
        ASSERT_EQ(PtpGenericInterface_StartSession(1), 0x2001);
        ASSERT_EQ(PtpNikonInterface_ToggleLiveView(1), 0x2001);
    }
    void TearDown() override {
        PtpEventRecord event;
        do PopEvent(&event);
        while (event.code != 0);
        LibraryOnCamera::TearDown();
    }
    int64_t AutoFocusMode() { return camera->CurrentValue(0xD161)->number; }
};

// A D90 or D5000 in live view drives its lens only in autofocus mode: the
// library switches to autofocus for the drive and back to manual after it.
class NikonFocusToggleBodies : public NikonLiveViewBodies, public ::testing::WithParamInterface<const char *> {};

TEST_P(NikonFocusToggleBodies, DriveTheLensOnlyInAutofocusAndTheLibrarySwitchesForIt) {
    ASSERT_NO_FATAL_FAILURE(Start(GetParam()));
    ASSERT_EQ(PtpNikonInterface_SetFocusMode(1), 0x2001);
    ASSERT_EQ(AutoFocusMode(), 4);
    EXPECT_EQ(PtpGenericInterface_DriveLens(-3), 0x2001);
    EXPECT_EQ(camera->Nikon().lensDrives, 1);
    EXPECT_EQ(AutoFocusMode(), 4) << "manual focus again after the drive";
    // Sent as it stands in manual focus, the body refuses the drive.
    const uint32_t params[2] = {1, 100};
    EXPECT_EQ(PtpGenericInterface_SendCommand(0x9204, params, 2, nullptr, 0, nullptr, nullptr, 1), 0xA004);
    EXPECT_EQ(camera->Nikon().lensDrives, 1);
}

INSTANTIATE_TEST_SUITE_P(Bodies, NikonFocusToggleBodies, ::testing::Values("nikon-d90", "nikon-d5000"));

// The D600 (model 197: its frame header at offset 8) zooms to ratio 6.
TEST_F(NikonLiveViewBodies, TheD600ZoomsToSixAndItsFramesCarryTheZoom) {
    ASSERT_NO_FATAL_FAILURE(Start("nikon-d600"));
    EXPECT_EQ(PtpGenericInterface_CameraModel(), 197);
    ASSERT_EQ(PtpNikonInterface_SetMagnification(5), 0x2001);
    EXPECT_EQ(camera->CurrentValue(0xD1A3)->number, 6);
    uint8_t *data = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(PtpNikonInterface_GetLiveViewImage(&data, &length), 0x2001);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data[0], 0xFF);
    EXPECT_EQ(data[1], 0xD8);
    EXPECT_EQ(Bytes(data, data + length), emu::LiveViewJpeg(1));
    free(data);
}

}  // namespace
