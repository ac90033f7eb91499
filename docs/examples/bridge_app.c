/* A camera app in C on libquorvex-camera, talking to the camera through the
 * bridge: connect, session, model, every property with its text and allowed
 * texts, ISO set by its text, a picture taken and downloaded, five live-view
 * frames, the camera's events for a few seconds, disconnect. It runs the same
 * with a Canon EOS and a Nikon body.
 *
 *   cc bridge_app.c $(pkg-config --cflags --libs quorvex-camera) -o bridge_app
 *   ./bridge_app [host [port [folder]]]      (defaults 192.168.1.1 8326 .)
 *
 * The test suite builds it and runs it against quorvex-sim with both makers
 * (ctest -R BridgeExample). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <quorvex/PtpGenericInterface.h>
#include <quorvex/PtpHostTransport.h>

#define RESPONSE_OK 0x2001
#define RESPONSE_SESSION_ALREADY_OPEN 0x201E
#define RESPONSE_DEVICE_BUSY 0x2019
#define NIKON_NOT_IN_LIVE_VIEW 0xA00B

static double Now(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

static void Pause(long milliseconds) {
    struct timespec pause = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    nanosleep(&pause, NULL);
}

/* The bridge holds the camera's session itself; control message 0x10 says
 * whether it has one (1) or not (0: no camera, or the bridge is reopening). */
static int BridgeHasCamera(void) {
    uint8_t *reply = NULL;
    uint32_t length = 0;
    const int result = PtpHostTransport_SendControl(0x10, NULL, 0, &reply, &length);
    const int open = result == 1 && length >= 1 && reply[0] == 1;
    free(reply);
    return open;
}

/* One property: its name, current text, whether it can be set, and the
 * texts of its allowed values (the current one marked). */
static void ShowProperty(uint32_t code) {
    PtpHostProperty property;
    char text[256];
    PtpGenericInterface_GetJniProperty(&property, code);
    if (property.code == 0) return;
    PtpGenericInterface_GetPropertyText(code, text, sizeof text);
    printf("  %04X %-28s = \"%s\"%s\n", (unsigned)code, property.name ? property.name : "?", text,
           property.getSet ? "" : " (read-only)");
    if (property.allowedCount == 0) return;
    printf("       allowed:");
    for (uint32_t i = 0; i < property.allowedCount; ++i) {
        uint32_t value;
        if (PtpGenericInterface_GetPropertyOption(code, i, &value, text, sizeof text))
            printf(" %s\"%s\"", value == property.value ? "*" : "", text);
    }
    printf("\n");
}

/* The code of the property the library names name, or 0. */
static uint32_t PropertyNamed(const char *name) {
    const uint32_t count = PtpGenericInterface_NumberOfProperties();
    for (uint32_t i = 0; i < count; ++i) {
        const PtpProperty *record = PtpGenericInterface_GetPropertyAtIndex(i);
        if (record == NULL) continue;
        PtpHostProperty property;
        PtpGenericInterface_GetJniProperty(&property, record->code);
        if (property.name != NULL && strcmp(property.name, name) == 0) return property.code;
    }
    return 0;
}

/* Sets the property to the value whose text is text: the library matches
 * the allowed values' texts, also without their usual prefix or unit ("800"
 * is "ISO 800" on both makers). The camera's answer, or -1 when no allowed
 * value has that text (or more than one has). */
static int SetByText(uint32_t code, const char *text) {
    uint32_t value;
    if (PtpGenericInterface_FindPropertyValue(code, text, 0, &value) != PTP_VALUE_FOUND) return -1;
    return PtpGenericInterface_SetPropertyValue(code, value, 1); /* 1: wait until the camera has it */
}

