// Live view and movie recording of the emulated bodies as the library drives
// them: the stock profiles (nothing added by the test), the library's own
// session start, and the movie file each maker's body writes when a
// recording stops, listed and downloaded like any other object.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "EosFixture.h"
#include "camera/nikon/NikonLiveView.h"
#include "emulator/LiveViewFrames.h"
#include "emulator/Profile.h"
#include "quorvex/PtpNikonInterface.h"

namespace {

using camera_test::EosOnCamera;
using emu::Bytes;

constexpr int kOk = 0x2001;
constexpr uint16_t kNikonLiveViewStatus = 0xD1A2;
constexpr uint16_t kNikonLiveViewSelector = 0xD1A6;
constexpr uint16_t kDevicePropChanged = 0x4006;
constexpr uint16_t kEosRecordStatus = 0xD1B8;

// The movie's object-added event from the library's queue, with its object
// information; false when none was queued.
bool MovieEvent(const std::vector<PtpEventRecord> &events, PtpObjectInfo *info) {
    for (const PtpEventRecord &event : events) {
        if (event.code != PTP_EVENT_OBJECT_ADDED) continue;
        PtpObjectRecord object;
        memcpy(&object, event.payload, sizeof object);
        if (PtpGenericInterface_IsMovieFormat(object.info.objectFormat) != 0) {
            *info = object.info;
            return true;
        }
    }
    return false;
}

std::vector<PtpEventRecord> TakeLibraryEvents() {
    std::vector<PtpEventRecord> out;
    for (;;) {
        PtpEventRecord event;
        PopEvent(&event);
        if (event.code == PTP_EVENT_NONE) return out;
        out.push_back(event);
    }
}

// The movie as a host gets it: the object's whole content, checked to be a
// QuickTime file of the size its information gave.
void ExpectDownloadableMovie(const PtpObjectInfo &info) {
    uint8_t *data = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(PtpGenericInterface_GetObject(info.objectHandle, &data, &length), kOk);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(length, info.compressedSize);
    ASSERT_GE(length, 12u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data) + 4, 8), "ftypqt  ");
    free(data);
}

class NikonBody : public camera_test::LibraryOnCamera {
protected:
    void Start(const char *profile) { Start(*emu::FindProfile(profile)); }
    void Start(const emu::Profile &profile) {
        ASSERT_NO_FATAL_FAILURE(Connect(profile));
        ASSERT_EQ(PtpGenericInterface_StartSession(1), kOk);
        TakeLibraryEvents();
    }
    void TearDown() override {
        TakeLibraryEvents();
        LibraryOnCamera::TearDown();
    }
    // The answers the body gave to the operation, in order.
    std::vector<uint16_t> Answers(uint16_t operation, size_t from) const {
        std::vector<uint16_t> out;
        const std::vector<emu::Request> all = camera->Requests();
        for (size_t i = from; i < all.size(); ++i)
            if (all[i].code == operation) out.push_back(all[i].response);
        return out;
    }
};

// The stock D800 lists what the driver's live view uses, reports live view
// in its status property, is busy while live view starts, and its frame
// header follows zoom and focus-area position.
TEST_F(NikonBody, LiveViewOfTheStockD800) {
    Start("nikon");
    for (uint16_t op : {0x9201, 0x9202, 0x9203, 0x9204, 0x9205, 0x90C8, 0x920A, 0x920B})
        EXPECT_EQ(PtpGenericInterface_SupportsCommand(op), 1) << std::hex << op;

    const size_t mark = camera->Requests().size();
    camera->TakeEvents();
    ASSERT_EQ(PtpGenericInterface_ToggleLiveView(1), kOk);
    EXPECT_TRUE(camera->Nikon().liveView);
    EXPECT_EQ(camera->CurrentValue(kNikonLiveViewStatus)->number, 1);
    // The device status was busy first; the switch waited it out.
    const std::vector<uint16_t> ready = Answers(0x90C8, mark);
    ASSERT_GE(ready.size(), 2u);
    EXPECT_EQ(ready.front(), 0x2019);
    EXPECT_EQ(ready.back(), kOk);
    bool statusEvent = false;
    for (const emu::Event &event : camera->TakeEvents())
        statusEvent = statusEvent || (event.code == kDevicePropChanged && event.params == std::vector<uint32_t>{kNikonLiveViewStatus});
    EXPECT_TRUE(statusEvent);

    uint8_t *frame = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(PtpGenericInterface_GetLiveViewImage(&frame, &length), kOk);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame[0], 0xFF);
    EXPECT_EQ(frame[1], 0xD8);
    free(frame);
    EXPECT_EQ(Nikon_LiveViewInfo()[6], 0);  // no zoom

    // Zoom: the D800's ratio for the generic level 5 is 4.
    ASSERT_EQ(PtpGenericInterface_ToggleMagnification(), kOk);
    ASSERT_EQ(PtpGenericInterface_SetLiveViewPosition(0.5, 0.25), kOk);
    ASSERT_EQ(PtpGenericInterface_GetLiveViewImage(&frame, &length), kOk);
    free(frame);
    EXPECT_EQ(Nikon_LiveViewInfo()[6], 4);
    // In the whole image's pixels (7360 x 4912 on a D800).
    EXPECT_EQ(Nikon_LiveViewInfo()[4], 3680);
    EXPECT_EQ(Nikon_LiveViewInfo()[5], 1228);

    ASSERT_EQ(PtpGenericInterface_ToggleLiveView(0), kOk);
    EXPECT_FALSE(camera->Nikon().liveView);
    EXPECT_EQ(camera->CurrentValue(kNikonLiveViewStatus)->number, 0);
}

