// Canon EOS live view: frame extraction and YUV conversion on hand-made
// frames, and the live-view operations through the real transport against
// an emulated EOS body.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "LibraryFixture.h"
#include "camera/eos/EosLiveView.h"
#include "emulator/LiveViewFrames.h"
#include "quorvex/PtpEosInterface.h"
#include "storage/bmp.h"
#include "transport/ByteOrder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A YUV frame: header length L at h, width at h + 12, rows at h + 16, the
// groups from (h + L) mod 256, padded to total bytes.
Bytes YuvFrame(uint32_t h, uint8_t headerLength, uint32_t width, uint32_t rows, const Bytes &groups,
               size_t total = 256) {
    Bytes frame(total, 0);
    frame[h] = headerLength;
    uint32_to_bytes(width, frame.data() + h + 12);
    uint32_to_bytes(rows, frame.data() + h + 16);
    const size_t pixels = (h + headerLength) & 0xFF;
    if (pixels + groups.size() > frame.size()) frame.resize(pixels + groups.size());
    std::copy(groups.begin(), groups.end(), frame.begin() + static_cast<long>(pixels));
    return frame;
}

// A converted BMP, read back from its file image.
struct Bmp {
    uint32_t width = 0, height = 0, bits = 0;
    Bytes file;
    // red, green, blue, alpha of the pixel at (x, y), y counted from the top.
    std::array<uint8_t, 4> At(uint32_t x, uint32_t y) const {
        const uint32_t row = height - 1 - y;
        const uint8_t *p = file.data() + bytes_to_uint32(file.data() + 10) + 4ull * (row * width + x);
        return {p[2], p[1], p[0], p[3]};
    }
};

Bmp ReadBmp(const uint8_t *data, uint32_t length) {
    Bmp bmp;
    EXPECT_GE(length, 54u);
    if (length < 54) return bmp;
    bmp.file.assign(data, data + length);
    EXPECT_EQ(data[0], 'B');
    EXPECT_EQ(data[1], 'M');
    EXPECT_EQ(bytes_to_uint32(data + 2), length);
    bmp.width = bytes_to_uint32(data + 18);
    bmp.height = bytes_to_uint32(data + 22);
    bmp.bits = bytes_to_uint16(data + 28);
    EXPECT_EQ(length, bytes_to_uint32(data + 10) + 4ull * bmp.width * bmp.height);
    return bmp;
}

// Runs the extraction on a heap copy of the frame.
int Extract(const Bytes &frame, Bytes *out) {
    auto *buffer = static_cast<uint8_t *>(malloc(frame.size()));
    memcpy(buffer, frame.data(), frame.size());
    uint32_t length = static_cast<uint32_t>(frame.size());
    const int result = PtpEosInterface_ExtractLiveViewImage(&buffer, &length);
    out->clear();
    if (buffer != nullptr) out->assign(buffer, buffer + length);
    else EXPECT_EQ(length, 0u);
    free(buffer);
    return result;
}

const Bytes kJpegStart = {0xFF, 0xD8, 0xFF, 0xDB};

class EosFrames : public ::testing::Test {
protected:
    void TearDown() override { Generic_SetCameraModel(0); }
};

TEST_F(EosFrames, JpegBelowOffset256LosesItsHeaderOtherwiseTheFrameIsYuv) {
    Bytes jpegAt40(40, 0x11);
    jpegAt40.insert(jpegAt40.end(), kJpegStart.begin(), kJpegStart.end());
    jpegAt40.insert(jpegAt40.end(), {0x00, 0x43, 0xFF, 0xD9});
    Bytes out;
    EXPECT_EQ(Extract(jpegAt40, &out), 0x2001);
    EXPECT_EQ(out, Bytes(jpegAt40.begin() + 40, jpegAt40.end()));

    // The huffman-table marker counts too; a bare FF D8 FF E0 does not.
    Bytes huffman = {0x00, 0xFF, 0xD8, 0xFF, 0xC4, 0x01};
    EXPECT_EQ(Extract(huffman, &out), 0x2001);
    EXPECT_EQ(out, Bytes({0xFF, 0xD8, 0xFF, 0xC4, 0x01}));

    // At 300 the marker is pixel data: a YUV frame with header length 0,
    // width 0 and rows 0 is no picture, so nothing comes back; with a size in
    // its header the same frame becomes a BMP.
    Bytes jpegAt300(300, 0);
    jpegAt300.insert(jpegAt300.end(), kJpegStart.begin(), kJpegStart.end());
    EXPECT_EQ(Extract(jpegAt300, &out), 0x2001);
    EXPECT_TRUE(out.empty());
    uint32_to_bytes(2, jpegAt300.data() + 12);
    uint32_to_bytes(1, jpegAt300.data() + 16);
    EXPECT_EQ(Extract(jpegAt300, &out), 0x2001);
    EXPECT_EQ(ReadBmp(out.data(), static_cast<uint32_t>(out.size())).width, 2u);
}

