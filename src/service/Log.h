// Service log: one line per call, with level, time of day, thread and place.
//
// The destination is chosen once at start-up: a file (rotated to a single
// "_prev" companion when it reaches its size limit, so the router's RAM-backed
// /var never fills) or a stream such as standard output.
#pragma once

#include <cstdio>

enum {
    LOG_LEVEL_TRACE = 1,
    LOG_LEVEL_DEBUG = 2,
    LOG_LEVEL_INFO = 4,
    LOG_LEVEL_WARNING = 8,
    LOG_LEVEL_ERROR = 16,
};

// Opens path with the given fopen mode as the log output and turns on
// rotation at 128,000 bytes. Returns 1 when the file was opened, 0 when not.
int SetLogFile(const char *path, const char *mode);

// Makes stream the log output; the rotation limit stays as it was.
void SetLogFd(FILE *stream);

// Writes one line. file is accepted for symmetry with the call sites and not
// printed. A line that finds another thread writing waits for it, at most
// 1 s; a line that would wait longer (the output is stuck) is dropped and
// counted, and the next line written reports how many were dropped.
void Log(int level, long threadId, const char *file, const char *function, int line,
         const char *format, ...) __attribute__((format(printf, 6, 7)));

// A line identical to the one just before it (level, function, line number
// and text; thread and time aside) is not written again but counted: the
// count appears as "(the line above repeated N times)" when another line is
// written, when the repeats have lasted 30 s (the line is then written once
// more and counting starts again) or when LogReportRepeats is called. A
// client that repeats a refused request costs two lines per 30 s.
//
// A write to the output that fails (a full disk) is reported once on
// standard output with the error of that write.

// Writes the count of repeats not yet reported, if any (before the log is
// read, say).
void LogReportRepeats();

// How long a run of repeats is counted before the line is written again, in
// milliseconds; a negative value restores the 30 s. For tests.
void LogSetRepeatWindowMs(long milliseconds);

// How many lines have been dropped since the start because the log stayed
// busy for 1 s.
unsigned long LogDroppedLines();

// The level's 7-character name ("INFO   ", "UNKNOWN" for any other value).
const char *LogLevelString(int level);

// The calling thread's kernel id, as printed in log lines.
long LogThreadId();

#define QLOG(level, ...) Log((level), LogThreadId(), __FILE__, __func__, __LINE__, __VA_ARGS__)
#define LOG_DEBUG(...) QLOG(LOG_LEVEL_DEBUG, __VA_ARGS__)
#define LOG_INFO(...) QLOG(LOG_LEVEL_INFO, __VA_ARGS__)
#define LOG_WARNING(...) QLOG(LOG_LEVEL_WARNING, __VA_ARGS__)
#define LOG_ERROR(...) QLOG(LOG_LEVEL_ERROR, __VA_ARGS__)