TEST_F(NikonBody, ABodyWithoutLiveViewRefusesIt) {
    Start("nikon-d200");
    uint8_t *frame = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(PtpGenericInterface_SupportsCommand(0x9203), 0);
    EXPECT_NE(PtpGenericInterface_GetLiveViewImage(&frame, &length), kOk);
    EXPECT_EQ(frame, nullptr);
    EXPECT_EQ(Received(0x9203), 0);
    EXPECT_EQ(PtpGenericInterface_SupportsMovieRecording(), 0);
}

// Movie mode, a recording of about a second, and the movie file: a
// QuickTime object whose ObjectAdded event the library decodes, sized by
// the body's bit rate, downloadable whole.
TEST_F(NikonBody, RecordingWritesAMovieFile) {
    Start("nikon");
    ASSERT_EQ(PtpGenericInterface_StartMovieMode(), kOk);
    EXPECT_EQ(camera->CurrentValue(kNikonLiveViewSelector)->number, 1);
    ASSERT_EQ(PtpGenericInterface_StartRecordMovie(), kOk);
    EXPECT_TRUE(camera->Nikon().recording);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_EQ(PtpGenericInterface_StopRecordMovie(), kOk);
    EXPECT_EQ(camera->Nikon().movies, 1);

    ASSERT_EQ(PtpGenericInterface_EventCheck(1), kOk);
    PtpObjectInfo info;
    ASSERT_TRUE(MovieEvent(TakeLibraryEvents(), &info));
    EXPECT_EQ(info.objectFormat, 0x300D);
    const std::string name = info.fileName;
    EXPECT_EQ(name.substr(0, 4), "DSC_");
    EXPECT_EQ(name.substr(name.size() - 4), ".MOV");
    // 1.5 s at 3 MB/s (and the little the exchanges took).
    EXPECT_GE(info.compressedSize, 4500000u);
    EXPECT_LT(info.compressedSize, 15000000u);
    ExpectDownloadableMovie(info);

    // The file is on the card for GetObjectHandles too.
    uint32_t *handles = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(PtpGenericInterface_GetObjectHandles(0xFFFFFFFFu, 0, 0, &handles, &count), kOk);
    bool listed = false;
    for (uint32_t i = 0; i < count; ++i) listed = listed || handles[i] == info.objectHandle;
    free(handles);
    EXPECT_TRUE(listed);
    EXPECT_EQ(PtpGenericInterface_StopMovieMode(), kOk);
    EXPECT_EQ(camera->CurrentValue(kNikonLiveViewSelector)->number, 0);
}

// Leaving live view while recording stops the recording: the body still
// writes the file.
TEST_F(NikonBody, LeavingLiveViewEndsTheRecording) {
    Start("nikon");
    ASSERT_EQ(PtpGenericInterface_ToggleLiveView(1), kOk);
    ASSERT_EQ(PtpGenericInterface_StartRecordMovie(), kOk);
    EXPECT_EQ(PtpGenericInterface_SendCommand(0x920A, nullptr, 0, nullptr, 0, nullptr, nullptr, 1), 0x2019);
    ASSERT_EQ(PtpGenericInterface_ToggleLiveView(0), kOk);
    EXPECT_FALSE(camera->Nikon().recording);
    EXPECT_EQ(camera->Nikon().movies, 1);
    ASSERT_EQ(PtpGenericInterface_EventCheck(1), kOk);
    PtpObjectInfo info;
    ASSERT_TRUE(MovieEvent(TakeLibraryEvents(), &info));
    EXPECT_GE(info.compressedSize, 3000000u);  // at least one second
}

// A movie ends where the card does, and a full card refuses the next
// recording (Store Full) without writing anything.
TEST_F(NikonBody, AMovieStopsAtTheEndOfTheCard) {
    emu::Profile small = *emu::FindProfile("nikon");
    small.storageCapacity = 4000000;  // about 1.3 s at the D800's rate
    Start(small);
    ASSERT_EQ(PtpGenericInterface_ToggleLiveView(1), kOk);
    ASSERT_EQ(PtpGenericInterface_StartRecordMovie(), kOk);
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    ASSERT_EQ(PtpGenericInterface_StopRecordMovie(), kOk);
    ASSERT_EQ(PtpGenericInterface_EventCheck(1), kOk);
    PtpObjectInfo info;
    ASSERT_TRUE(MovieEvent(TakeLibraryEvents(), &info));
    EXPECT_EQ(info.compressedSize, 4000000u);
    const size_t objects = camera->ObjectHandles().size();
    EXPECT_EQ(PtpGenericInterface_StartRecordMovie(), 0x200C);
    EXPECT_FALSE(camera->Nikon().recording);
    EXPECT_EQ(camera->ObjectHandles().size(), objects);
}

