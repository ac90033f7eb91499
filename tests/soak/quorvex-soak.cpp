// quorvex-soak: runs the bridge for a while under a mixed load and injected
// faults and checks that it stays healthy.
//
//   quorvex-soak [--seconds N] [--target sim|usb|both]
//
// Targets: quorvex-sim (the service with the emulated camera in-process) and
// the production Quorvex on the emulated USB bus (quorvex-usb-sim), both run
// side by side by default, each on ports of its own with its own card. The
// programs are taken from QUORVEX_BIN_DIR (default: this program's folder).
//
// Load, from threads of this process over loopback TCP:
//   - a master: relayed PTP requests (DeviceInfo, object handles, object
//     info), object downloads compared byte for byte with the card, relays
//     to the camera and through the viewer queue, control messages, capture
//     programs (some cancelled), malformed messages;
//   - a usurper that takes the master connection over now and then (and
//     sometimes refuses and re-allows viewers);
//   - 50 viewers joining and leaving, with titles, control requests and PTP
//     requests of their own, plus a few beyond the limit;
//   - slow peers: a viewer that never reads, and peers that send half a
//     message and stop;
//   - live view: bursts of frames (the EOS frame fetch, 0x9153) through the
//     master, some relayed so that every viewer gets a copy; the frames the
//     master and the viewers get are checked;
//   - faults: the camera unplugged and replugged about every 30 s (scaled
//     down for short runs) and answering busy at random.
// The camera is an emulated Canon EOS body (it serves live-view frames).
//
// Checks (the exit status is 0 only when all hold): the service process is
// the same one at the end, without a sanitizer report; every request that
// always gets an answer was answered or its connection closed within
// kAnswerBound; descriptors, threads and resident memory at the end are
// within small bounds of the start (both measured at rest); the number of
// threads never exceeded what the connection limits allow; every complete
// download matched the card.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/SocketController.h"
#include "support/TestSupport.h"
#include "transport/ByteOrder.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qtest::Bytes;

// Every request that the protocol always answers must be answered, or its
// connection closed, within this bound.
constexpr auto kAnswerBound = 45s;
// A peer that sent half a message must be cut off within this bound.
constexpr auto kHalfMessageBound = 60s;
constexpr int kViewers = kMaxClientSockets;
constexpr int kExtraViewers = 3;  // beyond the limit: accepted and closed at once
// Growth allowed between the two measurements at rest.
constexpr long kFdSlack = 2;
constexpr long kThreadSlack = 1;
// The production binary holds nothing between requests; quorvex-sim also
// holds the emulated camera, whose IN queue can still carry the rest of an
// object an app stopped reading (up to two relay pieces).
constexpr long kRssSlackKiB = 2 * 1024;
constexpr long kSimRssSlackKiB = 16 * 1024;
// Threads the service may run at most: the fixed ones (main, supervisor,
// viewer listener, viewer sender, viewer writer, capture program and its
// feedback writer, and one of the harness: the simulator's command reader,
// or the thread umockdev's preload library starts in the production
// binary), one reader
// per viewer, and master readers (the current one plus those of replaced
// connections still finishing a request).
constexpr long kFixedThreads = 8;
constexpr long kMasterReaders = kMaxMasterReaders;
constexpr long kThreadBound = kFixedThreads + kViewers + kMasterReaders;

constexpr uint16_t kOpGetDeviceInfo = 0x1001;
constexpr uint16_t kOpGetObjectHandles = 0x1007;
constexpr uint16_t kOpGetObjectInfo = 0x1008;
constexpr uint16_t kOpGetObject = 0x1009;
constexpr uint16_t kOpGetViewFinderData = 0x9153;
constexpr uint32_t kViewFinderParameter = 0x00100000;
constexpr uint16_t kResponseOk = 0x2001;

std::mutex mPrintMutex;

void Say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char *format, ...) {
    std::lock_guard<std::mutex> lock(mPrintMutex);
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    fflush(stdout);
}

// ---- wire helpers ----

enum class Read { kGot, kClosed, kTimeout };

struct Message {
    uint8_t type = 0;
    Bytes payload;
};