// Newer bodies start their JPEG with an application segment (JFIF, Exif):
// it counts when its length leads to the next marker.
TEST_F(EosFrames, AnApplicationSegmentAfterTheStartCountsWhenItsLengthLeadsToAMarker) {
    Bytes frame(40, 0x11);
    const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x06, 'E', 'x', 'i', 'f', 0xFF, 0xDB, 0x00, 0x43, 0xFF, 0xD9};
    frame.insert(frame.end(), jpeg.begin(), jpeg.end());
    Bytes out;
    EXPECT_EQ(Extract(frame, &out), 0x2001);
    EXPECT_EQ(out, jpeg);

    // A segment length that lands on no marker: pixel data after all.
    frame[40 + 5] = 0x07;
    EXPECT_EQ(Extract(frame, &out), 0x2001);
    EXPECT_TRUE(out.empty()) << "taken for a JPEG";
}

// A frame sent as records: the JPEG is the type-1 record's payload, cut to
// its size, even past the first 256 bytes.
TEST_F(EosFrames, ARecordFrameGivesItsImageRecordWhereverItSits) {
    auto record = [](uint32_t type, const Bytes &payload) {
        Bytes out(8);
        uint32_to_bytes(static_cast<uint32_t>(8 + payload.size()), out.data());
        uint32_to_bytes(type, out.data() + 4);
        out.insert(out.end(), payload.begin(), payload.end());
        return out;
    };
    const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 'J', 'F', 0xFF, 0xDB, 0x00, 0x43, 0xFF, 0xD9};
    Bytes frame = record(0x11, Bytes(400, 0xFF));
    const Bytes image = record(1, jpeg);
    frame.insert(frame.end(), image.begin(), image.end());
    const Bytes zoom = record(4, {1, 0, 0, 0});
    frame.insert(frame.end(), zoom.begin(), zoom.end());
    Bytes out;
    EXPECT_EQ(Extract(frame, &out), 0x2001);
    EXPECT_EQ(out, jpeg);

    // A record whose size runs past the frame is no run of records.
    uint32_to_bytes(5000, frame.data());
    EXPECT_EQ(Extract(frame, &out), 0x2001);
    EXPECT_NE(out, jpeg);
}

TEST_F(EosFrames, TwoGreyPixels) {
    const Bytes frame = YuvFrame(0, 20, 2, 1, {0, 100, 0, 200});
    Bytes out;
    ASSERT_EQ(Extract(frame, &out), 0x2001);
    const Bmp bmp = ReadBmp(out.data(), static_cast<uint32_t>(out.size()));
    EXPECT_EQ(bmp.width, 2u);
    EXPECT_EQ(bmp.height, 1u);
    EXPECT_EQ(bmp.bits, 32u);
    EXPECT_EQ(bmp.At(0, 0), (std::array<uint8_t, 4>{100, 100, 100, 255}));
    EXPECT_EQ(bmp.At(1, 0), (std::array<uint8_t, 4>{200, 200, 200, 255}));
}

