#include "service/Log.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

constexpr long kRotateAtBytes = 128000;
constexpr size_t kPathCapacity = 512;
// How long a line waits for the log lock. Only a stuck writer (an output
// that does not drain) holds it this long; the line is then dropped.
constexpr int kLockWaitSeconds = 1;

FILE *mOutputFile = nullptr;
long mMaxFileLength = -1;
char mFilePath[kPathCapacity];
char mBackupFilePath[kPathCapacity];
pthread_mutex_t mLogMutex = PTHREAD_MUTEX_INITIALIZER;
// Lines dropped because the lock stayed busy: all of them, and those not
// yet reported in the log.
std::atomic<unsigned long> mDroppedLines{0};
std::atomic<unsigned long> mUnreportedDroppedLines{0};

// Repeats: a line identical to the one before it (same level, place and
// text; the thread and time may differ) is counted instead of written, so
// that a client repeating a refused request for minutes costs one line and a
// count, not the whole log. The count is written as a line of its own when a
// different line comes, when the repeats have gone on for the window (then
// the line is written again and counting starts afresh), and on request.
constexpr size_t kLineCapacity = 1024;  // longer texts are compared whole
constexpr long kDefaultRepeatWindowMs = 30000;
std::atomic<long> mRepeatWindowMs{kDefaultRepeatWindowMs};
struct LastLine {
    int level = 0;
    std::string function;
    int line = 0;
    std::string text;
    long threadId = 0;
    struct timespec writtenAt = {0, 0};  // monotonic
    unsigned long repeats = 0;           // not yet reported
};
LastLine mLast;
// Set while the output reports write errors, so a full disk is reported
// once per spell rather than once per line.
bool mOutputFailing = false;

bool TakeLogLock() {
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += kLockWaitSeconds;
    for (;;) {
        int result = pthread_mutex_timedlock(&mLogMutex, &deadline);
        if (result == 0) return true;
        if (result != EINTR) return false;
    }
}

void WritePrefix(int level, long threadId, const char *function, int line) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct tm local;
    time_t seconds = now.tv_sec;
    localtime_r(&seconds, &local);
    fprintf(mOutputFile, "%s: %d:%02d:%02d:%03ld - (%ld) %s:%d: ", LogLevelString(level), local.tm_hour,
            local.tm_min, local.tm_sec, static_cast<long>(now.tv_usec / 1000), threadId, function, line);
}

// Moves a full log aside to the "_prev" name and starts an empty file.
// Called with the log mutex held.
void RotateIfFull() {
    if (mMaxFileLength <= 0 || mOutputFile == nullptr) return;
    long position = ftell(mOutputFile);
    if (position < mMaxFileLength) return;
    printf("Move to backup file\n");
    fclose(mOutputFile);
    if (rename(mFilePath, mBackupFilePath) != 0)
        printf("Move to backup failed: %s\n", strerror(errno));
    // A failed reopen leaves no output; the next line falls back to stdout.
    mOutputFile = fopen(mFilePath, "w+");
}

}  // namespace

const char *LogLevelString(int level) {
    switch (level) {
    case LOG_LEVEL_TRACE: return "TRACE  ";
    case LOG_LEVEL_DEBUG: return "DEBUG  ";
    case LOG_LEVEL_INFO: return "INFO   ";
    case LOG_LEVEL_WARNING: return "WARNING";
    case LOG_LEVEL_ERROR: return "ERROR  ";
    default: return "UNKNOWN";
    }
}

long LogThreadId() { return static_cast<long>(syscall(SYS_gettid)); }

int SetLogFile(const char *path, const char *mode) {
    printf("Open file %s with mode '%s'\n", path, mode);
    fflush(stdout);
    FILE *file = fopen(path, mode);
    if (file == nullptr) return 0;
    pthread_mutex_lock(&mLogMutex);
    mOutputFile = file;
    mMaxFileLength = kRotateAtBytes;
    // Both names must fit their buffers; a longer path is logged to but
    // never rotated (the rename of an empty name fails).
    static const char kSuffix[] = "_prev";
    size_t length = strlen(path);
    if (length + sizeof kSuffix <= kPathCapacity) {
        memcpy(mFilePath, path, length + 1);
        memcpy(mBackupFilePath, path, length);
        memcpy(mBackupFilePath + length, kSuffix, sizeof kSuffix);
    }
    pthread_mutex_unlock(&mLogMutex);
    return 1;
}

void SetLogFd(FILE *stream) {
    pthread_mutex_lock(&mLogMutex);
    mOutputFile = stream;
    pthread_mutex_unlock(&mLogMutex);
}

