// A Nikon body takes its own time: it writes a shot for a few hundred
// milliseconds (longer for RAW) whether or not anyone asks, reports the new
// picture only once it is written, says through its device status what keeps
// it busy (a quiet release, a still during a movie, a long exposure), fails
// an autofocus that finds nothing, and stops its lens at the ends of its
// range. The library waits these out and reports what is final.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "camera/LibraryFixture.h"
#include "camera/generic/GenericInternal.h"
#include "camera/nikon/NikonInternal.h"
#include "emulator/NikonCodes.h"
#include "quorvex/PtpGenericInterface.h"
#include "quorvex/PtpNikonInterface.h"
#include "support/TestSupport.h"
#include "transport/ByteOrder.h"

namespace {

using namespace camera_test;
using namespace std::chrono_literals;

constexpr int kOk = 0x2001;
constexpr int kBusy = 0x2019;
constexpr uint32_t kNoFocus = 0xFFFFFFFFu;  // first parameter of 0x9207: shoot without autofocus

class NikonTiming : public LibraryOnCamera {
protected:
    void TearDown() override {
        for (PtpEventRecord event; PopEvent(&event)->code != PTP_EVENT_NONE;) {
        }
        LibraryOnCamera::TearDown();
    }

    static emu::Profile Body() {
        emu::Profile body = *emu::FindProfile("nikon");
        body.nikon.releaseMs = 0;
        body.nikon.writeMs = 300;
        body.nikon.rawWriteMs = 3000;
        body.nikon.autoFocusMs = 150;
        body.nikon.liveViewStartMs = 300;
        return body;
    }

    void Start(const emu::Profile &body = Body()) {
        Connect(body);
        ASSERT_EQ(PtpGenericInterface_StartSession(1), kOk);
        for (PtpEventRecord event; PopEvent(&event)->code != PTP_EVENT_NONE;) {
        }
    }

    // One operation as it stands, without the library's retry.
    int Op(uint16_t code, std::vector<uint32_t> params = {}, std::vector<uint8_t> *data = nullptr) {
        uint8_t *out = nullptr;
        uint32_t length = 0;
        const int result = PtpGenericInterface_SendCommandFunc(code, params.data(), static_cast<uint8_t>(params.size()),
                                                               nullptr, 0, data != nullptr ? &out : nullptr,
                                                               data != nullptr ? &length : nullptr, 1);
        if (data != nullptr) data->assign(out, out + (out != nullptr ? length : 0));
        free(out);
        return result;
    }

    std::vector<emu::Request> Sent(uint16_t operation) const {
        std::vector<emu::Request> found;
        for (const emu::Request &request : camera->Requests())
            if (request.code == operation) found.push_back(request);
        return found;
    }

    // The answers of the status polls from the from-th on.
    std::vector<int> StatusAnswers(size_t from = 0) const {
        std::vector<int> answers;
        for (const emu::Request &request : Sent(0x90C8)) answers.push_back(request.response);
        answers.erase(answers.begin(), answers.begin() + static_cast<std::ptrdiff_t>(std::min(from, answers.size())));
        return answers;
    }

    // The events of the body's queue (0x90C7): code and first parameter.
    std::vector<std::pair<uint16_t, uint32_t>> TakeBodyEvents() {
        std::vector<uint8_t> data;
        EXPECT_EQ(Op(0x90C7, {}, &data), kOk);
        std::vector<std::pair<uint16_t, uint32_t>> events;
        if (data.size() < 2) return events;
        const size_t count = bytes_to_uint16(data.data());
        for (size_t i = 0; i < count && 2 + 6 * (i + 1) <= data.size(); ++i)
            events.emplace_back(bytes_to_uint16(data.data() + 2 + 6 * i), bytes_to_uint32(data.data() + 4 + 6 * i));
        return events;
    }