TEST_F(EosFrames, ColourFormulas) {
    struct Case {
        uint8_t y;
        int8_t u, v;
        int red, green, blue;
    } cases[] = {
        {255, 127, 127, 255, 120, 255},  // red clipped, green 255 - 43.688 - 90.678
        {100, 0, 0, 100, 100, 100},
        {0, -128, -128, 0, 135, 0},      // green 44.032 + 91.392
        {10, -1, -1, 8, 11, 8},          // 8.597, 11.058, 8.23: fractions dropped
        {200, 20, -30, 157, 214, 235},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "y " << int(c.y) << " u " << int(c.u) << " v " << int(c.v));
        EXPECT_EQ(GetRed(c.y, c.u, c.v), c.red);
        EXPECT_EQ(GetGreen(c.y, c.u, c.v), c.green);
        EXPECT_EQ(GetBlue(c.y, c.u, c.v), c.blue);
    }
    EXPECT_EQ(clip(-5), 0);
    EXPECT_EQ(clip(300), 255);
    EXPECT_EQ(clip(77), 77);
}

TEST_F(EosFrames, FramesThatDoNotHoldTheirPixelsConvertToNothing) {
    struct Case {
        const char *what;
        Bytes frame;
    } cases[] = {
        {"255 bytes", Bytes(255, 0)},
        {"2 x 1 in 255 bytes", YuvFrame(0, 20, 2, 1, {0, 100, 0, 200})},
        {"1000 x 1000 in 300 bytes", YuvFrame(0, 20, 1000, 1000, {}, 300)},
        {"rows that overflow 32 bits", YuvFrame(0, 20, 0xFFFFFFFFu, 0xFFFFFFFFu, {}, 300)},
        {"no columns, endless rows", YuvFrame(0, 20, 0, 0xFFFFFFFFu, {}, 300)},
        {"no rows", YuvFrame(0, 20, 4, 0, {}, 300)},
        {"four bytes short", YuvFrame(0, 200, 30, 1, Bytes(56, 1))},  // 60 needed, 56 from 200
    };
    cases[1].frame.resize(255);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t *bmp = reinterpret_cast<uint8_t *>(1);
        EXPECT_EQ(PtpEosInterface_ConvertYuvToBmp(c.frame.data(), static_cast<uint32_t>(c.frame.size()), &bmp), 0u);
        EXPECT_EQ(bmp, nullptr);
        uint8_t *rgb = reinterpret_cast<uint8_t *>(1);
        EXPECT_EQ(PtpEosInterface_ConvertYUV(c.frame.data(), static_cast<uint32_t>(c.frame.size()), &rgb), 0u);
        EXPECT_EQ(rgb, nullptr);
        Bytes out;
        EXPECT_EQ(Extract(c.frame, &out), 0x2001);
        EXPECT_TRUE(out.empty());
    }
    uint8_t *bmp = nullptr;
    EXPECT_EQ(PtpEosInterface_ConvertYuvToBmp(nullptr, 300, &bmp), 0u);
}

TEST_F(EosFrames, ModelRules) {
    // 225: 425 rows whatever the header says (the RGB buffer keeps R).
    Generic_SetCameraModel(225);
    Bytes groups;
    for (int r = 0; r < 425; ++r) groups.insert(groups.end(), {0, static_cast<uint8_t>(r), 0, static_cast<uint8_t>(r)});
    const Bytes tall = YuvFrame(0, 20, 2, 1, groups);
    uint8_t *out = nullptr;
    const uint32_t length = PtpEosInterface_ConvertYuvToBmp(tall.data(), static_cast<uint32_t>(tall.size()), &out);
    ASSERT_NE(out, nullptr);
    Bmp bmp = ReadBmp(out, length);
    free(out);
    EXPECT_EQ(bmp.height, 425u);
    EXPECT_EQ(bmp.At(0, 0)[0], 0);
    EXPECT_EQ(bmp.At(1, 424)[0], 424 & 0xFF);
    EXPECT_EQ(PtpEosInterface_ConvertYUV(tall.data(), static_cast<uint32_t>(tall.size()), &out), 16u);
    free(out);
    const Bytes oneRow = YuvFrame(0, 20, 2, 1, {0, 9, 0, 9});
    EXPECT_EQ(PtpEosInterface_ConvertYuvToBmp(oneRow.data(), static_cast<uint32_t>(oneRow.size()), &out), 0u);

    // 228 and 229: the header starts where the first byte says, and the
    // pixel offset wraps at 256 (200 + 100 = 300 -> 44).
    for (uint8_t model : {228, 229}) {
        Generic_SetCameraModel(model);
        Bytes frame = YuvFrame(200, 100, 2, 1, {0, 30, 0, 60}, 260);
        frame[0] = 200;
        ASSERT_EQ(frame[44 + 1], 30);
        const uint32_t converted = PtpEosInterface_ConvertYuvToBmp(frame.data(), static_cast<uint32_t>(frame.size()), &out);
        ASSERT_NE(out, nullptr);
        bmp = ReadBmp(out, converted);
        free(out);
        EXPECT_EQ(bmp.At(0, 0)[1], 30);
        EXPECT_EQ(bmp.At(1, 0)[1], 60);
    }
    // Another model reads the same frame's header at 0 (length 200, no size).
    Generic_SetCameraModel(0);
    Bytes frame = YuvFrame(200, 100, 2, 1, {0, 30, 0, 60}, 260);
    frame[0] = 200;
    EXPECT_EQ(PtpEosInterface_ConvertYuvToBmp(frame.data(), static_cast<uint32_t>(frame.size()), &out), 0u);
}

