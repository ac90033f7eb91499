// Reading pictures as an app does: the Exif block of a JPEG (make, model,
// orientation, pixel size), and with libjpeg (QUORVEX_HAVE_LIBJPEG) the
// decoded pixels. Written on its own, apart from the emulator's writer, so
// that the two check each other.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#ifdef QUORVEX_HAVE_LIBJPEG
#include <jpeglib.h>
#endif

namespace qtest {

struct ExifTags {
    std::string make, model, dateTime;
    int orientation = -1;
    bool bigEndian = false;
    uint32_t pixelWidth = 0, pixelHeight = 0;
};

namespace pictures_detail {

struct Tiff {
    const uint8_t *data;
    size_t size;
    bool big;
    bool U16(size_t at, uint16_t *out) const {
        if (at > size || size - at < 2) return false;
        *out = big ? static_cast<uint16_t>(data[at] << 8 | data[at + 1])
                   : static_cast<uint16_t>(data[at + 1] << 8 | data[at]);
        return true;
    }
    bool U32(size_t at, uint32_t *out) const {
        uint16_t a = 0, b = 0;
        if (!U16(at, &a) || !U16(at + 2, &b)) return false;
        *out = big ? (uint32_t{a} << 16 | b) : (uint32_t{b} << 16 | a);
        return true;
    }
    // An ASCII value: inline when 4 bytes or fewer, else at its offset; up
    // to the first NUL.
    bool Text(size_t entry, uint32_t count, std::string *out) const {
        size_t at = entry + 8;
        if (count > 4) {
            uint32_t offset = 0;
            if (!U32(entry + 8, &offset)) return false;
            at = offset;
        }
        if (at > size || size - at < count) return false;
        out->assign(reinterpret_cast<const char *>(data + at), count);
        out->resize(out->find('\0') == std::string::npos ? out->size() : out->find('\0'));
        return true;
    }
};

// Reads the IFD at offset: the tags the apps look at. The Exif IFD's
// offset (0x8769) into *exifIfd.
inline bool ReadIfd(const Tiff &tiff, uint32_t offset, ExifTags *tags, uint32_t *exifIfd) {
    uint16_t count = 0;
    if (!tiff.U16(offset, &count)) return false;
    // Every entry within the data, before any is read.
    if (size_t{count} * 12 > tiff.size - offset - 2) return false;
    for (uint32_t i = 0; i < count; ++i) {
        const size_t entry = offset + 2 + 12 * size_t{i};
        uint16_t tag = 0, type = 0;
        uint32_t number = 0;
        if (!tiff.U16(entry, &tag) || !tiff.U16(entry + 2, &type) || !tiff.U32(entry + 4, &number)) return false;
        uint32_t value = 0;
        if (type == 3) {
            uint16_t shortValue = 0;
            if (!tiff.U16(entry + 8, &shortValue)) return false;
            value = shortValue;
        } else if (type == 4 && !tiff.U32(entry + 8, &value)) {
            return false;
        }
        switch (tag) {
        case 0x010F:
            if (!tiff.Text(entry, number, &tags->make)) return false;
            break;
        case 0x0110:
            if (!tiff.Text(entry, number, &tags->model)) return false;
            break;
        case 0x0132:
            if (!tiff.Text(entry, number, &tags->dateTime)) return false;
            break;
        case 0x0112: tags->orientation = static_cast<int>(value); break;
        case 0x8769:
            if (exifIfd != nullptr) *exifIfd = value;
            break;
        case 0xA002: tags->pixelWidth = value; break;
        case 0xA003: tags->pixelHeight = value; break;
        default: break;
        }
    }
    return true;
}

}  // namespace pictures_detail

// The Exif block of a JPEG: the first APP1 segment that starts "Exif\0\0",
// looked for among the segments before the scan. False when there is none
// or it does not parse within its segment.
inline bool ReadExif(const std::vector<uint8_t> &jpeg, ExifTags *tags) {
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return false;
    size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF && jpeg[at + 1] != 0xDA) {
        const size_t length = static_cast<size_t>(jpeg[at + 2]) << 8 | jpeg[at + 3];
        if (length < 2 || jpeg.size() - at - 2 < length) return false;
        const uint8_t *payload = jpeg.data() + at + 4;
        const size_t payloadSize = length - 2;
        if (jpeg[at + 1] == 0xE1 && payloadSize >= 14 && std::string(reinterpret_cast<const char *>(payload), 6) ==
                                                             std::string("Exif\0\0", 6)) {
            pictures_detail::Tiff tiff{payload + 6, payloadSize - 6, payload[6] == 'M'};
            uint16_t magic = 0;
            uint32_t ifd0 = 0, exifIfd = 0;
            if ((payload[6] != 'M' && payload[6] != 'I') || payload[7] != payload[6] || !tiff.U16(2, &magic) ||
                magic != 42 || !tiff.U32(4, &ifd0))
                return false;
            tags->bigEndian = tiff.big;
            if (!pictures_detail::ReadIfd(tiff, ifd0, tags, &exifIfd)) return false;
            return exifIfd == 0 || pictures_detail::ReadIfd(tiff, exifIfd, tags, nullptr);
        }
        at += 2 + length;
    }
    return false;
}

