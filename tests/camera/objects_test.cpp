// Objects, thumbnails and storage through the library's command path, the
// real USB transport and the emulated camera, with the image cache on real
// files in a temporary directory.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "camera/generic/GenericInternal.h"
#include "quorvex/PtpGenericInterface.h"
#include "quorvex/PtpUtilityInterface.h"
#include "emulator/Profile.h"
#include "support/TestSupport.h"
#include "transport/TransportFixture.h"

namespace {

using namespace transport_test;
using namespace emu::ptp;

// Drives the library's object, thumbnail and storage calls against an emulated camera, comparing
// what the caller receives with what the camera holds and using the camera's transaction count to
// tell a cached answer from a fetched one. Start plugs in the camera, brings up USB, installs the
// callbacks and opens the session, so it comes first in each fixture test; objects are added after
// it. UseCache then points the library at a temporary directory, without which a repeated
// GetObject goes to the camera again. The array test at the end uses no fixture: scripted
// callbacks feed it hand-built containers whose counts disagree with their data.
class LibraryObjects : public TransportTest {
protected:
    // Returns void because gtest's ASSERT macros leave the current function with a plain return. A
    // failed step therefore ends Start, not the test that called it.
    void Start(const char *profile) {
        camera = NewCamera(profile);
        port = bus.PlugCamera(camera);
        ASSERT_EQ(Usb_Initialize(), 1);
        // The library reaches USB through these callbacks, so they are installed before the
        // session opens. The fourth one is the notification callback, null here; the Nikon
        // deletion test installs one by calling this again.
        PtpGenericInterface_Initialize(Usb_WritePtpMessage, Usb_ReadPtpMessageEndian, Usb_SetLock, nullptr);
        ASSERT_EQ(PtpGenericInterface_OpenSession(), kOk);
        // Runs before a test takes its first transaction count, so whatever it asks the camera
        // does not disturb those comparisons.
        PtpGenericInterface_GetCameraManufacturer();
    }

    void UseCache() { ASSERT_EQ(PtpUtilityInterface_SetCacheLocation(cache.path().c_str()), 1); }

