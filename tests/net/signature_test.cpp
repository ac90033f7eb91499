// Signature trailers: their layout, the signify text inside, and the check
// against the keys of the unit's key directory, with keys and signatures
// made by signify itself.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "net/NetInternal.h"
#include "net/NetTestSupport.h"
#include "support/TestSupport.h"
#include "transport/ByteOrder.h"

namespace {

using nettest::Base64;
using nettest::ToBytes;
using nettest::Trailer;
using qtest::Bytes;

// A signify signature file with a made-up blob.
std::string SignatureText(const Bytes &blob, const std::string &comment = "untrusted comment: test\n") {
    // The comment has to bring its own newline, since nothing is added between it and the base64
    // line. Tests use this to build texts with another comment.
    return comment + Base64(blob) + "\n";
}

// Builds the 74 bytes a signature line encodes: the algorithm letters "Ed", an 8-byte key number
// and a 64-byte signature. The different fill bytes let a test see whether a parser split them at
// the right places.
Bytes SignatureBlob(uint8_t keyByte = 0x11, uint8_t signatureByte = 0x22) {
    Bytes blob = {'E', 'd'};
    blob.insert(blob.end(), 8, keyByte);
    blob.insert(blob.end(), 64, signatureByte);
    return blob;
}

// The first argument is taken by value, so the caller's data stays unchanged and can be used again
// for the next case.
Bytes Concat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

int Parse(const Bytes &data, SignatureTrailer *trailer) {
    return ParseSignatureTrailer(data.data(), static_cast<uint32_t>(data.size()), trailer);
}

TEST(SignatureTrailer, SplitsPayloadKeyNumberAndSignature) {
    const Bytes payload = ToBytes("firmware bytes");
    // The newline after the base64 line is optional, so both forms must split in the same way.
    for (const std::string &ending : {std::string("\n"), std::string()}) {
        const std::string text = "untrusted comment: verify with key.pub\n" + Base64(SignatureBlob()) + ending;
        SignatureTrailer trailer{};
        ASSERT_EQ(Parse(Concat(payload, Trailer(text)), &trailer), 1) << "ending " << ending.size();
        // The payload length is what remains in front of the trailer: 14 bytes for "firmware
        // bytes".
        EXPECT_EQ(trailer.payloadLength, payload.size());
        EXPECT_EQ(Bytes(trailer.keyNumber, trailer.keyNumber + 8), Bytes(8, 0x11));
        EXPECT_EQ(Bytes(trailer.signature, trailer.signature + 64), Bytes(64, 0x22));
    }
    SignatureTrailer trailer{};
    // Data that consists of a trailer alone is valid and has a payload of length 0.
    ASSERT_EQ(Parse(Trailer(SignatureText(SignatureBlob())), &trailer), 1) << "an empty payload";
    EXPECT_EQ(trailer.payloadLength, 0u);
}

TEST(SignatureTrailer, RefusesEverythingThatIsNotExactlyTheLayout) {
    const Bytes payload = ToBytes("payload");
    const Bytes good = Concat(payload, Trailer(SignatureText(SignatureBlob())));
    auto withLengthField = [&](uint32_t value) {
        Bytes data = good;
        // The footer is the last 12 bytes and begins with the 4-byte length of the signature text.
        // Overwriting only that field leaves the magic intact, so each refusal comes from the
        // length.
        uint32_to_bytes(value, data.data() + data.size() - 12);
        return data;
    };
    Bytes badMagic = good;
    // One flipped bit in the very last byte is enough to spoil the magic.
    badMagic.back() ^= 1;
    Bytes wrongAlgorithm = SignatureBlob();
    wrongAlgorithm[1] = 'x';
    std::string blobText = Base64(SignatureBlob());
    std::string badCharacter = blobText;
    badCharacter[10] = '*';
    const Bytes blob = SignatureBlob();
    // Blobs of 73, 74 and 75 bytes all encode to 100 base64 characters and differ only in their
    // padding. The number of characters can't tell them apart, so the short and long cases need
    // the decoded size to be checked.
    const Bytes shortBlob(blob.begin(), blob.end() - 1);
    std::string misplacedPadding = blobText;
    // Padding may stand only at the end of the line; here characters follow it.
    misplacedPadding[4] = '=';

    // Most rows break one rule of the layout and keep the rest intact. With the text length one
    // short, for example, the text starts at its second character and no longer begins with the
    // comment prefix.
    const struct {
        const char *name;
        Bytes data;
    } cases[] = {
        {"nothing", {}},
        {"shorter than the footer", Bytes(good.end() - 11, good.end())},
        {"no trailer at all", payload},
        {"magic changed", badMagic},
        {"text length 0", withLengthField(0)},
        {"text longer than the data", withLengthField(static_cast<uint32_t>(good.size()))},
        {"text length beyond the limit", withLengthField(0xFFFFFFF0u)},
        {"text length one short", withLengthField(static_cast<uint32_t>(SignatureText(SignatureBlob()).size() - 1))},
        {"truncated by one byte", Bytes(good.begin(), good.end() - 1)},
        {"a byte appended", Concat(good, {0})},
        {"no comment line", Concat(payload, Trailer(Base64(SignatureBlob()) + "\n"))},
        {"another comment prefix", Concat(payload, Trailer(SignatureText(SignatureBlob(), "trusted comment: x\n")))},
        {"comment without newline", Concat(payload, Trailer("untrusted comment: " + blobText))},
        {"blob too short", Concat(payload, Trailer(SignatureText(shortBlob)))},
        {"blob too long", Concat(payload, Trailer(SignatureText(Concat(SignatureBlob(), {0}))))},
        {"wrong algorithm", Concat(payload, Trailer(SignatureText(wrongAlgorithm)))},
        {"character outside base64", Concat(payload, Trailer("untrusted comment: x\n" + badCharacter + "\n"))},
        {"padding inside", Concat(payload, Trailer("untrusted comment: x\n" + misplacedPadding + "\n"))},
        {"text after the base64 line", Concat(payload, Trailer(SignatureText(SignatureBlob()) + "more\n"))},
        {"two newlines at the end", Concat(payload, Trailer(SignatureText(SignatureBlob()) + "\n"))},
    };
    for (const auto &c : cases) {
        SignatureTrailer trailer{};
        EXPECT_EQ(Parse(c.data, &trailer), 0) << c.name;
        // The odd starting value shows that a refusal leaves the caller's length untouched, so a
        // caller must use it only after a result of 1.
        uint32_t payloadLength = 12345;
        EXPECT_EQ(VerifySignedData(c.data.data(), static_cast<uint32_t>(c.data.size()), kSignedFirmware, &payloadLength), 0) << c.name;
        EXPECT_EQ(payloadLength, 12345u) << c.name;
    }
}

class SignedData : public ::testing::Test {
protected:
    void SetUp() override {
        // Points the key lookup at this test's own empty directory and replaces any value from the
        // environment. It has to happen before a test verifies anything.
        setenv("QUORVEX_ROOT", mRoot.path().c_str(), 1);
        // Skipping in SetUp() also skips the test body, so the individual tests needn't check for
        // the library.
        if (!SignatureCheckAvailable()) GTEST_SKIP() << "built without the signature library";
    }

