/* Image cache of the camera-control library: copies of downloaded images
 * and thumbnails in a directory chosen by the host, so that asking again for
 * the same object costs no USB transfer.
 *
 * Entries are keyed by (kind, handle): kind 0 whole objects, kind 1
 * thumbnails, handle the PTP object handle. The image file of an entry is
 * named by the number kind x 2^32 + handle in decimal with the ending
 * ".dat"; the host's two derived images of it end in ".rdat" (resized) and
 * ".hdat" (histogram). Files hold the image bytes exactly as given.
 *
 * Object handles only mean something within one camera session, so the
 * cache serves the images of the current session only: when the library
 * opens a session, or reads another serial number from the camera, the
 * entries of the earlier camera session are dropped and their files
 * deleted. Files found in the directory belong to no session; they are
 * served while no camera session has been opened and dropped at the first.
 *
 * Results: 1 for success, 0 for failure. Buffers handed out are heap blocks
 * the caller frees. The operations may be called from any thread; each one
 * runs alone. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The longest cache directory accepted, in characters. */
#define PTP_CACHE_MAX_DIRECTORY 2047

/* Sets the cache directory and registers the image files already in it
 * (appending to the entries already known). 0, with nothing changed, for a
 * missing or over-long directory. An empty one switches additions off. */
int PtpUtilityInterface_SetCacheLocation(const char *directory);
/* The size limit of the image files together; 0 means no limit. Limits of
 * 4096 MB and above are held as 4 GiB - 1. Always 1. */
int PtpUtilityInterface_SetCacheSizeInMB(uint32_t megabytes);
/* Forgets every entry; no file is deleted. Always 1. */
int PtpUtilityInterface_ClearCache(void);

/* The entry's image path, or NULL. The text stays valid until the entry is
 * dropped (eviction, ClearCache, a newer image for the same keys). */
const char *PtpUtilityInterface_CachedImagePath(uint32_t kind, uint32_t handle);
/* 1 when there is an entry and its image file exists; an entry whose file
 * has gone is dropped. */
int PtpUtilityInterface_IsImageCached(uint32_t kind, uint32_t handle);
/* Reads the whole image file into a new block of length + 1 bytes. */
int PtpUtilityInterface_GetCachedImage(uint32_t kind, uint32_t handle, uint8_t **buffer, uint32_t *length);
int PtpUtilityInterface_GetCachedResizedImage(uint32_t kind, uint32_t handle, uint8_t **buffer, uint32_t *length);
int PtpUtilityInterface_GetCachedHistogramImage(uint32_t kind, uint32_t handle, uint8_t **buffer,
                                                uint32_t *length);

/* Writes a new image file (evicting the oldest entries while the limit
 * would be exceeded) and appends its entry. hint is not used. The file
 * appears under its name only once it is complete. */
int PtpUtilityInterface_AddImageToCache(uint32_t kind, uint32_t handle, uint32_t hint, const uint8_t *data,
                                        uint32_t length);
/* Writes the resized or histogram image of an existing entry. */
int PtpUtilityInterface_AddResizedImageToCache(uint32_t kind, uint32_t handle, const uint8_t *data,
                                               uint32_t length);
int PtpUtilityInterface_AddHistogramImageToCache(uint32_t kind, uint32_t handle, const uint8_t *data,
                                                 uint32_t length);

/* Appends an entry for an image file already on disk, with its derived
 * paths beside it (the path's last three characters "dat" become "rdat" and
 * "hdat"). */
int PtpUtilityInterface_UpdateCacheWithExistingImage(uint32_t kind, uint32_t handle, const char *path,
                                                     uint32_t size);
/* Appends an entry of size 0 with that path and no derived paths. */
int PtpUtilityInterface_UpdateCacheWithAddedImage(uint32_t kind, uint32_t handle, const char *path);

#ifdef __cplusplus
}
#endif