/* Prints one event; returns its code. */
static int ShowEvent(int code, const PtpHostProperty *property, const PtpObjectRecord *object) {
    if (code == PTP_EVENT_OBJECT_ADDED) {
        printf("  event: object %u added (%s)\n", (unsigned)object->info.objectHandle, object->info.fileName);
    } else if (code == PTP_EVENT_PROPERTY_CHANGED) {
        char text[256] = "";
        PtpGenericInterface_GetPropertyText(property->code, text, sizeof text);
        printf("  event: %s is now \"%s\"\n", property->name ? property->name : "a property", text);
    } else if (code == PTP_EVENT_CAPTURE_COMPLETE) {
        printf("  event: capture complete\n");
    } else if (code == PTP_EVENT_POLLING_STOPPED) {
        printf("  event: polling stopped\n");
    }
    return code;
}

/* Downloads the object into folder under its own file name. */
static int Download(uint32_t handle, const char *folder) {
    PtpObjectInfo info;
    int result = PtpGenericInterface_GetObjectInfo(handle, &info);
    if (result != RESPONSE_OK) return result;
    uint8_t *data = NULL;
    uint32_t length = 0;
    result = PtpGenericInterface_GetObject(handle, &data, &length);
    if (result != RESPONSE_OK) {
        free(data);
        return result;
    }
    char path[1400];
    /* The name comes from the camera: keep it to one path component. */
    for (char *c = info.fileName; *c != '\0'; ++c)
        if (*c == '/') *c = '_';
    snprintf(path, sizeof path, "%s/%s", folder, info.fileName[0] != '\0' ? info.fileName : "picture");
    const int jpeg = length >= 2 && data[0] == 0xFF && data[1] == 0xD8;
    FILE *out = fopen(path, "wb");
    int written = out != NULL && fwrite(data, 1, length, out) == length;
    if (out != NULL && fclose(out) != 0) written = 0;
    free(data);
    if (!written) return -1;
    printf("downloaded %s: %u bytes%s\n", path, (unsigned)length, jpeg ? ", JPEG" : "");
    return result;
}

/* Five live-view frames. A Nikon body answers its first fetch with 0xA00B
 * while it switches live view on, and 0x2019 while it is busy; both are
 * asked again, for at most 5 seconds. */
static int FiveFrames(void) {
    int result = PtpGenericInterface_ToggleLiveView(1);
    if (result != RESPONSE_OK) return result;
    int frames = 0;
    const double end = Now() + 5.0;
    while (frames < 5 && Now() < end) {
        uint8_t *frame = NULL;
        uint32_t length = 0;
        result = PtpGenericInterface_GetLiveViewImage(&frame, &length);
        if (result == RESPONSE_OK && frame != NULL && length >= 2) {
            ++frames;
            printf("  frame %d: %u bytes, %s\n", frames, (unsigned)length,
                   frame[0] == 0xFF && frame[1] == 0xD8 ? "JPEG" : frame[0] == 'B' && frame[1] == 'M' ? "BMP" : "?");
        } else if (result != RESPONSE_OK && result != NIKON_NOT_IN_LIVE_VIEW && result != RESPONSE_DEVICE_BUSY) {
            free(frame);
            break;
        } else {
            Pause(50);
        }
        free(frame);
    }
    const int off = PtpGenericInterface_ToggleLiveView(0);
    if (frames < 5) return result != RESPONSE_OK ? result : -1;
    return off;
}

