// The pictures the emulated bodies take are JPEGs an app can decode: of the
// size the body's image format gives, with an Exif block naming the body and
// its orientation, and the pixel size the object information reports.

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <cstdlib>
#include <string>
#include <vector>

#include "emulator/Camera.h"
#include "emulator/Jpeg.h"
#include "emulator/Profile.h"
#include "support/Pictures.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Walks the segments from the start of image to the scan: every length
// within the data, the scan's data ending in the end of image at the very
// end. The offset of the first segment that is not APPn or COM (the image
// proper) into *image.
::testing::AssertionResult WellFormed(const Bytes &jpeg, size_t *image = nullptr) {
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return ::testing::AssertionFailure() << "no SOI";
    if (jpeg[jpeg.size() - 2] != 0xFF || jpeg.back() != 0xD9)
        return ::testing::AssertionFailure() << "does not end with EOI";
    size_t at = 2;
    bool first = true;
    while (true) {
        if (at + 4 > jpeg.size() || jpeg[at] != 0xFF)
            return ::testing::AssertionFailure() << "no marker at " << at;
        const uint8_t marker = jpeg[at + 1];
        if (marker == 0xDA) break;
        if (first && marker != 0xE1 && marker != 0xFE && (marker & 0xF0) != 0xE0) {
            if (image != nullptr) *image = at;
            first = false;
        }
        const size_t length = static_cast<size_t>(jpeg[at + 2]) << 8 | jpeg[at + 3];
        if (length < 2 || at + 2 + length > jpeg.size())
            return ::testing::AssertionFailure() << "segment at " << at << " runs past the data";
        at += 2 + length;
    }
    return ::testing::AssertionSuccess();
}

struct BodyCase {
    const char *profile;
    const char *make;
    const char *model;
    int orientation;
    bool bigEndian;
};

void PrintTo(const BodyCase &c, std::ostream *out) { *out << c.profile; }

class BodyPictures : public ::testing::TestWithParam<BodyCase> {};

TEST_P(BodyPictures, DecodeWithTheBodysExifBlockAtTheCaptureSize) {
    const BodyCase &c = GetParam();
    const emu::Profile *profile = emu::FindProfile(c.profile);
    ASSERT_NE(profile, nullptr);
    emu::Camera camera(*profile);
    // Two pictures: the seed differs, the tags not.
    for (const char *name : {"IMG_0001.JPG", "IMG_0002.JPG"}) {
        const uint32_t handle = camera.AddGeneratedObject(name, profile->captureSize);
        const Bytes picture = camera.ObjectContent(handle);
        ASSERT_EQ(picture.size(), profile->captureSize);
        ASSERT_TRUE(WellFormed(picture));

        qtest::ExifTags tags;
        ASSERT_TRUE(qtest::ReadExif(picture, &tags)) << name;
        EXPECT_EQ(tags.make, c.make);
        EXPECT_EQ(tags.model, c.model);
        EXPECT_EQ(tags.orientation, c.orientation);
        EXPECT_EQ(tags.bigEndian, c.bigEndian);
        EXPECT_EQ(tags.dateTime, "2024:06:11 09:30:00");
        uint16_t width = 0, height = 0;
        ASSERT_TRUE(emu::PictureDimensions(picture.size(), &width, &height));
        EXPECT_EQ(tags.pixelWidth, width);
        EXPECT_EQ(tags.pixelHeight, height);
#ifdef QUORVEX_HAVE_LIBJPEG
        const qtest::DecodedJpeg decoded = qtest::DecodeJpeg(picture);
        ASSERT_TRUE(decoded.ok) << decoded.error;
        EXPECT_EQ(decoded.warnings, 0) << "libjpeg skipped data";
        EXPECT_EQ(decoded.width, width);
        EXPECT_EQ(decoded.height, height);
        // The block pattern of the picture, up to colour conversion.
        int worst = 0;
        for (uint32_t y = 0; y < decoded.height; y += 97) {
            for (uint32_t x = 0; x < decoded.width; x += 89) {
                uint8_t expected[3];
                emu::FlatBlockColour(handle, x / 8, y / 8, expected);
                for (int k = 0; k < 3; ++k)
                    worst = std::max(worst, std::abs(int{decoded.rgb[(size_t{y} * decoded.width + x) * 3 + k]} -
                                                     expected[k]));
            }
        }
        EXPECT_LE(worst, 6);
#endif
    }
}

