// quorvex-cli's long shooting commands. Bulb exposures, interval series and
// exposure series are capture programs: the library builds them, the bridge
// runs them against the camera on its own (so their timing does not depend
// on the network) and reports each interval shot (feedback, type 0xF7) and
// the outcome (out-of-band, type 0xFC) through the transport's message
// callback. A focus stack runs in the library, on this process's thread.

#include <cerrno>
#include <chrono>
#include <cmath>
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Commands.h"
#include "quorvex/PtpExposure.h"
#include "quorvex/PtpGenericInterface.h"
#include "quorvex/PtpHostTransport.h"
#include "quorvex/PtpNikonInterface.h"

namespace qcli {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint8_t kControlCancelProgram = 0xE0;
constexpr uint8_t kMessageFeedback = 0xF7;
constexpr uint8_t kMessageOutOfBand = 0xFC;
constexpr uint8_t kCodeCaptureProgram = 0x0D;
constexpr uint8_t kStatusFailed = 1, kStatusBusy = 2, kStatusCancelled = 4;
constexpr uint16_t kOpEosDriveLens = 0x9155;
constexpr uint16_t kOpNikonDriveLens = 0x9204;
// How long after its end a program's pictures may take to show on the card,
// and how much longer than planned a program may run before we give up.
constexpr auto kPictureWait = 15s;
constexpr auto kProgramGrace = 60s;
constexpr auto kPollPause = 500ms;

// What the bridge has said about the running program; written on the
// transport's reader thread.
std::mutex mProgramMutex;
std::condition_variable mProgramChanged;
int mProgramStatus = -1;  // the out-of-band status byte, -1 before it came
int mFeedbackCount = 0;

void OnBridgeMessage(uint8_t type, const uint8_t *payload, uint32_t length, void *) {
    std::lock_guard<std::mutex> lock(mProgramMutex);
    // Out-of-band: a control message of 6 bytes, code 0x0D, the status.
    if (type == kMessageOutOfBand && length >= 6 && payload[4] == kCodeCaptureProgram)
        mProgramStatus = payload[5];
    else if (type == kMessageFeedback && length >= 4)
        ++mFeedbackCount;
    else
        return;
    mProgramChanged.notify_all();
}

uint32_t LittleEndian32(const uint8_t *bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Moves the progress from *shown shots to done (at most shots): on a
// terminal the line jumps there, in plain output every shot gets its line.
void ShowShots(Progress &progress, int *shown, int done, int shots) {
    done = std::min(done, shots);
    if (done <= *shown) return;
    for (int shot = progress.Terminal() ? done : std::max(*shown + 1, 1); shot <= done; ++shot)
        progress.Show("shot " + std::to_string(shot) + " of " + std::to_string(shots));
    *shown = done;
}

// Counts new pictures while a long operation runs, for its progress line.
class PictureCounter {
public:
    explicit PictureCounter(const std::vector<uint32_t> &before) : mBefore(before) {}

    // The pictures that are new since the start; the last count when the
    // camera does not answer now (it may be busy with a step).
    int Poll() {
        std::vector<uint32_t> now;
        if (AllHandles(&now) == kResponseOk) mCount = static_cast<int>(NewHandles(mBefore, now).size());
        return mCount;
    }

private:
    const std::vector<uint32_t> &mBefore;
    int mCount = 0;
};

bool IsCanon() { return PtpGenericInterface_CameraManufacturer() == PTP_MAKER_CANON; }
bool IsNikon() { return PtpGenericInterface_CameraManufacturer() == PTP_MAKER_NIKON; }

// A Nikon body answers busy while it still stores an earlier shot (of an
// earlier program, say); a program's first step or a stack's first shot
// would then be refused. Its status poll waits until it is ready.
void WaitUntilReady() {
    if (IsNikon()) PtpNikonInterface_WaitForDevice();
}

// Lists (and with --download fetches) the pictures an operation added,
// waiting a while for the expected number to show.
int ReportPictures(const Options &options, const std::vector<uint32_t> &before, int expected) {
    const auto deadline = Clock::now() + kPictureWait;
    std::vector<uint32_t> added;
    for (;;) {
        std::vector<uint32_t> now;
        int result = AllHandles(&now);
        if (result != kResponseOk) return Fail("GetObjectHandles", result);
        added = NewHandles(before, now);
        if (static_cast<int>(added.size()) >= expected || Clock::now() >= deadline) break;
        std::this_thread::sleep_for(200ms);
    }
    for (uint32_t handle : added) printf("captured object %u\n", handle);
    fflush(stdout);
    if (static_cast<int>(added.size()) < expected) {
        Error("%d of %d pictures appeared on the card", static_cast<int>(added.size()), expected);
        return 1;
    }
    if (options.download.empty()) return 0;
    for (uint32_t handle : added)
        if (DownloadInto(handle, options.download) != 0) return 1;
    return 0;
}

struct ProgramPlan {
    const char *what;       // for messages: "interval"
    uint8_t type;           // the program type the builder wrote
    int shots;              // pictures it takes
    bool feedbackPerShot;   // its feedback steps report each shot
    double exposureSeconds; // a bulb's exposure (shown as it runs), else 0
    double delaySeconds;    // initial delay
    double seconds;         // about how long it runs, the delay included
};

// Uploads a builder's message (released here), follows the program to its
// end and reports its pictures.
int RunProgram(const Options &options, uint8_t *message, const ProgramPlan &plan) {
    std::vector<uint32_t> before;
    int result = AllHandles(&before);
    if (result != kResponseOk) {
        free(message);
        return Fail("GetObjectHandles", result);
    }
    {
        std::lock_guard<std::mutex> lock(mProgramMutex);
        mProgramStatus = -1;
        mFeedbackCount = 0;
    }
    WaitUntilReady();
    // The outcome can come before the answer to the upload: listen first.
    PtpHostTransport_SetMessageCallback(OnBridgeMessage, nullptr);
    struct Unlisten {
        ~Unlisten() { PtpHostTransport_SetMessageCallback(nullptr, nullptr); }
    } unlisten;
    CatchInterrupt();
    // A builder's message: 5 bytes of network header, then the program.
    const uint32_t total = LittleEndian32(message);
    if (total < 16) {
        free(message);
        return Error("the library built an empty %s program", plan.what);
    }
    const auto started = Clock::now();
    const int reply = PtpHostTransport_SendCaptureProgram(message + 5, total - 5);
    free(message);
    if (reply < 0) return Fail("capture program upload", reply);
    if ((reply & kStatusBusy) != 0)
        return Error("the bridge is running another capture program (type %d); it was not disturbed",
                     reply & ~(kStatusFailed | kStatusBusy | kStatusCancelled));
    if (reply != plan.type) return Error("the bridge refused the %s program (status 0x%02X)", plan.what, reply);

    Progress progress;
    PictureCounter pictures(before);
    const auto deadline =
        started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(plan.seconds)) +
        kProgramGrace;
    bool cancelSent = false;
    int shown = 0;        // shots shown
    int shownSecond = -1; // a bulb's second shown
    auto lastPoll = Clock::now();
    std::unique_lock<std::mutex> lock(mProgramMutex);
    while (mProgramStatus < 0) {
        mProgramChanged.wait_for(lock, 200ms);
        if (mProgramStatus >= 0) break;
        const int feedback = mFeedbackCount;
        lock.unlock();
        if (mInterrupted && !cancelSent) {
            // Ctrl-C: the bridge ends the program before its next step.
            progress.Done();
            fprintf(stderr, "quorvex-cli: cancelling the %s program\n", plan.what);
            PtpHostTransport_SendControl(kControlCancelProgram, nullptr, 0, nullptr, nullptr);
            cancelSent = true;
        }
        if (!PtpHostTransport_IsConnected()) {
            progress.Done();
            return Error("the connection to the bridge is gone; the program may still run there");
        }
        if (Clock::now() > deadline) {
            progress.Done();
            PtpHostTransport_SendControl(kControlCancelProgram, nullptr, 0, nullptr, nullptr);
            return Error("the %s program did not end in time; it was cancelled", plan.what);
        }
        if (plan.exposureSeconds > 0) {
            // A bulb: the seconds of the delay, then of the exposure.
            const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
            const int second = static_cast<int>(elapsed);
            if (second != shownSecond) {
                shownSecond = second;
                char text[96];
                if (elapsed < plan.delaySeconds)
                    snprintf(text, sizeof text, "exposure starts in %d s", static_cast<int>(plan.delaySeconds) - second);
                else
                    snprintf(text, sizeof text, "exposing: %d of %g s",
                             std::min(static_cast<int>(elapsed - plan.delaySeconds), static_cast<int>(plan.exposureSeconds)),
                             plan.exposureSeconds);
                if (progress.Terminal()) progress.Show(text);
            }
        } else {
            int done = feedback;
            if (!plan.feedbackPerShot) {
                done = shown;
                if (Clock::now() - lastPoll >= kPollPause) {
                    lastPoll = Clock::now();
                    done = pictures.Poll();
                }
            }
            ShowShots(progress, &shown, done, plan.shots);
        }
        lock.lock();
    }
    int status = mProgramStatus;
    // The last feedback message may come after the outcome.
    if (plan.feedbackPerShot && status == plan.type)
        mProgramChanged.wait_for(lock, 1s, [&] { return mFeedbackCount >= plan.shots; });
    const int feedback = mFeedbackCount;
    lock.unlock();
    if (plan.feedbackPerShot)
        ShowShots(progress, &shown, feedback, plan.shots);
    else if (plan.exposureSeconds <= 0) {
        // The program ends with its last shot taken; the body may still be
        // writing it, so its picture shows a little later.
        int done = pictures.Poll();
        const auto until = Clock::now() + kPictureWait;
        while (status == plan.type && done < plan.shots && Clock::now() < until) {
            std::this_thread::sleep_for(200ms);
            done = pictures.Poll();
        }
        ShowShots(progress, &shown, done, plan.shots);
    }
    progress.Done();

    // A bulb program's type has the cancel flag's bit set: a cancel looks
    // like success there, so our own cancel request decides.
    const bool cancelled = (plan.type & kStatusCancelled) != 0 ? cancelSent : (status & kStatusCancelled) != 0;
    if (cancelled) {
        ReportPictures(options, before, 0);
        return Error("the %s program was cancelled", plan.what);
    }
    if ((status & kStatusFailed) != 0) {
        ReportPictures(options, before, 0);
        return Error("the %s program failed on the bridge (status 0x%02X): the camera refused a step or the link "
                     "to it broke (the bridge's log, quorvex-cli log, says which)",
                     plan.what, status);
    }
    if (status != plan.type) return Error("the %s program ended with status 0x%02X", plan.what, status);
    return ReportPictures(options, before, plan.shots);
}


bool KnownMaker() {
    if (IsCanon() || IsNikon()) return true;
    Error("the library has no capture programs for this camera's maker");
    return false;
}

// Shots at a bulb setting would open exposures that nothing closes.
bool NotAtBulb() {
    if (!PtpGenericInterface_IsBulbMode()) return true;
    Error("the camera is set to bulb: choose a shutter speed (quorvex-cli set 'Shutter Speed' VALUE), "
          "or take bulb exposures with quorvex-cli bulb");
    return false;
}

}  // namespace