    qtest::TempDir cache;
};

// Owns a buffer the library hands out through a pointer and a length, and frees it when the scope
// ends, also when an ASSERT leaves the test early. Untouched, it stays null with length 0, which
// free accepts and bytes() turns into an empty array.
struct Held {
    uint8_t *data = nullptr;
    uint32_t length = 0;
    ~Held() { free(data); }
    Bytes bytes() const { return Bytes(data, data + length); }
};

TEST_F(LibraryObjects, ASecondGetObjectComesFromTheCacheWithoutATransaction) {
    Start("generic");
    UseCache();
    // 70000 does not fit in 16 bits: a length cut to that width would come out as 4464 and fail
    // the comparison below.
    const uint32_t handle = camera->AddGeneratedObject("IMG_0001.JPG", 70000);
    Held first, second;
    ASSERT_EQ(PtpGenericInterface_GetObject(handle, &first.data, &first.length), kOk);
    EXPECT_EQ(first.bytes(), camera->ObjectContent(handle));
    // Taken after the first fetch, so an equal count after the second one means that no
    // transaction of any kind took place.
    const uint64_t transactions = camera->TransactionCount();
    ASSERT_EQ(PtpGenericInterface_GetObject(handle, &second.data, &second.length), kOk);
    EXPECT_EQ(camera->TransactionCount(), transactions);
    EXPECT_EQ(second.bytes(), first.bytes());
    const Bytes content = first.bytes();
    // The cache file is named after the decimal handle and holds the object's bytes with nothing
    // added.
    EXPECT_EQ(qtest::ReadFile(cache.file(std::to_string(handle) + ".dat")), std::string(content.begin(), content.end()));

    // A failed fetch is not cached.
    Held missing;
    // Failures come back as the negated answer code of the camera, while success is the positive
    // kOk.
    EXPECT_EQ(PtpGenericInterface_GetObject(999, &missing.data, &missing.length), -kInvalidObjectHandle);
    EXPECT_EQ(missing.data, nullptr);
    EXPECT_EQ(PtpUtilityInterface_CachedImagePath(0, 999), nullptr);
}

TEST_F(LibraryObjects, WithoutACacheEveryGetObjectAsksTheCamera) {
    Start("generic");
    const uint32_t handle = camera->AddObject("a.jpg", Bytes{1, 2, 3});
    const uint64_t before = camera->TransactionCount();
    for (int i = 0; i < 2; ++i) {
        // Declared inside the loop so that each round starts with a null pointer and frees its own
        // buffer.
        Held object;
        ASSERT_EQ(PtpGenericInterface_GetObject(handle, &object.data, &object.length), kOk);
        EXPECT_EQ(object.bytes(), (Bytes{1, 2, 3}));
    }
    EXPECT_EQ(camera->TransactionCount(), before + 2);
}

TEST_F(LibraryObjects, CachePathsAndWrittenFiles) {
    Start("generic");
    // A missing path is an empty string here, not null as from CachedImagePath, so the result can
    // go straight into a std::string.
    EXPECT_STREQ(PtpGenericInterface_GetObjectCachePathForHandle(1), "") << "nothing to cache into yet";
    UseCache();
    const uint32_t handle = camera->AddObject("a.jpg", Bytes{9, 8, 7});
    const std::string expected = cache.file(std::to_string(handle) + ".dat");
    EXPECT_EQ(std::string(PtpGenericInterface_GetObjectCachePath(handle, 5)), expected);
    const uint64_t before = camera->TransactionCount();
    // Both functions give the same path, and the count around this call shows that the second one
    // needs no transaction for it.
    EXPECT_EQ(std::string(PtpGenericInterface_GetObjectCachePathForHandle(handle)), expected);
    EXPECT_EQ(camera->TransactionCount(), before);
    // An unknown handle gives the same empty string as a missing cache location, so the caller
    // cannot tell the two apart.
    EXPECT_STREQ(PtpGenericInterface_GetObjectCachePathForHandle(999), "");

    ASSERT_EQ(PtpGenericInterface_GetAndWriteObject(cache.file("copy.jpg").c_str(), handle), kOk);
    // None of the three bytes is zero, so the literal is not cut short when it becomes a
    // std::string.
    EXPECT_EQ(qtest::ReadFile(cache.file("copy.jpg")), std::string("\x09\x08\x07"));
    // A file that cannot be created gives -1, distinct from the negated camera answers. With an
    // unknown handle the camera's answer is returned and no empty file is left behind.
    EXPECT_EQ(PtpGenericInterface_GetAndWriteObject(cache.file("no/such/dir.jpg").c_str(), handle), -1);
    EXPECT_EQ(PtpGenericInterface_GetAndWriteObject(cache.file("x.jpg").c_str(), 999), -kInvalidObjectHandle);
    EXPECT_FALSE(qtest::FileExists(cache.file("x.jpg")));

    ASSERT_EQ(PtpGenericInterface_GetAndWriteThumbnail(cache.file("thumb.jpg").c_str(), handle), kOk);
    const Bytes thumbnail = camera->ThumbnailContent(handle);
    EXPECT_EQ(qtest::ReadFile(cache.file("thumb.jpg")), std::string(thumbnail.begin(), thumbnail.end()));
}

TEST_F(LibraryObjects, ThumbnailsIntoTheCallersBuffer) {
    Start("nikon");
    UseCache();
    const uint32_t handle = camera->AddGeneratedObject("DSC_0001.JPG", 9000);
    const uint32_t text = camera->AddObject("notes.txt", Bytes{'h', 'i'});
    const Bytes thumbnail = camera->ThumbnailContent(handle);
    // Keeps the vector below at 100 bytes or more, so the later calls that announce 10 bytes of it
    // stay inside it.
    ASSERT_GT(thumbnail.size(), 100u);

    // One byte too short, and filled with a pattern so that even a partial copy would show.
    std::vector<uint8_t> small(thumbnail.size() - 1, 0xEE);
    EXPECT_EQ(PtpGenericInterface_GetThumbnailWithBuffer(handle, small.data(), static_cast<uint32_t>(small.size())),
              -1);
    EXPECT_EQ(small, std::vector<uint8_t>(thumbnail.size() - 1, 0xEE)) << "nothing copied";
    // Negated PTP answers: 0x2009 for a handle the camera does not know, 0x2010 for an object
    // without a thumbnail. Both differ from the -1 for a buffer that is too short.
    EXPECT_EQ(PtpGenericInterface_GetThumbnailWithBuffer(999, small.data(), 10), -0x2009);
    EXPECT_EQ(PtpGenericInterface_GetThumbnailWithBuffer(text, small.data(), 10), -0x2010);

    // The fetch above put the thumbnail into the cache under kind 1.
    const uint64_t before = camera->TransactionCount();
    // Ten bytes more than needed: the return value is the thumbnail's size, not the size of the
    // buffer.
    std::vector<uint8_t> room(thumbnail.size() + 10);
    ASSERT_EQ(PtpGenericInterface_GetThumbnailWithBuffer(handle, room.data(), static_cast<uint32_t>(room.size())),
              static_cast<int>(thumbnail.size()));
    EXPECT_EQ(Bytes(room.begin(), room.begin() + static_cast<long>(thumbnail.size())), thumbnail);
    EXPECT_EQ(camera->TransactionCount(), before);
    // The kind sits above the 32-bit handle in the file name. For handle 5 the thumbnail would be
    // 4294967301.dat and the object 5.dat, so the two never share a file. The 64-bit operand is
    // needed because a 32-bit value cannot be shifted by 32.
    EXPECT_TRUE(qtest::FileExists(cache.file(std::to_string((uint64_t{1} << 32) + handle) + ".dat")));

    Held fresh;
    uint8_t orientation = 0;
    // Orientation starts at 0 and this request fails, so the 1 found afterwards shows that it is
    // written on failure too.
    ASSERT_EQ(PtpGenericInterface_GetThumbnail(text + 100, &fresh.data, &fresh.length, &orientation),
              -kInvalidObjectHandle);
    EXPECT_EQ(orientation, 1) << "the standard path reports normal orientation";
    uint32_t length = 40;
    // With 0x100A as the last argument the length passes through unchanged: 40 in, 40 out.
    EXPECT_EQ(PtpGenericInterface_ExtractThumbnail(room.data(), &length, &orientation, 0x100A), 40u);
    EXPECT_EQ(orientation, 1);
}

TEST_F(LibraryObjects, StorageCardsAndTheirIds) {
    Start("generic");
    EXPECT_EQ(PtpGenericInterface_GetNumStorageCards(), 0) << "one card: the count handed out is one less";
    const uint32_t second = camera->AddStorage("SD", "SECOND", 2000000);
    const uint32_t third = camera->AddStorage("XQD", "THIRD", 3000000);
    EXPECT_EQ(PtpGenericInterface_GetNumStorageCards(), 2);
    uint32_t *ids = nullptr;
    uint32_t count = 0;
    // The list stops one short like the count: three cards are in, two ids come out, and the third
    // card is missing. It can still be queried by its id below. The caller frees the array.
    ASSERT_EQ(PtpGenericInterface_GetStorageIds(&ids, &count), kOk);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(ids[0], kStorageId);
    EXPECT_EQ(ids[1], second);
    free(ids);

    PtpStorageInfo info;
    memset(&info, 0, sizeof info);
    // Success is 1 here, not kOk. Failures still use the negated answer code, and a null
    // destination gives -22.
    ASSERT_EQ(PtpGenericInterface_GetStorageInfo(third, &info), 1);
    EXPECT_STREQ(info.storageDescription, "XQD");
    EXPECT_STREQ(info.volumeLabel, "THIRD");
    EXPECT_EQ(info.maxCapacity, 3000000u);
    EXPECT_EQ(PtpGenericInterface_GetStorageInfo(0x00090001, &info), -kInvalidStorageId);
    EXPECT_EQ(PtpGenericInterface_GetStorageInfo(third, nullptr), -22);

    // A request that fails counts as one card.
    ASSERT_EQ(PtpGenericInterface_CloseSession(), kOk);
    EXPECT_EQ(PtpGenericInterface_GetNumStorageCards(), 1);
}

TEST_F(LibraryObjects, HandlesAndObjectInfo) {
    Start("canon");
    const uint32_t second = camera->AddStorage("SD", "SECOND", 2000000);
    const uint32_t a = camera->AddObject("IMG_0001.JPG", Bytes(100, 1));
    const uint32_t b = camera->AddObject("IMG_0002.CR2", Bytes(200, 2), 0, second);
    const uint32_t c = camera->AddObject("MVI_0003.MOV", Bytes(300, 3), 0, second);
    // Storage 0xFFFFFFFF stands for all cards and format 0 for all formats. The first case finds
    // all three objects, the second drops a because it is not on the second card, and the third
    // keeps only b by its format. Handles are expected in the order they were added.
    struct Case {
        uint32_t storage;
        uint16_t format;
        std::vector<uint32_t> handles;
    } cases[] = {{0xFFFFFFFF, 0, {a, b, c}}, {second, 0, {b, c}}, {0xFFFFFFFF, kFormatCanonCr2, {b}}};
    for (const Case &k : cases) {
        uint32_t *handles = nullptr;
        uint32_t count = 0;
        ASSERT_EQ(PtpGenericInterface_GetObjectHandles(k.storage, k.format, 0, &handles, &count), kOk);
        EXPECT_EQ(std::vector<uint32_t>(handles, handles + count), k.handles);
        free(handles);
    }
    uint32_t *handles = nullptr;
    // Starts at 7 so that the 0 checked below proves the failing call resets the count.
    uint32_t count = 7;
    EXPECT_EQ(PtpGenericInterface_GetObjectHandles(0x00090001, 0, 0, &handles, &count), -kInvalidStorageId);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(handles, nullptr);

    PtpObjectInfo info;
    memset(&info, 0, sizeof info);
    ASSERT_EQ(PtpGenericInterface_GetObjectInfo(b, &info), kOk);
    EXPECT_EQ(uint32_t{info.objectHandle}, b) << "the handle replaces the dataset's storage id";
    EXPECT_EQ(uint16_t{info.objectFormat}, kFormatCanonCr2);
    EXPECT_EQ(uint32_t{info.compressedSize}, 200u);
    EXPECT_STREQ(info.fileName, "IMG_0002.CR2");
    EXPECT_EQ(PtpGenericInterface_GetObjectInfo(999, &info), -kInvalidObjectHandle);
    EXPECT_EQ(PtpGenericInterface_GetObjectInfo(b, nullptr), -22);
}

// The removal events the library queued, by handle.
std::vector<uint32_t> QueuedRemovals() {
    std::vector<uint32_t> handles;
    // Each round takes one record off the queue, and code 0 means that it is empty, which is the
    // only way out of the loop. The queue is drained afterwards, so a second call would find
    // nothing.
    for (PtpEventRecord event;;) {
        PopEvent(&event);
        if (event.code == 0) return handles;
        // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
        EXPECT_EQ(event.code, uint32_t{PTP_EVENT_OBJECT_REMOVED});
        uint32_t handle = 0;
        memcpy(&handle, event.payload, sizeof handle);
        handles.push_back(handle);
    }
}

// Global because the lambda that counts has no captures.
int gNotifications = 0;

TEST_F(LibraryObjects, DeletingOnNikonQueuesOneRemovalEvent) {
    Start("nikon");
    // Repeats the setup with the same transport callbacks and adds a notification callback. The
    // session opened by Start remains usable.
    PtpGenericInterface_Initialize(Usb_WritePtpMessage, Usb_ReadPtpMessageEndian, Usb_SetLock,
                                   [] { ++gNotifications; });
    const uint32_t kept = camera->AddObject("DSC_0001.JPG", Bytes(10, 1));
    const uint32_t handle = camera->AddObject("DSC_0002.JPG", Bytes(10, 2));
    ASSERT_EQ(PtpGenericInterface_DeleteObject(handle, 0), kOk);
    EXPECT_FALSE(camera->HasObject(handle));
    EXPECT_TRUE(camera->HasObject(kept));
    EXPECT_EQ(gNotifications, 1);
    // DeleteObject returns the camera's answer without negating it, unlike GetObject, so a failure
    // is positive as well and callers must compare with kOk.
    EXPECT_EQ(PtpGenericInterface_DeleteObject(handle, 0), kInvalidObjectHandle) << "no event for a failure";
    // Read after the failed deletion, so a single handle covers both calls.
    EXPECT_EQ(QueuedRemovals(), (std::vector<uint32_t>{handle}));
}

TEST_F(LibraryObjects, DeletingOnCanonQueuesNoEvent) {
    Start("canon");
    const uint32_t handle = camera->AddObject("IMG_0001.JPG", Bytes(10, 1));
    ASSERT_EQ(PtpGenericInterface_DeleteObject(handle, 0), kOk);
    EXPECT_FALSE(camera->HasObject(handle));
    EXPECT_TRUE(QueuedRemovals().empty());
}

TEST_F(LibraryObjects, CaptureAndBulbDispatch) {
    Start("generic");
    ASSERT_EQ(PtpGenericInterface_InitiateImageCapture(), kOk);
    EXPECT_EQ(camera->ObjectHandles().size(), 1u);
    EXPECT_EQ(camera->Requests().back().code, kInitiateCapture);
    const uint64_t before = camera->TransactionCount();
    // Reports success although nothing is sent, whereas the two bulb calls return -1.
    EXPECT_EQ(PtpGenericInterface_InitiateShutterRelease(), kOk);
    EXPECT_EQ(PtpGenericInterface_StartBulb(), -1);
    EXPECT_EQ(PtpGenericInterface_StopBulb(), -1);
    PtpGenericInterface_SetSaveFolder(std::string(5000, 'f').c_str());
    EXPECT_EQ(camera->TransactionCount(), before) << "none of these talk to a generic camera";
}

// A camera whose arrays claim more values than its data holds, behind the
// library's transport callbacks.
Bytes gDeviceInfo;
// Payload of the data answer to every operation except GetDeviceInfo. The test replaces it for
// each case.
Bytes gArray;
// Containers in the order the library reads them: data first, then the response.
std::deque<Bytes> gAnswers;

// Builds a 12-byte header followed by the payload: length at 0, type at 4, code at 6, transaction
// id at 8. The length includes the header, so an array with a count and two values, 12 bytes,
// gives 24.
Bytes HostContainer(uint16_t type, uint16_t code, uint32_t transactionId, const Bytes &payload) {
    Bytes c(12 + payload.size());
    uint32_t length = static_cast<uint32_t>(c.size());
    memcpy(c.data(), &length, 4);  // host order, as the transport delivers it
    memcpy(c.data() + 4, &type, 2);
    memcpy(c.data() + 6, &code, 2);
    memcpy(c.data() + 8, &transactionId, 4);
    std::copy(payload.begin(), payload.end(), c.begin() + 12);
    return c;
}

// Queues both answers to a request at once, a data container (type 2) and an OK response (type 3),
// each echoing the request's transaction id. Returning the full length reports everything as sent.
int ScriptedSend(uint8_t *containers, uint32_t length) {
    const uint16_t code = bytes_to_uint16(containers + 6);
    const uint32_t transactionId = bytes_to_uint32(containers + 8);
    gAnswers.push_back(HostContainer(2, code, transactionId, code == kGetDeviceInfo ? gDeviceInfo : gArray));
    gAnswers.push_back(HostContainer(3, kOk, transactionId, {}));
    return static_cast<int>(length);
}

// Hands over one container per call in a malloc'd block that is not freed here. An empty queue
// gives a negative result at once instead of a wait.
int ScriptedReceive(uint8_t **block) {
    if (gAnswers.empty()) return -7;
    Bytes next = gAnswers.front();
    gAnswers.pop_front();
    *block = static_cast<uint8_t *>(malloc(next.size()));
    memcpy(*block, next.data(), next.size());
    return static_cast<int>(next.size());
}

// Writes the claimed count independently of how many values follow. Array(2, {5, 6}, 3) gives 4 +
// 8 + 3 = 15 bytes, and the last three do not make up a whole value.
Bytes Array(uint32_t claimed, std::vector<uint32_t> values, size_t extraBytes = 0) {
    Bytes out(4);
    uint32_to_bytes(claimed, out.data());
    for (uint32_t value : values) {
        uint8_t bytes[4];
        uint32_to_bytes(value, bytes);
        out.insert(out.end(), bytes, bytes + 4);
    }
    out.insert(out.end(), extraBytes, 0xAB);
    return out;
}

TEST(LibraryArrays, CountsNeverReachBeyondTheDataReceived) {
    PtpGenericInterface_Initialize(ScriptedSend, ScriptedReceive, nullptr, nullptr);
    // A DeviceInfo that ends after its operations: GetStorageIDs,
    // GetObjectHandles.
    gDeviceInfo = {100, 0, 0, 0, 0, 0, 100, 0, 0, 0, 0, 2, 0, 0, 0, 0x04, 0x10, 0x07, 0x10};
    PtpCameraInfo record;
    memset(&record, 0, sizeof record);
    // The DeviceInfo breaks off after its operations, and reading it still has to succeed.
    ASSERT_EQ(PtpGenericInterface_GetCameraInfo(&record), kOk);

    // Handles are limited by the smaller of the claimed count and the whole values received.
    // Storage ids use the claimed count less one: 3 claimed with 3 present gives two ids, but 1000
    // claimed with 2 present gives both. A count of 0 must stay 0 and not wrap around when one is
    // taken off.
    struct Case {
        Bytes array;
        std::vector<uint32_t> handles;  // what GetObjectHandles hands out
        std::vector<uint32_t> ids;      // what GetStorageIds hands out
    } cases[] = {
        {Array(1000, {5, 6}), {5, 6}, {5, 6}},
        {Array(3, {5, 6, 7}), {5, 6, 7}, {5, 6}},
        {Array(2, {5, 6}, 3), {5, 6}, {5}},  // stray bytes after the values
        {Array(0xFFFFFFFF, {}, 3), {}, {}},
        {Array(0, {}), {}, {}},
        {Bytes{1, 0}, {}, {}},  // not even a count
    };
    for (const Case &c : cases) {
        gArray = c.array;
        uint32_t *values = nullptr;
        // No case expects 99, so a count that was not written would be noticed.
        uint32_t count = 99;
        ASSERT_EQ(PtpGenericInterface_GetObjectHandles(0xFFFFFFFF, 0, 0, &values, &count), kOk);
        EXPECT_EQ(std::vector<uint32_t>(values, values + count), c.handles) << c.array.size();
        free(values);
        values = nullptr;
        count = 99;
        ASSERT_EQ(PtpGenericInterface_GetStorageIds(&values, &count), kOk);
        EXPECT_EQ(std::vector<uint32_t>(values, values + count), c.ids) << c.array.size();
        free(values);
    }
    // An empty queue shows that each call read both its data and its response.
    EXPECT_TRUE(gAnswers.empty());
}

// Plugs another body in the first one's place and opens a session with it
// as the bridge's supervisor does after a swap: OpenSession, then DeviceInfo.
std::shared_ptr<emu::Camera> SwapIn(emu::Bus &bus, int *port, const char *profile, const std::string &serial) {
    bus.Unplug(*port);
    Usb_Close();
    emu::Profile body = *emu::FindProfile(profile);
    body.serialNumber = serial;
    auto camera = std::make_shared<emu::Camera>(body);
    *port = bus.PlugCamera(camera);
    EXPECT_EQ(Usb_Initialize(), 1);
    PtpGenericInterface_Initialize(Usb_WritePtpMessage, Usb_ReadPtpMessageEndian, Usb_SetLock, nullptr);
    EXPECT_EQ(PtpGenericInterface_OpenSession(), kOk);
    PtpGenericInterface_GetCameraManufacturer();
    return camera;
}

TEST_F(LibraryObjects, AnotherBodysHandleOneNeverGetsTheFirstBodysImage) {
    Start("nikon");
    UseCache();
    const uint32_t handle = camera->AddObject("DSC_0001.JPG", Bytes{'o', 'l', 'd'});
    {
        Held object, thumbnail;
        uint8_t orientation = 0;
        ASSERT_EQ(PtpGenericInterface_GetObject(handle, &object.data, &object.length), kOk);
        ASSERT_EQ(PtpGenericInterface_GetThumbnail(handle, &thumbnail.data, &thumbnail.length, &orientation), kOk);
        ASSERT_NE(PtpUtilityInterface_CachedImagePath(0, handle), nullptr);
        ASSERT_NE(PtpUtilityInterface_CachedImagePath(1, handle), nullptr);
    }
    ASSERT_EQ(PtpUtilityInterface_AddResizedImageToCache(0, handle, Bytes{'r'}.data(), 1), 1);

    // Bodies of the same model with another serial number, then the first
    // body again (a new session: its card may have changed while away).
    const struct {
        const char *serial;
        Bytes content;
    } bodies[] = {
        {"0000030199", Bytes{'n', 'e', 'w'}},
        {"0000030177", Bytes{'t', 'h', 'i', 'r', 'd'}},
        {"0000030177", Bytes{'s', 'a', 'm', 'e', ' ', 'b', 'o', 'd', 'y'}},
    };
    for (const auto &b : bodies) {
        SCOPED_TRACE(b.serial);
        camera = SwapIn(bus, &port, "nikon", b.serial);
        ASSERT_EQ(camera->AddObject("DSC_0001.JPG", b.content), handle) << "both bodies number from the same handle";
        EXPECT_EQ(PtpUtilityInterface_CachedImagePath(0, handle), nullptr);
        EXPECT_EQ(PtpUtilityInterface_CachedImagePath(1, handle), nullptr);
        EXPECT_FALSE(qtest::FileExists(cache.file(std::to_string(handle) + ".rdat"))) << "the old body's files go";
        Held object, thumbnail;
        uint8_t orientation = 0;
        ASSERT_EQ(PtpGenericInterface_GetObject(handle, &object.data, &object.length), kOk);
        EXPECT_EQ(object.bytes(), b.content);
        ASSERT_EQ(PtpGenericInterface_GetThumbnail(handle, &thumbnail.data, &thumbnail.length, &orientation), kOk);
        EXPECT_EQ(thumbnail.bytes(), camera->ThumbnailContent(handle));
        const std::string stored = qtest::ReadFile(cache.file(std::to_string(handle) + ".dat"));
        EXPECT_EQ(stored, std::string(b.content.begin(), b.content.end()));
        // Within the session the cache serves again.
        const uint64_t transactions = camera->TransactionCount();
        Held again;
        ASSERT_EQ(PtpGenericInterface_GetObject(handle, &again.data, &again.length), kOk);
        EXPECT_EQ(again.bytes(), b.content);
        EXPECT_EQ(camera->TransactionCount(), transactions);
    }
}

TEST_F(LibraryObjects, ImagesFoundInTheCacheDirectoryAreNotTakenForTheConnectedBodys) {
    // Files a host's earlier run left: whose they are, nobody knows.
    qtest::WriteFile(cache.file("1.dat"), "a picture of another body");
    UseCache();
    EXPECT_NE(PtpUtilityInterface_CachedImagePath(0, 1), nullptr) << "listed while no camera is known";
    Start("generic");
    const uint32_t handle = camera->AddObject("IMG_0001.JPG", Bytes{'m', 'i', 'n', 'e'});
    ASSERT_EQ(handle, 1u);
    Held object;
    ASSERT_EQ(PtpGenericInterface_GetObject(handle, &object.data, &object.length), kOk);
    EXPECT_EQ(object.bytes(), (Bytes{'m', 'i', 'n', 'e'}));

    // The same when the directory is named after the session opened.
    qtest::TempDir later;
    qtest::WriteFile(later.file("1.dat"), "a picture of another body");
    ASSERT_EQ(PtpUtilityInterface_SetCacheLocation(later.path().c_str()), 1);
    Held fromLater;
    ASSERT_EQ(PtpGenericInterface_GetObject(handle, &fromLater.data, &fromLater.length), kOk);
    EXPECT_EQ(fromLater.bytes(), (Bytes{'m', 'i', 'n', 'e'}));
}

}  // namespace