bool ReadExactly(int fd, uint8_t *into, size_t length, Clock::time_point deadline, bool *closed) {
    size_t done = 0;
    while (done < length) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        ssize_t n = recv(fd, into + done, length - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *closed = true;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads one message whose first byte arrives before the deadline. Once it
// has begun, the message is read whole (within kAnswerBound more), so that a
// short deadline never leaves the stream in the middle of a message.
Read ReadOne(int fd, Message &out, Clock::time_point deadline) {
    uint8_t header[5];
    bool closed = false;
    if (!ReadExactly(fd, header, 1, deadline, &closed)) return closed ? Read::kClosed : Read::kTimeout;
    deadline = std::max(deadline, Clock::now() + kAnswerBound);
    if (!ReadExactly(fd, header + 1, 4, deadline, &closed)) return closed ? Read::kClosed : Read::kTimeout;
    uint32_t length = bytes_to_uint32(header);
    if (length < 5 || length > 64u * 1024 * 1024) return Read::kClosed;
    out.type = header[4];
    out.payload.resize(length - 5);
    if (!ReadExactly(fd, out.payload.data(), out.payload.size(), deadline, &closed))
        return closed ? Read::kClosed : Read::kTimeout;
    return Read::kGot;
}

Bytes ControlMessage(uint8_t code, const Bytes &data = {}) {
    Bytes control(4);
    uint32_to_bytes(static_cast<uint32_t>(5 + data.size()), control.data());
    control.push_back(code);
    control.insert(control.end(), data.begin(), data.end());
    return qtest::Message(0x0C, control);
}

Bytes Relay(uint8_t subCode, const Bytes &embedded) {
    Bytes payload = {1, 2, 3, 4, subCode, 0, 2, 0, 0, 0, 0xEE, 0xEE};
    payload.insert(payload.end(), embedded.begin(), embedded.end());
    return qtest::Message(0x0F, payload);
}

// An emulated EOS live-view frame as the camera sends it: a 40-byte camera
// header that starts with its own length, then a whole JPEG (start of image
// and quantisation table at 40, end of image at the end).
bool GoodFrame(const uint8_t *frame, size_t size) {
    constexpr size_t kHeader = 40;
    return size >= kHeader + 6 && bytes_to_uint32(frame) == kHeader && frame[kHeader] == 0xFF &&
           frame[kHeader + 1] == 0xD8 && frame[kHeader + 2] == 0xFF && frame[size - 2] == 0xFF && frame[size - 1] == 0xD9;
}

// PTP string at offset: count byte, UCS-2 characters; ASCII only.
std::string PtpString(const Bytes &data, size_t offset) {
    if (offset >= data.size()) return {};
    size_t count = data[offset];
    std::string text;
    for (size_t i = 0; i < count && offset + 1 + 2 * i + 1 < data.size(); ++i) {
        char c = static_cast<char>(data[offset + 1 + 2 * i]);
        if (c == 0) break;
        text.push_back(c);
    }
    return text;
}

// ---- the service process ----

long CountEntries(const std::string &dir) {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return -1;
    long n = 0;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

long RssKiB(pid_t pid) {
    std::string status = qtest::ReadFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
}

// The child of parent whose command name is name, or -1.
pid_t FindChild(pid_t parent, const std::string &name) {
    DIR *d = opendir("/proc");
    if (d == nullptr) return -1;
    pid_t found = -1;
    while (dirent *e = readdir(d)) {
        pid_t pid = atoi(e->d_name);
        if (pid <= 0) continue;
        std::string stat = qtest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
        size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        if (stat.substr(open + 1, close - open - 1) != name) continue;
        if (atoi(stat.c_str() + close + 4) == parent) {
            found = pid;
            break;
        }
    }
    closedir(d);
    return found;
}

struct Sample {
    long fds = -1, threads = -1, rssKiB = -1;
};

Sample Measure(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    return Sample{CountEntries(proc + "/fd"), CountEntries(proc + "/task"), RssKiB(pid)};
}

// ---- figures ----

struct Figures {
    std::atomic<long> ptpRequests{0}, ptpAnswered{0}, downloads{0}, downloadedBytes{0}, interruptedDownloads{0},
        mismatches{0}, relaysToCamera{0}, relaysToViewers{0}, controls{0}, programs{0}, programsCancelled{0},
        programOutcomes{0}, malformed{0}, closedByService{0}, takeovers{0}, viewerRefusals{0}, viewerJoins{0},
        viewerLeaves{0}, viewerControls{0}, viewerPtp{0}, viewerPtpAnswered{0}, viewerCopies{0},
        extraViewersClosed{0}, slowViewersDropped{0}, halfMessagesCut{0}, unplugs{0}, busyInjections{0},
        deadlocks{0}, foreignResponses{0}, cancelsGiven{0}, peakThreads{0}, longestHalfMessage{0}, liveViewBursts{0},
        liveViewFrames{0}, liveViewRelayed{0}, liveViewRefused{0}, liveViewBad{0}, viewerFrames{0}, viewerFramesCut{0},
        viewerFramesBad{0};
};

class Soak {
public:
    Soak(std::string name, bool usb, std::chrono::seconds duration) : mName(std::move(name)), mUsb(usb), mDuration(duration) {}

    bool Run();

private:
    void Fail(const char *format, ...) __attribute__((format(printf, 2, 3)));
    void Note(const char *what, Clock::time_point since) {
        mFigures.deadlocks++;
        Fail("no answer and no close within %llds: %s (after %llds)",
             static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kAnswerBound).count()), what,
             static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - since).count()));
        ShowOutputTail();
    }
    bool Running() const { return !mStop.load(); }
    // The end of the service's output (its log goes there), to see what it
    // was doing.
    void ShowOutputTail() {
        const std::string output = mProcess->output();
        Say("[%s] end of the service's output:\n%s\n", mName.c_str(),
            output.substr(output.size() > 4000 ? output.size() - 4000 : 0).c_str());
    }
    bool Start();
    bool WaitForSession();
    void MakeCard();
    pid_t ServicePid() const;

    // Master side.
    int ConnectMaster();
    Read Await(int fd, const char *what, const std::function<bool(const Message &)> &match, Message *out);
    bool MasterRequest(int fd, const Bytes &message, const char *what, const std::function<bool(const Message &)> &match,
                       Message *out = nullptr);
    // relay: 0 for a plain PTP message, else the relay sub-code to wrap it in
    // (0xA1: answered like a PTP message, with copies to every viewer).
    bool Ptp(int fd, uint16_t code, const std::vector<uint32_t> &params, Bytes *data, uint16_t *response,
             uint8_t relay = 0);
    bool LiveView(int fd, std::mt19937 &random);
    bool Download(int fd, std::mt19937 &random);
    bool CaptureProgram(int fd, std::mt19937 &random);
    bool Malformed(int fd, std::mt19937 &random);
    void Unsolicited(const Message &message);
    void MasterLoop();
    void UsurperLoop();

    // Viewers and slow peers.
    void ViewerLoop(int index);
    void SlowViewerLoop();
    void HalfMessageLoop();
    void FaultLoop();
    void SampleLoop();
    void Command(const std::string &line);
    void Warmup();

    std::string mName;
    bool mUsb;
    std::chrono::seconds mDuration;
    qtest::TempDir mDir;
    int mMasterPort = qtest::FreePort();
    int mViewerPort = qtest::FreePort();
    std::unique_ptr<qtest::ChildProcess> mProcess;
    std::map<std::string, Bytes> mCard;
    std::atomic<bool> mStop{false};
    std::atomic<int> mProgramsRunning{0};
    pid_t mPid = -1;
    std::atomic<long> mRefusals{0};
    Clock::time_point mProgramSince;
    std::mutex mCommandMutex;
    Figures mFigures;
    std::mutex mFailMutex;
    std::vector<std::string> mFailures;
};

