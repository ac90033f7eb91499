// The image cache on real files in a temporary directory.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "quorvex/PtpUtilityInterface.h"
#include "storage/ImageCacheInternal.h"
#include "support/TestSupport.h"

namespace {

using qtest::Bytes;
using qtest::FileExists;
using qtest::ReadFile;
using qtest::TempDir;
using qtest::WriteFile;

// Byte i is i * 7 + seed modulo 256, so seed 1 gives 1, 8, 15. Two different seeds differ in every
// byte, which shows up mixed files.
Bytes Pattern(size_t size, uint8_t seed) {
    Bytes out(size);
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(i * 7 + seed);
    return out;
}

int Add(uint32_t kind, uint32_t handle, const Bytes &data) {
    return PtpUtilityInterface_AddImageToCache(kind, handle, 0, data.data(), static_cast<uint32_t>(data.size()));
}

// The bytes GetCachedImage hands out; false when it finds nothing.
bool Cached(uint32_t kind, uint32_t handle, Bytes *out) {
    uint8_t *buffer = nullptr;
    uint32_t length = 0;
    if (PtpUtilityInterface_GetCachedImage(kind, handle, &buffer, &length) != 1) return false;
    out->assign(buffer, buffer + length);
    free(buffer);
    return true;
}

std::vector<std::string> Listing(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    // The order of a directory iteration is unspecified. Sorting is by text, so "10.dat" comes
    // before "9.dat", and the expected lists follow that.
    std::sort(names.begin(), names.end());
    return names;
}

// The cache functions take no cache object, so the location is state shared by the whole process,
// and each test first points it at its own directory. Tests that depend on the size limit set it
// themselves.
class ImageCache : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(PtpUtilityInterface_SetCacheLocation(dir.path().c_str()), 1); }
    TempDir dir;
};

TEST_F(ImageCache, FilesAreNamedByKindTimesTwoToThe32PlusHandle) {
    const Bytes thumbnail = Pattern(100, 1), object = Pattern(50, 2);
    ASSERT_EQ(Add(1, 7, thumbnail), 1);
    ASSERT_EQ(Add(0, 5, object), 1);
    EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"4294967303.dat", "5.dat"}));
    EXPECT_EQ(ReadFile(dir.file("4294967303.dat")), std::string(thumbnail.begin(), thumbnail.end()));
    ASSERT_NE(PtpUtilityInterface_CachedImagePath(1, 7), nullptr);
    EXPECT_EQ(std::string(PtpUtilityInterface_CachedImagePath(1, 7)), dir.file("4294967303.dat"));
    Bytes read;
    ASSERT_TRUE(Cached(0, 5, &read));
    EXPECT_EQ(read, object);
    EXPECT_FALSE(Cached(0, 7, &read)) << "the kind is part of the key";
    EXPECT_EQ(PtpUtilityInterface_IsImageCached(1, 7), 1);
}

TEST_F(ImageCache, TheLimitEvictsOnlyTheOldestEntries) {
    PtpUtilityInterface_SetCacheSizeInMB(1);
    ASSERT_EQ(Add(0, 1, Pattern(600000, 1)), 1);
    ASSERT_EQ(Add(0, 2, Pattern(300000, 2)), 1);
    // 600000 + 300000 bytes fit in 1 MB, but 200000 more make 1100000. Entry 1 goes together with
    // its file, which leaves 500000.
    ASSERT_EQ(Add(0, 3, Pattern(200000, 3)), 1);
    EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"2.dat", "3.dat"}));
    EXPECT_EQ(PtpUtilityInterface_CachedImagePath(0, 1), nullptr);
    // Reading does not refresh an entry: 2 is still the oldest.
    Bytes read;
    ASSERT_TRUE(Cached(0, 2, &read));
    // The total would be 1100000 again. Dropping 2 is enough, as 200000 + 600000 fit, so eviction
    // has to stop there and keep 3.
    ASSERT_EQ(Add(0, 4, Pattern(600000, 4)), 1);
    EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"3.dat", "4.dat"}));
    // An image above the limit empties the cache and is kept all the same.
    ASSERT_EQ(Add(0, 5, Pattern(1100000, 5)), 1);
    EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"5.dat"}));
}

TEST_F(ImageCache, LimitZeroNeverEvicts) {
    PtpUtilityInterface_SetCacheSizeInMB(1);
    // Setting 1 first makes sure that 0 lifts a limit already in force. The four images total
    // 2800000 bytes, and 1 MB would hold just one of them.
    PtpUtilityInterface_SetCacheSizeInMB(0);
    for (uint32_t handle = 1; handle <= 4; ++handle) ASSERT_EQ(Add(0, handle, Pattern(700000, 0)), 1);
    EXPECT_EQ(Listing(dir.path()).size(), 4u);
}