    bool Ready(std::chrono::milliseconds limit) {
        return qtest::WaitUntil([&] { return Op(0x90C8) == kOk; }, limit);
    }
};

// A shot is on the card once the body has written it, with nobody asking in
// between; RAW takes longer than JPEG.
TEST_F(NikonTiming, AShotIsWrittenInItsOwnTimeWithoutAnyPoll) {
    ASSERT_NO_FATAL_FAILURE(Start());
    struct Case {
        const char *quality;
        int64_t value;
        bool raw;
    };
    for (const Case &c : {Case{"JPEG fine", 2, false}, Case{"RAW", 4, true}}) {
        SCOPED_TRACE(c.quality);
        ASSERT_TRUE(camera->Dial(0x5004, emu::PropertyValue{c.value, {}}));
        const size_t before = camera->ObjectHandles().size();
        const size_t polls = Sent(0x90C8).size();
        ASSERT_EQ(Op(0x9207, {kNoFocus, 0}), kOk);
        EXPECT_EQ(camera->ObjectHandles().size(), before) << "not written yet";
        EXPECT_EQ(camera->Nikon().writesPending, 1);
        if (c.raw) {
            // A JPEG would be on the card by now; RAW takes 3 s here.
            std::this_thread::sleep_for(600ms);
            EXPECT_EQ(camera->ObjectHandles().size(), before) << "a RAW shot takes longer to write";
        }
        EXPECT_TRUE(qtest::WaitUntil([&] { return camera->ObjectHandles().size() == before + 1; }, 6s));
        EXPECT_EQ(Sent(0x90C8).size(), polls) << "no status poll was needed";
        EXPECT_EQ(Op(0x90C8), kOk);
    }
}

// ObjectAdded and CaptureComplete come when the file is written, not with
// the capture's answer, and carry the capture's transaction.
TEST_F(NikonTiming, ThePicturesEventsComeWhenItIsWritten) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(Op(0x9207, {kNoFocus, 0}), kOk);
    for (auto [code, parameter] : TakeBodyEvents()) EXPECT_NE(code, 0x4002) << "announced before it was written";
    ASSERT_TRUE(qtest::WaitUntil([&] { return camera->ObjectHandles().size() == 1; }, 3s));
    const uint32_t handle = camera->ObjectHandles().back();
    std::vector<uint16_t> codes;
    for (auto [code, parameter] : TakeBodyEvents()) {
        if (code == 0x4002) {
            EXPECT_EQ(parameter, handle);
        }
        if (code == 0x4002 || code == 0x400D) codes.push_back(code);
    }
    EXPECT_EQ(codes, (std::vector<uint16_t>{0x4002, 0x400D}));
}

// What keeps the body busy after a shot shows in its device status; the
// library's capture waits through each of these answers and the picture
// arrives.
struct BusyCase {
    const char *name;
    std::function<void(emu::Camera &, std::function<int(uint16_t)>)> setUp;
    int status;  // the status right after the shot
};

void PrintTo(const BusyCase &c, std::ostream *os) { *os << c.name; }

class NikonBusyAnswers : public NikonTiming, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(NikonBusyAnswers, TheStatusSaysWhyAndTheCaptureWaitsItOut) {
    ASSERT_NO_FATAL_FAILURE(Start());
    GetParam().setUp(*camera, [this](uint16_t code) { return Op(code); });
    ASSERT_TRUE(Ready(3s));
    size_t before = camera->ObjectHandles().size();
    ASSERT_EQ(Op(0x9207, {kNoFocus, 0}), kOk);
    EXPECT_EQ(Op(0x90C8), GetParam().status);
    ASSERT_TRUE(Ready(5s));
    EXPECT_EQ(camera->ObjectHandles().size(), before + 1);

    // The same through the library's capture: it waits, then reports the
    // shot taken.
    Generic_SetFocusParam(1);
    Generic_SetCaptureBusyRetryMs(10000);
    before = camera->ObjectHandles().size();
    const size_t polls = Sent(0x90C8).size();
    EXPECT_EQ(PtpNikonInterface_InitiateImageCapture(), kOk);
    const std::vector<int> answers = StatusAnswers(polls);
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.front(), GetParam().status);
    EXPECT_EQ(answers.back(), kOk);
    EXPECT_TRUE(qtest::WaitUntil([&] { return camera->ObjectHandles().size() == before + 1; }, 3s));
}

