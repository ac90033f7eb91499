// Capture-program executor.
//
// One program runs at a time, on a capture-program thread of its own, so
// that timed shots keep their rhythm whatever the network does. A second
// thread, the feedback writer, forwards the program's feedback messages to
// the master; the capture-program thread hands them over through a pipe and
// never waits on the network for them. A cancel request sets a flag and
// writes a byte into the cancel pipe, which wakes a pause in progress.
//
// The running type is the marker that a program runs: it is set when a
// program is accepted and cleared when it has ended, and only one upload can
// claim it.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "link/ExecutorInternal.h"
#include "link/HwPtp.h"
#include "link/ProgramFormat.h"
#include "net/SocketController.h"
#include "service/Log.h"
#include "service/ServiceEnv.h"
#include "service/Thread.h"
#include "transport/ByteOrder.h"
#include "transport/Usb.h"

namespace {

constexpr uint8_t kStatusFailed = 1;
constexpr uint8_t kStatusBusy = 2;
constexpr uint8_t kStatusCancelled = 4;

constexpr uint8_t kOobCaptureProgram = 0x0D;
constexpr uint32_t kOobLength = 6;

constexpr uint16_t kResponseOk = 0x2001;
constexpr uint16_t kResponseVendorOk = 0xA200;
constexpr uint16_t kResponseDeviceBusy = 0x2019;
constexpr uint16_t kResponseVendorBusy = 0xA102;

// Program type of the running program; 0 while none runs.
std::atomic<uint8_t> mMostRecentDelayType{0};
// Programs accepted whose out-of-band report has not been sent yet (two for
// a moment, when the next program is accepted while the last one reports).
std::atomic<int> mProgramsActive{0};
// Set by a cancel request, cleared when a program is accepted.
std::atomic<uint8_t> mCancelDelayFlag{0};

// The cancel pipe. A fresh one is made for every accepted program; the last
// one stays open after its program ends, so a late cancel still finds it.
// Replacing the pipe and writing the cancel byte hold mInterruptPipeMutex, so
// a cancel never writes to a descriptor number that was closed and reused
// meanwhile. The read end is only waited on by the running program, and the
// pipe is only replaced while no program runs.
std::atomic<int> mInterruptReadFd{-1};
std::atomic<int> mInterruptWriteFd{-1};
std::mutex mInterruptPipeMutex;

// The running program's feedback pipe: the capture-program thread writes the
// write end, the feedback writer thread reads the read end (its own copy of
// the descriptor, so a writer still draining an ended program never touches
// the next program's pipe).
std::atomic<int> mDelayFeedbackReadFd{-1};
std::atomic<int> mDelayFeedbackWriteFd{-1};

std::atomic<CaptureStepRelay> mStepRelay{HandlePtpMessageRelay};

// Sends an out-of-band message to the current master: length 6, code, status.
int SendOobMessage(uint8_t code, uint8_t status) {
    uint8_t payload[kOobLength];
    uint32_to_bytes(kOobLength, payload);
    payload[4] = code;
    payload[5] = status;
    return SendNetworkMessageToMaster(kMsgOutOfBand, payload, sizeof payload) == 1 ? 1 : -1;
}

void CloseDescriptor(std::atomic<int> &descriptor) {
    int fd = descriptor.exchange(-1);
    if (fd >= 0) close(fd);
}

// Closes the previous cancel pipe and makes a new one. Returns 1, or 0 when
// no pipe can be made. The write end never blocks: a pipe already full of
// cancel bytes is woken up all the same.
int InitializeDelayInterrupt() {
    std::lock_guard<std::mutex> lock(mInterruptPipeMutex);
    CloseDescriptor(mInterruptReadFd);
    CloseDescriptor(mInterruptWriteFd);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        LOG_ERROR("cannot make the cancel pipe: %s", strerror(errno));
        return 0;
    }
    int flags = fcntl(fds[1], F_GETFL);
    if (flags < 0 || fcntl(fds[1], F_SETFL, flags | O_NONBLOCK) != 0) {
        close(fds[0]);
        close(fds[1]);
        return 0;
    }
    mInterruptReadFd = fds[0];
    mInterruptWriteFd = fds[1];
    return 1;
}

