// Firmware upgrade, platform revision and executable replacement, called
// directly against a temporary root with stand-ins for the router's files.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "net/Firmware.h"
#include "net/NetInternal.h"
#include "net/NetTestSupport.h"
#include "net/SocketController.h"
#include "service/AtomicFile.h"
#include "service/Log.h"
#include "support/TestSupport.h"

namespace {

using nettest::ToBytes;
using qtest::Bytes;

// The functions under test take no path, so each test sets QUORVEX_ROOT to a temporary directory
// of its own and then reads and writes the router's fixed paths below it. The derived fixtures add
// a keep list and then a signing key, and each calls its parent's SetUp first.
class Firmware : public ::testing::Test {
protected:
    void SetUp() override {
        // The 1 overwrites an existing value. The environment belongs to the whole process, so
        // without it a later test would still point at an earlier test's directory.
        setenv("QUORVEX_ROOT", mRoot.path().c_str(), 1);
        // Image tests expect /tmp/sysupgrade.bin to be created without making its directory
        // themselves.
        std::filesystem::create_directories(Path("/tmp"));
    }

    // Plain concatenation: the argument must start with a slash.
    std::string Path(const std::string &fixed) const { return mRoot.path() + fixed; }

    qtest::TempDir mRoot;
};

// A v2 anywhere in the examined text wins over v1, whichever comes first, and text with neither
// gives 0. Examination stops at the first newline or after 255 characters.
TEST_F(Firmware, PlatformVersionComesFromTheModelFilesFirstLine) {
    // This has to come before the loop, which creates the model file.
    EXPECT_EQ(Firmware_GetPlatformVersion(), 0) << "no model file";
    // The last two rows sit on either side of the length limit: after 250 x's the marker takes
    // characters 251 and 252 and is seen, after 300 it starts at character 301 and is not.
    const struct {
        std::string model;
        int version;
    } cases[] = {
        {"", 0},
        {"TP-Link TL-MR3020 v1\n", 1},
        {"TP-Link TL-MR3020 v2\n", 2},
        {"v1 v2\n", 2},
        {"v2 before v1\n", 2},
        {"no revision\n", 0},
        {"first line\nv2 on the second\n", 0},
        {"no newline v1", 1},
        {std::string(300, 'x') + "v2\n", 0},  // beyond the first 255 characters
        {std::string(250, 'x') + "v2\n", 2},
    };
    for (const auto &c : cases) {
        // The file changes on every pass within one process, so a version remembered from an
        // earlier call would fail here.
        qtest::WriteFile(Path("/tmp/sysinfo/model"), c.model);
        EXPECT_EQ(Firmware_GetPlatformVersion(), c.version) << c.model.substr(0, 40);
    }
}

// The file work of an update once its signature was found good.
class UpdateFiles : public Firmware {
protected:
    // Three of the six lines contain /etc/config/ and are expected to go, among them
    // /root/my/etc/config/x, where it stands in the middle of the path. The mode 0640 is
    // distinctive enough to show whether a rewrite preserves permissions.
    void SetUp() override {
        Firmware::SetUp();
        qtest::WriteFile(KeepList(), "/etc/passwd\n/etc/config/network\n/etc/dropbear/\n"
                                     "/etc/config/wireless\n/root/my/etc/config/x\n/etc/shadow\n",
                         0640);
    }

    std::string KeepList() const { return Path("/lib/upgrade/keep.d/base-files"); }
    // This enters behind the signature check, so the tests using it also run in builds without the
    // signature library.
    static int Store(const std::string &image) {
        return StoreVerifiedFirmware(reinterpret_cast<const uint8_t *>(image.data()),
                                     static_cast<uint32_t>(image.size()));
    }
    static int Install(const std::string &binary) {
        return InstallVerifiedBinary(reinterpret_cast<const uint8_t *>(binary.data()),
                                     static_cast<uint32_t>(binary.size()));
    }
};

// The signature gate in front of it.
class SignedUpdate : public UpdateFiles {
protected:
    // The key is installed below the root, so what mKey signs is accepted, while the "stranger"
    // keys made in the tests below are never installed and their signatures must be refused.
    void SetUp() override {
        UpdateFiles::SetUp();
        mKey.InstallIn(mRoot.path());
    }