TEST_F(EosFrames, RgbBufferAndOddWidths) {
    const Bytes frame = YuvFrame(0, 24, 2, 2, {0, 100, 0, 200, 127, 255, 127, 10});
    uint8_t *rgb = nullptr;
    ASSERT_EQ(PtpEosInterface_ConvertYUV(frame.data(), static_cast<uint32_t>(frame.size()), &rgb), 8u + 16u);
    const Bytes got(rgb, rgb + 24);
    free(rgb);
    EXPECT_EQ(bytes_to_uint32(got.data()), 2u);
    EXPECT_EQ(bytes_to_uint32(got.data() + 4), 1u);  // trunc(0.59 x 2)
    EXPECT_EQ(Bytes(got.begin() + 8, got.end()),
              Bytes({100, 100, 100, 0, 200, 200, 200, 0, 255, 120, 255, 0, 188, 0, 234, 0}));

    // Width 3: two groups a row, the second one's second pixel outside the
    // picture; 8 bytes a row must be there.
    const Bytes odd = YuvFrame(0, 20, 3, 2, {0, 1, 0, 2, 0, 3, 0, 99, 0, 4, 0, 5, 0, 6, 0, 99});
    ASSERT_EQ(PtpEosInterface_ConvertYUV(odd.data(), static_cast<uint32_t>(odd.size()), &rgb), 8u + 24u);
    const Bytes oddRgb(rgb, rgb + 32);
    free(rgb);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(oddRgb[8 + 4 * i], i + 1) << i;
    uint8_t *bmp = nullptr;
    const uint32_t length = PtpEosInterface_ConvertYuvToBmp(odd.data(), static_cast<uint32_t>(odd.size()), &bmp);
    ASSERT_NE(bmp, nullptr);
    const Bmp image = ReadBmp(bmp, length);
    free(bmp);
    EXPECT_EQ(image.At(2, 0)[0], 3);
    EXPECT_EQ(image.At(0, 1)[0], 4);
    EXPECT_EQ(image.At(2, 1)[0], 6);
    // Twelve pixel bytes (2 x W x R) are not the sixteen the groups take.
    const Bytes short_ = YuvFrame(0, 244, 3, 2, Bytes(12, 1));
    EXPECT_EQ(PtpEosInterface_ConvertYUV(short_.data(), static_cast<uint32_t>(short_.size()), &rgb), 0u);
}