timespec MonotonicNow() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

timespec AddTime(timespec at, int64_t seconds, int64_t microseconds) {
    at.tv_sec += static_cast<time_t>(seconds);
    at.tv_nsec += static_cast<long>(microseconds * 1000);
    while (at.tv_nsec >= 1000000000L) {
        at.tv_nsec -= 1000000000L;
        at.tv_sec += 1;
    }
    return at;
}

// Nanoseconds from now until deadline; 0 once it has passed.
int64_t NanosecondsUntil(const timespec &deadline) {
    timespec now = MonotonicNow();
    int64_t nanoseconds = (static_cast<int64_t>(deadline.tv_sec) - now.tv_sec) * 1000000000LL +
                          (deadline.tv_nsec - now.tv_nsec);
    return nanoseconds > 0 ? nanoseconds : 0;
}

// Set once the service stops its capture programs (HwPtp_StopCapturePrograms);
// never cleared.
std::atomic<uint8_t> mShutdownFlag{0};
// Usb_LinkClosures() when the running program was accepted: a different
// value means the camera it was started for has gone.
std::atomic<uint32_t> mLinkClosuresAtStart{0};

// The longest a program's wait goes without looking at the link: an
// unplugged camera (its link closed) ends a wait within this, a cancel or a
// shutdown at once through the cancel pipe.
constexpr int64_t kWaitSliceNanoseconds = 50000000;

// Why a program must stop now: kStatusCancelled after a cancel request or a
// shutdown, kStatusFailed when the camera link was closed since the program
// started; 0 while it may go on.
uint8_t StopReason() {
    if (mCancelDelayFlag.load() || mShutdownFlag.load()) return kStatusCancelled;
    if (Usb_LinkClosures() != mLinkClosuresAtStart.load()) return kStatusFailed;
    return 0;
}

// Every wait of a program: waits until deadline, or until the program must
// stop. Returns 0 when the deadline came, otherwise StopReason(). The cancel
// byte is never read back, so once a program has been cancelled every
// further wait of it returns at once. Interrupted waits carry on to the same
// deadline.
//
// The wait watches the cancel pipe in slices of at most 50 ms, checking the
// link between them. The kernel may end a readiness wait later than asked,
// by up to a thousandth of its length; the last slice therefore asks for a
// five-hundredth less than is left, and the rest is waited out in ever
// shorter waits, so the pause ends at its deadline, never before it and
// within the scheduler's ordinary slack after it.
uint8_t WaitUntil(const timespec &deadline) {
    for (;;) {
        if (uint8_t reason = StopReason()) return reason;
        int64_t left = NanosecondsUntil(deadline);
        if (left == 0) return 0;
        int64_t wait = left > kWaitSliceNanoseconds ? kWaitSliceNanoseconds : left - left / 500;
        timespec timeout = {static_cast<time_t>(wait / 1000000000LL), static_cast<long>(wait % 1000000000LL)};
        pollfd cancel{mInterruptReadFd.load(), POLLIN, 0};
        int ready = ppoll(&cancel, cancel.fd >= 0 ? 1 : 0, &timeout, nullptr);
        if (ready > 0) {
            // The pipe only says "look at the flags"; a byte left over from
            // an earlier program's cancel (the pipe is fresh per program, so
            // only in a race) must not spin the wait.
            if (uint8_t reason = StopReason()) return reason;
            timespec pause = {0, static_cast<long>(wait)};
            nanosleep(&pause, nullptr);
        } else if (ready < 0 && errno != EINTR) {
            // The wait itself failed; keep the rhythm without the wake-up.
            timespec pause = {0, static_cast<long>(wait < 10000000 ? wait : 10000000)};
            nanosleep(&pause, nullptr);
        }
    }
}

// A sleep step: a float number of seconds.
uint8_t HandleSleep(float seconds) {
    SleepParts parts = SplitSleepSeconds(seconds);
    return WaitUntil(AddTime(MonotonicNow(), parts.seconds, parts.microseconds));
}

