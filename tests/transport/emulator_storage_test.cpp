// The emulated camera's cards through the transport: several storages,
// object handles per storage and format, thumbnails that are real JPEG
// images, captures and deletions, and the transaction counter.

#include <gtest/gtest.h>

#include <vector>

#include "emulator/Jpeg.h"
#include "transport/Ptp.h"
#include "transport/TransportFixture.h"

#ifdef QUORVEX_HAVE_LIBJPEG
#include <cstdio>
#include <jpeglib.h>
#endif

namespace {

using namespace transport_test;
using namespace emu::ptp;

class EmulatedCards : public TransportTest {
protected:
    void SetUp() override {
        TransportTest::SetUp();
        OpenCamera();
        // The transaction layer does its input and output through these two functions, so they
        // have to be set before the first Run. The session is opened here because the storage and
        // object operations in the tests need one.
        Ptp_Initialize(Usb_WritePtpMessage, Usb_ReadPtpMessageEndian);
        ASSERT_EQ(Run(kOpenSession, {1}), kOk);
    }

    // The result depends on whether data is asked for. Without it, the response code comes back as
    // it is, so a refused deletion gives kInvalidObjectHandle. With it, a refusal comes back
    // negated, such as -kInvalidStorageId. A negative id from a failed send is returned directly
    // and leaves data untouched.
    int Run(uint16_t code, std::vector<uint32_t> params = {}, Bytes *data = nullptr) {
        int id = Ptp_SendStdCommand(code, params.data(), static_cast<uint8_t>(params.size()));
        if (id < 0) return id;
        if (data == nullptr) return Ptp_WaitForResponse(static_cast<uint32_t>(id));
        Block block;
        uint32_t length = 0;
        int result = Ptp_WaitForData(&block.data, &length, static_cast<uint32_t>(id));
        data->assign(block.data, block.data + length);
        return result;
    }

