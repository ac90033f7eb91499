// Helpers shared by the tests: temporary trees, sockets, and the real
// service process started as a child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

namespace qtest {

using Bytes = std::vector<uint8_t>;

// A fresh directory under $TMPDIR, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return mPath; }
    std::string file(const std::string &relative) const { return mPath + "/" + relative; }

private:
    std::string mPath;
};

void WriteFile(const std::string &path, const std::string &content, int mode = 0644);
std::string ReadFile(const std::string &path);

// The bytes of a recording in tests/fixtures: a .hex file of '#' comment
// lines and whitespace-separated hex bytes. Empty when it can't be read.
Bytes HexFixture(const std::string &name);
bool FileExists(const std::string &path);

// A connected pair of stream sockets; both ends closed on destruction.
struct SocketPair {
    SocketPair();
    ~SocketPair();
    SocketPair(const SocketPair &) = delete;
    SocketPair &operator=(const SocketPair &) = delete;
    int a = -1, b = -1;
};

// A free TCP port, reserved for this test process: no other test running in
// parallel gets it, and it lies outside the range client connections use.
int FreePort();

// Connects to 127.0.0.1:port; -1 when nobody listens.
int ConnectLoopback(int port);

// Connects with a small receive buffer (set before the handshake, so the
// window stays small), as a phone on a weak Wi-Fi link; -1 on failure.
int ConnectSmallWindow(int port, int receiveBuffer = 16 * 1024);

// Retries ConnectLoopback until it succeeds or the time is up.
int ConnectLoopbackWithin(int port, std::chrono::milliseconds limit);

// Writes all bytes (blocking); false on error.
bool WriteAll(int fd, const uint8_t *data, size_t length);
bool WriteAll(int fd, const Bytes &data);

// A network message as a peer puts it on the wire.
Bytes Message(uint8_t type, const Bytes &payload);

// A received network message.
struct Received {
    uint8_t type = 0;
    Bytes payload;
};

// Reads one network message within the limit. Returns false on timeout,
// end of stream or a malformed header.
bool ReadMessage(int fd, Received &out, std::chrono::milliseconds limit);

// True when the peer closed the connection (or reset it) within the limit
// without sending anything more.
bool PeerClosedWithin(int fd, std::chrono::milliseconds limit);

// True when nothing arrives on fd within the limit (and it stays open).
bool NothingArrivesWithin(int fd, std::chrono::milliseconds limit);

bool WaitUntil(const std::function<bool()> &condition, std::chrono::milliseconds limit);

// A PTP command container with up to five parameters.
Bytes PtpCommand(uint16_t code, uint32_t transactionId, const std::vector<uint32_t> &params = {});

// Everything the bridge sent back for one PTP request, up to the response:
// the 0x0A and 0x0B messages in order.
struct PtpAnswer {
    std::vector<Received> messages;
    bool complete = false;  // ended with a response container
    // The response code of the last container, 0 without one.
    uint16_t ResponseCode() const;
    // The data phase's bytes after its container header.
    Bytes Data() const;
};

// Sends one PTP message (type 0x0A) holding containers and reads the answer
// up to its response container; other message types are passed over.
PtpAnswer PtpExchange(int fd, const Bytes &containers, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Reads a connection at a fixed rate on a thread of its own, as a client on
// a slow link does, and splits what arrives into network messages. Whole
// payloads are kept only when asked (otherwise just type and size).
class SlowReader {
public:
    SlowReader(int fd, size_t bytesPerSecond, bool keepPayloads = false);
    ~SlowReader();
    SlowReader(const SlowReader &) = delete;
    SlowReader &operator=(const SlowReader &) = delete;

    // 0 stops reading; anything else is the new rate in bytes per second.
    void SetRate(size_t bytesPerSecond);
    // A copy of the complete messages so far (payloads empty unless kept;
    // size then holds the payload length).
    struct Message {
        uint8_t type = 0;
        size_t size = 0;
        Bytes payload;
    };
    std::vector<Message> Messages();
    size_t MessageCount();
    // Bytes that arrived after the last complete message (a message the
    // connection ended in the middle of).
    size_t PartialBytes();
    size_t BytesRead();
    bool WaitForMessages(size_t count, std::chrono::milliseconds limit);
    // True once the peer ended the connection (end of stream or a reset).
    bool WaitUntilClosed(std::chrono::milliseconds limit);
    bool Closed();
    std::chrono::steady_clock::time_point ClosedAt();

private:
    void Run();
    int mFd;
    bool mKeep;
    std::mutex mMutex;
    size_t mRate;
    bool mStop = false;
    bool mClosed = false;
    std::chrono::steady_clock::time_point mClosedAt{};
    size_t mBytesRead = 0;
    Bytes mPending;  // bytes of the message being received
    std::vector<Message> mMessages;
    std::thread mThread;
};

// Path of a binary built next to the service (QUORVEX_BIN_DIR from CTest).
std::string BinaryPath(const std::string &name);

// The emulator that runs the programs built here under a cross build
// (QUORVEX_EXEC_WRAPPER), followed by a blank, for a shell command line;
// empty in a native build.
std::string ExecWrapperPrefix();

// Which machine a child program is built for.
enum class ProgramKind {
    Built,         // built with the tests: under a cross build it runs in the emulator
    BuildMachine,  // the build machine's own (a shell, python3): it runs as it is
};

// The service (or another built program) run as a child process with
// standard output and standard error going to a file. Arguments and
// environment are added to the test's own environment. Killed and reaped on
// destruction.
class ChildProcess {
public:
    ChildProcess(const std::string &program, const std::vector<std::string> &args,
                 const std::map<std::string, std::string> &env, const std::string &outputFile,
                 ProgramKind kind = ProgramKind::Built);
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    pid_t pid() const { return mPid; }
    std::string output() const;
    bool WaitForOutput(const std::string &text, std::chrono::milliseconds limit) const;
    // Writes a line (a newline is added) to the child's standard input.
    bool WriteInput(const std::string &line);
    // Waits for the child to exit; its exit status, or -1 when it was still
    // running after the limit (it is then killed) or ended by a signal.
    int WaitForExit(std::chrono::milliseconds limit);
    // True while the child has not exited.
    bool Running();
    void Kill();

private:
    pid_t mPid = -1;
    std::string mOutputFile;
    int mInput = -1;  // write end of the child's standard input
    bool mReaped = false;
};

// Sends a command line to a child that answers on its output (quorvex-sim)
// and returns the first line beginning with answerPrefix written after it,
// or "" when none came within 5 s.
std::string AskChild(ChildProcess &child, const std::string &line, const std::string &answerPrefix);

// How many times the emulated camera of a quorvex-sim child received an
// operation ("count" command); -1 without an answer.
int OperationCount(ChildProcess &simulator, uint16_t code);

// The process called name below ancestor (children, grandchildren, ...),
// from /proc; -1 when there is none.
pid_t FindDescendant(pid_t ancestor, const std::string &name);

// Writes a stand-in "pidof" into dir that prints the content of dir/pidof.out.
void InstallPidofStandIn(const std::string &dir);

}  // namespace qtest