INSTANTIATE_TEST_SUITE_P(
    Shots, NikonBusyAnswers,
    ::testing::Values(
        BusyCase{"Plain", [](emu::Camera &, std::function<int(uint16_t)>) {}, kBusy},
        BusyCase{"QuietRelease",
                 [](emu::Camera &camera, std::function<int(uint16_t)>) {
                     ASSERT_TRUE(camera.Dial(0x5013, emu::PropertyValue{0x8016, {}}));
                 },
                 0xA201},
        BusyCase{"StillDuringAMovie",
                 [](emu::Camera &, std::function<int(uint16_t)> op) {
                     ASSERT_EQ(op(0x9201), kOk);
                     ASSERT_TRUE(qtest::WaitUntil([&] { return op(0x90C8) == kOk; }, 3s));
                     ASSERT_EQ(op(0x920A), kOk);
                 },
                 0xA202},
        BusyCase{"OneSecondExposure",
                 [](emu::Camera &camera, std::function<int(uint16_t)>) {
                     ASSERT_TRUE(camera.Dial(0xD100, emu::PropertyValue{0x00010001, {}}));
                 },
                 0xA204}),
    [](const auto &info) { return std::string(info.param.name); });

// An autofocus that finds nothing: the status says Out Of Focus once the
// drive is over, the library's focus reports it at once, and a shot that
// focuses first is not taken.
TEST_F(NikonTiming, AnAutofocusThatFindsNoFocusFails) {
    ASSERT_NO_FATAL_FAILURE(Start());
    camera->NikonAutoFocusFails(true);
    const size_t polls = Sent(0x90C8).size();
    EXPECT_EQ(PtpNikonInterface_Focus(1, 0), 0xA002);
    const std::vector<int> answers = StatusAnswers(polls);
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.front(), kBusy) << "busy while the lens hunts";
    EXPECT_EQ(std::count(answers.begin(), answers.end(), 0xA002), 1) << "no point in asking again";

    Generic_SetFocusParam(0);
    Generic_SetCaptureBusyRetryMs(5000);
    EXPECT_EQ(PtpNikonInterface_InitiateImageCapture(), 0xA002);
    EXPECT_EQ(Sent(0x9207).back().params, (std::vector<uint32_t>{0xFFFFFFFE, 0}));
    EXPECT_EQ(nikon::mWaitingForCaptureComplete.load(), 0);
    EXPECT_EQ(camera->Nikon().writesPending, 0);
    EXPECT_TRUE(camera->ObjectHandles().empty());

    camera->NikonAutoFocusFails(false);
    EXPECT_EQ(PtpNikonInterface_Focus(1, 0), kOk);
    EXPECT_EQ(PtpNikonInterface_InitiateImageCapture(), kOk);
    EXPECT_TRUE(qtest::WaitUntil([&] { return camera->ObjectHandles().size() == 1; }, 3s));
}

// Live view starts busy; the lens drive keeps its position and reports the
// ends of its range, and a shot after a drive that met the end is taken.
TEST_F(NikonTiming, TheLensStopsAtTheEndsOfItsRange) {
    ASSERT_NO_FATAL_FAILURE(Start());
    Generic_SetFocusParam(1);  // manual: the drive needs no focus-mode change
    const size_t polls = Sent(0x90C8).size();
    ASSERT_EQ(PtpNikonInterface_ToggleLiveView(1), kOk);
    const std::vector<int> answers = StatusAnswers(polls);
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.front(), kBusy) << "the sensor comes on first";
    EXPECT_EQ(answers.back(), kOk);

    const int range = camera->profile().nikon.lensRange;
    struct Drive {
        uint32_t direction, amount;
        int status;    // once the drive is over
        int position;  // afterwards
    };
    const Drive drives[] = {
        {2, 5000, kOk, range / 2 + 5000},
        {2, static_cast<uint32_t>(range), 0xA00E, range},  // would pass the far end: stops there
        {2, 1, 0xA00C, range},                              // at the end already: no move
        {1, static_cast<uint32_t>(range), kOk, 0},
        {1, 32, 0xA00C, 0},
    };
    for (const Drive &drive : drives) {
        SCOPED_TRACE(testing::Message() << "direction " << drive.direction << " amount " << drive.amount);
        EXPECT_EQ(PtpNikonInterface_DriveLens(drive.direction, drive.amount), kOk);
        EXPECT_EQ(PtpNikonInterface_WaitForDevice(), drive.status);
        EXPECT_EQ(camera->Nikon().lensPosition, drive.position);
    }
    // The body still says its lens is at the end after the shot is written:
    // the capture's wait ends there.
    Generic_SetCaptureBusyRetryMs(5000);
    EXPECT_EQ(PtpNikonInterface_InitiateImageCapture(), kOk);
    EXPECT_EQ(StatusAnswers().back(), 0xA00C);
    EXPECT_TRUE(qtest::WaitUntil([&] { return camera->ObjectHandles().size() == 1; }, 3s));
}

}  // namespace