    std::vector<uint32_t> Handles(uint32_t storage, uint32_t format) {
        Bytes data;
        // EXPECT is used because a function that returns a value cannot contain a fatal assertion.
        // After a failure the parsing below still runs on whatever arrived.
        EXPECT_EQ(Run(kGetObjectHandles, {storage, format, 0}, &data), kOk);
        Reader reader(data);
        return reader.Array32();
    }
};

TEST_F(EmulatedCards, HandlesPerStorageAndFormat) {
    const uint32_t second = camera->AddStorage("SD", "SECOND", 1000000);
    EXPECT_EQ(second, 0x00020001u);
    const uint32_t a = camera->AddObject("A.JPG", Bytes(10, 1));
    const uint32_t b = camera->AddObject("B.CR2", Bytes(20, 2), 0, second);
    const uint32_t c = camera->AddObject("C.MOV", Bytes(30, 3), 0, second);
    const uint32_t d = camera->AddObject("D.TXT", Bytes(5, 4));

    Bytes ids;
    ASSERT_EQ(Run(kGetStorageIDs, {}, &ids), kOk);
    EXPECT_EQ(Reader(ids).Array32(), (std::vector<uint32_t>{kStorageId, second}));

    // Storage 0xFFFFFFFF means all cards and format 0 any format; the two filters combine. Format
    // 0xFFFFFFFF keeps images only: the JPG and the CR2 match, while the MOV and the TXT do not.
    struct Case {
        uint32_t storage, format;
        std::vector<uint32_t> handles;
    } cases[] = {
        {0xFFFFFFFF, 0, {a, b, c, d}},
        {kStorageId, 0, {a, d}},
        {second, 0, {b, c}},
        {0xFFFFFFFF, kFormatExifJpeg, {a}},
        {second, kFormatQuickTime, {c}},
        {0xFFFFFFFF, 0xFFFFFFFF, {a, b}},  // images only
    };
    for (const Case &k : cases) EXPECT_EQ(Handles(k.storage, k.format), k.handles) << k.storage << "/" << k.format;
    Bytes none;
    EXPECT_EQ(Run(kGetObjectHandles, {0x00090001, 0, 0}, &none), -kInvalidStorageId);

    Bytes info;
    ASSERT_EQ(Run(kGetObjectInfo, {b}, &info), kOk);
    EXPECT_EQ(Reader(info).U32(), second) << "the object's own storage";
    ASSERT_EQ(Run(kGetStorageInfo, {second}, &info), kOk);
    Reader storage(info);
    // The reader only moves forward, so the three 16-bit fields before the capacity must be read
    // even though they are not checked. Free space is 1000000 - (20 + 30); the 15 bytes of A.JPG
    // and D.TXT are on the other card.
    for (int i = 0; i < 3; ++i) storage.U16();
    EXPECT_EQ(storage.U64(), 1000000u);
    EXPECT_EQ(storage.U64(), 1000000u - 50u) << "free space counts this card's objects only";
    storage.U32();
    EXPECT_EQ(storage.String(), "SD");
    EXPECT_EQ(storage.String(), "SECOND");
}

TEST_F(EmulatedCards, CapturesLandOnTheGivenStorageAndDeletionsRemoveObjects) {
    const uint32_t second = camera->AddStorage("SD", "SECOND", 1000000);
    ASSERT_EQ(Run(kInitiateCapture, {second, 0}), kOk);
    // Without parameters the capture goes to the first card. Handles are listed in the order of
    // capture, which is why all[0] is the picture on the second card.
    ASSERT_EQ(Run(kInitiateCapture, {}), kOk);
    const std::vector<uint32_t> all = camera->ObjectHandles();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(camera->ObjectStorage(all[0]), second);
    EXPECT_EQ(camera->ObjectStorage(all[1]), kStorageId);
    ASSERT_EQ(Run(kDeleteObject, {all[0], 0}), kOk);
    EXPECT_EQ(Handles(0xFFFFFFFF, 0), (std::vector<uint32_t>{all[1]}));
    EXPECT_EQ(Run(kDeleteObject, {all[0], 0}), kInvalidObjectHandle);
}

TEST_F(EmulatedCards, TheTransactionCounterCountsEveryOperation) {
    const uint64_t before = camera->TransactionCount();
    Bytes data;
    ASSERT_EQ(Run(kGetStorageIDs, {}, &data), kOk);
    EXPECT_EQ(Run(kGetObjectInfo, {77}, &data), -kInvalidObjectHandle);
    camera->AnswerBusy(1);
    EXPECT_EQ(Run(kGetStorageIDs, {}, &data), -kDeviceBusy);
    // All three operations count: the successful one, the one refused for unknown handle 77 and
    // the one answered busy. The comparison uses a difference because opening the session in SetUp
    // was counted already.
    EXPECT_EQ(camera->TransactionCount(), before + 3);
}

TEST_F(EmulatedCards, ThumbnailsAreBaselineJpegImages) {
    const uint32_t handle = camera->AddGeneratedObject("IMG_0001.JPG", 5000);
    Bytes thumbnail;
    ASSERT_EQ(Run(kGetThumb, {handle}, &thumbnail), kOk);
    ASSERT_GT(thumbnail.size(), 200u);
    EXPECT_EQ(thumbnail, camera->ThumbnailContent(handle));
    EXPECT_EQ(Bytes(thumbnail.begin(), thumbnail.begin() + 2), (Bytes{0xFF, 0xD8}));
    EXPECT_EQ(Bytes(thumbnail.end() - 2, thumbnail.end()), (Bytes{0xFF, 0xD9}));
    EXPECT_NE(thumbnail, camera->ThumbnailContent(camera->AddGeneratedObject("IMG_0002.JPG", 5000)))
        << "each object has its own picture";
    // The frame header: baseline, 8 bits, 120 rows of 160 columns, 3 components.
    const Bytes sof = {0xFF, 0xC0, 0x00, 0x11, 8, 0, 120, 0, 160, 3};
    // The frame header is searched for, so the test does not depend on which segments precede it.
    // Its length field 0x0011 is 17: 8 bytes of fixed fields and 3 for each of the 3 components.
    EXPECT_NE(std::search(thumbnail.begin(), thumbnail.end(), sof.begin(), sof.end()), thumbnail.end());

#ifdef QUORVEX_HAVE_LIBJPEG
    // An independent decoder reads it, with each block's colour.
    jpeg_decompress_struct decoder;
    jpeg_error_mgr errors;
    // libjpeg needs the error manager in place before the decompressor is created, as creation can
    // already report errors through it.
    decoder.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&decoder);
    jpeg_mem_src(&decoder, thumbnail.data(), static_cast<unsigned long>(thumbnail.size()));
    ASSERT_EQ(jpeg_read_header(&decoder, TRUE), JPEG_HEADER_OK);
    // Reading the header sets a default output colour space, so the choice of RGB has to come
    // after it and before decompression starts.
    decoder.out_color_space = JCS_RGB;
    jpeg_start_decompress(&decoder);
    ASSERT_EQ(decoder.output_width, 160u);
    ASSERT_EQ(decoder.output_height, 120u);
    std::vector<uint8_t> row(160 * 3);
    int worst = 0;
    for (uint32_t y = 0; y < 120; ++y) {
        JSAMPROW rows[1] = {row.data()};
        ASSERT_EQ(jpeg_read_scanlines(&decoder, rows, 1), 1u);
        for (uint32_t x = 0; x < 160; ++x) {
            uint8_t expected[3];
            // Each 8 by 8 block has one flat colour derived from the handle and the block
            // position, giving 20 by 15 blocks. Pixel (17, 9), for example, belongs to block (2,
            // 1). The largest difference over all pixels and channels is kept and judged once at
            // the end.
            emu::FlatBlockColour(handle, x / 8, y / 8, expected);
            for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(int{row[3 * x + c]} - expected[c]));
        }
    }
    jpeg_finish_decompress(&decoder);
    jpeg_destroy_decompress(&decoder);
    EXPECT_LE(worst, 6) << "colour conversion and rounding only";
#endif
}

}  // namespace