#ifdef QUORVEX_HAVE_LIBJPEG
struct DecodedJpeg {
    bool ok = false;
    std::string error;
    unsigned width = 0, height = 0;
    long warnings = 0;         // libjpeg's complaints about data it skipped
    std::vector<uint8_t> rgb;  // width x height pixels, 3 bytes each
};

namespace pictures_detail {
struct ErrorManager {
    jpeg_error_mgr manager;
    jmp_buf exit;
    char message[JMSG_LENGTH_MAX];
};
inline void ErrorExit(j_common_ptr decoder) {
    ErrorManager *errors = reinterpret_cast<ErrorManager *>(decoder->err);
    decoder->err->format_message(decoder, errors->message);
    longjmp(errors->exit, 1);
}
}  // namespace pictures_detail

namespace pictures_detail {
// The decoding proper, called once the error exit is set up; out is the
// caller's, so what it holds stays defined after a jump back.
inline void DecodeInto(jpeg_decompress_struct *decoder, const std::vector<uint8_t> &jpeg, DecodedJpeg *out) {
    jpeg_mem_src(decoder, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    if (jpeg_read_header(decoder, TRUE) != JPEG_HEADER_OK) {
        out->error = "no image header";
        return;
    }
    decoder->out_color_space = JCS_RGB;
    jpeg_start_decompress(decoder);
    out->width = decoder->output_width;
    out->height = decoder->output_height;
    out->rgb.resize(size_t{out->width} * out->height * 3);
    while (decoder->output_scanline < decoder->output_height) {
        JSAMPROW row[1] = {out->rgb.data() + size_t{decoder->output_scanline} * out->width * 3};
        jpeg_read_scanlines(decoder, row, 1);
    }
    jpeg_finish_decompress(decoder);
    out->ok = true;
}
}  // namespace pictures_detail

// Decodes the whole JPEG to RGB with libjpeg; a fatal error ends in ok
// false with libjpeg's message.
inline DecodedJpeg DecodeJpeg(const std::vector<uint8_t> &jpeg) {
    DecodedJpeg out;
    jpeg_decompress_struct decoder;
    pictures_detail::ErrorManager errors;
    decoder.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = pictures_detail::ErrorExit;
    errors.message[0] = '\0';
    jpeg_create_decompress(&decoder);
    if (setjmp(errors.exit) == 0) {
        pictures_detail::DecodeInto(&decoder, jpeg, &out);
    } else {
        out.ok = false;
        out.error = errors.message;
    }
    out.warnings = errors.manager.num_warnings;
    jpeg_destroy_decompress(&decoder);
    return out;
}
#endif

}  // namespace qtest