TEST_F(ImageCache, AnEvictedFileThatIsAlreadyGoneStillFreesItsSpace) {
    PtpUtilityInterface_SetCacheSizeInMB(1);
    ASSERT_EQ(Add(0, 1, Pattern(800000, 1)), 1);
    std::filesystem::remove(dir.file("1.dat"));
    // Entry 1 still counts for 800000 bytes. Evicting it must subtract them even though there is
    // no file to delete, or the space would stay taken and the add might fail.
    EXPECT_EQ(Add(0, 2, Pattern(800000, 2)), 1);
    EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"2.dat"}));
}

TEST_F(ImageCache, ANewImageForTheSameKeysReplacesTheOldEntry) {
    PtpUtilityInterface_SetCacheSizeInMB(1);
    ASSERT_EQ(Add(0, 9, Pattern(600000, 1)), 1);
    ASSERT_EQ(Add(0, 9, Pattern(600000, 2)), 1);
    Bytes read;
    ASSERT_TRUE(Cached(0, 9, &read));
    EXPECT_EQ(read, Pattern(600000, 2));
    // Counted once: another 300,000 bytes fit beside it.
    ASSERT_EQ(Add(0, 10, Pattern(300000, 3)), 1);
    // 600000 + 300000 is 900000. Were the replaced image still counted, the total would be 1500000
    // and 9.dat would be evicted.
    EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"10.dat", "9.dat"}));
}

TEST_F(ImageCache, AFileDeletedBehindTheCachesBackDropsItsEntry) {
    ASSERT_EQ(Add(0, 3, Pattern(10, 1)), 1);
    std::filesystem::remove(dir.file("3.dat"));
    EXPECT_EQ(PtpUtilityInterface_IsImageCached(0, 3), 0);
    EXPECT_EQ(PtpUtilityInterface_CachedImagePath(0, 3), nullptr);
    Bytes read;
    EXPECT_FALSE(Cached(0, 3, &read));
    EXPECT_EQ(PtpUtilityInterface_IsImageCached(0, 4), 0);
}

TEST_F(ImageCache, ClearForgetsEntriesButKeepsFiles) {
    ASSERT_EQ(Add(0, 3, Pattern(10, 1)), 1);
    // Only the index is emptied. As the file stays, a later SetCacheLocation on this directory can
    // register it again from its name.
    EXPECT_EQ(PtpUtilityInterface_ClearCache(), 1);
    EXPECT_EQ(PtpUtilityInterface_CachedImagePath(0, 3), nullptr);
    EXPECT_TRUE(FileExists(dir.file("3.dat")));
}

TEST_F(ImageCache, DerivedImagesBelongToAnExistingEntry) {
    const Bytes resized = Pattern(30, 1), histogram = Pattern(40, 2);
    EXPECT_EQ(PtpUtilityInterface_AddResizedImageToCache(0, 8, resized.data(), 30), 0);
    EXPECT_FALSE(FileExists(dir.file("8.rdat")));
    ASSERT_EQ(Add(0, 8, Pattern(20, 3)), 1);
    uint8_t *buffer = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(PtpUtilityInterface_GetCachedResizedImage(0, 8, &buffer, &length), 0) << "none written yet";
    ASSERT_EQ(PtpUtilityInterface_AddResizedImageToCache(0, 8, resized.data(), 30), 1);
    ASSERT_EQ(PtpUtilityInterface_AddHistogramImageToCache(0, 8, histogram.data(), 40), 1);
    ASSERT_EQ(PtpUtilityInterface_GetCachedHistogramImage(0, 8, &buffer, &length), 1);
    EXPECT_EQ(Bytes(buffer, buffer + length), histogram);
    free(buffer);
    ASSERT_EQ(PtpUtilityInterface_GetCachedResizedImage(0, 8, &buffer, &length), 1);
    EXPECT_EQ(Bytes(buffer, buffer + length), resized);
    free(buffer);
    EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"8.dat", "8.hdat", "8.rdat"}));
}

