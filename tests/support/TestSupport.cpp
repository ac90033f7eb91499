#include "support/TestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "transport/ByteOrder.h"

namespace qtest {

using namespace std::chrono;

TempDir::TempDir() {
    const char *base = getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the directory would land in the file system root.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/quorvex-test-XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs a writable, NUL-terminated copy
    // rather than the string itself.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    mPath = buffer.data();
}

TempDir::~TempDir() {
    // With an error code, remove_all reports a failed removal there instead of throwing out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(mPath, ignored);
}

void WriteFile(const std::string &path, const std::string &content, int mode) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    // The mode given to a newly created file is cut by the umask, and truncating an existing file
    // keeps its old mode; chmod sets the exact bits in both cases.
    chmod(path.c_str(), static_cast<mode_t>(mode));
}

// A file that can't be opened reads as an empty string, so callers that poll a file need no
// separate check for its existence.
std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

Bytes HexFixture(const std::string &name) {
    std::ifstream in(std::string(QUORVEX_TEST_FIXTURES) + "/" + name);
    Bytes bytes;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string word;
        while (words >> word) bytes.push_back(static_cast<uint8_t>(std::stoul(word, nullptr, 16)));
    }
    return bytes;
}

bool FileExists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

SocketPair::SocketPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair failed");
    a = fds[0];
    b = fds[1];
}

SocketPair::~SocketPair() {
    // A test that closes one end itself must set that member to -1, or the descriptor number is
    // closed a second time here, when it may already belong to something else.
    if (a >= 0) close(a);
    if (b >= 0) close(b);
}

namespace {

// Ports handed out by FreePort come from below the kernel's ephemeral range
// (32768 and up on Linux), so no client connection of any test is using one
// as its local port, and each is reserved for the whole test process by a
// lock file: tests run in parallel, each in its own process, and two of them
// must never start services on the same port.
constexpr int kFirstTestPort = 20000;
constexpr int kTestPortCount = 12000;

// Only probes: the socket is closed again before returning, so it is the caller's lock file, not
// this bind, that keeps the port. Binding to every interface also catches a service that listens
// on just one address.
bool Bindable(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    int reuse = 1;
    // Without this, connections of an earlier test still in TIME_WAIT would make a usable port
    // look taken.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

}  // namespace

int FreePort() {
    // One directory of lock files per user, so that a directory left by
    // another user can't get in the way.
    const std::string lockDir = "/tmp/quorvex-test-ports-" + std::to_string(getuid());
    // The result is not checked because the directory usually exists already. If it can't be used,
    // each open below fails and the loop ends in the exception.
    mkdir(lockDir.c_str(), 0700);
    // Static, so later calls continue the sequence instead of starting over; process id and clock
    // make parallel test processes start at different points.
    static unsigned seed = static_cast<unsigned>(getpid()) * 2654435761u ^
                           static_cast<unsigned>(steady_clock::now().time_since_epoch().count());
    for (int attempt = 0; attempt < kTestPortCount; ++attempt) {
        seed = seed * 1103515245u + 12345u;
        // The low bits of such a generator repeat after short periods, hence the shift. Results
        // run from 20000 to 31999: a shifted seed of 25000 leaves 1000 after the modulo and gives
        // port 21000.
        const int port = kFirstTestPort + static_cast<int>((seed >> 8) % kTestPortCount);
        const std::string lock = lockDir + "/" + std::to_string(port);
        // Close-on-exec keeps the lock out of started programs. A flock belongs to the open file
        // description, which a child would share, so a surviving child could hold the port after
        // the test has ended.
        int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) continue;
        // The lock is taken before the port is probed, so two processes can't both find the same
        // port free and return it. It also conflicts with a lock this process took through an
        // earlier open, so repeated calls return different ports.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            continue;
        }
        if (!Bindable(port)) {
            close(fd);
            continue;
        }
        // The descriptor stays open, and the port reserved, until the test
        // process ends.
        return port;
    }
    throw std::runtime_error("no free test port");
}