// The initial delay and the intervals: whole seconds. They end on a cancel,
// a shutdown or a lost camera like every other wait, so a program holds its
// slot no longer than its owner wants it to.
uint8_t SleepWholeSeconds(unsigned seconds) { return WaitUntil(AddTime(MonotonicNow(), seconds, 0)); }

// Feedback messages dropped because the pipe was full, counted for the log.
std::atomic<unsigned> mDroppedFeedback{0};

// Set while a feedback writer thread runs. The end of a program waits on
// it so that its out-of-band report follows every feedback message, not
// some of them; the wait is bounded because a master that stopped reading
// holds each send up to its time limit.
std::mutex mWriterMutex;
std::condition_variable mWriterEnded;
bool mWriterRunning = false;
constexpr auto kWriterDrainLimit = std::chrono::seconds(5);

// Notifies under the lock: once the end of a program has seen the writer
// stop, the writer is done with the condition variable too.
void SetWriterRunning(bool running) {
    std::lock_guard<std::mutex> lock(mWriterMutex);
    mWriterRunning = running;
    if (!running) mWriterEnded.notify_all();
}

void WaitForWriterToDrain() {
    std::unique_lock<std::mutex> lock(mWriterMutex);
    if (!mWriterEnded.wait_for(lock, kWriterDrainLimit, [] { return !mWriterRunning; }))
        LOG_WARNING("feedback still being sent when the program's end is reported");
}

// Writes a whole feedback message into the feedback pipe without ever
// waiting: the write end is non-blocking and a message (at most 1024 bytes,
// below PIPE_BUF) goes in whole or not at all. When the pipe is full (the
// master reads slowly and the writer thread is still sending), the newest
// message is dropped and counted; the program keeps its rhythm.
void WriteFeedback(const uint8_t *message, uint32_t length) {
    int fd = mDelayFeedbackWriteFd.load();
    ssize_t n;
    do {
        n = write(fd, message, length);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(length)) return;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        unsigned dropped = ++mDroppedFeedback;
        LOG_WARNING("feedback message of %u bytes dropped: the master is not keeping up (%u dropped so far)",
                    length, dropped);
        return;
    }
    LOG_WARNING("feedback message lost: %s", n < 0 ? strerror(errno) : "short write");
}

// Body of the feedback writer thread: forwards every whole feedback message
// from the pipe to the master as a type 0xF7 message, unchanged, until the
// capture-program thread closes its end.
void *WriteFeedbackMessagesFunction(void *context) {
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(context));
    uint8_t buffer[kMaxFeedbackLength];
    uint32_t held = 0;
    for (;;) {
        // held < sizeof buffer here: a full buffer always starts with a
        // whole message (none is longer), which the loop below sends.
        ssize_t n = read(fd, buffer + held, sizeof buffer - held);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        held += static_cast<uint32_t>(n);
        while (held >= kMinFeedbackLength) {
            uint32_t length = bytes_to_uint32(buffer);
            if (length < kMinFeedbackLength || length > sizeof buffer) {
                // Only checked messages are written here; anything else
                // means the stream lost its framing, and it is dropped.
                LOG_ERROR("feedback stream out of step, %u bytes dropped", held);
                held = 0;
                break;
            }
            if (held < length) break;
            SendNetworkMessageToMaster(kMsgFeedback, buffer, length);
            memmove(buffer, buffer + length, held - length);
            held -= length;
        }
    }
    int expected = fd;
    mDelayFeedbackReadFd.compare_exchange_strong(expected, -1);
    close(fd);
    SetWriterRunning(false);
    return nullptr;
}