class EosBody : public EosOnCamera {};

// An EOS body records only in live view; stopping writes an MVI_ file of
// the EOS movie format, announced in the event data.
TEST_F(EosBody, RecordingWritesAMovieFile) {
    Start("canon");
    ASSERT_EQ(startResult, kOk);
    const size_t objects = camera->ObjectHandles().size();
    EXPECT_NE(PtpGenericInterface_StartRecordMovie(), kOk);
    EXPECT_EQ(camera->CurrentValue(kEosRecordStatus)->number, 0);

    ASSERT_EQ(PtpGenericInterface_ToggleLiveView(1), kOk);
    ASSERT_EQ(PtpGenericInterface_StartRecordMovie(), kOk);
    EXPECT_EQ(camera->CurrentValue(kEosRecordStatus)->number, 4);
    EXPECT_EQ(camera->ObjectHandles().size(), objects);
    ASSERT_EQ(PtpGenericInterface_StopRecordMovie(), kOk);
    EXPECT_EQ(camera->ObjectHandles().size(), objects + 1);

    TakeLibraryEvents();
    ASSERT_EQ(PtpGenericInterface_EventCheck(1), kOk);
    PtpObjectInfo info;
    ASSERT_TRUE(MovieEvent(TakeLibraryEvents(), &info));
    EXPECT_EQ(info.objectFormat, 0xB105);
    const std::string name = info.fileName;
    EXPECT_EQ(name.substr(0, 4), "MVI_");
    EXPECT_EQ(name.substr(name.size() - 4), ".MOV");
    EXPECT_GE(info.compressedSize, 4750000u);  // at least a second at the body's rate
    ExpectDownloadableMovie(info);
}

// The 5D Mark II takes no movie-mode operation: live view and the record
// status are enough; switching live view off ends the recording and the
// body reports the record status back at 0.
TEST_F(EosBody, LiveViewOffEndsARecordingOfThe5dMarkII) {
    Start("canon-5d2");
    ASSERT_EQ(PtpGenericInterface_ToggleLiveView(1), kOk);
    ASSERT_EQ(PtpGenericInterface_StartRecordMovie(), kOk);
    EXPECT_EQ(Received(0x9133), 0);
    ASSERT_EQ(PtpGenericInterface_ToggleLiveView(0), kOk);
    EXPECT_EQ(camera->CurrentValue(kEosRecordStatus)->number, 0);
    TakeLibraryEvents();
    ASSERT_EQ(PtpGenericInterface_EventCheck(1), kOk);
    std::vector<PtpEventRecord> events = TakeLibraryEvents();
    PtpObjectInfo info;
    EXPECT_TRUE(MovieEvent(events, &info));
    const PtpProperty *status = PtpGenericInterface_GetProperty(kEosRecordStatus);
    ASSERT_NE(status, nullptr);
    const uint32_t value = status->value;  // a packed record: read by value
    EXPECT_EQ(value, 0u);
}

// The 5D Mark II sends uncompressed frames: each becomes a 640 x 425 BMP
// whose pixels carry the frame's colour.
TEST_F(EosBody, TheFiveDMarkIIFramesBecomeBmps) {
    Start("canon-5d2");
    ASSERT_EQ(PtpGenericInterface_ToggleLiveView(1), kOk);
    uint8_t *bmp = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(PtpGenericInterface_GetLiveViewImage(&bmp, &length), kOk);
    ASSERT_NE(bmp, nullptr);
    ASSERT_EQ(length, 54u + 640u * 425u * 4u);
    EXPECT_EQ(bmp[0], 'B');
    EXPECT_EQ(bmp[1], 'M');
    EXPECT_EQ(bytes_to_uint32(bmp + 18), 640u);
    EXPECT_EQ(bytes_to_uint32(bmp + 22), 425u);
    // The second row from the top, the second group: U 1, Y 18, V 3 give
    // red 18 + 1.403 x 3, green 18 - 0.344 - 0.714 x 3, blue 18 + 1.77.
    const uint8_t *pixel = bmp + 54 + (425u - 2u) * 640u * 4u + 2u * 4u;
    EXPECT_EQ(pixel[0], 19);  // blue
    EXPECT_EQ(pixel[1], 15);  // green
    EXPECT_EQ(pixel[2], 22);  // red
    EXPECT_EQ(pixel[3], 255);
    free(bmp);
}

}  // namespace