void Soak::Fail(const char *format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(mFailMutex);
    if (mFailures.size() < 50) mFailures.push_back(text);
    Say("[%s] FAIL %s\n", mName.c_str(), text);
}

void Soak::MakeCard() {
    std::mt19937 random(mUsb ? 7 : 11);
    const std::vector<std::pair<std::string, size_t>> files = {
        {"IMG_0001.JPG", 70 * 1024}, {"IMG_0002.CR2", 1536 * 1024 + 17}, {"IMG_0003.JPG", 5120000 + 4096}};
    mkdir(mDir.file("card").c_str(), 0755);
    for (const auto &[name, size] : files) {
        std::string content(size, '\0');
        for (char &c : content) c = static_cast<char>(random());
        qtest::WriteFile(mDir.file("card/" + name), content);
        mCard[name] = Bytes(content.begin(), content.end());
    }
}

bool Soak::Start() {
    MakeCard();
    const std::string root = mDir.file("root");
    mkdir(root.c_str(), 0755);
    mkdir((root + "/etc").c_str(), 0755);
    qtest::WriteFile(root + "/etc/KorvalentSerial", "SOAK0001");
    const std::string bin = mDir.file("bin");
    mkdir(bin.c_str(), 0755);
    qtest::InstallPidofStandIn(bin);
    qtest::WriteFile(bin + "/pidof.out", "4242\n");
    std::map<std::string, std::string> env = {
        {"QUORVEX_ROOT", root},
        {"QUORVEX_MASTER_PORT", std::to_string(mMasterPort)},
        {"QUORVEX_VIEWER_PORT", std::to_string(mViewerPort)},
        {"PATH", bin + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")},
        {"TMPDIR", mDir.path()},
        {"LC_ALL", "C"},
        // glibc raises its mmap threshold to the largest block freed (the
        // relay's 5,120,000-byte pieces), after which freed pieces stay in
        // the heaps of the threads that used them; a fixed threshold and
        // two arenas make the resident size follow what is really in use.
        {"MALLOC_MMAP_THRESHOLD_", "131072"},
        {"MALLOC_ARENA_MAX", "2"},
    };
    std::vector<std::string> args = {"--camera", "canon", "--card", mDir.file("card")};
    mProcess = std::make_unique<qtest::ChildProcess>(qtest::BinaryPath(mUsb ? "quorvex-usb-sim" : "quorvex-sim"), args,
                                                    env, mDir.file("output"));
    return WaitForSession();
}

pid_t Soak::ServicePid() const {
    if (!mUsb) return mProcess->pid();
    pid_t pid = -1;
    qtest::WaitUntil([&] { return (pid = FindChild(mProcess->pid(), "Quorvex")) > 0; }, 10s);
    return pid;
}

bool Soak::WaitForSession() {
    int fd = qtest::ConnectLoopbackWithin(mMasterPort, 20s);
    if (fd < 0) return false;
    bool open = qtest::WaitUntil(
        [&] {
            Message m;
            return MasterRequest(fd, ControlMessage(0x10), "session query",
                                 [](const Message &r) { return r.type == 0x0C && r.payload.size() == 6 && r.payload[4] == 0x10; },
                                 &m) &&
                   m.payload[5] == 1;
        },
        30s);
    close(fd);
    return open;
}

void Soak::Command(const std::string &line) {
    std::lock_guard<std::mutex> lock(mCommandMutex);
    mProcess->WriteInput(line);
}

// Reads until a message matches (unsolicited program messages are taken
// care of on the way). A timeout is a deadlock.
Read Soak::Await(int fd, const char *what, const std::function<bool(const Message &)> &match, Message *out) {
    const auto since = Clock::now();
    const auto deadline = since + kAnswerBound;
    for (;;) {
        Message message;
        Read result = ReadOne(fd, message, deadline);
        if (result == Read::kTimeout) {
            Note(what, since);
            return result;
        }
        if (result == Read::kClosed) {
            mFigures.closedByService++;
            return result;
        }
        Unsolicited(message);
        if (match(message)) {
            if (out != nullptr) *out = std::move(message);
            return Read::kGot;
        }
    }
}

bool Soak::MasterRequest(int fd, const Bytes &message, const char *what, const std::function<bool(const Message &)> &match,
                         Message *out) {
    if (!qtest::WriteAll(fd, message)) return false;
    return Await(fd, what, match, out) == Read::kGot;
}

void Soak::Unsolicited(const Message &message) {
    if (message.type == 0xFC && message.payload.size() == 6 && message.payload[4] == 0x0D) {
        mFigures.programOutcomes++;
        if (message.payload[5] & 4) mFigures.programsCancelled++;
        mProgramsRunning = 0;
    }
}

// One PTP transaction from the master; false when the connection is gone.
bool Soak::Ptp(int fd, uint16_t code, const std::vector<uint32_t> &params, Bytes *data, uint16_t *response,
               uint8_t relay) {
    // Far from the ids the viewers and the relays use: made-up responses to
    // their requests come to the master too, and are told apart by id.
    static std::atomic<uint32_t> transaction{0x10000};
    const uint32_t id = transaction++;
    mFigures.ptpRequests++;
    const Bytes request = qtest::Message(0x0A, qtest::PtpCommand(code, id, params));
    if (!qtest::WriteAll(fd, relay != 0 ? Relay(relay, request) : request)) return false;
    data->clear();
    bool inData = false, first = true;
    for (;;) {
        Message message;
        Read result = Await(fd, "PTP request", [](const Message &m) { return m.type == 0x0A || m.type == 0x0B; },
                            &message);
        if (result != Read::kGot) return false;
        if (message.type == 0x0A && message.payload.size() >= 12) {
            uint16_t type = bytes_to_uint16(message.payload.data() + 4);
            // Session Not Open, made up while the camera is away, carries the
            // bridge's own counter instead of the requester's id.
            const bool ours = bytes_to_uint32(message.payload.data() + 8) == id ||
                              (type == 3 && bytes_to_uint16(message.payload.data() + 6) == 0x2003);
            if (!ours) {
                mFigures.foreignResponses++;
                inData = false;
                continue;
            }
            if (type == 3) {
                *response = bytes_to_uint16(message.payload.data() + 6);
                mFigures.ptpAnswered++;
                return true;
            }
            inData = type == 2;
            first = true;
        }
        if (!inData) continue;
        size_t skip = first && message.type == 0x0A ? 12 : 0;
        first = false;
        if (message.payload.size() > skip) data->insert(data->end(), message.payload.begin() + static_cast<long>(skip), message.payload.end());
    }
}

bool Soak::Download(int fd, std::mt19937 &random) {
    Bytes data;
    uint16_t response = 0;
    if (!Ptp(fd, kOpGetObjectHandles, {0xFFFFFFFF, 0, 0}, &data, &response)) return false;
    if (response != kResponseOk || data.size() < 4) return true;
    uint32_t count = bytes_to_uint32(data.data());
    if (count == 0 || data.size() < 4 + 4ull * count) return true;
    uint32_t handle = bytes_to_uint32(data.data() + 4 + 4 * (random() % count));
    if (!Ptp(fd, kOpGetObjectInfo, {handle}, &data, &response)) return false;
    if (response != kResponseOk) return true;
    const std::string name = PtpString(data, 52);
    if (!Ptp(fd, kOpGetObject, {handle}, &data, &response)) return false;
    if (response != kResponseOk) {
        mFigures.interruptedDownloads++;
        return true;
    }
    mFigures.downloads++;
    mFigures.downloadedBytes += static_cast<long>(data.size());
    auto file = mCard.find(name);
    if (file == mCard.end() || file->second != data) {
        mFigures.mismatches++;
        Fail("download of handle 0x%08X (\"%s\", %zu bytes) differs from the card", handle, name.c_str(), data.size());
    }
    return true;
}

// A burst of live-view frames as an app shows them (a few dozen a second),
// every third one relayed with copies to the viewers. Every frame the camera
// delivered must be whole.
bool Soak::LiveView(int fd, std::mt19937 &random) {
    mFigures.liveViewBursts++;
    const int frames = 5 + static_cast<int>(random() % 20);
    for (int i = 0; i < frames && Running(); ++i) {
        Bytes frame;
        uint16_t response = 0;
        const bool relayed = i % 3 == 0;
        if (relayed) mFigures.liveViewRelayed++;
        if (!Ptp(fd, kOpGetViewFinderData, {kViewFinderParameter}, &frame, &response, relayed ? 0xA1 : 0)) return false;
        if (response != kResponseOk) {
            mFigures.liveViewRefused++;  // busy, or the camera away
        } else if (!GoodFrame(frame.data(), frame.size())) {
            mFigures.liveViewBad++;
            Fail("live-view frame of %zu bytes is not a whole frame", frame.size());
        } else {
            mFigures.liveViewFrames++;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 40));
    }
    return true;
}