namespace {

// Connects to 127.0.0.1:port, with the receive buffer set first when it is
// positive; -1 on failure.
int ConnectWithBuffer(int port, int receiveBuffer) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int ConnectLoopback(int port) { return ConnectWithBuffer(port, 0); }

int ConnectSmallWindow(int port, int receiveBuffer) { return ConnectWithBuffer(port, receiveBuffer); }

// The thread starts in the last initializer, and mThread is also the last member declared, so
// everything Run touches is already constructed. Moving mThread up in the class would break that.
// The descriptor stays the caller's: it is not closed here and must remain open until this object
// is destroyed.
SlowReader::SlowReader(int fd, size_t bytesPerSecond, bool keepPayloads)
    : mFd(fd), mKeep(keepPayloads), mRate(bytesPerSecond), mThread([this] { Run(); }) {}

SlowReader::~SlowReader() {
    {
        // The lock must be released before the join, because Run takes the same mutex to see
        // mStop; holding it across the join would deadlock.
        std::lock_guard<std::mutex> lock(mMutex);
        mStop = true;
    }
    mThread.join();
}

void SlowReader::SetRate(size_t bytesPerSecond) {
    std::lock_guard<std::mutex> lock(mMutex);
    mRate = bytesPerSecond;
}

void SlowReader::Run() {
    // Reads in 10 ms slices, never more than the rate allows since the rate
    // was last set.
    auto since = steady_clock::now();
    size_t rate = 0, readSince = 0;
    std::vector<uint8_t> chunk(256 * 1024);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mStop || mClosed) return;
            // A new rate starts a new budget; otherwise bytes read under the old rate would count
            // against it. Setting the same rate again changes nothing.
            if (mRate != rate) {
                rate = mRate;
                since = steady_clock::now();
                readSince = 0;
            }
        }
        // While paused the socket is not touched at all, so a peer that closes is noticed only
        // after a rate above 0 is set.
        if (rate == 0) {
            std::this_thread::sleep_for(10ms);
            continue;
        }
        double seconds = duration<double>(steady_clock::now() - since).count();
        // The budget is what the rate permits since the last change, less what was read: at 1000
        // bytes per second, after 0.5 s with 300 bytes read, 200 remain. Time in which nothing
        // arrives adds to it, so a burst may follow a quiet spell.
        double allowed = static_cast<double>(rate) * seconds - static_cast<double>(readSince);
        // Waiting for at least one whole byte also keeps the recv size above zero, so a result of
        // 0 below can only mean end of stream.
        if (allowed < 1) {
            std::this_thread::sleep_for(5ms);
            continue;
        }
        size_t want = allowed > static_cast<double>(chunk.size()) ? chunk.size() : static_cast<size_t>(allowed);
        pollfd p{mFd, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0) continue;
        ssize_t n = recv(mFd, chunk.data(), want, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // Taken only after the sleeping, polling and receiving are done, so the accessors are not
        // blocked while this thread waits.
        std::lock_guard<std::mutex> lock(mMutex);
        if (n <= 0) {
            mClosed = true;
            mClosedAt = steady_clock::now();
            return;
        }
        readSince += static_cast<size_t>(n);
        mBytesRead += static_cast<size_t>(n);
        size_t at = 0;
        while (at < static_cast<size_t>(n)) {
            // Gather the header, then the payload, of one message at a time.
            size_t need = 5;
            // The length field includes the 5 header bytes. For a 12-byte message the first pass
            // takes 5 bytes, then the length reads 12 and the next pass takes the other 7, even if
            // they come with a later recv.
            if (mPending.size() >= 5) need = bytes_to_uint32(mPending.data());
            if (need < 5) need = 5;
            size_t take = std::min(need - mPending.size(), static_cast<size_t>(n) - at);
            mPending.insert(mPending.end(), chunk.begin() + static_cast<long>(at),
                            chunk.begin() + static_cast<long>(at + take));
            at += take;
            // A message without payload has length 5 and is complete as soon as its header is.
            if (mPending.size() >= 5 && mPending.size() == bytes_to_uint32(mPending.data())) {
                Message message;
                message.type = mPending[4];
                message.size = mPending.size() - 5;
                if (mKeep) message.payload.assign(mPending.begin() + 5, mPending.end());
                mMessages.push_back(std::move(message));
                mPending.clear();
            }
        }
    }
}

std::vector<SlowReader::Message> SlowReader::Messages() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mMessages;
}

size_t SlowReader::MessageCount() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mMessages.size();
}

size_t SlowReader::PartialBytes() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPending.size();
}

size_t SlowReader::BytesRead() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mBytesRead;
}

bool SlowReader::Closed() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mClosed;
}

steady_clock::time_point SlowReader::ClosedAt() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mClosedAt;
}

// The mutex is taken afresh for each check and not held between checks, so Run can add messages
// while this waits.
bool SlowReader::WaitForMessages(size_t count, milliseconds limit) {
    return WaitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(mMutex);
            return mMessages.size() >= count;
        },
        limit);
}

bool SlowReader::WaitUntilClosed(milliseconds limit) {
    return WaitUntil([&] { return Closed(); }, limit);
}

