/*
 * Runs the logger through its public functions and checks what reaches the log file, a caller's
 * stream or standard output: line layout, rotation, folding of repeats, dropped lines and failed
 * writes. The logger is shared by the whole process, so a test that logs first points it at a
 * destination of its own with SetLogFile or SetLogFd. It then reads that destination back and
 * compares the text. Two tests bring in further threads, to show that lines stay whole under
 * contention and that a blocked output cannot hold every caller.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "service/Log.h"
#include "support/TestSupport.h"

namespace {

using qtest::ReadFile;
using qtest::TempDir;

// Gives the size the file system reports, so bytes still waiting in a stdio buffer do not count. A
// path that cannot be examined gives -1, which a "below the limit" loop takes as not yet full.
long FileSize(const std::string &path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? static_cast<long>(info.st_size) : -1;
}

// Levels are single bits from 1 to 16. A value that is not exactly one of them gives UNKNOWN, for
// example 3, which is 1 and 2 together.
TEST(Log, LevelNamesAreSevenCharacters) {
    struct {
        int level;
        const char *name;
    } cases[] = {{1, "TRACE  "}, {2, "DEBUG  "}, {4, "INFO   "},  {8, "WARNING"},
                 {16, "ERROR  "}, {3, "UNKNOWN"}, {0, "UNKNOWN"}, {32, "UNKNOWN"}};
    for (const auto &c : cases) {
        EXPECT_STREQ(LogLevelString(c.level), c.name) << "level " << c.level;
        EXPECT_EQ(strlen(LogLevelString(c.level)), 7u);
    }
}

TEST(Log, LineHasLevelTimeThreadAndPlace) {
    TempDir dir;
    const std::string path = dir.file("log");
    ASSERT_EQ(SetLogFile(path.c_str(), "w"), 1);
    Log(LOG_LEVEL_INFO, 7, "ignored.cpp", "main", 12, "value %d and %s", 42, "text");
    // A level without a name must still be written, labelled UNKNOWN, and not discarded.
    Log(3, 8, "ignored.cpp", "other", 1, "odd level");

    // The file is read while the logger still has it open, so this also needs each line to reach
    // the file before Log returns.
    const std::string text = ReadFile(path);
    // Hours unpadded, minutes and seconds two digits, milliseconds three.
    std::regex first(R"(^INFO   : ([0-9]|1[0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]:[0-9]{3} - \(7\) main:12: value 42 and text\n)");
    EXPECT_TRUE(std::regex_search(text, first)) << text;
    EXPECT_NE(text.find(" - (8) other:1: odd level\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("ignored.cpp"), std::string::npos) << "the file argument is not printed";
    std::regex second(R"(\nUNKNOWN: [0-9]{1,2}:)");
    EXPECT_TRUE(std::regex_search(text, second)) << text;
}

TEST(Log, OpenFailureIsReportedAndNothingChanges) {
    TempDir dir;
    // Two separate causes: here the parent directory is missing, while the next call has a usable
    // path but a mode that starts with none of r, w or a.
    EXPECT_EQ(SetLogFile(dir.file("missing/dir/log").c_str(), "a"), 0);
    EXPECT_EQ(SetLogFile(dir.file("log").c_str(), "not-a-mode"), 0);
}

TEST(Log, AppendModeKeepsEarlierLines) {
    TempDir dir;
    const std::string path = dir.file("log");
    qtest::WriteFile(path, "earlier line\n");
    ASSERT_EQ(SetLogFile(path.c_str(), "a"), 1);
    Log(LOG_LEVEL_DEBUG, 1, "", "f", 2, "later");
    const std::string text = ReadFile(path);
    // Searching backwards from position 0 can match only at position 0, so this is a "starts with"
    // test.
    EXPECT_EQ(text.rfind("earlier line\nDEBUG  : ", 0), 0u) << text;
}

TEST(Log, RotatesToThePreviousLogAt128000Bytes) {
    TempDir dir;
    const std::string path = dir.file("KorvalentLog");
    const std::string previous = path + "_prev";
    // Gives the rotation something to replace; the last check looks for this text.
    qtest::WriteFile(previous, "an older previous log\n");
    ASSERT_EQ(SetLogFile(path.c_str(), "w"), 1);

    const std::string filler(100, 'x');
    int lines = 0;
    while (FileSize(path) < 128000) {
        // The counter is passed as the line number so that no two lines are identical; otherwise
        // they would be folded into one and the file would not grow. At nearly 140 bytes a line,
        // the limit is reached after a little over 900 lines, well below the cap of 5000.
        Log(LOG_LEVEL_INFO, 1, "", "fill", lines, "%s", filler.c_str());
        ++lines;
        ASSERT_LT(lines, 5000);
    }
    const long fullSize = FileSize(path);
    EXPECT_LT(fullSize, 128000 + 200) << "grows at most one line past the limit";

    // The file is already at the limit, so this call moves it away first and then writes its own
    // line at the top of a new file.
    Log(LOG_LEVEL_WARNING, 1, "", "after", 99, "first line of the fresh log");
    const std::string fresh = ReadFile(path);
    EXPECT_EQ(fresh.rfind("WARNING: ", 0), 0u) << fresh.substr(0, 80);
    EXPECT_NE(fresh.find("after:99: first line of the fresh log\n"), std::string::npos);
    EXPECT_EQ(fresh.find(filler), std::string::npos);

    const std::string old = ReadFile(previous);
    EXPECT_EQ(static_cast<long>(old.size()), fullSize) << "the older previous log is replaced";
    EXPECT_NE(old.find("fill:0: " + filler), std::string::npos);
    EXPECT_EQ(old.find("an older previous log"), std::string::npos);
}

TEST(Log, StreamDestinationIsNeverRotated) {
    TempDir dir;
    const std::string path = dir.file("stream");
    FILE *stream = fopen(path.c_str(), "w+");
    ASSERT_NE(stream, nullptr);
    SetLogFd(stream);
    const std::string filler(200, 'y');
    // 1000 lines of more than 200 bytes each pass 200000 bytes, well beyond the size at which a
    // named log file is rotated.
    for (int i = 0; i < 1000; ++i) Log(LOG_LEVEL_INFO, 1, "", "fill", i, "%s", filler.c_str());
    fflush(stream);
    EXPECT_GT(FileSize(path), 200000);
    EXPECT_FALSE(qtest::FileExists(path + "_prev"));
    fclose(stream);
}

TEST(Log, LinesGoToStandardOutputWhenTheLogCannotBeReopened) {
    TempDir dir;
    const std::string logDir = dir.file("var");
    std::filesystem::create_directories(logDir);
    const std::string path = logDir + "/log";
    ASSERT_EQ(SetLogFile(path.c_str(), "w"), 1);
    const std::string filler(1000, 'z');
    for (int i = 0; FileSize(path) < 128000; ++i)
        Log(LOG_LEVEL_INFO, 1, "", "fill", i, "%s", filler.c_str());
    // The directory vanishes: the rotation can neither rename nor reopen.
    std::filesystem::remove_all(logDir);

    // Lies in dir itself and not in the removed directory, so it can still be created.
    const std::string captured = dir.file("stdout");
    fflush(stdout);
    ASSERT_NE(freopen(captured.c_str(), "w", stdout), nullptr);
    Log(LOG_LEVEL_ERROR, 1, "", "late", 5, "still logged");
    fflush(stdout);
    const std::string out = ReadFile(captured);
    EXPECT_NE(out.find("Move to backup file"), std::string::npos) << out;
    EXPECT_NE(out.find("Move to backup failed: "), std::string::npos) << out;
    EXPECT_NE(out.find("late:5: still logged"), std::string::npos) << out;
}

TEST(Log, TwoThreadsLoggingAtOnceLoseNoLine) {
    TempDir dir;
    const std::string path = dir.file("log");
    ASSERT_EQ(SetLogFile(path.c_str(), "w"), 1);
    // The longest line here is 58 bytes with its newline, so 1600 lines take at most 92800 of the
    // 128000 bytes.
    constexpr int kLines = 800;  // both threads together stay below the rotation size
    std::atomic<bool> go{false};
    // Both threads spin until go is set, so that their calls really overlap.
    auto writer = [&](long id) {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < kLines; ++i) Log(LOG_LEVEL_INFO, id, "", "writer", i, "thread %ld line %d", id, i);
    };
    std::thread a(writer, 1), b(writer, 2);
    go = true;
    a.join();
    b.join();

    // Every line whole and in its thread's order.
    std::istringstream lines(ReadFile(path));
    const std::regex whole(R"(^INFO   : [0-9:]+ - \(([12])\) writer:([0-9]+): thread ([12]) line ([0-9]+)$)");
    // Indexed by thread id, 1 or 2; slot 0 is unused. Each slot holds the number that thread's
    // next line must carry, so a lost, doubled or swapped line shows up.
    int next[3] = {0, 0, 0};
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, whole)) << line;
        const int id = std::stoi(match[1]);
        EXPECT_EQ(match[1], match[3]);
        EXPECT_EQ(std::stoi(match[4]), next[id]) << "thread " << id;
        next[id] = std::stoi(match[4]) + 1;
        ++count;
    }
    EXPECT_EQ(count, 2 * kLines);
    EXPECT_EQ(LogDroppedLines(), 0u);
}

// An output that does not drain holds the log lock in its write: a line
// from another thread gives up after a bounded wait, is counted, and the
// next line written reports it.
TEST(Log, ALineThatFindsTheLogStuckIsDroppedCountedAndReported) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE *stream = fdopen(fds[1], "w");
    ASSERT_NE(stream, nullptr);
    SetLogFd(stream);
    const std::string big(1 << 20, 'b');  // far more than a pipe holds
    std::thread stuck([&] { Log(LOG_LEVEL_INFO, 1, "", "stuck", 1, "%s", big.c_str()); });
    int queued = 0;
    // FIONREAD tells how many bytes wait in the pipe. Once there are some, the first thread is
    // inside its write and holds the lock, so the second thread is sure to find it taken.
    ASSERT_TRUE(qtest::WaitUntil([&] { return ioctl(fds[0], FIONREAD, &queued) == 0 && queued > 0; },
                                 std::chrono::seconds(5)));

    std::atomic<bool> returned{false};
    std::thread dropped([&] {
        Log(LOG_LEVEL_INFO, 2, "", "dropped", 2, "this line is lost");
        returned = true;
    });
    // An EXPECT and not an ASSERT: returning here would destroy threads that are still joinable,
    // which ends the process.
    EXPECT_TRUE(qtest::WaitUntil([&] { return returned.load(); }, std::chrono::seconds(10)))
        << "the line waited for ever";
    EXPECT_EQ(LogDroppedLines(), 1u);

    // Drain the pipe: the stuck line completes, and the next one says what was lost.
    std::string out;
    // Must run beside the joins below, because the stuck line is larger than the pipe and
    // completes only while someone reads. The loop ends when read returns 0, after the write end
    // is closed.
    std::thread reader([&] {
        char chunk[65536];
        for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<size_t>(n));
    });
    stuck.join();
    dropped.join();
    Log(LOG_LEVEL_INFO, 3, "", "later", 3, "after the stall");
    // Closing the write end gives the reader its end of file. Only after joining the reader may
    // out be examined here.
    fclose(stream);
    reader.join();
    close(fds[0]);
    EXPECT_NE(out.find(big + "\n"), std::string::npos) << "the stuck line is written whole";
    EXPECT_EQ(out.find("this line is lost"), std::string::npos);
    EXPECT_NE(out.find("1 log line(s) dropped"), std::string::npos);
    EXPECT_NE(out.find("later:3: after the stall\n"), std::string::npos);
    EXPECT_LT(out.find("1 log line(s) dropped"), out.find("later:3:"));
    EXPECT_EQ(out.find("Failed to lock"), std::string::npos);
}

// How often text occurs in haystack.
size_t Occurrences(const std::string &haystack, const std::string &text) {
    size_t count = 0;
    // Moves on by one character after a match, so overlapping matches count too: "aa" occurs twice
    // in "aaa".
    for (size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + 1)) ++count;
    return count;
}

TEST(Log, AFloodOfIdenticalLinesIsWrittenOnceWithItsCount) {
    TempDir dir;
    const std::string path = dir.file("KorvalentLog");
    ASSERT_EQ(SetLogFile(path.c_str(), "w"), 1);
    // From several threads (ids), as several viewers repeating one request.
    for (int i = 0; i < 313; ++i)
        Log(LOG_LEVEL_WARNING, 10 + i % 3, "", "Relay", 40, "camera answered 0x%04x (%s)", 0x2003, "Session Not Open");
    // A different line ends the run and makes the logger write the count. Of the 313 calls the
    // first was written and 312 were counted, although the thread ids changed between 10, 11 and
    // 12.
    Log(LOG_LEVEL_INFO, 1, "", "other", 1, "something else");
    const std::string out = ReadFile(path);
    EXPECT_EQ(Occurrences(out, "Relay:40: camera answered 0x2003 (Session Not Open)\n"), 1u) << out;
    EXPECT_EQ(Occurrences(out, "Relay:40: (the line above repeated 312 times)\n"), 1u) << out;
    EXPECT_LT(out.find("repeated 312 times"), out.find("something else")) << "the count comes before the next line";
    // Finds the start of the line that holds the count: one past the newline before it, or 0 if
    // there is none, since npos + 1 wraps to 0.
    const size_t countLine = out.rfind('\n', out.find("repeated 312 times")) + 1;
    EXPECT_EQ(out.compare(countLine, 9, "WARNING: "), 0) << "the count has the repeated line's level\n" << out;

    // Lines that differ in anything but thread and time are all written.
    const struct {
        int level;
        const char *function;
        int line;
        const char *text;
    } different[] = {
        {LOG_LEVEL_WARNING, "f", 1, "same text"},
        {LOG_LEVEL_ERROR, "f", 1, "same text"},
        {LOG_LEVEL_ERROR, "g", 1, "same text"},
        {LOG_LEVEL_ERROR, "g", 2, "same text"},
        {LOG_LEVEL_ERROR, "g", 2, "same text!"},
    };
    // Each row differs from the one before in a single field: level, function, line, then text.
    // None may be folded, so the flood's count remains the only "repeated" in the file.
    for (const auto &d : different) Log(d.level, 1, "", d.function, d.line, "%s", d.text);
    const std::string later = ReadFile(path);
    EXPECT_EQ(Occurrences(later, ": same text\n"), 4u) << later;
    EXPECT_EQ(Occurrences(later, ": same text!\n"), 1u) << later;
    EXPECT_EQ(Occurrences(later, "repeated"), 1u) << later;
}

TEST(Log, ALongFloodIsWrittenAgainOncePerWindowAndItsCountOnRequest) {
    TempDir dir;
    const std::string path = dir.file("KorvalentLog");
    ASSERT_EQ(SetLogFile(path.c_str(), "w"), 1);
    LogSetRepeatWindowMs(200);
    for (int i = 0; i < 5; ++i) Log(LOG_LEVEL_WARNING, 1, "", "flood", 7, "again");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The pause outlasted the 200 ms window, so the first of these calls writes the count of 4
    // (five calls less the one written) and then the line again. The other two are counted until
    // LogReportRepeats writes them.
    for (int i = 0; i < 3; ++i) Log(LOG_LEVEL_WARNING, 1, "", "flood", 7, "again");
    LogReportRepeats();
    LogReportRepeats();  // nothing more to report
    const std::string out = ReadFile(path);
    LogSetRepeatWindowMs(-1);
    EXPECT_EQ(Occurrences(out, "flood:7: again\n"), 2u) << out;
    EXPECT_EQ(Occurrences(out, "(the line above repeated 4 times)"), 1u) << out;
    EXPECT_EQ(Occurrences(out, "(the line above repeated 2 times)"), 1u) << out;
    // rfind finds the second copy of the line, so the first window's count must come before it.
    EXPECT_LT(out.find("repeated 4 times"), out.rfind("flood:7: again"));
}

TEST(Log, AFailingLogWriteIsReportedOnStandardOutputWithItsError) {
    TempDir dir;
    const std::string path = dir.file("KorvalentLog");
    ASSERT_EQ(SetLogFile(path.c_str(), "w"), 1);
    // A file size limit makes writes fail as a full disk does: the bytes
    // that fit, then an error (EFBIG here, ENOSPC there).
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit previous;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    struct rlimit small = previous;
    // Only the soft limit is lowered; keeping the hard limit lets the old value be restored
    // afterwards. Without ignoring SIGXFSZ, the first write past the limit would end the process
    // and not return EFBIG.
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    testing::internal::CaptureStdout();
    const std::string filler(200, 'f');
    // At nearly 240 bytes a line, about 17 lines fit into 4096 bytes. The remaining calls run into
    // the limit, yet the failure must be printed only once.
    for (int i = 0; i < 100; ++i) Log(LOG_LEVEL_INFO, 1, "", "fill", i, "%s", filler.c_str());
    const std::string printed = testing::internal::GetCapturedStdout();
    // The limit covers every regular file the process writes, so it is lifted before the check
    // below can print anything.
    setrlimit(RLIMIT_FSIZE, &previous);
    EXPECT_EQ(Occurrences(printed, "Writing the log failed: " + std::string(strerror(EFBIG)) + "\n"), 1u) << printed;
}

}  // namespace
