// Control messages of the real service, and the signed updates through them.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "net/BridgeFixture.h"
#include "net/NetInternal.h"
#include "net/NetTestSupport.h"
#include "support/TestSupport.h"
#include "transport/ByteOrder.h"

namespace {

using namespace std::chrono_literals;
using nettest::ControlPayload;
using nettest::ToBytes;
using qtest::Bytes;

using Control = nettest::Bridge;

TEST_F(Control, SingleByteStatusReplies) {
    Start();
    int master = Master();
    ASSERT_GE(master, 0);
    const struct {
        uint8_t code;
        Bytes reply;
    } cases[] = {
        {0x30, {3}},  // service version
        {0x10, {0}},  // no camera session
        {0x31, {0}},  // no model file
        {0xE0, {0}},  // no capture program has ever run
    };
    for (const auto &c : cases) {
        auto reply = Request(master, c.code);
        // The cast makes a failure print the code as a number; streamed as it is, a uint8_t would
        // come out as a character.
        ASSERT_TRUE(reply.has_value()) << int(c.code);
        EXPECT_EQ(*reply, c.reply) << int(c.code);
    }
}

TEST_F(Control, UnknownCodesGetNoReplyAndTheConnectionGoesOn) {
    Start();
    int master = Master();
    // 0xA0 is a working code on a viewer's connection, as the titles test shows, but sent by the
    // master it must go unanswered like the others.
    for (uint8_t code : {0x00, 0x11, 0x60, 0xA0, 0xB0, 0xFF})
        ASSERT_TRUE(qtest::WriteAll(master, qtest::Message(0x0C, ControlPayload(code, {1}))));
    auto reply = Request(master, 0x30);
    ASSERT_TRUE(reply.has_value()) << "the first answer is the version's";
    EXPECT_EQ(*reply, Bytes({3}));
}

TEST_F(Control, PlatformVersionFollowsTheModelFile) {
    Start();
    int master = Master();
    // With both revisions in the text, v2 wins. An empty file gives 0, the same answer
    // SingleByteStatusReplies expects when there is no file.
    const struct {
        std::string model;
        uint8_t version;
    } cases[] = {
        {"TP-Link TL-MR3020 v1\n", 1},
        {"TP-Link TL-MR3020 v2\n", 2},
        {"both v1 and v2\n", 2},
        {"no revision\n", 0},
        {"", 0},
    };
    for (const auto &c : cases) {
        // The file changes while the service runs and the connection stays open, so a value cached
        // at start or at the first request would fail from the second case on.
        qtest::WriteFile(Path("/tmp/sysinfo/model"), c.model);
        auto reply = Request(master, 0x31);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(*reply, Bytes({c.version})) << c.model;
    }
}

TEST_F(Control, TheSerialNumberIsItsFirstEightBytesAndUnreadableMeansNoReply) {
    Start();
    int master = Master();
    EXPECT_FALSE(Request(master, 0x20, {}, 1s).has_value()) << "no serial file, no answer";
    qtest::WriteFile(Path("/etc/KorvalentSerial"), "QVX1234");
    EXPECT_FALSE(Request(master, 0x20, {}, 1s).has_value()) << "seven bytes, no answer";
    // Eleven characters and a newline: the reply stops after the eighth, so "678" and the newline
    // are left out. It comes on the connection whose two earlier requests got nothing.
    qtest::WriteFile(Path("/etc/KorvalentSerial"), "QVX12345678\n");
    auto reply = Request(master, 0x20);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, ToBytes("QVX12345"));
}

TEST_F(Control, TheLogIsTheCurrentFileFollowedByThePreviousOne) {
    Start();  // logs to standard output: the log files are the test's own
    int master = Master();
    auto reply = Request(master, 0x40);
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->empty()) << "no log: an empty reply";

    const std::string log = Path("/var/log/KorvalentLog");
    qtest::WriteFile(log, "current line 1\ncurrent line 2\n");
    reply = Request(master, 0x40);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(nettest::ToString(*reply), "current line 1\ncurrent line 2\n") << "no previous log";

    // Together with the 30 bytes of the current log the reply is 130,030 bytes, more than a 16-bit
    // length can count. The expected text also shows that nothing is put between the two files.
    qtest::WriteFile(log + "_prev", std::string(130000, 'p'));
    reply = Request(master, 0x40);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(nettest::ToString(*reply), "current line 1\ncurrent line 2\n" + std::string(130000, 'p'));
}