TEST(ImageCacheScan, RegistersTheCachesOwnImageFilesOnly) {
    TempDir dir;
    // Each file holds its own name, so a read shows which one was found. Only a plain decimal
    // number followed by exactly .dat counts, without sign, blank or leading zero: 012 would be a
    // second 12, and 18446744073709551616 is 2 to the 64th, which wraps to 0.
    for (const char *name : {"12.dat", "12.rdat", "x.dat", "4294967303.dat", "3000000000.dat", "012.dat", "-5.dat",
                             "+6.dat", " 7.dat", "8.dat.part", "9.datx", "18446744073709551616.dat"})
        WriteFile(dir.file(name), name);
    std::filesystem::create_directory(dir.file("13.dat"));
    ASSERT_EQ(PtpUtilityInterface_SetCacheLocation(dir.path().c_str()), 1);

    ASSERT_NE(PtpUtilityInterface_CachedImagePath(0, 12), nullptr);
    // A scanned path has two slashes between directory and name. POSIX reads them as one, but this
    // comparison is on the text, unlike the single slash expected for added images.
    EXPECT_EQ(std::string(PtpUtilityInterface_CachedImagePath(0, 12)), dir.path() + "//12.dat");
    // The derived images sit beside it under the same number.
    uint8_t *buffer = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(PtpUtilityInterface_GetCachedResizedImage(0, 12, &buffer, &length), 1);
    EXPECT_EQ(std::string(buffer, buffer + length), "12.rdat");
    free(buffer);
    // Numbers beyond 32 bits carry their kind; handles above 2^31 are handles.
    ASSERT_NE(PtpUtilityInterface_CachedImagePath(1, 7), nullptr);
    EXPECT_EQ(std::string(PtpUtilityInterface_CachedImagePath(1, 7)), dir.path() + "//4294967303.dat");
    EXPECT_NE(PtpUtilityInterface_CachedImagePath(0, 3000000000u), nullptr);
    // Names the cache never writes are nobody's: no entry under 12 again, 5,
    // 0xFFFFFFFB, 6, 7, 8, 9, 13 or a wrapped 64-bit number.
    for (uint32_t handle : {5u, 0xFFFFFFFBu, 6u, 7u, 8u, 9u, 13u, 0u})
        EXPECT_EQ(PtpUtilityInterface_CachedImagePath(0, handle), nullptr) << handle;
    ASSERT_EQ(PtpUtilityInterface_ClearCache(), 1);
    EXPECT_EQ(PtpUtilityInterface_CachedImagePath(0, 12), nullptr);
}

TEST(ImageCacheLocation, AdditionsNeedADirectory) {
    const Bytes data = Pattern(10, 1);
    EXPECT_EQ(Add(0, 1, data), 0) << "no location yet";
    EXPECT_EQ(PtpUtilityInterface_SetCacheLocation(nullptr), 0);
    // An over-long path is refused, not cut to another directory's name.
    TempDir dir;
    ASSERT_EQ(PtpUtilityInterface_SetCacheLocation(dir.path().c_str()), 1);
    // The letters alone fill PTP_CACHE_MAX_DIRECTORY, so the whole path exceeds it. The refusal
    // must leave the earlier location in force, which is why the next add still lands in dir.
    std::string longPath = dir.path() + "/" + std::string(PTP_CACHE_MAX_DIRECTORY, 'a');
    EXPECT_EQ(PtpUtilityInterface_SetCacheLocation(longPath.c_str()), 0);
    ASSERT_EQ(Add(0, 1, data), 1);
    EXPECT_TRUE(FileExists(dir.file("1.dat")));
    // An empty location would put files into the root directory.
    EXPECT_EQ(PtpUtilityInterface_SetCacheLocation(""), 1);
    EXPECT_EQ(Add(0, 2, data), 0);
    // A directory that cannot be opened still sets the cache up; additions
    // then fail when the file cannot be created.
    ASSERT_EQ(PtpUtilityInterface_SetCacheLocation(dir.file("missing").c_str()), 1);
    EXPECT_EQ(Add(0, 3, data), 0);
}

TEST(ImageCacheLocation, EntriesForFilesAlreadyOnDisk) {
    TempDir dir;
    WriteFile(dir.file("photo.dat"), "abc");
    ASSERT_EQ(PtpUtilityInterface_UpdateCacheWithExistingImage(0, 40, dir.file("photo.dat").c_str(), 3), 1);
    ASSERT_EQ(PtpUtilityInterface_UpdateCacheWithAddedImage(0, 41, dir.file("other.jpg").c_str()), 1);
    Bytes read;
    ASSERT_TRUE(Cached(0, 40, &read));
    EXPECT_EQ(std::string(read.begin(), read.end()), "abc");
    // Written only after the entry was made: the resized image is looked for when it is read,
    // under the path of photo.dat with the suffix changed.
    WriteFile(dir.file("photo.rdat"), "r");
    uint8_t *buffer = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(PtpUtilityInterface_GetCachedResizedImage(0, 40, &buffer, &length), 1);
    free(buffer);
    EXPECT_EQ(PtpUtilityInterface_GetCachedResizedImage(0, 41, &buffer, &length), 0) << "no derived paths";
    EXPECT_EQ(PtpUtilityInterface_IsImageCached(0, 41), 0);
}