// Makes the feedback pipe and starts its writer thread. Returns false (with
// nothing left open) when either fails.
bool StartFeedbackWriter() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        LOG_ERROR("cannot make the feedback pipe: %s", strerror(errno));
        return false;
    }
    int flags = fcntl(fds[1], F_GETFL);
    if (flags < 0 || fcntl(fds[1], F_SETFL, flags | O_NONBLOCK) != 0) {
        LOG_ERROR("cannot make the feedback pipe non-blocking: %s", strerror(errno));
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    mDelayFeedbackReadFd = fds[0];
    mDelayFeedbackWriteFd = fds[1];
    SetWriterRunning(true);
    if (Thread_StartDetached(WriteFeedbackMessagesFunction,
                             reinterpret_cast<void *>(static_cast<intptr_t>(fds[0]))) != 0) {
        LOG_ERROR("cannot start the feedback writer thread");
        SetWriterRunning(false);
        CloseDescriptor(mDelayFeedbackReadFd);
        CloseDescriptor(mDelayFeedbackWriteFd);
        return false;
    }
    return true;
}

// Sends one PTP step to the camera. Returns the flags it ends the program
// with: none when the camera answered OK.
uint8_t RunPtpStep(const uint8_t *program, const CaptureStep &step) {
    uint16_t response = 0;
    int written = mStepRelay.load()(program + step.body, step.bodyLength, &response);
    if (written < 0) {
        // The relay could not lock the camera or the transport failed: the
        // link is given up and the supervisor opens a new session. The link
        // is closed under the transport lock, so an exchange another thread
        // has in progress ends first instead of losing the link mid-way.
        LOG_WARNING("PTP step failed (response 0x%04x), closing the camera link", response);
        HwPtp_UsbReset();
        HwPtp_UsbClosed();
        return kStatusFailed;
    }
    // A step whose busy repeats (or whose wait for the camera) a cancel
    // request or the service stopping ended is cancelled, not failed.
    if (CaptureProgramCancelled() && (response == kResponseDeviceBusy || response == kResponseVendorBusy))
        return kStatusCancelled;
    if (response != kResponseOk && response != kResponseVendorOk) {
        LOG_WARNING("PTP step answered 0x%04x", response);
        return kStatusFailed;
    }
    if (static_cast<uint32_t>(written) != step.bodyLength)
        LOG_WARNING("PTP step of %u bytes reported %d written", step.bodyLength, written);
    return 0;
}

// Walks every pass of the program. Returns the flags the program ends with.
uint8_t RunPasses(const uint8_t *program, const CaptureProgramHeader &header) {
    for (uint32_t pass = 0; pass <= header.repeatCount; ++pass) {
        uint32_t position = kProgramHeaderLength;
        while (position < header.length) {
            CaptureStep step;
            int check = ReadCaptureStep(program, header.length, position, &step);
            if (check != kProgramUsable) {
                // Checked before the program was accepted; cannot happen.
                LOG_ERROR("step at %u unusable: %s", position, ProgramCheckText(check));
                return kStatusFailed;
            }
            if (uint8_t reason = StopReason()) return reason;
            switch (step.kind) {
            case kStepSleep:
                if (uint8_t reason = HandleSleep(step.seconds)) return reason;
                break;
            case kStepFeedback:
                WriteFeedback(program + step.body, step.bodyLength);
                break;
            case kStepPtp:
                if (uint8_t flags = RunPtpStep(program, step)) return flags;
                break;
            default:
                LOG_WARNING("unknown step kind %u at %u", step.kind, position);
                return kStatusFailed;
            }
            position = step.next;
        }
        if (pass < header.repeatCount) {
            if (uint8_t reason = SleepWholeSeconds(header.interval)) return reason;
        }
    }
    // A cancel that came while the last step ran (its exchange, or a
    // feedback message) still cancels: the program has not reported
    // completion yet.
    return StopReason();
}

// Ends a program: releases the copy, closes the feedback pipe's write end,
// waits for the writer to drain what is left and end, clears the running type
// and reports the outcome. The running type is cleared before the report goes
// out, so an app that uploads its next program on receiving it is never
// refused as busy.
void EndProgram(uint8_t *program, uint8_t type, uint8_t flags) {
    free(program);
    CloseDescriptor(mDelayFeedbackWriteFd);
    WaitForWriterToDrain();
    const uint8_t status = static_cast<uint8_t>(type | flags);
    LOG_INFO("capture program 0x%02x ended with status 0x%02x", type, status);
    mMostRecentDelayType = 0;
    SendOobMessage(kOobCaptureProgram, status);
    --mProgramsActive;
}