TEST_F(Control, TitlesOfTwoViewersAreJoinedByTheSeparator) {
    Start();
    int master = Master();
    auto reply = Request(master, 0x90);
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->empty()) << "no viewers";
    AllowViewers(master);
    // Each title is acknowledged before the next viewer connects, so both are in place, in the
    // order a, b, when the master asks for them.
    for (const char *title : {"a", "b"}) {
        int viewer = Viewer();
        ASSERT_TRUE(qtest::WriteAll(viewer, qtest::Message(0x0C, ControlPayload(0xA0, ToBytes(title)))));
        qtest::Received received;
        ASSERT_TRUE(qtest::ReadMessage(viewer, received, 5s));
        // The leading four bytes are a little-endian length that counts itself: 4 + 1 for the code
        // + 1 for the result = 6.
        EXPECT_EQ(received.payload, Bytes({6, 0, 0, 0, 0xA0, 1}));
    }
    reply = Request(master, 0x90);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, Bytes({'a', 0x5D, 'b'}));
}

// Updates: a key on the unit, the router's stand-ins under the root.
class Updates : public nettest::Bridge {
protected:
    void SetUp() override {
        Bridge::SetUp();
        mKey.InstallIn(mRoot.path());
        nettest::InstallUpgradeToolStandIn(mRoot.path());
        qtest::WriteFile(Path("/proc/sys/vm/drop_caches"), "");
        qtest::WriteFile(KeepList(), kKeepList);
        std::filesystem::create_directories(Path("/bin"));
        Start();
        mMaster = Master();
        ASSERT_GE(mMaster, 0);
    }

    std::string KeepList() const { return Path("/lib/upgrade/keep.d/base-files"); }

    // Sends a request on the master's connection and returns its one-byte result. A missing reply
    // or one of another size is recorded as a failure and gives 0xEE, which differs from the
    // results the tests expect (0, 1 and 3). EXPECT is used because ASSERT can't be used in a
    // function that returns a value.
    uint8_t Send(uint8_t code, const Bytes &data) {
        auto reply = Request(mMaster, code, data, 10s);
        EXPECT_TRUE(reply.has_value());
        EXPECT_EQ(reply ? reply->size() : 0u, 1u);
        return reply && reply->size() == 1 ? (*reply)[0] : 0xEE;
    }

    static constexpr const char *kKeepList = "/etc/passwd\n/etc/config/network\n/etc/dropbear/\n/etc/config/system\n";

    // Must stay declared before the two keys: members are built in declaration order, and both
    // keys take their directory from it.
    qtest::TempDir mKeys;
    nettest::SigningKey mKey{mKeys.path(), "release"};
    // Never installed on the unit, so its signatures are well formed but come from an unknown key.
    nettest::SigningKey mStranger{mKeys.path(), "stranger"};
    int mMaster = -1;
};

TEST_F(Updates, ASignedFirmwareImageIsStoredAndTheUpgradeToolRuns) {
    if (!SignatureCheckAvailable()) GTEST_SKIP() << "built without the signature library";
    Bytes image(300000, 0);
    // i * 7 alone repeats every 256 bytes; adding i / 251 breaks that up. A 4,096-byte block
    // written in its neighbour's place would be off by 16 or 17 in every byte, so the comparison
    // below notices swapped or repeated blocks.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + i / 251);
    EXPECT_EQ(Send(0xD0, mKey.Sign(image)), 1);

    ASSERT_TRUE(qtest::WaitUntil([&] { return qtest::FileExists(Path("/upgrade.args")); }, 5s))
        << "the upgrade tool did not run\n" << mProcess->output();
    EXPECT_EQ(qtest::ReadFile(Path("/upgrade.args")), "-v\n" + Path("/tmp/sysupgrade.bin") + "\n");
    EXPECT_EQ(qtest::ReadFile(Path("/upgrade.image")), nettest::ToString(image));
    EXPECT_EQ(qtest::ReadFile(Path("/upgrade.mode")), "600\n") << "the image was stored privately";
    // A tool that returns has failed: the image leaves the RAM.
    EXPECT_TRUE(qtest::WaitUntil([&] { return !qtest::FileExists(Path("/tmp/sysupgrade.bin")); }, 5s));
    EXPECT_EQ(qtest::ReadFile(Path("/proc/sys/vm/drop_caches")), "3\n");
    // The serial file is added at the front, the network and system entries are gone, and the
    // other two keep their order.
    EXPECT_EQ(qtest::ReadFile(KeepList()), "/etc/KorvalentSerial\n/etc/passwd\n/etc/dropbear/\n");
    EXPECT_FALSE(qtest::FileExists(KeepList() + ".tmp"));
    // The stand-in returned, so the service carries on.
    EXPECT_EQ(Send(0x30, {}), 3);
}