    // Folds result and length into one number: the payload length if the data is accepted,
    // otherwise 0xFFFFFFFF. The payloads here are a few bytes long, so no real length can be
    // mistaken for a refusal.
    uint32_t Verify(const Bytes &data) {
        uint32_t payloadLength = 0xFFFFFFFF;
        return VerifySignedData(data.data(), static_cast<uint32_t>(data.size()), kSignedFirmware, &payloadLength) == 1
                   ? payloadLength
                   : 0xFFFFFFFF;
    }

    qtest::TempDir mRoot;
    // Declared before the keys that are created in it, and separate from mRoot, so that making a
    // key doesn't install it.
    qtest::TempDir mKeys;
    nettest::SigningKey mKey{mKeys.path(), "release"};
    nettest::SigningKey mOther{mKeys.path(), "other"};
};

// The same value Verify() returns when the data isn't accepted.
constexpr uint32_t kRefused = 0xFFFFFFFF;

TEST_F(SignedData, APublicKeyFileIsReadAsSignifyWritesIt) {
    const Bytes text = ToBytes(mKey.publicKeyText());
    PublicKey key{};
    ASSERT_EQ(ParsePublicKey(text.data(), static_cast<uint32_t>(text.size()), &key), 1);
    SignatureTrailer trailer{};
    ASSERT_EQ(Parse(mKey.Sign(ToBytes("x")), &trailer), 1);
    // The key number in the public key file equals the one in the key's signatures, which ties a
    // signature to its key.
    EXPECT_EQ(Bytes(key.keyNumber, key.keyNumber + 8), Bytes(trailer.keyNumber, trailer.keyNumber + 8));
    const Bytes signatureText = ToBytes(mKey.SignatureText(ToBytes("x")));
    // A signature file has the same outer form, a comment line and a base64 line, so the parser
    // must look at the decoded contents to refuse it.
    EXPECT_EQ(ParsePublicKey(signatureText.data(), static_cast<uint32_t>(signatureText.size()), &key), 0)
        << "a signature is not a key";
}

TEST_F(SignedData, IsAcceptedOnlyWithTheMatchingKeyInstalled) {
    const Bytes payload = ToBytes("an image of the router's firmware");
    const Bytes signedData = mKey.Sign(payload);
    EXPECT_EQ(Verify(signedData), kRefused) << "no key directory";
    // The steps build on each other: no directory, an empty one, one with a foreign key, and
    // finally the right key. The signed data stays the same throughout, so only the directory can
    // change the result.
    std::filesystem::create_directories(nettest::KeyDirectory(mRoot.path()));
    EXPECT_EQ(Verify(signedData), kRefused) << "empty key directory";
    mOther.InstallIn(mRoot.path());
    EXPECT_EQ(Verify(signedData), kRefused) << "only another key";
    mKey.InstallIn(mRoot.path());
    EXPECT_EQ(Verify(signedData), payload.size());
    // The first key installed must still work after the second one has been added.
    EXPECT_EQ(Verify(mOther.Sign(payload)), payload.size()) << "every installed key counts";
}

TEST_F(SignedData, AKeyCountsOnlyForItsPurpose) {
    const Bytes payload = ToBytes("an image of the router's firmware");
    const Bytes signedData = mKey.Sign(payload);
    uint32_t payloadLength = 0;
    // The second argument limits the key to one purpose, so the service check that follows finds
    // no key for its own.
    mKey.InstallIn(mRoot.path(), "firmware");
    EXPECT_EQ(VerifySignedData(signedData.data(), static_cast<uint32_t>(signedData.size()), kSignedFirmware,
                               &payloadLength), 1);
    // A firmware signature must not make the same bytes a service executable.
    EXPECT_EQ(VerifySignedData(signedData.data(), static_cast<uint32_t>(signedData.size()), kSignedService,
                               &payloadLength), 0);
    // The same bytes pass once the key is installed for this purpose too, which shows that the
    // refusal above was about the key's place and not about the data.
    mKey.InstallIn(mRoot.path(), "service");
    EXPECT_EQ(VerifySignedData(signedData.data(), static_cast<uint32_t>(signedData.size()), kSignedService,
                               &payloadLength), 1);
}

TEST_F(SignedData, AnyChangeToPayloadOrSignatureIsRefused) {
    mKey.InstallIn(mRoot.path());
    const Bytes payload = ToBytes("#!/bin/sh\necho new service\n");
    const Bytes signedData = mKey.Sign(payload);
    // The unchanged data must pass first; otherwise the refusals below would prove nothing.
    ASSERT_EQ(Verify(signedData), payload.size());

    Bytes payloadChanged = signedData;
    payloadChanged[3] ^= 0x01;
    // A signature character changed: the base64 line starts after the
    // comment line of the trailer.
    Bytes signatureChanged = signedData;
    const std::string text = mKey.SignatureText(payload);
    // The offset leads to the 60th character of the base64 line. It encodes part of decoded byte
    // 44, and the signature starts at byte 10, so the change hits the signature and not the key
    // number.
    size_t signatureAt = payload.size() + text.find('\n') + 60;
    // Chooses another valid base64 character, so the text still parses and the signature check has
    // to find the difference.
    signatureChanged[signatureAt] = signatureChanged[signatureAt] == 'A' ? 'B' : 'A';
    // A genuine trailer is put behind a payload it wasn't made for.
    Bytes otherPayload = Concat(ToBytes("#!/bin/sh\necho evil service\n"), Trailer(text));

    const struct {
        const char *name;
        Bytes data;
    } cases[] = {
        {"payload byte flipped", payloadChanged},
        {"signature changed", signatureChanged},
        {"signature of another payload", otherPayload},
        {"truncated", Bytes(signedData.begin(), signedData.end() - 5)},
        {"signed by a key that is not installed", mOther.Sign(payload)},
    };
    for (const auto &c : cases) EXPECT_EQ(Verify(c.data), kRefused) << c.name;
}

TEST_F(SignedData, UnreadableOrForeignFilesInTheKeyDirectoryAreSkipped) {
    // The entries go straight into the directory for firmware keys, the purpose Verify() asks for.
    const std::string keys = nettest::KeyDirectory(mRoot.path()) + "/firmware";
    qtest::WriteFile(keys + "/a-not-a-key", "hello\n");
    qtest::WriteFile(keys + "/b-too-large", std::string(4096, 'x'));
    qtest::WriteFile(keys + "/c-empty", "");
    // A directory among the key files can't be read as one and must be passed over like the
    // others.
    std::filesystem::create_directories(keys + "/d-directory");
    // This file holds the right key, so only the leading dot in its name can be the reason for the
    // refusal.
    qtest::WriteFile(keys + "/.hidden", mKey.publicKeyText());
    const Bytes signedData = mKey.Sign(ToBytes("payload"));
    EXPECT_EQ(Verify(signedData), kRefused) << "hidden files are not keys";
    mKey.InstallIn(mRoot.path());
    // The unusable entries are still there, so one bad entry must not end the search before the
    // good key is found. The 7 is the length of "payload".
    EXPECT_EQ(Verify(signedData), 7u);
}

}  // namespace