TEST_F(EosFrames, ThumbnailOrientationAndJpeg) {
    Bytes data(60, 0);
    data[30] = 0x12;
    data[31] = 0x01;
    data[38] = 6;
    data.insert(data.end(), {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43});
    uint32_t length = static_cast<uint32_t>(data.size());
    uint8_t orientation = 1;
    EXPECT_EQ(PtpEosInterface_ExtractThumbnail(data.data(), &length, &orientation), 0x2001);
    EXPECT_EQ(orientation, 6);
    EXPECT_EQ(Bytes(data.begin(), data.begin() + length), Bytes({0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43}));

    // No orientation tag: -1 even with a JPEG. A JPEG before the tag is not
    // searched for. A tag at the very end leaves the orientation alone.
    Bytes plain = {0, 0, 0xFF, 0xD8, 0xFF, 0xDB};
    length = 6;
    EXPECT_EQ(PtpEosInterface_ExtractThumbnail(plain.data(), &length, &orientation), -1);
    Bytes before = {0xFF, 0xD8, 0xFF, 0xDB, 0x12, 0x01, 0, 0};
    length = 8;
    EXPECT_EQ(PtpEosInterface_ExtractThumbnail(before.data(), &length, &orientation), -1);
    Bytes tagAtEnd = {0xFF, 0xD8, 0xFF, 0xDB, 0x12, 0x01};
    length = 6;
    orientation = 3;
    EXPECT_EQ(PtpEosInterface_ExtractThumbnail(tagAtEnd.data(), &length, &orientation), -1);
    EXPECT_EQ(orientation, 3);
    EXPECT_EQ(length, 6u);
}

// The conversion's colour tables give exactly what the formulas give, for
// every luma and chroma (green's integer-sum pairs included).
TEST(EosColours, TablesAgreeWithTheFormulasEverywhere) {
    int wrong = 0;
    for (int u = -128; u < 128; ++u) {
        for (int y = 0; y < 256; ++y) {
            const auto luma = static_cast<uint8_t>(y);
            const auto chroma = static_cast<int8_t>(u);
            if (Eos_TableRed(luma, chroma) != GetRed(luma, 0, chroma)) ++wrong;
            if (Eos_TableBlue(luma, chroma) != GetBlue(luma, chroma, 0)) ++wrong;
            for (int v = -128; v < 128; ++v)
                if (Eos_TableGreen(luma, chroma, static_cast<int8_t>(v)) != GetGreen(luma, chroma, static_cast<int8_t>(v)))
                    ++wrong;
        }
    }
    EXPECT_EQ(wrong, 0);
}

// The converter writes the BMP file image itself: byte for byte what the BMP
// writer makes of the same pixels, for even and odd widths, with a header
// of any length and pixels that wrap past offset 256.
TEST_F(EosFrames, TheFileImageIsTheBmpWritersOwn) {
    struct Case {
        uint32_t h;
        uint8_t headerLength;
        uint32_t width, rows;
    } cases[] = {{0, 28, 6, 3}, {0, 200, 7, 5}, {0, 28, 1, 2}, {0, 255, 64, 9}};
    for (const Case &c : cases) {
        Bytes groups(4ull * ((c.width + 1) / 2) * c.rows);
        for (size_t i = 0; i < groups.size(); ++i) groups[i] = static_cast<uint8_t>(i * 97 + 13 + (i >> 3));
        const Bytes frame = YuvFrame(c.h, c.headerLength, c.width, c.rows, groups, 600);
        uint8_t *ours = nullptr;
        const uint32_t length = PtpEosInterface_ConvertYuvToBmp(frame.data(), static_cast<uint32_t>(frame.size()), &ours);
        ASSERT_NE(ours, nullptr) << c.width;

        bmp_image *image = bmp_create(c.width, c.rows, 32);
        ASSERT_NE(image, nullptr);
        const uint8_t *group = frame.data() + ((c.h + c.headerLength) & 0xFF);
        for (uint32_t r = 0; r < c.rows; ++r)
            for (uint32_t x = 0; x < c.width; x += 2, group += 4)
                for (uint32_t half = 0; half < 2; ++half) {
                    const uint8_t luma = group[1 + 2 * half];
                    const auto u = static_cast<int8_t>(group[0]), v = static_cast<int8_t>(group[2]);
                    bmp_set_pixel(image, x + half, c.rows - 1 - r,
                                  bmp_pixel{static_cast<uint8_t>(GetBlue(luma, u, v)),
                                            static_cast<uint8_t>(GetGreen(luma, u, v)),
                                            static_cast<uint8_t>(GetRed(luma, u, v)), 255});
                }
        uint8_t *reference = nullptr;
        const uint32_t referenceLength = bmp_save_to_memory(image, &reference);
        bmp_destroy(image);
        EXPECT_EQ(Bytes(ours, ours + length), Bytes(reference, reference + referenceLength)) << c.width;
        free(ours);
        free(reference);
    }
}