int Bulb(const Options &options, double seconds) {
    StartLibrarySession();
    if (!KnownMaker()) return 1;
    if (!PtpGenericInterface_IsBulbAvailable()) return Error("this camera takes no bulb exposures over USB");
    if (!PtpGenericInterface_IsBulbMode())
        return Error("the camera is not set to bulb: set it with quorvex-cli set 'Shutter Speed' bulb "
                     "(in manual exposure) first");
    // The EOS program takes milliseconds, the Nikon one whole seconds.
    int duration = 0;
    if (IsCanon()) {
        if (seconds * 1000.0 > 2147483647.0) return Error("a bulb exposure of %g s is too long", seconds);
        duration = static_cast<int>(std::lround(seconds * 1000.0));
        if (duration == 0) return Error("a bulb exposure lasts at least a millisecond");
    } else {
        if (seconds != std::floor(seconds) || seconds > 2147483647.0)
            return Error("a Nikon bulb exposure lasts whole seconds, not %g", seconds);
        duration = static_cast<int>(seconds);
    }
    const int delay = options.delay != Options::kNotGiven ? static_cast<int>(options.delay) : 0;
    uint8_t *message = nullptr;
    if (PtpGenericInterface_PackBulbCapture(delay, duration, &message) <= 0 || message == nullptr)
        return Error("the library could not build the bulb program");
    printf("bulb exposure of %g s%s\n", seconds,
           delay > 0 ? (" after " + std::to_string(delay) + " s").c_str() : "");
    fflush(stdout);
    ProgramPlan plan{"bulb", PTP_PROGRAM_BULB, 1, false, seconds, static_cast<double>(delay), delay + seconds + 5};
    return RunProgram(options, message, plan);
}

