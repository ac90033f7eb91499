// quorvex-cli's live-view commands: liveview (the master's live view through
// the bridge, with the library's live-view dispatch) and watch (a viewer
// that saves the frames the master's live view shares with the viewers).
//
// Both save what the library makes of a frame: the JPEG a body sends (.jpg)
// or, for the Canon bodies that send uncompressed YUV frames, the BMP the
// library converts them to (.bmp). The master shares its frame fetches
// with the viewers (PtpHostTransport_ShareWithViewers): every viewer gets
// the camera's frame container byte for byte, and converts it with the same
// library code, so master and viewers save the same files.

#include "LiveViewCommands.h"

#include "Cli.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Cli.h"
#include "quorvex/PtpGenericInterface.h"
#include "quorvex/PtpHostTransport.h"

const char *const kLiveViewCommandsUsage =
    "  liveview [--frames N] [--out DIR]\n"
    "                             live view: save N frames (10) into DIR (.) as .jpg or .bmp, print the frame\n"
    "                             rate; viewers may watch (it allows them on the bridge)\n"
    "  watch [--frames N] [--out DIR] [--viewer-port P]\n"
    "                             as a viewer: save the N frames a master's live view shares\n";
const char *const kLiveViewOptionsUsage =
    "  --frames N         frames to save (liveview, watch)\n"
    "  --out DIR          where frames go (liveview, watch; default: the current directory)\n"
    "  --viewer-port P    the bridge's viewer port (watch; default: $QUORVEX_VIEWER_PORT, else 8327)\n";

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kOk = 0x2001;
constexpr int kNikonNotInLiveView = 0xA00B;
constexpr int kDeviceBusy = 0x2019;
constexpr uint16_t kOpEosViewFinder = 0x9153;
constexpr uint16_t kOpNikonLiveViewImage = 0x9203;
constexpr uint8_t kControlAllowViewers = 0x70;
constexpr uint8_t kControlViewerTitle = 0xA0;
constexpr uint8_t kControlViewerListed = 0xB0;
constexpr uint8_t kMsgDataCopyStart = 0xFA;
constexpr uint8_t kMsgDataCopyMore = 0xFB;
constexpr uint8_t kMsgRelayHeaderCopy = 0xFF;
constexpr uint32_t kContainerHeader = 12;
constexpr uint16_t kContainerData = 2;
// A live-view frame is below 1 MiB (the bodies are asked for at most
// that); a copy announcing more than this is not one.
constexpr uint32_t kMaxFrameContainer = 16u * 1024u * 1024u;
constexpr int kDefaultViewerPort = 8327;
constexpr const char *kViewerTitle = "quorvex-cli watch";
// How long either command waits for a frame before it gives up.
constexpr auto kFrameWait = std::chrono::seconds(30);
// How long watch retries a viewer port that refuses (the bridge accepts
// viewers only once a master allowed them).
constexpr auto kConnectWait = std::chrono::seconds(10);

int mFrames = 10;
std::string mOut = ".";
int mViewerPort = 0;

bool ParseCount(const char *text, int *out) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    char *end = nullptr;
    errno = 0;
    const long value = strtol(text, &end, 10);
    if (*end != '\0' || errno != 0 || value < 1 || value > 1000000) return false;
    *out = static_cast<int>(value);
    return true;
}

bool ParsePort(const char *text, int *out) {
    int value = 0;
    if (!ParseCount(text, &value) || value > 65535) return false;
    *out = value;
    return true;
}

// The response code with its name, and the exit status of its kind, as the
// other commands report failures.
int Fail(const char *what, int result) { return qcli::Fail(what, result); }

// What the library made of a frame: a JPEG or a BMP; nullptr for neither.
const char *Extension(const uint8_t *image, uint32_t length) {
    if (length >= 2 && image[0] == 0xFF && image[1] == 0xD8) return "jpg";
    if (length >= 2 && image[0] == 'B' && image[1] == 'M') return "bmp";
    return nullptr;
}