TEST(EosPosition, FractionsBecomePixels) {
    struct Case {
        double x, y;
        uint32_t px, py;
    } cases[] = {{0.5, 0.05, 2246, 0}, {1.0, 1.0, 4492, 2995}, {0.0, 0.0, 0, 0}, {-3.0, 7.0, 0, 2995}};
    for (const Case &c : cases) {
        uint32_t px = 1, py = 1;
        Eos_LiveViewPosition(c.x, c.y, 5616, 3744, &px, &py);
        EXPECT_EQ(px, c.px) << c.x;
        EXPECT_EQ(py, c.py) << c.y;
    }
}

// --- Against the emulated body ----------------------------------------------

class EosLiveView : public camera_test::LibraryOnCamera {
protected:
    void SetUp() override { Start("canon"); }
    void Start(const char *name) {
        emu::Profile profile = *emu::FindProfile(name);
        for (uint16_t op : {0x9153, 0x9155, 0x9158, 0x9159, 0x910A}) profile.operations.push_back(op);
        Connect(profile);
    }
    void TearDown() override {
        Generic_SetCameraModel(0);
        LibraryOnCamera::TearDown();
    }
};

TEST_F(EosLiveView, JpegFrameComesBackWithoutTheCameraHeader) {
    emu::LiveViewState state = camera->LiveView();
    const Bytes raw = emu::CanonJpegFrame(state);
    uint8_t *buffer = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(PtpEosInterface_GetLiveViewImage(&buffer, &length), 0x2001);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(Bytes(buffer, buffer + length), Bytes(raw.begin() + emu::kCanonFrameHeader, raw.end()));
    free(buffer);
    EXPECT_EQ(Received(0x9153), 1);
    EXPECT_EQ(camera->Requests().back().params, std::vector<uint32_t>{0x100000});
}

TEST_F(EosLiveView, ARecordFrameOfANewerBodyGivesItsJpeg) {
    camera->SetCanonLiveView(emu::CanonLiveView::JpegRecords);
    for (uint32_t frame = 0; frame < 2; ++frame) {
        uint8_t *buffer = nullptr;
        uint32_t length = 0;
        ASSERT_EQ(PtpEosInterface_GetLiveViewImage(&buffer, &length), 0x2001);
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(Bytes(buffer, buffer + length), emu::CanonRecordFrameJpeg(frame));
        free(buffer);
    }
}

TEST_F(EosLiveView, YuvFrameBecomesABmp) {
    camera->SetCanonLiveView(emu::CanonLiveView::Yuv, 8, 4);
    uint8_t *buffer = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(PtpEosInterface_GetLiveViewImage(&buffer, &length), 0x2001);
    ASSERT_NE(buffer, nullptr);
    const Bmp bmp = ReadBmp(buffer, length);
    free(buffer);
    EXPECT_EQ(bmp.width, 8u);
    EXPECT_EQ(bmp.height, 4u);
    // The emulated luma is 16 x row + column, chroma 0: grey.
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 8; ++x)
            EXPECT_EQ(bmp.At(x, y), (std::array<uint8_t, 4>{uint8_t(16 * y + x), uint8_t(16 * y + x),
                                                            uint8_t(16 * y + x), 255}));

    // Models 228 and 229 read the header where the first byte points.
    Generic_SetCameraModel(228);
    camera->SetCanonLiveView(emu::CanonLiveView::YuvOffset, 4, 2);
    ASSERT_EQ(PtpEosInterface_GetLiveViewImage(&buffer, &length), 0x2001);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(ReadBmp(buffer, length).width, 4u);
    free(buffer);
}

