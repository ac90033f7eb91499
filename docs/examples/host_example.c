/* A host of the Quorvex camera-control library, in C: initialise the
 * library with transport functions, start a session, list and change
 * properties, and take events from the library's polling thread.
 *
 * The transport functions here come from the emulated camera
 * (tests/library/emulated_camera.h); an app passes its own, which carry the
 * containers over USB or through the bridge. The test suite builds and runs
 * this program: `ctest -R host_example`. */
#include <stdio.h>
#include <string.h>

#include <quorvex/PtpGenericInterface.h>

#include "emulated_camera.h"

static void ShowProperty(uint32_t code) {
    PtpHostProperty property;
    char text[256];
    PtpGenericInterface_GetJniProperty(&property, code);
    if (property.code == 0) return; /* not in the library's table */
    PtpGenericInterface_GetPropertyText(code, text, sizeof text);
    printf("  %04X %-28s = %s%s\n", (unsigned)code, property.name ? property.name : "?", text,
           property.getSet ? "" : " (read-only)");
    for (uint32_t i = 0; i < property.allowedCount; ++i) {
        uint32_t value;
        if (PtpGenericInterface_GetPropertyOption(code, i, &value, text, sizeof text))
            printf("       %c %s\n", value == property.value ? '*' : ' ', text);
    }
}

/* Sets a settable property with a list to the next value of its list. */
static void StepProperty(uint32_t code) {
    PtpHostProperty property;
    PtpGenericInterface_GetJniProperty(&property, code);
    if (property.code == 0 || !property.getSet || property.allowedCount < 2) return;
    uint32_t next = property.value;
    for (uint32_t i = 0; i < property.allowedCount; ++i) {
        uint32_t value;
        if (PtpGenericInterface_GetPropertyOption(code, i, &value, NULL, 0) && value == property.value) {
            PtpGenericInterface_GetPropertyOption(code, (i + 1) % property.allowedCount, &next, NULL, 0);
            break;
        }
    }
    /* verify 1: the library waits until the camera reports the new value. */
    int result = PtpGenericInterface_SetPropertyValue(code, next, 1);
    printf("  set %04X to %u: 0x%X\n", (unsigned)code, (unsigned)next, (unsigned)result);
}

int main(void) {
    if (!EmulatedCamera_Plug("nikon")) return 1;

    /* Set-up: the host semaphores, then the transport. With the default
     * event callback a host blocked in BlockForEvent wakes for every event. */
    PtpJniInterface_SyncronousInitialize();
    PtpGenericInterface_Initialize(EmulatedCamera_Send, EmulatedCamera_Receive, EmulatedCamera_Lock,
                                   PtpGenericInterface_DefaultEventCallback);

    /* Session. StartSession recognises the maker and runs its driver's
     * session start, which fills the property table; 0xFF0F and 0xFF10 say
     * that the model is not (fully) supported. */
    int result = PtpGenericInterface_OpenSession();
    if (result != 0x2001) {
        fprintf(stderr, "OpenSession: 0x%X\n", (unsigned)result);
        return 1;
    }
    result = PtpGenericInterface_StartSession(1);
    const char *name = PtpGenericInterface_GetCameraName();
    printf("camera: %s (maker %u, session start 0x%X)\n", name ? name : "?",
           (unsigned)PtpGenericInterface_CameraManufacturer(), (unsigned)result);

    /* Properties: every property the camera lists that the library holds. */
    PtpCameraInfo info;
    if (PtpGenericInterface_GetCameraInfo(&info) != 0x2001) return 1;
    printf("properties:\n");
    for (uint32_t i = 0; i < info.propertyCount && i < PTP_MAX_CODES; ++i) ShowProperty(info.properties[i]);
    for (uint32_t i = 0; i < info.propertyCount && i < PTP_MAX_CODES; ++i) StepProperty(info.properties[i]);

    /* Events: the polling thread asks the camera once a second; with
     * PtpGenericInterface_EventCheckLoopError as its error callback a host learns from
     * event 0x4444 that polling has stopped. */
    if (PtpGenericInterface_StartEventCheckLoop(PtpGenericInterface_EventCheckLoopError) != 0) return 1;
    EmulatedCamera_Unplug(); /* the cable is pulled: the next poll fails */
    for (;;) {
        PtpHostProperty property;
        PtpObjectRecord object;
        int code = PtpJniInterface_BlockForEvent(&property, &object);
        if (code == PTP_EVENT_PROPERTY_CHANGED) {
            printf("event: property %04X changed\n", (unsigned)property.code);
        } else if (code == PTP_EVENT_OBJECT_ADDED) {
            printf("event: new object %s\n", object.info.fileName);
        } else if (code == PTP_EVENT_POLLING_STOPPED) {
            printf("event: polling stopped\n");
            break;
        } else if (code < 0) {
            return 1;
        }
    }
    int stopped = PtpGenericInterface_StopEventCheckLoop();

    /* Initialising again releases what the library held for the session
     * (its property table). */
    PtpGenericInterface_Initialize(PtpGenericInterface_DefaultSendMessage, PtpGenericInterface_DefaultReceiveMessage,
                                   PtpGenericInterface_DefaultLockTransport, NULL);
    return stopped == 0 ? 0 : 1;
}
