#include "service/Log.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>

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

void Log(int level, long threadId, const char * /*file*/, const char *function, int line,
         const char *format, ...) {
    // The output is only touched with the mutex held: another thread may be
    // in the middle of a rotation, closing and reopening the file. A line
    // waits for a writer that is busy, but not for one that is stuck.
    if (!TakeLogLock()) {
        ++mDroppedLines;
        ++mUnreportedDroppedLines;
        return;
    }
    RotateIfFull();
    if (mOutputFile == nullptr) {
        printf("Defaulting output to stdout...\n");
        mOutputFile = stdout;
    }

    if (unsigned long dropped = mUnreportedDroppedLines.exchange(0)) {
        WritePrefix(LOG_LEVEL_WARNING, threadId, __func__, __LINE__);
        fprintf(mOutputFile, "%lu log line(s) dropped: the log stayed busy for %d s\n", dropped,
                kLockWaitSeconds);
    }
    WritePrefix(level, threadId, function, line);
    va_list args;
    va_start(args, format);
    vfprintf(mOutputFile, format, args);
    va_end(args);
    fputc('\n', mOutputFile);
    fflush(mOutputFile);

    if (pthread_mutex_unlock(&mLogMutex) != 0) fputs("Failed to unlock log mutex.\n", stdout);
}

unsigned long LogDroppedLines() { return mDroppedLines.load(); }