bool Soak::CaptureProgram(int fd, std::mt19937 &random) {
    // An outcome sent while no master was connected is lost; after a while
    // the program is taken to be over.
    if (mProgramsRunning.load() != 0 && Clock::now() - mProgramSince < 30s) return true;
    // feedback, sleep, GetDeviceInfo, feedback; run twice, a second apart.
    Bytes steps;
    auto append = [&](const Bytes &b) { steps.insert(steps.end(), b.begin(), b.end()); };
    Bytes feedback = {13, 0, 0, 0, 7, 8, 0, 0, 0, 0x42, 's', 'o', 'a'};
    append(feedback);
    Bytes sleep = {9, 0, 0, 0, 0x0E, 0, 0, 0, 0};
    float seconds = 0.7f;
    uint32_t bits;
    memcpy(&bits, &seconds, sizeof bits);
    uint32_to_bytes(bits, sleep.data() + 5);
    append(sleep);
    Bytes ptp = {17, 0, 0, 0, 0x0A};
    Bytes command = qtest::PtpCommand(kOpGetDeviceInfo, 0);
    ptp.insert(ptp.end(), command.begin(), command.end());
    append(ptp);
    append(feedback);
    Bytes program(4);
    uint32_to_bytes(static_cast<uint32_t>(11 + steps.size()), program.data());
    program.insert(program.end(), {0x20, 1, 0, 0, 0, 1, 0});
    program.insert(program.end(), steps.begin(), steps.end());

    mFigures.programs++;
    // Set before the upload: the outcome may come before the answer to it.
    mProgramsRunning = 1;
    mProgramSince = Clock::now();
    Message reply;
    if (!MasterRequest(fd, qtest::Message(0x0D, program), "capture program upload",
                       [](const Message &m) { return m.type == 0x0C && m.payload.size() == 6 && m.payload[4] == 0x0D; },
                       &reply))
        return false;
    if (reply.payload[5] != 0x20) {  // busy or refused: no outcome comes for this one
        if ((reply.payload[5] & 2) == 0) mProgramsRunning = 0;
        return true;
    }
    if (random() % 2 == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200 + random() % 800));
        mFigures.controls++;
        Message answer;
        if (!MasterRequest(fd, ControlMessage(0xE0), "cancel",
                           [](const Message &m) { return m.type == 0x0C && m.payload.size() == 6 && m.payload[4] == 0xE0; },
                           &answer))
            return false;
        if (answer.payload[5] == 1) mFigures.cancelsGiven++;
    }
    // The outcome comes within the program's run time (or the connection
    // goes, and the outcome with it).
    if (mProgramsRunning.load() == 0) return true;
    return Await(fd, "capture program outcome", [this](const Message &) { return mProgramsRunning.load() == 0; },
                 nullptr) == Read::kGot;
}