INSTANTIATE_TEST_SUITE_P(Bodies, BodyPictures,
                         ::testing::Values(BodyCase{"canon", "Canon Inc.", "Canon EOS 5D Mark III", 6, false},
                                           BodyCase{"canon-450d", "Canon Inc.", "Canon EOS 450D", 6, false},
                                           BodyCase{"nikon", "Nikon Corporation", "D800", 1, true},
                                           BodyCase{"nikon-d200", "Nikon Corporation", "D200", 1, true},
                                           BodyCase{"generic", "Quorvex", "Emulated PTP Camera", 1, false}),
                         [](const auto &info) {
                             std::string name = info.param.profile;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// The room between the Exif block and the image is filled with comment
// segments of at most 65537 bytes: sizes around whole multiples of that,
// where a split could leave a piece too short for a segment header, and
// Exif blocks that leave a gap of 0 to 3 bytes (which the Exif block takes).
TEST(PictureJpeg, EveryGapIsFilledWithWholeSegments) {
    emu::PictureTags tags;
    tags.make = "Maker";
    tags.model = "Model";
    tags.dateTime = "2024:06:11 09:30:00";
    // The 640 x 424 picture's image length and the head before the gap.
    const uint64_t probeSize = 200000;
    Bytes probe(probeSize, 0x5A);
    ASSERT_TRUE(emu::WritePictureJpeg(7, tags, probe.data(), probe.size()));
    size_t imageAt = 0;
    ASSERT_TRUE(WellFormed(probe, &imageAt));
    const uint64_t imageLength = probeSize - imageAt;
    const uint64_t head = 2 + 4 + (static_cast<uint64_t>(probe[4]) << 8 | probe[5]) - 2;  // SOI and APP1
    std::vector<uint64_t> sizes;
    for (uint64_t segments = 1; segments <= 3; ++segments)
        for (uint64_t extra = 0; extra <= 5; ++extra) sizes.push_back(head + imageLength + 65537 * segments + extra);
    for (uint64_t size : sizes) {
        Bytes picture(size, 0x5A);
        ASSERT_TRUE(emu::WritePictureJpeg(7, tags, picture.data(), picture.size())) << size;
        size_t at = 0;
        EXPECT_TRUE(WellFormed(picture, &at)) << size;
        EXPECT_EQ(picture.size() - at, imageLength) << size;
#ifdef QUORVEX_HAVE_LIBJPEG
        const qtest::DecodedJpeg decoded = qtest::DecodeJpeg(picture);
        EXPECT_TRUE(decoded.ok && decoded.warnings == 0 && decoded.width == 640) << size << ": " << decoded.error;
#endif
    }

    // The smallest picture with models of every length up to where none
    // fits: each size either holds a whole picture or is refused untouched.
    // Texts take even numbers of bytes, so two sizes give both parities.
    int written = 0;
    for (const uint64_t smallest : {1548u, 1549u})
    for (size_t modelLength = 0; modelLength < 1200; ++modelLength) {
        tags.model.assign(modelLength, 'M');
        Bytes picture(smallest, 0x5A);
        if (!emu::WritePictureJpeg(3, tags, picture.data(), picture.size())) {
            EXPECT_EQ(picture, Bytes(smallest, 0x5A)) << modelLength;
            continue;
        }
        ++written;
        ASSERT_TRUE(WellFormed(picture)) << modelLength;
        qtest::ExifTags read;
        ASSERT_TRUE(qtest::ReadExif(picture, &read)) << modelLength;
        EXPECT_EQ(read.model, tags.model);
#ifdef QUORVEX_HAVE_LIBJPEG
        const qtest::DecodedJpeg decoded = qtest::DecodeJpeg(picture);
        EXPECT_TRUE(decoded.ok && decoded.warnings == 0) << modelLength << ": " << decoded.error;
#endif
    }
    EXPECT_GT(written, 1000);
}

// Objects too small for a picture keep the plain pattern between the JPEG
// markers; the object information's pixel size follows the picture.
TEST(PictureJpeg, SizesAndTheObjectsThatHoldNoPicture) {
    uint16_t width = 0, height = 0;
    EXPECT_FALSE(emu::PictureDimensions(1547, &width, &height));
    const struct {
        uint64_t size;
        uint16_t width, height;
    } kCases[] = {{1548, 8, 8},           {4321, 8, 8},           {5135, 8, 8},
                  {5136, 160, 120},       {1000000, 1920, 1280},  {6000000, 5760, 3840}};
    for (const auto &c : kCases) {
        ASSERT_TRUE(emu::PictureDimensions(c.size, &width, &height)) << c.size;
        EXPECT_EQ(width, c.width) << c.size;
        EXPECT_EQ(height, c.height) << c.size;
    }
    emu::Camera camera(*emu::FindProfile("generic"));
    const Bytes tiny = camera.ObjectContent(camera.AddGeneratedObject("a.jpg", 10));
    ASSERT_EQ(tiny.size(), 10u);
    EXPECT_EQ(tiny[0], 0xFF);
    EXPECT_EQ(tiny[1], 0xD8);
    EXPECT_EQ(tiny[9], 0xD9);
}

}  // namespace