    int Prepare(const Bytes &data) { return PrepareFirmware(data.data(), static_cast<uint32_t>(data.size())); }
    int Replace(const Bytes &data) { return ReplaceBinary(data.data(), static_cast<uint32_t>(data.size())); }

    qtest::TempDir mKeys;
    // Members are initialised in the order of declaration and this one uses mKeys.path(), so it
    // must stay below mKeys.
    nettest::SigningKey mKey{mKeys.path(), "release"};
};

TEST_F(SignedUpdate, ASignedImageIsStoredWithoutItsTrailer) {
    if (!SignatureCheckAvailable()) GTEST_SKIP() << "built without the signature library";
    const Bytes image = ToBytes("\x27\x05\x19\x56 firmware image");
    ASSERT_EQ(Prepare(mKey.Sign(image)), 1);
    EXPECT_EQ(qtest::ReadFile(Path("/tmp/sysupgrade.bin")), nettest::ToString(image));
    EXPECT_EQ(qtest::ReadFile(KeepList()), "/etc/KorvalentSerial\n/etc/passwd\n/etc/dropbear/\n/etc/shadow\n");
}

TEST_F(SignedUpdate, ASignedExecutableIsInstalledWithoutItsTrailer) {
    if (!SignatureCheckAvailable()) GTEST_SKIP() << "built without the signature library";
    std::filesystem::create_directories(Path("/bin"));
    // The literal is split because E is a hexadecimal digit: written together, the escape would
    // swallow it and no longer mean the byte 0x7f.
    const Bytes binary = ToBytes("\x7f" "ELF new service");
    ASSERT_EQ(Replace(mKey.Sign(binary)), 1);
    EXPECT_EQ(qtest::ReadFile(Path("/bin/Quorvex")), nettest::ToString(binary));
    EXPECT_EQ(nettest::FileMode(Path("/bin/Quorvex")), 0755);
}

TEST_F(UpdateFiles, TheImageIsStoredPrivatelyAndTheKeepListRewritten) {
    struct stat before;
    ASSERT_EQ(stat(KeepList().c_str(), &before), 0);
    const std::string image = "\x27\x05\x19\x56 firmware image";
    ASSERT_EQ(Store(image), 1);

    EXPECT_EQ(qtest::ReadFile(Path("/tmp/sysupgrade.bin")), image);
    EXPECT_EQ(nettest::FileMode(Path("/tmp/sysupgrade.bin")), 0600);
    EXPECT_EQ(qtest::ReadFile(KeepList()), "/etc/KorvalentSerial\n/etc/passwd\n/etc/dropbear/\n/etc/shadow\n");
    EXPECT_FALSE(qtest::FileExists(KeepList() + ".tmp"));
    struct stat after;
    ASSERT_EQ(stat(KeepList().c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0640u) << "the keep list keeps its permissions";
    EXPECT_EQ(after.st_uid, before.st_uid) << "and its owner";
    EXPECT_EQ(after.st_gid, before.st_gid);
}

TEST_F(UpdateFiles, TheSerialLineIsAddedOnceHoweverOftenTheUpgradeIsPrepared) {
    const std::string expected = "/etc/KorvalentSerial\n/etc/passwd\n/etc/dropbear/\n/etc/shadow\n";
    ASSERT_EQ(Store("one"), 1);
    ASSERT_EQ(Store("two"), 1);
    EXPECT_EQ(qtest::ReadFile(KeepList()), expected);
    EXPECT_EQ(qtest::ReadFile(Path("/tmp/sysupgrade.bin")), "two");

    // A list that names the serial file already, anywhere and with or
    // without the final newline, names it once, first.
    const struct {
        std::string list;
        std::string rewritten;
    } cases[] = {
        {"/etc/passwd\n/etc/KorvalentSerial\n/etc/shadow\n", "/etc/KorvalentSerial\n/etc/passwd\n/etc/shadow\n"},
        {"/etc/passwd\n/etc/KorvalentSerial", "/etc/KorvalentSerial\n/etc/passwd\n"},
        {"/etc/KorvalentSerial\n/etc/KorvalentSerial\n", "/etc/KorvalentSerial\n"},
        {"/etc/KorvalentSerial.bak\n", "/etc/KorvalentSerial\n/etc/KorvalentSerial.bak\n"},
        {"", "/etc/KorvalentSerial\n"},
    };
    for (const auto &c : cases) {
        qtest::WriteFile(KeepList(), c.list);
        ASSERT_EQ(Store("image"), 1) << c.list;
        EXPECT_EQ(qtest::ReadFile(KeepList()), c.rewritten) << c.list;
    }
}

TEST_F(UpdateFiles, ALinkPlantedAtTheTemporaryNamesIsNotFollowed) {
    const std::string victim = Path("/victim");
    qtest::WriteFile(victim, "precious");
    std::filesystem::create_directories(Path("/bin"));
    qtest::WriteFile(Path("/bin/Quorvex"), "old service", 0755);
    for (const std::string &temporary : {KeepList() + ".tmp", Path("/bin/Quorvex_tmp")})
        std::filesystem::create_symlink(victim, temporary);

    ASSERT_EQ(Store("image"), 1);
    ASSERT_EQ(Install("new service"), 1);
    EXPECT_EQ(qtest::ReadFile(victim), "precious");
    EXPECT_EQ(nettest::FileMode(victim), 0644);
    EXPECT_EQ(qtest::ReadFile(KeepList()), "/etc/KorvalentSerial\n/etc/passwd\n/etc/dropbear/\n/etc/shadow\n");
    EXPECT_EQ(qtest::ReadFile(Path("/bin/Quorvex")), "new service");
    EXPECT_FALSE(std::filesystem::is_symlink(KeepList() + ".tmp"));
    EXPECT_FALSE(std::filesystem::is_symlink(Path("/bin/Quorvex_tmp")));
}

// Fault injection at every step of a file replacement: the nth step (counted
// from 1) fails with EIO, or the writer is killed just before it.
std::atomic<int> mStepsToGo{0};
std::vector<FileStep> mStepsTaken;

int FailNthStep(FileStep step) {
    mStepsTaken.push_back(step);
    return --mStepsToGo == 0 ? EIO : 0;
}

int DieAtNthStep(FileStep) {
    if (--mStepsToGo == 0) _exit(0);
    return 0;
}

// Runs update once with the nth step failing; the steps it reached.
template <typename Update>
std::vector<FileStep> FailingAt(int n, Update update, int *result) {
    mStepsTaken.clear();
    mStepsToGo = n;
    AtomicFile_SetFaultHook(FailNthStep);
    *result = update();
    AtomicFile_SetFaultHook(nullptr);
    return mStepsTaken;
}

// Runs update in a child process that is killed (exits at once, no clean-up
// of any kind) just before its nth step. True when the child got that far.
template <typename Update>
bool KilledAt(int n, Update update) {
    pid_t child = fork();
    if (child == 0) {
        mStepsToGo = n;
        AtomicFile_SetFaultHook(DieAtNthStep);
        update();
        _exit(1);  // finished before its nth step
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(UpdateFiles, TheKeepListIsTheOldOrTheNewOneWhicheverStepFailsOrIsInterrupted) {
    const std::string oldList = qtest::ReadFile(KeepList());
    const std::string newList = "/etc/KorvalentSerial\n/etc/passwd\n/etc/dropbear/\n/etc/shadow\n";
    auto store = [] { return Store("image"); };

    // A clean run, to learn its steps: the list's bytes are on the device
    // before the rename, and the rename before the directory is flushed.
    int result = 0;
    const std::vector<FileStep> steps = FailingAt(1000, store, &result);
    ASSERT_EQ(result, 1);
    const auto position = [&](FileStep step) { return std::find(steps.begin(), steps.end(), step) - steps.begin(); };
    EXPECT_LT(position(FileStep::Write), position(FileStep::Sync));
    EXPECT_LT(position(FileStep::Sync), position(FileStep::Rename));
    EXPECT_LT(position(FileStep::Rename), position(FileStep::SyncDirectory));
    ASSERT_EQ(position(FileStep::SyncDirectory), static_cast<long>(steps.size()) - 1);

    for (int n = 1; n <= static_cast<int>(steps.size()); ++n) {
        SCOPED_TRACE("step " + std::to_string(n));
        qtest::WriteFile(KeepList(), oldList, 0640);
        const std::vector<FileStep> reached = FailingAt(n, store, &result);
        EXPECT_EQ(result, 0) << "a failed step is a failed upgrade";
        const bool renamed = std::find(reached.begin(), reached.end(), FileStep::Rename) != reached.end() &&
                             reached.back() != FileStep::Rename;
        EXPECT_EQ(qtest::ReadFile(KeepList()), renamed ? newList : oldList);
        EXPECT_FALSE(qtest::FileExists(KeepList() + ".tmp"));
        EXPECT_FALSE(qtest::FileExists(Path("/tmp/sysupgrade.bin"))) << "no image without its keep list";

        qtest::WriteFile(KeepList(), oldList, 0640);
        ASSERT_TRUE(KilledAt(n, store));
        const std::string after = qtest::ReadFile(KeepList());
        EXPECT_TRUE(after == oldList || after == newList) << after;
        EXPECT_EQ(nettest::FileMode(KeepList()), 0640);
        // The next upgrade gets past whatever the killed one left behind.
        ASSERT_EQ(Store("image"), 1);
        EXPECT_EQ(qtest::ReadFile(KeepList()), newList);
        EXPECT_FALSE(qtest::FileExists(KeepList() + ".tmp"));
    }
}

TEST_F(UpdateFiles, TheExecutableIsTheOldOrTheNewOneWhicheverStepFailsOrIsInterrupted) {
    std::filesystem::create_directories(Path("/bin"));
    const std::string binary = Path("/bin/Quorvex");
    auto install = [] { return Install(std::string(100000, 'n')); };
    int result = 0;
    qtest::WriteFile(binary, "old service", 0755);
    const std::vector<FileStep> clean = FailingAt(1000, install, &result);
    ASSERT_EQ(result, 1);
    ASSERT_FALSE(clean.empty());
    EXPECT_EQ(clean.back(), FileStep::SyncDirectory) << "the rename is flushed to the device too";
    const int steps = static_cast<int>(clean.size());
    for (int n = 1; n <= steps; ++n) {
        SCOPED_TRACE("step " + std::to_string(n));
        qtest::WriteFile(binary, "old service", 0755);
        const std::vector<FileStep> reached = FailingAt(n, install, &result);
        EXPECT_EQ(result, 0);
        const std::string after = qtest::ReadFile(binary);
        if (reached.back() == FileStep::OpenDirectory || reached.back() == FileStep::SyncDirectory)
            EXPECT_EQ(after, std::string(100000, 'n'));
        else
            EXPECT_EQ(after, "old service");
        EXPECT_FALSE(qtest::FileExists(Path("/bin/Quorvex_tmp")));

        qtest::WriteFile(binary, "old service", 0755);
        ASSERT_TRUE(KilledAt(n, install));
        const std::string killed = qtest::ReadFile(binary);
        EXPECT_TRUE(killed == "old service" || killed == std::string(100000, 'n')) << killed.size();
        EXPECT_EQ(nettest::FileMode(binary), 0755);
    }
}

TEST_F(UpdateFiles, LongKeepListLinesAreKeptOrDroppedWhole) {
    const std::string longKept = "/" + std::string(400, 'k') + "\n";
    // Here /etc/config/ starts at offset 301. Code that judged a line by fixed pieces of, say, 256
    // bytes would keep the first piece and drop the rest, leaving a fragment in the list.
    const std::string longDropped = "/" + std::string(300, 'd') + "/etc/config/late\n";
    // A last line without a newline must come out without one too.
    const std::string noNewline = "/etc/last";
    qtest::WriteFile(KeepList(), longKept + longDropped + noNewline);
    ASSERT_EQ(Store("image"), 1);
    EXPECT_EQ(qtest::ReadFile(KeepList()), "/etc/KorvalentSerial\n" + longKept + noNewline);
}

TEST_F(UpdateFiles, AnExistingImageFileIsReplacedWithAPrivateOne) {
    // The mode given when opening a file for creation has no effect on a file that exists, so
    // merely overwriting this one would leave it at 0666.
    qtest::WriteFile(Path("/tmp/sysupgrade.bin"), "old image, readable by all", 0666);
    const std::string elsewhere = Path("/elsewhere");
    qtest::WriteFile(elsewhere, "not to be touched");
    ASSERT_EQ(Store("new"), 1);
    EXPECT_EQ(nettest::FileMode(Path("/tmp/sysupgrade.bin")), 0600);

    // A symbolic link at the image's place is replaced, not followed.
    std::filesystem::remove(Path("/tmp/sysupgrade.bin"));
    std::filesystem::create_symlink(elsewhere, Path("/tmp/sysupgrade.bin"));
    ASSERT_EQ(Store("newer"), 1);
    EXPECT_EQ(qtest::ReadFile(elsewhere), "not to be touched");
    EXPECT_EQ(qtest::ReadFile(Path("/tmp/sysupgrade.bin")), "newer");
}

TEST_F(SignedUpdate, ARefusedImageAlsoRemovesOneStoredBefore) {
    if (!SignatureCheckAvailable()) GTEST_SKIP() << "built without the signature library";
    const Bytes image = ToBytes("image");
    ASSERT_EQ(Prepare(mKey.Sign(image)), 1);
    ASSERT_TRUE(qtest::FileExists(Path("/tmp/sysupgrade.bin")));
    EXPECT_EQ(Prepare(image), 0) << "unsigned";
    EXPECT_FALSE(qtest::FileExists(Path("/tmp/sysupgrade.bin")));
}

TEST_F(SignedUpdate, AnImageWhoseReadyAnswerCannotBeSentIsRemoved) {
    if (!SignatureCheckAvailable()) GTEST_SKIP() << "built without the signature library";
    nettest::InstallUpgradeToolStandIn(mRoot.path());
    // The firmware request as the master reader hands it over: the message
    // block (host-order length, type 0x0C) with the control message in it.
    const Bytes image = mKey.Sign(ToBytes("firmware image"));
    const uint32_t inner = static_cast<uint32_t>(image.size()) + 5;
    auto *block = static_cast<uint8_t *>(malloc(inner + 5));
    ASSERT_NE(block, nullptr);
    StoreHostLength(block, inner + 5);
    block[4] = 0x0C;
    StoreHostLength(block + 5, inner);
    block[9] = 0xD0;
    memcpy(block + 10, image.data(), image.size());
    // A master that is gone: the answer 1 cannot be sent.
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    close(ends[1]);
    EXPECT_EQ(HandleControlMessage(ends[0], block + 5, &block), -1);
    free(block);
    close(ends[0]);
    EXPECT_FALSE(qtest::FileExists(Path("/tmp/sysupgrade.bin"))) << "no upgrade follows, the image must go";
    EXPECT_FALSE(qtest::FileExists(Path("/upgrade.args"))) << "the upgrade tool ran";
}

// There is no skip here, unlike in the tests that expect success: a build without the signature
// library has to refuse these as well. An empty payload is refused even though its signature is
// good.
TEST_F(SignedUpdate, RefusedImagesLeaveNothingBehind) {
    const Bytes image = ToBytes("image");
    const Bytes good = mKey.Sign(image);
    const struct {
        const char *name;
        Bytes data;
    } cases[] = {
        {"unsigned", image},
        {"truncated", Bytes(good.begin(), good.end() - 1)},
        {"signed by an unknown key", nettest::SigningKey(mKeys.path(), "stranger").Sign(image)},
        {"signed but empty", mKey.Sign({})},
        {"empty", {}},
    };
    const std::string keepList = qtest::ReadFile(KeepList());
    for (const auto &c : cases) {
        EXPECT_EQ(Prepare(c.data), 0) << c.name;
        EXPECT_FALSE(qtest::FileExists(Path("/tmp/sysupgrade.bin"))) << c.name;
        EXPECT_EQ(qtest::ReadFile(KeepList()), keepList) << c.name;
    }
    EXPECT_EQ(PrepareFirmware(nullptr, 0), 0);
}

// An image without a rewritten keep list must not remain, so a failure at the list also has to
// leave no image file.
TEST_F(UpdateFiles, WithoutAKeepListNothingIsPreparedAndTheImageIsRemoved) {
    std::filesystem::remove(KeepList());
    EXPECT_EQ(Store("image"), 0);
    EXPECT_FALSE(qtest::FileExists(Path("/tmp/sysupgrade.bin")));
}

TEST_F(UpdateFiles, TheUpgradeDropsThePageCacheAndRunsTheToolWithoutTheServicesDescriptors) {
    nettest::InstallUpgradeToolStandIn(mRoot.path());
    // The stand-in also lists the descriptors it inherited.
    qtest::WriteFile(Path("/sbin/sysupgrade"),
                     qtest::ReadFile(Path("/sbin/sysupgrade")) + "ls /proc/$$/fd > \"$root/upgrade.fds\"\n", 0755);
    qtest::WriteFile(Path("/proc/sys/vm/drop_caches"), "");
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    // A fixed, high number is easy to look for in the tool's listing.
    ASSERT_EQ(dup2(pipeEnds[1], 100), 100);  // not close-on-exec, like the service's sockets

    ASSERT_EQ(Store("image"), 1);
    DoFirmwareUpgrade();  // the stand-in returns, so this does too
    close(100);
    close(pipeEnds[0]);
    close(pipeEnds[1]);

    EXPECT_EQ(qtest::ReadFile(Path("/proc/sys/vm/drop_caches")), "3\n");
    EXPECT_EQ(qtest::ReadFile(Path("/upgrade.args")), "-v\n" + Path("/tmp/sysupgrade.bin") + "\n");
    EXPECT_EQ(qtest::ReadFile(Path("/upgrade.image")), "image");
    const std::string fds = qtest::ReadFile(Path("/upgrade.fds"));
    // This shows that the listing was made at all. With an empty file the next check would pass
    // without proving anything.
    EXPECT_NE(fds.find("2\n"), std::string::npos) << fds;
    // The newline put in front lets the first entry match too, and searching for the whole line
    // keeps a number such as 1100 from counting as 100.
    EXPECT_EQ(("\n" + fds).find("\n100\n"), std::string::npos) << fds;
}

TEST_F(UpdateFiles, AFailingUpgradeToolReturnsToTheService) {
    qtest::WriteFile(Path("/sbin/sysupgrade"), "#!/bin/sh\ntouch \"$(dirname \"$0\")/../ran\"\nexit 3\n", 0755);
    ASSERT_EQ(Store("image"), 1);
    DoFirmwareUpgrade();  // no page-cache stand-in either: the tool runs all the same
    EXPECT_TRUE(qtest::FileExists(Path("/ran")));
    EXPECT_FALSE(qtest::FileExists(Path("/tmp/sysupgrade.bin"))) << "the failed upgrade's image left the RAM";
    std::filesystem::remove(Path("/sbin/sysupgrade"));
    DoFirmwareUpgrade();  // no tool at all: returns as well
}

TEST_F(UpdateFiles, ANewExecutableIsInstalledWithMode0755) {
    std::filesystem::create_directories(Path("/bin"));
    // With this mask, a file simply created with 0755 would end up as 0700.
    const mode_t previous = umask(0077);  // must not narrow the installed mode
    const std::string binary = "\x7f" "ELF new service";
    // EXPECT rather than ASSERT, so that a failure still reaches the line restoring the umask,
    // which the whole process shares.
    EXPECT_EQ(Install(binary), 1);
    umask(previous);
    EXPECT_EQ(qtest::ReadFile(Path("/bin/Quorvex")), binary);
    EXPECT_EQ(nettest::FileMode(Path("/bin/Quorvex")), 0755);
    EXPECT_FALSE(qtest::FileExists(Path("/bin/Quorvex_tmp")));
}

// The old executable must stay in place, byte for byte, until the new data has passed the check,
// and the temporary name must be free after each refusal.
TEST_F(SignedUpdate, ARefusedExecutableLeavesTheOldOneAndNoTemporaryFile) {
    qtest::WriteFile(Path("/bin/Quorvex"), "old service", 0755);
    const Bytes binary = ToBytes("new service");
    const Bytes good = mKey.Sign(binary);
    const struct {
        const char *name;
        Bytes data;
    } cases[] = {
        {"unsigned", binary},
        {"truncated", Bytes(good.begin(), good.end() - 3)},
        {"signed by an unknown key", nettest::SigningKey(mKeys.path(), "stranger").Sign(binary)},
        {"signed but empty", mKey.Sign({})},
        {"empty", {}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Replace(c.data), 0) << c.name;
        EXPECT_EQ(qtest::ReadFile(Path("/bin/Quorvex")), "old service") << c.name;
        EXPECT_FALSE(qtest::FileExists(Path("/bin/Quorvex_tmp"))) << c.name;
    }
    EXPECT_EQ(ReplaceBinary(nullptr, 0), 0);
}

TEST_F(UpdateFiles, AFullDiskIsLoggedWithTheErrorOfTheWriteThatFailed) {
    const std::string log = Path("/log");
    ASSERT_EQ(SetLogFile(log.c_str(), "w"), 1);
    std::filesystem::create_directories(Path("/bin"));
    // A file size limit fails writes as a full disk does: a short write,
    // then the error (EFBIG here, ENOSPC on a full disk).
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit previous;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    struct rlimit small = previous;
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string big(200 * 1024, 'b');
    const int stored = Store(big);
    const int installed = Install(big);
    setrlimit(RLIMIT_FSIZE, &previous);
    SetLogFd(stdout);

    EXPECT_EQ(stored, 0);
    EXPECT_EQ(installed, 0);
    const std::string text = qtest::ReadFile(log);
    const std::string cause = strerror(EFBIG);
    EXPECT_NE(text.find("cannot store the firmware image: " + cause + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("cannot install the new executable: " + cause + "\n"), std::string::npos) << text;
    EXPECT_FALSE(qtest::FileExists(Path("/tmp/sysupgrade.bin")));
    EXPECT_FALSE(qtest::FileExists(Path("/bin/Quorvex_tmp")));
}

TEST_F(UpdateFiles, WithoutABinDirectoryOrDataNothingIsInstalled) {
    EXPECT_EQ(Install("new service"), 0);
    EXPECT_FALSE(qtest::FileExists(Path("/bin/Quorvex")));
    // With the directory now present, the refusals below are due to the empty data and no longer
    // to the missing /bin.
    std::filesystem::create_directories(Path("/bin"));
    EXPECT_EQ(Install(""), 0);
    EXPECT_EQ(InstallVerifiedBinary(nullptr, 0), 0);
    EXPECT_FALSE(qtest::FileExists(Path("/bin/Quorvex")));
    EXPECT_EQ(Store(""), 0);
    EXPECT_FALSE(qtest::FileExists(Path("/tmp/sysupgrade.bin")));
}

}  // namespace