bool Soak::Malformed(int fd, std::mt19937 &random) {
    mFigures.malformed++;
    Bytes message;
    switch (random() % 7) {
    case 0: message = qtest::Message(0x0C, {0xFF, 0, 0, 0, 0x30}); break;  // inner length past the end
    case 1: message = qtest::Message(0x0C, {1, 2}); break;                 // shorter than a control header
    case 2: message = qtest::Message(0x33, {1, 2, 3}); break;              // unknown type
    case 3: message = Relay(0xA1, {0xFF, 0xFF, 0, 0, 0x0A}); break;       // embedded length past the end
    case 4: {                                                              // random bytes as a relay
        Bytes junk(random() % 64);
        for (uint8_t &b : junk) b = static_cast<uint8_t>(random());
        message = qtest::Message(0x0F, junk);
        break;
    }
    case 5: {  // a program whose length field lies: refused with flag 1
        Message reply;
        return MasterRequest(fd, qtest::Message(0x0D, {99, 0, 0, 0, 0x20, 0, 0, 0, 0, 0, 0}), "malformed program",
                             [](const Message &m) { return m.type == 0x0C && m.payload.size() == 6 && m.payload[4] == 0x0D; },
                             &reply);
    }
    default:
        message = qtest::Message(0x0A, {1, 0, 0, 0, 1, 0});  // a PTP message without a whole container
        break;
    }
    if (!qtest::WriteAll(fd, message)) return false;
    // Ignored or answered: either way the connection still answers.
    mFigures.controls++;
    return MasterRequest(fd, ControlMessage(0x30), "version after a malformed message",
                         [](const Message &m) { return m.type == 0x0C && m.payload.size() == 6 && m.payload[4] == 0x30; });
}

int Soak::ConnectMaster() {
    int fd = -1;
    while (Running() && (fd = qtest::ConnectLoopback(mMasterPort)) < 0) std::this_thread::sleep_for(200ms);
    return fd;
}

void Soak::MasterLoop() {
    std::mt19937 random(mUsb ? 101 : 103);
    while (Running()) {
        int fd = ConnectMaster();
        if (fd < 0) break;
        mFigures.controls++;
        bool alive = MasterRequest(fd, ControlMessage(0x70, {1}), "allow viewers",
                                   [](const Message &m) { return m.type == 0x0C && m.payload.size() == 6 && m.payload[4] == 0x70; });
        while (alive && Running()) {
            Bytes data;
            uint16_t response;
            switch (random() % 13) {
            case 0:
            case 1: alive = Ptp(fd, kOpGetDeviceInfo, {}, &data, &response); break;
            case 2:
            case 3:
            case 4: alive = Download(fd, random); break;
            case 5: {
                mFigures.relaysToCamera++;
                alive = qtest::WriteAll(fd, Relay(0xA1, qtest::Message(0x0A, qtest::PtpCommand(kOpGetDeviceInfo, 77)))) &&
                        Await(fd, "relay to the camera", [](const Message &m) {
                            return m.type == 0x0A && m.payload.size() >= 12 && bytes_to_uint16(m.payload.data() + 4) == 3;
                        }, nullptr) == Read::kGot;
                break;
            }
            case 6: {
                // Through the viewer queue: every viewer gets copies of the data.
                mFigures.relaysToViewers++;
                const uint32_t handle = random() % 4 == 0 ? 0xDEAD : 1 + random() % 3;
                Bytes embedded = random() % 2 ? qtest::Message(0x0A, qtest::PtpCommand(kOpGetObject, 5, {handle}))
                                              : ControlMessage(0x42, {'h', 'i'});
                alive = MasterRequest(fd, Relay(0xA0, embedded), "relay through the viewer queue",
                                      [](const Message &m) { return m.type == 0x0F && m.payload.size() == 1; });
                break;
            }
            case 7:
            case 8: {
                static const uint8_t codes[] = {0x10, 0x20, 0x30, 0x31, 0x90, 0x80, 0x40};
                uint8_t code = codes[random() % sizeof codes];
                Bytes body = code == 0x80 ? Bytes{'s', 'o', 'a', 'k'} : Bytes{};
                mFigures.controls++;
                alive = MasterRequest(fd, ControlMessage(code, body), "control request",
                                      [code](const Message &m) { return m.type == 0x0C && m.payload.size() >= 5 && m.payload[4] == code; });
                break;
            }
            case 9: alive = CaptureProgram(fd, random); break;
            case 10: alive = LiveView(fd, random); break;
            default: alive = Malformed(fd, random); break;
            }
        }
        close(fd);
    }
}