// A write cut short, by an error or by the process dying in the middle of
// it, never leaves a file under a cache name.
TEST_F(ImageCache, AWriteCutShortLeavesNoImageFile) {
    const Bytes big = Pattern(256 * 1024, 9);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    // Only the soft limit is lowered, because an unprivileged process can raise it again up to the
    // hard one. 64 KiB lets a quarter of the image through before the write is stopped.
    small.rlim_cur = 64 * 1024;

    // The file system refuses the rest (the limit stands in for a full card).
    signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past the limit fails with an error and the process lives on,
    // so Add can return 0.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    EXPECT_EQ(Add(0, 21, big), 0);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    // fork passes signal settings on, so the default action must be back by then, or the child
    // would outlive the write.
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_TRUE(Listing(dir.path()).empty()) << "neither 21.dat nor its temporary file";
    EXPECT_EQ(PtpUtilityInterface_CachedImagePath(0, 21), nullptr);

    // The process is killed in the middle of the write.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setrlimit(RLIMIT_FSIZE, &small);  // SIGXFSZ's default action ends the process
        Add(0, 22, big);
        // Reached only if the write did not kill the child; the WIFSIGNALED check then fails.
        // _exit skips destructors, so the child cannot remove the directory that the parent still
        // uses.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child was meant to die in the write";
    EXPECT_FALSE(FileExists(dir.file("22.dat")));
    // The child's index died with it, and the parent's never held handle 22. Clearing and setting
    // the location again forces a scan of the disk, where a leftover temporary file may lie but
    // must not be registered.
    ASSERT_EQ(PtpUtilityInterface_ClearCache(), 1);
    ASSERT_EQ(PtpUtilityInterface_SetCacheLocation(dir.path().c_str()), 1);
    EXPECT_EQ(PtpUtilityInterface_CachedImagePath(0, 22), nullptr) << "the scan finds nothing half written";
}

TEST_F(ImageCache, ALinkPlantedAtATemporaryNameIsNotFollowed) {
    TempDir elsewhere;
    const std::string victim = elsewhere.file("victim");
    WriteFile(victim, "precious");
    // Opening one of these names for writing in the ordinary way would go through the link and
    // overwrite the victim. The image and the resized image each have a temporary name, so both
    // are tried.
    for (const char *name : {"5.dat.part", "5.rdat.part"})
        std::filesystem::create_symlink(victim, dir.file(name));
    ASSERT_EQ(Add(0, 5, Pattern(64, 3)), 1);
    const Bytes resized = Pattern(16, 4);
    ASSERT_EQ(PtpUtilityInterface_AddResizedImageToCache(0, 5, resized.data(), static_cast<uint32_t>(resized.size())), 1);
    EXPECT_EQ(ReadFile(victim), "precious");
    Bytes stored;
    ASSERT_TRUE(Cached(0, 5, &stored));
    EXPECT_EQ(stored, Pattern(64, 3));
    // Renaming the link into place would leave a link here. The listing then shows that no .part
    // name remains.
    EXPECT_FALSE(std::filesystem::is_symlink(dir.file("5.dat")));
    EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"5.dat", "5.rdat"}));
}

TEST(CheckStringSuffix, Cases) {
    struct Case {
        const char *text, *suffix;
        int expected;
    } cases[] = {
        {"a.dat", ".dat", 1}, {"dat", ".dat", 0}, {".dat", ".dat", 1}, {"a.rdat", ".dat", 0},
        {"a.dat", "", 1},     {"", "", 1},        {nullptr, ".dat", 0}, {"a.dat", nullptr, 0},
        {"a.datx", ".dat", 0},
    };
    // "dat" is shorter than its suffix, so the lengths must be compared before counting back from
    // the end. "a.rdat" ends in "dat" but not in ".dat", which keeps resized images apart from
    // originals. An empty suffix matches, and null on either side gives 0.
    for (const Case &c : cases)
        EXPECT_EQ(CheckStringSuffix(c.text, c.suffix), c.expected)
            << (c.text ? c.text : "(null)") << " / " << (c.suffix ? c.suffix : "(null)");
}

}  // namespace