int ConnectLoopbackWithin(int port, milliseconds limit) {
    auto end = steady_clock::now() + limit;
    for (;;) {
        int fd = ConnectLoopback(port);
        // The time is checked after the attempt, so at least one connection is tried even with a
        // limit of zero.
        if (fd >= 0 || steady_clock::now() >= end) return fd;
        std::this_thread::sleep_for(50ms);
    }
}

bool WriteAll(int fd, const uint8_t *data, size_t length) {
    size_t done = 0;
    while (done < length) {
        // send may accept only part of the data, so the loop goes on from the first unsent byte.
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the test.
        ssize_t n = send(fd, data + done, length - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const Bytes &data) { return WriteAll(fd, data.data(), data.size()); }

// Layout: total length in bytes 0 to 3, type in byte 4, then the payload. A 3-byte payload gives a
// message of length 8.
Bytes Message(uint8_t type, const Bytes &payload) {
    Bytes message(5 + payload.size());
    uint32_to_bytes(static_cast<uint32_t>(message.size()), message.data());
    message[4] = type;
    std::copy(payload.begin(), payload.end(), message.begin() + 5);
    return message;
}

namespace {

// Reads exactly length bytes before the deadline.
bool ReadExactly(int fd, uint8_t *into, size_t length, steady_clock::time_point deadline) {
    size_t done = 0;
    while (done < length) {
        // The remaining time is worked out anew on each pass, so bytes trickling in can't extend
        // the deadline. A length of zero skips the loop and succeeds at once.
        auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        ssize_t n = recv(fd, into + done, length - done, 0);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool ReadMessage(int fd, Received &out, milliseconds limit) {
    // Header and payload share one deadline. After a false return part of a message may already be
    // consumed, so the stream can no longer be relied on to stand at a message start.
    auto deadline = steady_clock::now() + limit;
    uint8_t header[5];
    if (!ReadExactly(fd, header, 5, deadline)) return false;
    uint32_t length = bytes_to_uint32(header);
    if (length < 5) return false;
    out.type = header[4];
    out.payload.assign(length - 5, 0);
    return ReadExactly(fd, out.payload.data(), out.payload.size(), deadline);
}

bool PeerClosedWithin(int fd, milliseconds limit) {
    auto deadline = steady_clock::now() + limit;
    for (;;) {
        auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left));
        if (ready <= 0) return false;
        uint8_t scratch[256];
        // End of stream makes poll report the socket readable, and only recv tells it from data.
        // Data that arrives instead is consumed and lost to later reads.
        ssize_t n = recv(fd, scratch, sizeof scratch, 0);
        if (n == 0) return true;
        if (n < 0) return errno == ECONNRESET || errno == EPIPE;
        return false;  // data arrived instead
    }
}

bool NothingArrivesWithin(int fd, milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    // Only a timeout makes poll return 0; data, a closed peer and a poll error all give false.
    // Nothing is read, so anything that did arrive is still there for the next call.
    return poll(&p, 1, static_cast<int>(limit.count())) == 0;
}

std::string AskChild(ChildProcess &child, const std::string &line, const std::string &answerPrefix) {
    // Measured before the line is sent, so that an answer to an earlier, identical question is not
    // taken for this one.
    size_t before = child.output().size();
    EXPECT_TRUE(child.WriteInput(line));
    std::string found;
    WaitUntil(
        [&] {
            std::string out = child.output();
            size_t at = out.find(answerPrefix, before);
            // The answer counts only once its newline has been written; otherwise a poll in the
            // middle of the child's write could return a truncated line.
            size_t end = at == std::string::npos ? at : out.find('\n', at);
            if (end == std::string::npos) return false;
            found = out.substr(at, end - at);
            return true;
        },
        5s);
    return found;
}

int OperationCount(ChildProcess &simulator, uint16_t code) {
    char text[32];
    snprintf(text, sizeof text, "count 0x%04X", code);
    // The command itself serves as the answer prefix. For code 0x1001, an answer "count 0x1001 3"
    // leaves " 3" after the prefix, which atoi turns into 3.
    std::string line = AskChild(simulator, text, text);
    return line.empty() ? -1 : atoi(line.c_str() + strlen(text));
}

bool WaitUntil(const std::function<bool()> &condition, milliseconds limit) {
    auto end = steady_clock::now() + limit;
    // The condition is tested before the clock, so it runs at least once even with a limit of
    // zero. It is called on the caller's thread, about every 20 ms.
    while (!condition()) {
        if (steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

Bytes PtpCommand(uint16_t code, uint32_t transactionId, const std::vector<uint32_t> &params) {
    // The header takes 12 bytes: total length at 0, container type at 4 (1 for a command), code at
    // 6 and transaction id at 8. Parameters follow, 4 bytes each, so two of them make 20 bytes,
    // with the second at offset 16.
    Bytes c(12 + 4 * params.size());
    uint32_to_bytes(static_cast<uint32_t>(c.size()), c.data());
    uint16_to_bytes(1, c.data() + 4);
    uint16_to_bytes(code, c.data() + 6);
    uint32_to_bytes(transactionId, c.data() + 8);
    for (size_t i = 0; i < params.size(); ++i) uint32_to_bytes(params[i], c.data() + 12 + 4 * i);
    return c;
}

uint16_t PtpAnswer::ResponseCode() const {
    // The container's type is not looked at here, so the value is a response code only if complete
    // is true; otherwise it comes from whatever message arrived last.
    if (messages.empty() || messages.back().payload.size() < 8) return 0;
    return bytes_to_uint16(messages.back().payload.data() + 6);
}

Bytes PtpAnswer::Data() const {
    Bytes data;
    // The last message is left out as the response, and only the first carries the 12-byte
    // container header. Payloads of 112 and 100 bytes followed by a response give 100 + 100 = 200
    // bytes; a lone response gives none.
    for (size_t i = 0; i + 1 < messages.size(); ++i) {
        const Bytes &payload = messages[i].payload;
        size_t skip = i == 0 ? 12 : 0;
        if (payload.size() > skip) data.insert(data.end(), payload.begin() + static_cast<long>(skip), payload.end());
    }
    return data;
}

// The limit applies to each message read, not to the whole exchange, so a long data phase may take
// longer in total. On a failed write, a timeout or a broken sequence, the messages gathered so far
// are returned with complete still false.
PtpAnswer PtpExchange(int fd, const Bytes &containers, milliseconds limit) {
    PtpAnswer answer;
    if (!WriteAll(fd, Message(0x0A, containers))) return answer;
    bool inData = false;
    for (;;) {
        Received message;
        if (!ReadMessage(fd, message, limit)) return answer;
        if (message.type != 0x0A && message.type != 0x0B) continue;  // not part of the exchange
        answer.messages.push_back(message);
        if (message.type == 0x0A && message.payload.size() >= 12) {
            uint16_t type = bytes_to_uint16(message.payload.data() + 4);
            // Container type 2 opens a data phase, during which 0x0B messages are accepted as its
            // continuation; type 3 is the response that ends the exchange.
            inData = type == 2;
            if (type == 3) {
                answer.complete = true;
                return answer;
            }
        } else if (!inData) {
            return answer;  // a continuation of nothing
        }
    }
}

std::string BinaryPath(const std::string &name) {
    const char *dir = getenv("QUORVEX_BIN_DIR");
    return std::string(dir ? dir : ".") + "/" + name;
}

std::string ExecWrapperPrefix() {
    const char *wrapper = getenv("QUORVEX_EXEC_WRAPPER");
    return wrapper && *wrapper ? std::string(wrapper) + " " : std::string();
}

ChildProcess::ChildProcess(const std::string &program, const std::vector<std::string> &args,
                           const std::map<std::string, std::string> &env,
                           const std::string &outputFile, ProgramKind kind)
    : mOutputFile(outputFile) {
    // Under a cross build the tests run in an emulator, and so must the
    // programs built with them.
    std::vector<std::string> command;
    if (const char *wrapper = getenv("QUORVEX_EXEC_WRAPPER"); wrapper && *wrapper && kind == ProgramKind::Built) {
        // The wrapper is split at white space with no regard for quotes, so "run -x 1" becomes
        // three arguments ahead of the program.
        std::istringstream words(wrapper);
        for (std::string word; words >> word;) command.push_back(word);
    }
    command.push_back(program);
    command.insert(command.end(), args.begin(), args.end());

    // A child that has died must make writes to its input fail, not kill
    // the test.
    signal(SIGPIPE, SIG_IGN);
    int input[2];
    // Both ends close on exec. If the child kept its copy of the write end, it would never see end
    // of input on its own standard input. The copy made by dup2 does not inherit the flag and
    // survives.
    if (pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    mPid = fork();
    if (mPid < 0) throw std::runtime_error("fork failed");
    if (mPid == 0) {
        dup2(input[0], STDIN_FILENO);
        int out = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) {
            // Both streams share one open file and thus one write position, so they follow each
            // other in the file instead of overwriting one another.
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            close(out);
        }
        // Set after the fork, so the test's own environment stays unchanged.
        for (const auto &[name, value] : env) setenv(name.c_str(), value.c_str(), 1);
        std::vector<char *> argv;
        // The pointers refer to the strings in command, which must stay alive and unmodified until
        // execvp; the array has to end in a null pointer.
        for (auto &word : command) argv.push_back(word.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only if execvp failed. _exit skips the exit handlers and buffered output copied
        // from the test process; the parent sees exit status 127.
        _exit(127);
    }
    // Were the parent to keep a read end, the pipe would still have a reader after the child's
    // death, and WriteInput would not fail.
    close(input[0]);
    mInput = input[1];
}

bool ChildProcess::WriteInput(const std::string &line) {
    std::string text = line + "\n";
    return mInput >= 0 && write(mInput, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

ChildProcess::~ChildProcess() {
    // Killed and reaped first, so the child itself writes nothing more to the output while it is
    // searched.
    Kill();
    // A sanitizer report in the child (the service under test) fails the
    // test that started it, even though the child was killed, not exited.
    const std::string text = output();
    for (const char *marker : {"ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "ERROR: LeakSanitizer",
                               "runtime error:"}) {
        size_t at = text.find(marker);
        // The excerpt starts up to 200 bytes ahead of the marker to show what led to it: a marker
        // at 1000 prints from 800, one at 50 from the beginning.
        if (at != std::string::npos)
            ADD_FAILURE() << "sanitizer report from " << mOutputFile << ":\n" << text.substr(at > 200 ? at - 200 : 0, 4000);
    }
    if (mInput >= 0) close(mInput);
}

void ChildProcess::Kill() {
    // Once a child is reaped its process id can be reused, so a second kill might hit an unrelated
    // process. This check also makes repeated calls harmless.
    if (mPid <= 0 || mReaped) return;
    kill(mPid, SIGKILL);
    waitpid(mPid, nullptr, 0);
    mReaped = true;
}

int ChildProcess::WaitForExit(milliseconds limit) {
    // The exit status can be collected only once. After Kill, or after Running has returned false,
    // it is gone and this returns -1.
    if (mReaped) return -1;
    auto end = steady_clock::now() + limit;
    for (;;) {
        int status;
        if (waitpid(mPid, &status, WNOHANG) == mPid) {
            mReaped = true;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (steady_clock::now() >= end) {
            Kill();
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
}

bool ChildProcess::Running() {
    if (mReaped) return false;
    int status;
    // Asking has a side effect: a child found to have ended is reaped here and its status dropped.
    // Tests that need the status should call WaitForExit instead.
    if (waitpid(mPid, &status, WNOHANG) == mPid) {
        mReaped = true;
        return false;
    }
    return true;
}

std::string ChildProcess::output() const { return ReadFile(mOutputFile); }

bool ChildProcess::WaitForOutput(const std::string &text, milliseconds limit) const {
    return WaitUntil([&] { return output().find(text) != std::string::npos; }, limit);
}

// The script looks for pidof.out beside itself on each run, so a test can change the answer at any
// time; without that file it prints nothing.
void InstallPidofStandIn(const std::string &dir) {
    WriteFile(dir + "/pidof",
              "#!/bin/sh\n"
              "# Stand-in for the router's pidof: prints what the test put in pidof.out.\n"
              "cat \"$(dirname \"$0\")/pidof.out\" 2>/dev/null\n",
              0755);
}

pid_t FindDescendant(pid_t ancestor, const std::string &name) {
    std::map<pid_t, pid_t> parentOf;
    std::map<pid_t, std::string> nameOf;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return -1;
    while (const dirent *entry = readdir(proc)) {
        pid_t pid = atoi(entry->d_name);
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        std::getline(stat, text);
        // A process name may itself contain parentheses, so it runs from the first opening one to
        // the last closing one.
        size_t open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > text.size()) continue;
        nameOf[pid] = text.substr(open + 1, close - open - 1);
        // After the closing parenthesis come a blank, the state letter, another blank and the
        // parent id, hence the offset of 4. In "42 (sh) S 7" the parenthesis is at 6 and the
        // parent id at 10.
        parentOf[pid] = atoi(text.c_str() + close + 4);
    }
    closedir(proc);
    for (const auto &[pid, comm] : nameOf) {
        if (comm != name) continue;
        // The walk starts at the parent, so the ancestor itself is never returned. It stops at
        // process 1 or at a parent missing from the snapshot, which can happen when processes come
        // and go during the scan. Among several matches the lowest process id wins, as the map is
        // ordered.
        for (pid_t up = parentOf[pid]; up > 1; up = parentOf.count(up) ? parentOf[up] : 0)
            if (up == ancestor) return pid;
    }
    return -1;
}

}  // namespace qtest