void Soak::UsurperLoop() {
    std::mt19937 random(mUsb ? 201 : 203);
    while (Running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(4000 + random() % 6000));
        if (!Running()) break;
        int fd = ConnectMaster();
        if (fd < 0) break;
        mFigures.takeovers++;
        mFigures.controls++;
        bool alive = MasterRequest(fd, ControlMessage(0x30), "version (usurper)",
                                   [](const Message &m) { return m.type == 0x0C && m.payload.size() == 6 && m.payload[4] == 0x30; });
        if (alive && random() % 4 == 0) {
            // Refuse viewers for a moment: every viewer is dropped.
            for (uint8_t allow : {0, 1}) {
                mFigures.controls++;
                alive = alive && MasterRequest(fd, ControlMessage(0x70, {allow}), "refuse or allow viewers",
                                               [](const Message &m) { return m.type == 0x0C && m.payload.size() == 6 && m.payload[4] == 0x70; });
                if (allow == 0) {
                    mRefusals++;
                    std::this_thread::sleep_for(1s);
                }
            }
        }
        close(fd);
    }
}

void Soak::ViewerLoop(int index) {
    std::mt19937 random(static_cast<unsigned>(index * 7919 + (mUsb ? 1 : 2)));
    while (Running()) {
        int fd = qtest::ConnectLoopback(mViewerPort);
        if (fd < 0) {
            mFigures.viewerRefusals++;
            std::this_thread::sleep_for(std::chrono::milliseconds(300 + random() % 700));
            continue;
        }
        const std::string title = "viewer-" + std::to_string(index);
        Bytes data(title.begin(), title.end());
        bool alive = qtest::WriteAll(fd, ControlMessage(0xA0, data));
        bool joined = false;
        const auto leave = Clock::now() + std::chrono::milliseconds(2000 + random() % 8000);
        auto since = Clock::now();
        int pending = alive ? 1 : 0;  // control requests waiting for their answer
        Bytes frame;  // a live-view frame's copy being gathered (0xFA, then 0xFB)
        bool gathering = false;
        Clock::time_point nextRequest = Clock::now() + 500ms;
        while (alive && Running() && (Clock::now() < leave || pending > 0)) {
            if (pending == 0 && Clock::now() >= nextRequest) {
                if (random() % 3 == 0) {
                    mFigures.viewerPtp++;
                    alive = qtest::WriteAll(fd, qtest::Message(0x0A, qtest::PtpCommand(kOpGetDeviceInfo, 9)));
                } else {
                    mFigures.viewerControls++;
                    alive = qtest::WriteAll(fd, ControlMessage(0xB0));
                    pending = 1;
                    since = Clock::now();
                }
                nextRequest = Clock::now() + std::chrono::milliseconds(300 + random() % 1500);
            }
            Message message;
            Read result = ReadOne(fd, message, Clock::now() + 200ms);
            if (result == Read::kClosed) {
                if (!joined) mFigures.viewerRefusals++;
                break;
            }
            if (result == Read::kGot) {
                if (message.type == 0x0C && message.payload.size() == 6 &&
                    (message.payload[4] == 0xA0 || message.payload[4] == 0xB0)) {
                    if (message.payload[4] == 0xA0 && !joined) {
                        joined = true;
                        mFigures.viewerJoins++;
                    }
                    pending = 0;
                } else if (message.type == 0x0A && message.payload.size() >= 12 &&
                           bytes_to_uint16(message.payload.data() + 4) == 3) {
                    mFigures.viewerPtpAnswered++;
                } else if (message.type == 0xFA || message.type == 0xFB || message.type == 0xFF) {
                    mFigures.viewerCopies++;
                    // A copy that another starts before it is whole was cut
                    // off (the bridge stops an exchange's copies when a send
                    // fails); one that is whole must be a good frame.
                    if (gathering && message.type != 0xFB) {
                        mFigures.viewerFramesCut++;
                        gathering = false;
                    }
                    if (message.type == 0xFA && message.payload.size() >= 12 &&
                        bytes_to_uint16(message.payload.data() + 6) == kOpGetViewFinderData) {
                        frame = message.payload;
                        gathering = true;
                    } else if (message.type == 0xFB && gathering) {
                        frame.insert(frame.end(), message.payload.begin(), message.payload.end());
                    }
                    if (gathering && frame.size() >= bytes_to_uint32(frame.data())) {
                        gathering = false;
                        if (frame.size() == bytes_to_uint32(frame.data()) && GoodFrame(frame.data() + 12, frame.size() - 12)) {
                            mFigures.viewerFrames++;
                        } else {
                            mFigures.viewerFramesBad++;
                            Fail("a viewer's copy of a live-view frame (%zu bytes, container %u) is not a whole frame",
                                 frame.size(), bytes_to_uint32(frame.data()));
                        }
                    }
                }
            }
            if (pending > 0 && Clock::now() - since > kAnswerBound) {
                Note("viewer control request", since);
                break;
            }
        }
        if (joined) mFigures.viewerLeaves++;
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 1000));
    }
}

// A viewer that sets its title and then stops reading: the broadcasts pile
// up in its socket until the service gives up on it.
void Soak::SlowViewerLoop() {
    while (Running()) {
        int fd = qtest::ConnectLoopback(mViewerPort);
        if (fd < 0) {
            std::this_thread::sleep_for(1s);
            continue;
        }
        int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        const std::string title = "slow";
        qtest::WriteAll(fd, ControlMessage(0xA0, Bytes(title.begin(), title.end())));
        const long refusals = mRefusals.load();
        const auto until = Clock::now() + std::min<std::chrono::seconds>(mDuration / 3, 40s);
        bool dropped = false;
        while (Running() && Clock::now() < until && !dropped) {
            std::this_thread::sleep_for(500ms);
            // Without reading: a peer that closed shows as an error or
            // hang-up on the socket.
            pollfd p{fd, POLLRDHUP, 0};
            if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) dropped = true;
        }
        // Refusing viewers drops every viewer; only a drop without one is
        // the service giving up on a viewer that does not read.
        if (dropped && mRefusals.load() == refusals) mFigures.slowViewersDropped++;
        close(fd);
    }
}