// Saves frame number (from 1) into the output directory through a
// temporary name; the file's name, or empty after printing why not.
std::string SaveFrame(int number, const uint8_t *image, uint32_t length) {
    const char *extension = Extension(image, length);
    if (extension == nullptr) {
        fprintf(stderr, "quorvex-cli: frame %d is neither a JPEG nor a BMP\n", number);
        return {};
    }
    char name[32];
    snprintf(name, sizeof name, "frame-%04d.%s", number, extension);
    if (!qcli::WriteWhole(mOut + "/" + name, image, length)) return {};
    return name;
}

// Saves a fetched frame as frame number (from 1), releases it and prints
// its line; false when it could not be saved.
bool KeepFrame(int number, uint8_t *image, uint32_t length) {
    const std::string name = SaveFrame(number, image, length);
    free(image);
    if (name.empty()) return false;
    printf("%s %u bytes\n", name.c_str(), length);
    fflush(stdout);
    return true;
}

void PrintRate(int frames, Clock::duration elapsed) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    printf("%d frame%s saved to %s in %.2f s: %.1f frames per second\n", frames, frames == 1 ? "" : "s",
           mOut.c_str(), seconds, seconds > 0 ? frames / seconds : 0.0);
}

// --- liveview ---------------------------------------------------------------