namespace {

long MillisecondsSince(const struct timespec &then) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - then.tv_sec) * 1000L + (now.tv_nsec - then.tv_nsec) / 1000000L;
}

// Writes the count of a run of repeats, if any. Called with the log mutex
// held and an output.
void ReportRepeats() {
    if (mLast.repeats == 0) return;
    WritePrefix(mLast.level, mLast.threadId, mLast.function.c_str(), mLast.line);
    fprintf(mOutputFile, "(the line above repeated %lu times)\n", mLast.repeats);
    mLast.repeats = 0;
}

// Flushes the output; a failed write is reported on standard output (the
// router's system log) with the error of that write, once per spell.
void FlushOutput() {
    const bool failed = fflush(mOutputFile) != 0 || ferror(mOutputFile) != 0;
    const int error = errno;
    if (failed && !mOutputFailing && mOutputFile != stdout) {
        printf("Writing the log failed: %s\n", strerror(error));
        fflush(stdout);
    }
    mOutputFailing = failed;
    if (failed) clearerr(mOutputFile);
}

}  // namespace

void Log(int level, long threadId, const char * /*file*/, const char *function, int line,
         const char *format, ...) {
    // The text first, outside the lock: it decides whether the line is a
    // repeat of the one before.
    char local[kLineCapacity];
    char *text = local;
    va_list args;
    va_start(args, format);
    int length = vsnprintf(local, sizeof local, format, args);
    va_end(args);
    if (length < 0) {
        local[0] = '\0';
        length = 0;
    } else if (static_cast<size_t>(length) >= sizeof local) {
        char *whole = static_cast<char *>(malloc(static_cast<size_t>(length) + 1));
        if (whole != nullptr) {
            va_start(args, format);
            vsnprintf(whole, static_cast<size_t>(length) + 1, format, args);
            va_end(args);
            text = whole;
        } else {
            length = static_cast<int>(sizeof local) - 1;  // cut rather than lost
        }
    }
    if (function == nullptr) function = "";

    // The output is only touched with the mutex held: another thread may be
    // in the middle of a rotation, closing and reopening the file. A line
    // waits for a writer that is busy, but not for one that is stuck.
    if (!TakeLogLock()) {
        ++mDroppedLines;
        ++mUnreportedDroppedLines;
        if (text != local) free(text);
        return;
    }
    RotateIfFull();
    if (mOutputFile == nullptr) {
        printf("Defaulting output to stdout...\n");
        mOutputFile = stdout;
    }

    const bool same = level == mLast.level && line == mLast.line && mLast.function == function &&
                      mLast.text.size() == static_cast<size_t>(length) &&
                      memcmp(mLast.text.data(), text, static_cast<size_t>(length)) == 0;
    if (same && MillisecondsSince(mLast.writtenAt) < mRepeatWindowMs.load()) {
        ++mLast.repeats;
        mLast.threadId = threadId;
    } else {
        ReportRepeats();
        if (unsigned long dropped = mUnreportedDroppedLines.exchange(0)) {
            WritePrefix(LOG_LEVEL_WARNING, threadId, __func__, __LINE__);
            fprintf(mOutputFile, "%lu log line(s) dropped: the log stayed busy for %d s\n", dropped,
                    kLockWaitSeconds);
        }
        WritePrefix(level, threadId, function, line);
        fwrite(text, 1, static_cast<size_t>(length), mOutputFile);
        fputc('\n', mOutputFile);
        FlushOutput();
        if (!same) {
            try {
                mLast.function = function;
                mLast.text.assign(text, static_cast<size_t>(length));
                mLast.level = level;
                mLast.line = line;
            } catch (...) {
                mLast.level = 0;  // no memory for the copy: no line counts as its repeat
            }
        }
        mLast.threadId = threadId;
        clock_gettime(CLOCK_MONOTONIC, &mLast.writtenAt);
    }
    if (text != local) free(text);

    if (pthread_mutex_unlock(&mLogMutex) != 0) fputs("Failed to unlock log mutex.\n", stdout);
}

void LogReportRepeats() {
    if (!TakeLogLock()) return;
    if (mOutputFile != nullptr && mLast.repeats != 0) {
        ReportRepeats();
        FlushOutput();
    }
    pthread_mutex_unlock(&mLogMutex);
}

void LogSetRepeatWindowMs(long milliseconds) {
    mRepeatWindowMs = milliseconds >= 0 ? milliseconds : kDefaultRepeatWindowMs;
}

unsigned long LogDroppedLines() { return mDroppedLines.load(); }