// Peers that announce a message and send only part of it, on either port:
// the service must cut them off instead of holding the connection and the
// announced block for ever.
void Soak::HalfMessageLoop() {
    std::mt19937 random(mUsb ? 301 : 303);
    while (Running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2000 + random() % 3000));
        int fd = qtest::ConnectLoopback(mViewerPort);
        if (fd < 0) continue;
        const long refusals = mRefusals.load();
        Bytes half = {0x00, 0x00, 0x10, 0x00, 0x0A};  // 1 MiB announced
        half.resize(5 + 100 + random() % 1000, 0x55);
        qtest::WriteAll(fd, half);
        const auto since = Clock::now();
        bool closed = false;
        while (Clock::now() - since < kHalfMessageBound) {
            Message message;
            Read result = ReadOne(fd, message, Clock::now() + 500ms);
            if (result == Read::kClosed) {
                closed = true;
                break;
            }
            if (mStop.load() && Clock::now() - since > kHalfMessageBound / 2) break;
        }
        if (closed && mRefusals.load() == refusals) {
            mFigures.halfMessagesCut++;
            long seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - since).count();
            if (seconds > mFigures.longestHalfMessage.load()) mFigures.longestHalfMessage = seconds;
        } else if (!closed && Clock::now() - since >= kHalfMessageBound) {
            mFigures.deadlocks++;
            Fail("a half message on the viewer port held its connection for %llds",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kHalfMessageBound).count()));
        }
        close(fd);
    }
}

void Soak::FaultLoop() {
    std::mt19937 random(mUsb ? 401 : 403);
    const auto period = std::clamp<std::chrono::seconds>(mDuration / 4, 10s, 30s);
    auto nextUnplug = Clock::now() + period;
    while (Running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500 + random() % 3000));
        if (!Running()) break;
        if (Clock::now() >= nextUnplug) {
            mFigures.unplugs++;
            Command("unplug");
            std::this_thread::sleep_for(std::chrono::milliseconds(1000 + random() % 2000));
            Command("replug");
            nextUnplug = Clock::now() + period;
        } else {
            mFigures.busyInjections++;
            Command("busy " + std::to_string(1 + random() % 4));
        }
    }
}

void Soak::SampleLoop() {
    const pid_t pid = mPid;
    while (Running()) {
        long threads = CountEntries("/proc/" + std::to_string(pid) + "/task");
        long peak = mFigures.peakThreads.load();
        if (threads > peak) mFigures.peakThreads = threads;
        std::this_thread::sleep_for(250ms);
    }
}

// One pass of everything once, so that the first measurement sees the
// service with its threads started and its allocator warmed up.
void Soak::Warmup() {
    int fd = ConnectMaster();
    std::mt19937 random(5);
    MasterRequest(fd, ControlMessage(0x70, {1}), "allow viewers",
                  [](const Message &m) { return m.type == 0x0C && m.payload.size() == 6 && m.payload[4] == 0x70; });
    std::vector<int> viewers;
    for (int i = 0; i < kViewers; ++i) {
        int v = qtest::ConnectLoopbackWithin(mViewerPort, 10s);
        if (v >= 0) viewers.push_back(v);
    }
    // The viewers read everything they get while the master works.
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            std::vector<pollfd> polls;
            for (int v : viewers) polls.push_back(pollfd{v, POLLIN, 0});
            if (poll(polls.data(), polls.size(), 100) <= 0) continue;
            uint8_t sink[65536];
            for (const pollfd &p : polls)
                if (p.revents & POLLIN) (void)!recv(p.fd, sink, sizeof sink, MSG_DONTWAIT);
        }
    });
    std::this_thread::sleep_for(500ms);
    MasterRequest(fd, Relay(0xA0, qtest::Message(0x0A, qtest::PtpCommand(kOpGetObject, 5, {3}))), "warm-up relay",
                  [](const Message &m) { return m.type == 0x0F && m.payload.size() == 1; });
    for (int i = 0; i < 4; ++i) Download(fd, random);
    CaptureProgram(fd, random);
    done = true;
    reader.join();
    for (int v : viewers) close(v);
    close(fd);
}