int LiveView() {
    const int session = PtpGenericInterface_StartSession(1);
    if (session != kOk && session != PTP_MODEL_PARTLY_SUPPORTED) return Fail("session start", session);
    const int maker = PtpGenericInterface_GetCameraManufacturer();
    const uint16_t frameOperation = maker == PTP_MAKER_CANON   ? kOpEosViewFinder
                                    : maker == PTP_MAKER_NIKON ? kOpNikonLiveViewImage
                                                               : 0;
    if (frameOperation == 0) {
        fprintf(stderr, "quorvex-cli: live view needs a Canon EOS or a Nikon camera\n");
        return 1;
    }
    // Viewers may watch: the bridge admits them once the master allows it.
    const uint8_t allow = 1;
    uint8_t *reply = nullptr;
    uint32_t replyLength = 0;
    if (PtpHostTransport_SendControl(kControlAllowViewers, &allow, 1, &reply, &replyLength) != 1 || replyLength < 1 ||
        reply[0] != 1)
        fprintf(stderr, "quorvex-cli: the bridge did not allow viewers; sharing the frames anyway\n");
    free(reply);

    int result = PtpGenericInterface_ToggleLiveView(1);
    if (result != kOk) return Fail("live view on", result);
    PtpHostTransport_ShareWithViewers(frameOperation);

    int saved = 0;
    int status = 0;
    const Clock::time_point start = Clock::now();
    Clock::time_point lastFrame = start;
    while (saved < mFrames) {
        uint8_t *image = nullptr;
        uint32_t length = 0;
        result = PtpGenericInterface_GetLiveViewImage(&image, &length);
        if (result == kOk && image != nullptr && length != 0) {
            if (!KeepFrame(saved + 1, image, length)) {
                status = 1;
                break;
            }
            ++saved;
            lastFrame = Clock::now();
            continue;
        }
        free(image);
        // A Nikon body that left live view is switched on again by the
        // fetch; a busy body, or a frame that converted to nothing, is
        // asked again.
        const bool again = result == kOk || result == kNikonNotInLiveView || result == kDeviceBusy;
        if (!again || Clock::now() - lastFrame > kFrameWait) {
            status = Fail("live-view frame", result);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    PtpHostTransport_ShareWithViewers(0);
    if (saved > 0) PrintRate(saved, lastFrame - start);
    result = PtpGenericInterface_ToggleLiveView(0);
    if (result != kOk && status == 0) status = Fail("live view off", result);
    return status;
}

// --- watch ------------------------------------------------------------------

// The frame containers the viewer copies bring, put together on the host
// transport's reader thread and handed to the main thread.
struct Frame {
    uint16_t operation;
    std::vector<uint8_t> container;
};
std::mutex mFramesMutex;
std::condition_variable mFrameArrived;
std::deque<Frame> mArrived;
std::vector<uint8_t> mPartial;  // the container being put together
uint32_t mPartialLength = 0;

void FinishIfWhole() {
    if (mPartialLength < kContainerHeader || mPartial.size() != mPartialLength) return;
    const uint16_t operation = static_cast<uint16_t>(mPartial[6] | (mPartial[7] << 8));
    const uint16_t type = static_cast<uint16_t>(mPartial[4] | (mPartial[5] << 8));
    if (type == kContainerData && (operation == kOpEosViewFinder || operation == kOpNikonLiveViewImage)) {
        std::lock_guard<std::mutex> lock(mFramesMutex);
        mArrived.push_back(Frame{operation, std::move(mPartial)});
        mFrameArrived.notify_all();
    }
    mPartial.clear();
    mPartialLength = 0;
}

// On the reader thread: 0xFA starts a container (its 12-byte header gives
// the whole length), 0xFB continues it; a relay header copy starts a new
// exchange. A continuation without a start (a viewer listed mid-exchange)
// is ignored.
void OnViewerMessage(uint8_t type, const uint8_t *payload, uint32_t length, void *) {
    if (type == kMsgRelayHeaderCopy) {
        mPartial.clear();
        mPartialLength = 0;
        return;
    }
    if (type == kMsgDataCopyStart) {
        mPartial.clear();
        mPartialLength = 0;
        if (length < kContainerHeader) return;
        const uint32_t whole = static_cast<uint32_t>(payload[0]) | (static_cast<uint32_t>(payload[1]) << 8) |
                               (static_cast<uint32_t>(payload[2]) << 16) | (static_cast<uint32_t>(payload[3]) << 24);
        if (whole < kContainerHeader || whole > kMaxFrameContainer || length > whole) return;
        mPartialLength = whole;
        mPartial.assign(payload, payload + length);
        FinishIfWhole();
        return;
    }
    if (type == kMsgDataCopyMore) {
        if (mPartialLength == 0 || length > mPartialLength - mPartial.size()) {
            mPartial.clear();
            mPartialLength = 0;
            return;
        }
        mPartial.insert(mPartial.end(), payload, payload + length);
        FinishIfWhole();
    }
}

bool ConnectAsViewer(const char *host, int port) {
    const Clock::time_point deadline = Clock::now() + kConnectWait;
    for (;;) {
        if (PtpHostTransport_Connect(host, static_cast<uint16_t>(port)) == 1) {
            // A bridge with its 50 viewers accepts and closes at once: the
            // listing query below tells.
            uint8_t *reply = nullptr;
            uint32_t length = 0;
            PtpHostTransport_SendControl(kControlViewerTitle, reinterpret_cast<const uint8_t *>(kViewerTitle),
                                         static_cast<uint32_t>(strlen(kViewerTitle)), nullptr, nullptr);
            const int listed = PtpHostTransport_SendControl(kControlViewerListed, nullptr, 0, &reply, &length);
            free(reply);
            if (listed == 1) return true;
            PtpHostTransport_Disconnect();
        }
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

int Watch(const char *host) {
    int port = mViewerPort;
    if (port == 0) {
        const char *fromEnv = getenv("QUORVEX_VIEWER_PORT");
        if (fromEnv == nullptr || !ParsePort(fromEnv, &port)) port = kDefaultViewerPort;
    }
    PtpHostTransport_SetMessageCallback(OnViewerMessage, nullptr);
    PtpHostTransport_SetIdleTimeout(static_cast<uint32_t>(kFrameWait.count()));
    if (!ConnectAsViewer(host, port)) {
        fprintf(stderr, "quorvex-cli: the bridge at %s:%d admits no viewer (has a master allowed viewers?)\n", host,
                port);
        return 1;
    }
    printf("watching %s:%d\n", host, port);
    fflush(stdout);

    // The viewer's own DeviceInfo tells the library the camera, so that it
    // reads the frames as the master's library does.
    PtpJniInterface_SyncronousInitialize();
    PtpHostTransport_Install(nullptr);
    const int maker = PtpGenericInterface_GetCameraManufacturer();
    if (maker == PTP_MAKER_CANON || maker == PTP_MAKER_NIKON) PtpGenericInterface_CameraSupported();

    int saved = 0;
    int status = 0;
    Clock::time_point start{}, lastFrame{};
    while (saved < mFrames) {
        Frame frame;
        {
            // Woken by a frame; the connection's end is noticed within a
            // fifth of a second.
            const Clock::time_point deadline = Clock::now() + kFrameWait;
            std::unique_lock<std::mutex> lock(mFramesMutex);
            while (mArrived.empty() && PtpHostTransport_IsConnected() != 0 && Clock::now() < deadline)
                mFrameArrived.wait_for(lock, std::chrono::milliseconds(200));
            if (mArrived.empty()) {
                fprintf(stderr, "quorvex-cli: %s\n",
                        PtpHostTransport_IsConnected() != 0 ? "no frame arrived in time" : "the bridge closed the connection");
                status = 1;
                break;
            }
            frame = std::move(mArrived.front());
            mArrived.pop_front();
        }
        if (saved == 0) start = Clock::now();
        // The frame is the data after the container's header, in a heap
        // block as the library's extraction takes it.
        uint32_t length = static_cast<uint32_t>(frame.container.size() - kContainerHeader);
        auto *image = static_cast<uint8_t *>(malloc(length != 0 ? length : 1));
        if (image == nullptr) {
            status = Fail("frame", PTP_ERROR_NO_MEMORY);
            break;
        }
        memcpy(image, frame.container.data() + kContainerHeader, length);
        const int extracted = PtpGenericInterface_ExtractLiveViewImage(&image, &length, frame.operation);
        if ((extracted != kOk && extracted != 1) || image == nullptr || length == 0) {
            free(image);
            fprintf(stderr, "quorvex-cli: a shared frame held no image\n");
            continue;
        }
        if (!KeepFrame(saved + 1, image, length)) {
            status = 1;
            break;
        }
        ++saved;
        lastFrame = Clock::now();
    }
    if (saved > 0) PrintRate(saved, lastFrame - start);
    PtpHostTransport_Disconnect();
    PtpHostTransport_SetMessageCallback(nullptr, nullptr);
    PtpJniInterface_SyncronousInitialize();
    std::lock_guard<std::mutex> lock(mFramesMutex);
    mArrived.clear();
    return status;
}

}  // namespace

bool LiveViewCommands_Handles(const char *command) {
    return strcmp(command, "liveview") == 0 || strcmp(command, "watch") == 0;
}

bool LiveViewCommands_NeedsMaster(const char *command) { return strcmp(command, "liveview") == 0; }

bool LiveViewCommands_TakesOption(const char *option) {
    return strcmp(option, "--frames") == 0 || strcmp(option, "--out") == 0 || strcmp(option, "--viewer-port") == 0;
}

bool LiveViewCommands_SetOption(const char *option, const char *value) {
    if (strcmp(option, "--frames") == 0) return ParseCount(value, &mFrames);
    if (strcmp(option, "--viewer-port") == 0) return ParsePort(value, &mViewerPort);
    if (strcmp(option, "--out") == 0 && value != nullptr && *value != '\0') {
        mOut = value;
        return true;
    }
    return false;
}

const std::string &LiveViewCommands_OutputDirectory() { return mOut; }

int LiveViewCommands_Run(const char *command, const char *host) {
    return strcmp(command, "watch") == 0 ? Watch(host) : LiveView();
}