TEST_F(Updates, AnUnsignedWronglySignedOrTruncatedImageIsRefusedAndNothingIsWritten) {
    const Bytes image = ToBytes("firmware image");
    const Bytes good = mKey.Sign(image);
    Bytes altered = good;
    altered[0] ^= 0xFF;
    // There is no skip for a build without the signature library: these images must be refused
    // there too.
    const struct {
        const char *name;
        Bytes data;
    } cases[] = {
        {"unsigned", image},
        {"signed by a key the unit does not have", mStranger.Sign(image)},
        {"truncated", Bytes(good.begin(), good.end() - 40)},
        {"altered after signing", altered},
        {"no data", {}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Send(0xD0, c.data), 0) << c.name;
        EXPECT_FALSE(qtest::FileExists(Path("/tmp/sysupgrade.bin"))) << c.name;
        // An unchanged list shows that the signature is checked before the upgrade's preparations
        // begin.
        EXPECT_EQ(qtest::ReadFile(KeepList()), kKeepList) << c.name;
    }
    EXPECT_FALSE(qtest::FileExists(Path("/upgrade.args"))) << "the upgrade tool ran";
}

TEST_F(Updates, WithoutAConfiguredKeyEverySignedImageIsRefused) {
    // The service is already running with the key installed, so the refusals below depend on it
    // looking for keys when an update arrives, not just at start.
    std::filesystem::remove_all(nettest::KeyDirectory(mRoot.path()));
    EXPECT_EQ(Send(0xD0, mKey.Sign(ToBytes("firmware image"))), 0);
    EXPECT_EQ(Send(0x50, mKey.Sign(ToBytes("new service"))), 0);
    EXPECT_FALSE(qtest::FileExists(Path("/tmp/sysupgrade.bin")));
    EXPECT_FALSE(qtest::FileExists(Path("/bin/Quorvex")));
}

TEST_F(Updates, ASignedExecutableIsInstalledWithMode0755) {
    if (!SignatureCheckAvailable()) GTEST_SKIP() << "built without the signature library";
    const Bytes binary = ToBytes("#!/bin/sh\necho the new service\n");
    EXPECT_EQ(Send(0x50, mKey.Sign(binary)), 1);
    EXPECT_EQ(qtest::ReadFile(Path("/bin/Quorvex")), nettest::ToString(binary));
    EXPECT_EQ(nettest::FileMode(Path("/bin/Quorvex")), 0755);
    EXPECT_FALSE(qtest::FileExists(Path("/bin/Quorvex_tmp")));
}

TEST_F(Updates, ARefusedExecutableLeavesTheInstalledOne) {
    qtest::WriteFile(Path("/bin/Quorvex"), "installed service", 0755);
    const Bytes binary = ToBytes("new service");
    const Bytes good = mKey.Sign(binary);
    const struct {
        const char *name;
        Bytes data;
    } cases[] = {
        {"unsigned", binary},
        {"signed by a key the unit does not have", mStranger.Sign(binary)},
        {"truncated", Bytes(good.begin(), good.end() - 1)},
        {"empty", {}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Send(0x50, c.data), 0) << c.name;
        // Checked after every case, so a failure names the upload that damaged the installed file.
        EXPECT_EQ(qtest::ReadFile(Path("/bin/Quorvex")), "installed service") << c.name;
        EXPECT_FALSE(qtest::FileExists(Path("/bin/Quorvex_tmp"))) << c.name;
    }
}

// The service takes SIGTERM and SIGINT on a thread of its own, with both
// blocked everywhere else; the upgrade tool it starts must still be stoppable
// by them (a blocked mask survives fork and exec).
TEST_F(Updates, TheUpgradeToolDoesNotInheritBlockedStopSignals) {
    if (!SignatureCheckAvailable()) GTEST_SKIP() << "built without the signature library";
    qtest::WriteFile(Path("/sbin/sysupgrade"),
                     // bash, not sh: dash clears the signal mask when it starts.
                     "#!/usr/bin/env bash\n"
                     "root=$(dirname \"$0\")/..\n"
                     "grep '^SigBlk:' /proc/$$/status > \"$root/upgrade.mask.part\"\n"
                     "mv \"$root/upgrade.mask.part\" \"$root/upgrade.mask\"\n",
                     0755);
    EXPECT_EQ(Send(0xD0, mKey.Sign(Bytes(1000, 7))), 1);
    ASSERT_TRUE(qtest::WaitUntil([&] { return qtest::FileExists(Path("/upgrade.mask")); }, 5s))
        << "the upgrade tool did not run\n" << mProcess->output();
    const std::string line = qtest::ReadFile(Path("/upgrade.mask"));
    // The mask is hexadecimal, with signal n at bit n - 1, and stoull skips the blank after the
    // colon. SIGINT (2) is 0x2 and SIGTERM (15) is 0x4000, so a tool started with both blocked
    // would show 0x4002 in these bits.
    const unsigned long long blocked = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
    EXPECT_EQ(blocked & (1ull << (SIGTERM - 1)), 0u) << line;
    EXPECT_EQ(blocked & (1ull << (SIGINT - 1)), 0u) << line;
}

}  // namespace