// Body of the capture-program thread; owns the program copy.
void *HandleDelayRepeatMessageFunction(void *context) {
    auto *program = static_cast<uint8_t *>(context);
    // A write into a pipe whose reader is gone must fail, not kill the
    // service: SIGPIPE stays pending on this thread and is dropped with it.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

    const CaptureProgramHeader header = ReadProgramHeader(program);
    if (!StartFeedbackWriter()) {
        EndProgram(program, header.type, kStatusFailed);
        return nullptr;
    }
    uint8_t flags = SleepWholeSeconds(header.initialDelay);
    if (flags == 0) flags = RunPasses(program, header);
    EndProgram(program, header.type, flags);
    return nullptr;
}

}  // namespace

bool CaptureProgramCancelled() { return mCancelDelayFlag.load() != 0 || mShutdownFlag.load() != 0; }

uint32_t BusyRepeatLimitMilliseconds() {
    static const uint32_t limit = [] {
        long seam = ServiceEnv_BusyRepeatLimitMs();
        return seam >= 0 ? static_cast<uint32_t>(seam) : kBusyRepeatLimitSeconds * 1000;
    }();
    return limit;
}

void SetCaptureStepRelay(CaptureStepRelay relay) {
    mStepRelay = relay != nullptr ? relay : HandlePtpMessageRelay;
}

uint8_t HwPtp_HandleDelayMessage(const uint8_t *program, uint32_t length) {
    if (program == nullptr || length < kProgramHeaderLength) return kStatusFailed;
    if (mShutdownFlag.load()) return static_cast<uint8_t>(program[4] | kStatusFailed);
    const uint8_t running = mMostRecentDelayType.load();
    if (running != 0) return static_cast<uint8_t>(running | kStatusBusy);

    const CaptureProgramHeader header = ReadProgramHeader(program);
    int check = CheckCaptureProgram(program, length);
    if (check != kProgramUsable) {
        LOG_WARNING("capture program 0x%02x refused: %s", header.type, ProgramCheckText(check));
        return static_cast<uint8_t>(header.type | kStatusFailed);
    }

    auto *copy = static_cast<uint8_t *>(malloc(header.length));
    if (copy == nullptr) return kStatusFailed;
    memcpy(copy, program, header.length);

    // Claim the running type; an upload that lost the race is busy.
    uint8_t expected = 0;
    if (!mMostRecentDelayType.compare_exchange_strong(expected, header.type)) {
        free(copy);
        return static_cast<uint8_t>(expected | kStatusBusy);
    }
    mCancelDelayFlag = 0;
    mLinkClosuresAtStart = Usb_LinkClosures();
    ++mProgramsActive;

    if (InitializeDelayInterrupt() != 1 || Thread_StartDetached(HandleDelayRepeatMessageFunction, copy) != 0) {
        LOG_ERROR("cannot start capture program 0x%02x", header.type);
        free(copy);
        --mProgramsActive;
        mMostRecentDelayType = 0;
        return static_cast<uint8_t>(header.type | kStatusFailed);
    }
    LOG_INFO("capture program 0x%02x accepted: %u bytes, repeat %u, delay %u s, interval %u s", header.type,
             header.length, header.repeatCount, header.initialDelay, header.interval);
    return header.type;
}

namespace {

// Writes the wake-up byte into the cancel pipe. 1 when it was written.
int WakeProgram() {
    std::lock_guard<std::mutex> lock(mInterruptPipeMutex);
    int fd = mInterruptWriteFd.load();
    if (fd < 0) return 0;
    const uint8_t cancelByte = 1;
    ssize_t n;
    do {
        n = write(fd, &cancelByte, 1);
    } while (n < 0 && errno == EINTR);
    return n == 1 ? 1 : 0;
}

}  // namespace

int InterruptDelayThread() {
    mCancelDelayFlag = 1;
    return WakeProgram();
}

void HwPtp_StopCapturePrograms() {
    mShutdownFlag = 1;
    WakeProgram();
}

int HwPtp_CaptureProgramRunning() { return mProgramsActive.load() > 0 ? 1 : 0; }