int Interval(const Options &options) {
    StartLibrarySession();
    if (!KnownMaker() || !NotAtBulb()) return 1;
    const int shots = static_cast<int>(options.shots);
    const uint32_t every = static_cast<uint32_t>(options.every);
    const uint32_t delay = options.delay != Options::kNotGiven ? static_cast<uint32_t>(options.delay) : 0;
    uint8_t *message = PtpGenericInterface_PackRepeatImageCapture(shots, delay, every, 0, 0, 0, 0, 0, 0, 0, 1);
    if (message == nullptr) return Error("the library could not build the interval program");
    printf("%d shot%s %u s apart%s\n", shots, shots == 1 ? "" : "s", every,
           delay > 0 ? (", the first after " + std::to_string(delay) + " s").c_str() : "");
    fflush(stdout);
    // Each shot takes a few seconds of its own besides the interval.
    ProgramPlan plan{"interval", PTP_PROGRAM_REPEAT_CAPTURE, shots, true, 0, static_cast<double>(delay),
                     delay + static_cast<double>(shots) * (every + 5.0)};
    return RunProgram(options, message, plan);
}

int ExposureSeries(const Options &options) {
    StartLibrarySession();
    if (!KnownMaker() || !NotAtBulb()) return 1;
    const PtpProperty *record = FindProperty(options.property.c_str());
    if (record == nullptr) return Error("no property %s (quorvex-cli props lists them)", options.property.c_str());
    const uint32_t code = record->code;
    const char *name = record->name != nullptr ? record->name : options.property.c_str();
    if (record->allowedCount == 0 || record->dataType == PTP_TYPE_STR)
        return Error("%s has no list of values to step through", name);
    if (record->getSet != 1) return Error("%s is read-only", name);
    const int step = options.step == Options::kNotGiven ? 1 : static_cast<int>(options.step);
    if (step < 1) return Error("an exposure series steps at least 1 list entry at a time");
    const int count = static_cast<int>(options.count);
    const uint32_t centre = record->value;
    const std::string centreText = ValueText(record, centre);
    const int most = PtpGenericInterface_GetMaxNumberOfHdrSteps(code, centre, step, 0);
    if (most < count)
        return Error("at most %d shots of %s fit around %s with a step of %d", most, name, centreText.c_str(), step);
    uint8_t *message = nullptr;
    if (PtpGenericInterface_PackStepPropertyWithShots(code, centre, step, count, 0, &message, 0) <= 0 ||
        message == nullptr)
        return Error("the library could not build the exposure series");
    printf("exposure series over %s around %s: %d shots, %d step%s apart\n", name, centreText.c_str(), count, step,
           step == 1 ? "" : "s");
    fflush(stdout);
    ProgramPlan plan{"exposure series", PTP_PROGRAM_STEP_PROPERTY, count, false, 0, 0, count * 5.0};
    int status = RunProgram(options, message, plan);
    // The series leaves the property at its last value: put it back.
    const int restored = PtpGenericInterface_SetPropertyValue(code, centre, 0);
    if (restored != kResponseOk) {
        Fail("SetPropertyValue", restored);
        return 1;
    }
    printf("%s back at %s\n", name, centreText.c_str());
    return status;
}

