/* Preloaded between a sanitizer runtime and umockdev's preload library in
 * the programs quorvex-usb-sim runs (and in itself).
 *
 * AddressSanitizer sets up its report file while it initialises, before any
 * library's constructor has run: with ASAN_OPTIONS=log_path=DIR/NAME it
 * looks at and creates every directory of DIR with stat and mkdir. Those
 * calls would reach umockdev's wrappers, which are not ready then (they
 * call into the sanitizer's own interceptors, themselves not set up yet)
 * and crash the process at start. umockdev only has business with the
 * device and system trees, so for every other path these two calls go
 * straight to the kernel here; paths under /dev, /sys, /proc and /run go
 * on to the next library as before. Built without instrumentation, as it
 * runs before the sanitizer is ready. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stddef.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

/* No library calls: the string functions may be the sanitizer's. */
static int HasPrefix(const char *path, const char *prefix) {
    size_t i = 0;
    for (; prefix[i] != '\0'; ++i)
        if (path[i] != prefix[i]) return 0;
    return path[i] == '\0' || path[i] == '/';
}

static int ForUmockdev(const char *path) {
    if (path == NULL) return 1;
    return HasPrefix(path, "/dev") || HasPrefix(path, "/sys") || HasPrefix(path, "/proc") ||
           HasPrefix(path, "/run");
}

int mkdir(const char *path, mode_t mode) {
    if (!ForUmockdev(path)) return (int)syscall(SYS_mkdirat, AT_FDCWD, path, mode);
    static int (*next)(const char *, mode_t);
    if (next == NULL) next = (int (*)(const char *, mode_t))dlsym(RTLD_NEXT, "mkdir");
    return next(path, mode);
}

/* The kernel's stat record is the C library's on these machines. */
#if defined(__x86_64__) || defined(__aarch64__)
int stat(const char *path, struct stat *status) {
    if (!ForUmockdev(path)) return (int)syscall(SYS_newfstatat, AT_FDCWD, path, status, 0);
    static int (*next)(const char *, struct stat *);
    if (next == NULL) next = (int (*)(const char *, struct stat *))dlsym(RTLD_NEXT, "stat");
    return next(path, status);
}
#endif