TEST_F(EosLiveView, FailedFetchHandsBackNothing) {
    camera->AnswerBusy(2);
    uint8_t *buffer = reinterpret_cast<uint8_t *>(1);
    uint32_t length = 7;
    // A failed data-phase exchange comes back as the negative response.
    EXPECT_EQ(PtpEosInterface_GetLiveViewImage(&buffer, &length), -0x2019);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(length, 0u);
}

TEST_F(EosLiveView, LensMagnificationAndPosition) {
    EXPECT_EQ(PtpEosInterface_DriveLens(0x8003), 0x2001);
    EXPECT_EQ(PtpEosInterface_DriveLens(5), 0x2001);
    EXPECT_EQ(camera->LiveView().lensPosition, 2);
    EXPECT_EQ(Generic_FocusParam(), 1);

    struct {
        int level;
        uint32_t sent;
    } zooms[] = {{5, 5}, {10, 1}, {5, 5}, {1, 1}};
    for (auto zoom : zooms) {
        EXPECT_EQ(PtpEosInterface_SetMagnification(zoom.level), 0x2001);
        EXPECT_EQ(camera->LiveView().magnification, zoom.sent) << zoom.level;
    }

    EXPECT_EQ(PtpEosInterface_SetLiveViewPosition(0.5, 0.5), 0x2001);
    const uint32_t sentX = camera->Requests().back().params.at(0);
    EXPECT_NE(sentX, 0u);
    // The next frame's camera header reports the area.
    uint8_t *raw = nullptr;
    uint32_t rawLength = 0;
    ASSERT_EQ(PtpGenericInterface_SendCommand(0x9153, nullptr, 0, nullptr, 0, &raw, &rawLength, 1), 0x2001);
    ASSERT_GE(rawLength, 16u);
    EXPECT_EQ(bytes_to_uint32(raw + 8), sentX);
    free(raw);
}

class EosLiveView5d2 : public EosLiveView {
protected:
    void SetUp() override { Start("canon-5d2"); }
};

TEST_F(EosLiveView5d2, PositionInPixelsOfTheModelsImage) {
    ASSERT_NE(PtpEosInterface_CameraSupported(), 0);  // 5616 x 3744
    EXPECT_EQ(PtpEosInterface_SetLiveViewPosition(0.5, 0.05), 0x2001);
    EXPECT_EQ(camera->Requests().back().params, (std::vector<uint32_t>{2246, 0}));
    EXPECT_EQ(PtpEosInterface_SetLiveViewPosition(1.0, 1.0), 0x2001);
    EXPECT_EQ(camera->Requests().back().params, (std::vector<uint32_t>{4492, 2995}));
}

TEST_F(EosLiveView, ThumbnailsThroughTheVendorOperation) {
    const uint32_t photo = camera->AddObject("IMG_0001.JPG", Bytes(1000, 7));
    const uint32_t text = camera->AddObject("NOTES.TXT", Bytes(10, 'a'));
    uint8_t *data = nullptr;
    uint32_t length = 0;
    uint8_t orientation = 0;
    ASSERT_EQ(PtpEosInterface_GetThumbnail(photo, &data, &length, &orientation), 0x2001);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(orientation, 6);
    EXPECT_EQ(Bytes(data, data + length), emu::WithoutJfifSegment(camera->ThumbnailContent(photo)));
    free(data);
    EXPECT_EQ(camera->Requests().back().params, (std::vector<uint32_t>{photo, 102400}));

    // No thumbnail: all three sizes answered empty, then the standard
    // GetThumb, whose answer is returned as it came.
    data = nullptr;
    EXPECT_EQ(PtpEosInterface_GetThumbnail(text, &data, &length, &orientation), -0x2010);
    EXPECT_EQ(orientation, 1);
    free(data);
    EXPECT_EQ(Received(0x910A), 4);
    EXPECT_EQ(Received(0x100A), 1);

    // An unknown handle is refused by the first 0x910A.
    data = nullptr;
    EXPECT_EQ(PtpEosInterface_GetThumbnail(999, &data, &length, &orientation), -0x2009);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(Received(0x910A), 5);
}

}  // namespace