bool Soak::Run() {
    if (!Start()) {
        Fail("the service did not open a camera session");
        ShowOutputTail();
        return false;
    }
    const pid_t pid = mPid = ServicePid();
    Warmup();
    std::this_thread::sleep_for(3s);
    const Sample start = Measure(pid);
    Say("[%s] service pid %d at rest: %ld fds, %ld threads, %ld KiB resident\n", mName.c_str(), pid, start.fds,
        start.threads, start.rssKiB);

    std::vector<std::thread> workers;
    workers.emplace_back(&Soak::MasterLoop, this);
    workers.emplace_back(&Soak::UsurperLoop, this);
    for (int i = 0; i < kViewers + kExtraViewers; ++i) workers.emplace_back(&Soak::ViewerLoop, this, i);
    workers.emplace_back(&Soak::SlowViewerLoop, this);
    workers.emplace_back(&Soak::HalfMessageLoop, this);
    workers.emplace_back(&Soak::FaultLoop, this);
    workers.emplace_back(&Soak::SampleLoop, this);

    const auto end = Clock::now() + mDuration;
    while (Clock::now() < end && mProcess->Running()) {
        std::this_thread::sleep_for(1s);
    }
    mStop = true;
    for (std::thread &worker : workers) worker.join();
    // The fault loop always ends with the camera plugged in; with no program
    // running and every connection closed the service returns to rest.
    const bool same = mProcess->Running() && (!mUsb || FindChild(mProcess->pid(), "Quorvex") == pid);
    if (!same) {
        Fail("the service process ended or was replaced");
        ShowOutputTail();
    }
    if (!WaitForSession()) Fail("no camera session after the run");
    Sample finish;
    qtest::WaitUntil(
        [&] {
            finish = Measure(pid);
            return finish.threads <= start.threads && finish.fds <= start.fds;
        },
        20s);

    const std::string output = mProcess->output();
    for (const char *marker : {"ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "ERROR: LeakSanitizer", "runtime error:"})
        if (output.find(marker) != std::string::npos) Fail("sanitizer report in the service's output (%s)", marker);

    const Figures &f = mFigures;
    Say("[%s] operations over %llds:\n", mName.c_str(), static_cast<long long>(mDuration.count()));
    Say("  PTP requests %ld (answered %ld; %ld made-up responses to others' requests passed over); downloads %ld complete, %.1f MB, %ld interrupted by faults, %ld mismatched\n",
        f.ptpRequests.load(), f.ptpAnswered.load(), f.foreignResponses.load(), f.downloads.load(), f.downloadedBytes.load() / 1e6,
        f.interruptedDownloads.load(), f.mismatches.load());
    Say("  relays to the camera %ld, through the viewer queue %ld; control requests %ld; malformed messages %ld\n",
        f.relaysToCamera.load(), f.relaysToViewers.load(), f.controls.load(), f.malformed.load());
    Say("  capture programs %ld uploaded, %ld outcomes, %ld cancel signals given, %ld cancelled; master takeovers %ld; connections closed by the service %ld\n",
        f.programs.load(), f.programOutcomes.load(), f.cancelsGiven.load(), f.programsCancelled.load(), f.takeovers.load(),
        f.closedByService.load());
    Say("  viewers: %ld joins, %ld leaves, %ld refused or over the limit, %ld control requests, %ld PTP requests (%ld answered), %ld data copies\n",
        f.viewerJoins.load(), f.viewerLeaves.load(), f.viewerRefusals.load(), f.viewerControls.load(),
        f.viewerPtp.load(), f.viewerPtpAnswered.load(), f.viewerCopies.load());
    Say("  slow peers: %ld non-reading viewers dropped, %ld half messages cut off (the longest after %lds)\n",
        f.slowViewersDropped.load(), f.halfMessagesCut.load(), f.longestHalfMessage.load());
    Say("  live view: %ld bursts, %ld frames whole (%ld of them relayed to the viewers), %ld refused (busy or camera away), %ld bad; viewers checked %ld copies, %ld cut off, %ld bad\n",
        f.liveViewBursts.load(), f.liveViewFrames.load(), f.liveViewRelayed.load(), f.liveViewRefused.load(),
        f.liveViewBad.load(), f.viewerFrames.load(), f.viewerFramesCut.load(), f.viewerFramesBad.load());
    Say("  faults: %ld unplug/replug, %ld busy injections\n", f.unplugs.load(), f.busyInjections.load());
    Say("[%s] checks: deadlocks %ld; fds %ld -> %ld; threads %ld -> %ld (peak %ld, bound %ld); resident %ld -> %ld KiB\n",
        mName.c_str(), f.deadlocks.load(), start.fds, finish.fds, start.threads, finish.threads, f.peakThreads.load(),
        kThreadBound, start.rssKiB, finish.rssKiB);

    if (finish.fds > start.fds + kFdSlack) Fail("descriptors grew from %ld to %ld", start.fds, finish.fds);
    if (finish.threads > start.threads + kThreadSlack) Fail("threads grew from %ld to %ld", start.threads, finish.threads);
    if (f.peakThreads.load() > kThreadBound) Fail("%ld threads at the peak, above %ld", f.peakThreads.load(), kThreadBound);
    const long rssSlack = mUsb ? kRssSlackKiB : kSimRssSlackKiB;
    if (finish.rssKiB > start.rssKiB + rssSlack) Fail("resident memory grew from %ld to %ld KiB", start.rssKiB, finish.rssKiB);
    if (f.downloads.load() == 0) Fail("no download completed");
    if (f.viewerJoins.load() == 0) Fail("no viewer joined");
    if (f.liveViewFrames.load() == 0) Fail("no live-view frame arrived");
    if (f.viewerFrames.load() == 0) Fail("no viewer got a copy of a live-view frame");
    return mFailures.empty();
}

}  // namespace

int main(int argc, char **argv) {
    long seconds = 90;
    std::string target = "both";
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = atol(argv[++i]);
        } else if (strcmp(argv[i], "--target") == 0 && i + 1 < argc) {
            target = argv[++i];
        } else {
            fprintf(stderr, "usage: quorvex-soak [--seconds N] [--target sim|usb|both]\n");
            return 2;
        }
    }
    if (seconds < 10 || (target != "sim" && target != "usb" && target != "both")) {
        fprintf(stderr, "quorvex-soak: at least 10 seconds, target sim, usb or both\n");
        return 2;
    }
    if (getenv("QUORVEX_BIN_DIR") == nullptr) {
        std::string self = argv[0];
        size_t slash = self.rfind('/');
        setenv("QUORVEX_BIN_DIR", slash == std::string::npos ? "." : self.substr(0, slash).c_str(), 1);
    }
    signal(SIGPIPE, SIG_IGN);

    std::vector<std::unique_ptr<Soak>> soaks;
    if (target != "usb") soaks.push_back(std::make_unique<Soak>("quorvex-sim", false, std::chrono::seconds(seconds)));
    if (target != "sim") soaks.push_back(std::make_unique<Soak>("Quorvex on usb-sim", true, std::chrono::seconds(seconds)));
    std::vector<std::thread> runs;
    std::atomic<int> failed{0};
    for (auto &soak : soaks)
        runs.emplace_back([&soak, &failed] {
            if (!soak->Run()) failed++;
        });
    for (std::thread &run : runs) run.join();
    Say(failed.load() == 0 ? "soak: all checks passed\n" : "soak: FAILED\n");
    return failed.load() == 0 ? 0 : 1;
}