int FocusStack(const Options &options) {
    StartLibrarySession();
    if (!KnownMaker() || !NotAtBulb()) return 1;
    const int count = static_cast<int>(options.count);
    const int step = static_cast<int>(options.step);
    if (step == 0) return Error("a focus stack drives the lens by a step other than 0");
    if (!PtpGenericInterface_IsFocusStackSupported() ||
        !PtpGenericInterface_SupportsCommand(IsCanon() ? kOpEosDriveLens : kOpNikonDriveLens))
        return Error("this camera cannot drive its lens over USB, so it takes no focus stacks");
    std::vector<uint32_t> before;
    int result = AllHandles(&before);
    if (result != kResponseOk) return Fail("GetObjectHandles", result);
    WaitUntilReady();
    // The lens moves only in live view; a Nikon body tells the end of each
    // shot with an event, so the library polls for them meanwhile.
    result = PtpGenericInterface_ToggleLiveView(1);
    if (result != kResponseOk) return Fail("live view on", result);
    PtpGenericInterface_StartEventCheckLoop(nullptr);
    printf("focus stack: %d shots, the lens driven %d between them\n", count, step);
    fflush(stdout);

    CatchInterrupt();
    std::mutex mutex;
    std::condition_variable ended;
    bool finished = false;
    bool cancelled = false;
    std::thread watcher([&] {
        Progress progress;
        PictureCounter pictures(before);
        int shown = 0;
        std::unique_lock<std::mutex> lock(mutex);
        while (!ended.wait_for(lock, kPollPause, [&] { return finished; })) {
            lock.unlock();
            if (mInterrupted && !cancelled) {
                progress.Done();
                fprintf(stderr, "quorvex-cli: cancelling the focus stack after the current shot\n");
                PtpGenericInterface_CancelFocusStack();
                cancelled = true;
            }
            ShowShots(progress, &shown, pictures.Poll(), count);
            lock.lock();
        }
        lock.unlock();
        ShowShots(progress, &shown, pictures.Poll(), count);
        progress.Done();
    });
    result = PtpGenericInterface_DoFocusStack(count, step);
    {
        std::lock_guard<std::mutex> lock(mutex);
        finished = true;
    }
    ended.notify_all();
    watcher.join();
    PtpGenericInterface_StopEventCheckLoop();
    const int liveViewOff = PtpGenericInterface_ToggleLiveView(0);
    if (result == -1 && cancelled) {
        ReportPictures(options, before, 0);
        return Error("the focus stack was cancelled");
    }
    if (result != kResponseOk) {
        ReportPictures(options, before, 0);
        return Fail("focus stack", result);
    }
    if (liveViewOff != kResponseOk) Fail("live view off", liveViewOff);
    return ReportPictures(options, before, count);
}

}  // namespace qcli