int main(int argc, char **argv) {
    const char *host = argc > 1 ? argv[1] : "192.168.1.1";
    const int port = argc > 2 ? atoi(argv[2]) : 8326;
    const char *folder = argc > 3 ? argv[3] : ".";

    /* Connect: the connection becomes the bridge's master. */
    if (PtpHostTransport_Connect(host, (uint16_t)port) != 1) {
        fprintf(stderr, "cannot connect to the bridge at %s:%d\n", host, port);
        return 1;
    }
    PtpJniInterface_SyncronousInitialize();
    PtpHostTransport_Install(NULL);
    const double waitEnd = Now() + 10.0;
    while (!BridgeHasCamera()) {
        if (Now() >= waitEnd) {
            fprintf(stderr, "the bridge has no camera\n");
            PtpHostTransport_Disconnect();
            return 1;
        }
        Pause(200);
    }

    /* Session: the bridge keeps the camera's session open, so OpenSession
     * through it answers 0x201E (Session Already Open): that is normal. */
    int result = PtpGenericInterface_OpenSession();
    printf("OpenSession: 0x%04X%s\n", (unsigned)result,
           result == RESPONSE_SESSION_ALREADY_OPEN ? " (the bridge's session; normal)" : "");
    if (result != RESPONSE_OK && result != RESPONSE_SESSION_ALREADY_OPEN) goto failed;
    /* The maker's session start fills the property table; 0xFF10 says the
     * model is known only in part (the session still runs). */
    result = PtpGenericInterface_StartSession(1);
    printf("StartSession: 0x%04X\n", (unsigned)result);
    if (result != RESPONSE_OK && result != PTP_MODEL_PARTLY_SUPPORTED) goto failed;

    /* Model. */
    const char *model = PtpGenericInterface_GetCameraName();
    const uint32_t maker = PtpGenericInterface_CameraManufacturer();
    printf("camera: %s (%s)\n", model != NULL ? model : "?",
           maker == PTP_MAKER_CANON ? "Canon" : maker == PTP_MAKER_NIKON ? "Nikon" : "other");

    /* Every property the library holds. */
    const uint32_t count = PtpGenericInterface_NumberOfProperties();
    printf("properties: %u\n", (unsigned)count);
    for (uint32_t i = 0; i < count; ++i) {
        const PtpProperty *record = PtpGenericInterface_GetPropertyAtIndex(i);
        if (record != NULL) ShowProperty(record->code);
    }

    /* ISO by its text. */
    const uint32_t iso = PropertyNamed("ISO");
    result = iso != 0 ? SetByText(iso, "800") : -1;
    printf("set ISO 800: 0x%04X\n", (unsigned)result);
    if (result != RESPONSE_OK) goto failed;

    /* A picture: the library waits for a ready body, takes the shot and
     * waits (here up to 10 s) for its new object. */
    uint32_t picture = 0;
    result = PtpGenericInterface_CaptureAndWait(10000, &picture);
    printf("capture: 0x%04X\n", (unsigned)result);
    if (result != RESPONSE_OK) goto failed;
    printf("picture: object %u\n", (unsigned)picture);

    /* Download. */
    result = Download(picture, folder);
    if (result != RESPONSE_OK) goto failed;

    /* Live view. */
    printf("live view:\n");
    result = FiveFrames();
    if (result != RESPONSE_OK) goto failed;

    /* Events: the library's polling thread asks the camera once a second;
     * the app takes what it queued, waiting at most half a second at a
     * time, for 2 seconds, after a change of its own to see one. Events
     * the capture left queued come first. */
    printf("events for 2 s:\n");
    if (PtpGenericInterface_StartEventCheckLoop(PtpGenericInterface_EventCheckLoopError) < 0) goto failed;
    SetByText(iso, "400");
    const double end = Now() + 2.0;
    while (Now() < end) {
        PtpHostProperty property;
        PtpObjectRecord object;
        const int code = PtpJniInterface_BlockForEventTimeout(&property, &object, 500);
        if (code == PTP_EVENT_NONE) continue; /* nothing within half a second */
        if (code < 0 || ShowEvent(code, &property, &object) == PTP_EVENT_POLLING_STOPPED) break;
    }
    /* Stopping the loop also ends a wait another thread might be in. */
    PtpGenericInterface_StopEventCheckLoop();

    /* Disconnect. Initialising again releases the session's property
     * table; the bridge keeps the camera's session for the next app. */
    PtpHostTransport_Disconnect();
    PtpGenericInterface_Initialize(PtpGenericInterface_DefaultSendMessage, PtpGenericInterface_DefaultReceiveMessage,
                                   PtpGenericInterface_DefaultLockTransport, NULL);
    printf("done\n");
    return 0;

failed:
    fprintf(stderr, "failed: 0x%X\n", (unsigned)result);
    PtpHostTransport_Disconnect();
    return 1;
}
