// quorvex-cli events: the camera's events as they arrive. The library's
// polling thread fetches them with the maker's vendor operation once a
// second and queues them; this command takes them off the queue and prints
// one line each, until Ctrl-C, --count events or --seconds.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "Commands.h"
#include "quorvex/PtpGenericInterface.h"

namespace qcli {
namespace {

using namespace std::chrono_literals;

// The result that ended the polling thread, 0 while it polls.
std::atomic<int> mPollingFailure{0};

void OnPollingStopped(int result) {
    mPollingFailure = result;
    // Wakes the reader with the library's "polling stopped" event.
    PtpGenericInterface_EventCheckLoopError(result);
}

// Waits for the next event; its code, with the records filled in.
int NextEvent(PtpHostProperty *property, PtpObjectRecord *object) {
    memset(property, 0, sizeof *property);
    memset(object, 0, sizeof *object);
    return PtpJniInterface_BlockForEvent(property, object);
}

void PrintEvent(int code, const PtpHostProperty &property, const PtpObjectRecord &object, bool json) {
    switch (code) {
    case PTP_EVENT_PROPERTY_CHANGED: {
        const uint32_t propertyCode = property.code;
        const char *name = property.name;
        const uint32_t value = property.value;
        // Texts the camera supplied are copied out of the table, never
        // pointed at by the record.
        char text[256] = "";
        if (property.valueText != nullptr)
            snprintf(text, sizeof text, "%s", static_cast<const char *>(property.valueText));
        else
            PtpGenericInterface_GetPropertyText(propertyCode, text, sizeof text);
        if (json)
            printf("{\"event\": \"property\", \"code\": \"0x%04X\", \"name\": %s, \"value\": %u, \"text\": %s}\n",
                   propertyCode, Json(name).c_str(), value, text[0] != '\0' ? Json(text).c_str() : "null");
        else
            printf("property 0x%04X %s: %s\n", propertyCode, name != nullptr ? name : "(no name)",
                   text[0] != '\0' ? text : std::to_string(value).c_str());
        break;
    }
    case PTP_EVENT_OBJECT_ADDED: {
        const uint32_t handle = object.info.objectHandle;
        const uint32_t size = object.info.compressedSize;
        char name[PTP_STRING_FIELD];
        memcpy(name, object.info.fileName, sizeof name);
        name[sizeof name - 1] = '\0';
        if (json)
            printf("{\"event\": \"object-added\", \"handle\": %u, \"name\": %s, \"size\": %u}\n", handle,
                   Json(name).c_str(), size);
        else
            printf("object added %u %s (%u bytes)\n", handle, name, size);
        break;
    }
    case PTP_EVENT_OBJECT_REMOVED: {
        // The payload is the handle alone.
        const uint32_t handle = object.info.objectHandle;
        if (json)
            printf("{\"event\": \"object-removed\", \"handle\": %u}\n", handle);
        else
            printf("object removed %u\n", handle);
        break;
    }
    case PTP_EVENT_CAPTURE_COMPLETE:
        printf(json ? "{\"event\": \"capture-complete\"}\n" : "capture complete\n");
        break;
    default:
        if (json)
            printf("{\"event\": \"other\", \"code\": \"0x%04X\"}\n", static_cast<unsigned>(code));
        else
            printf("event 0x%04X\n", static_cast<unsigned>(code));
        break;
    }
    fflush(stdout);
}

}  // namespace

int Events(const Options &options) {
    StartLibrarySession();
    PtpHostProperty property;
    PtpObjectRecord object;
    // The session start queued the camera's whole state as changes, and the
    // camera may hold events from before (of earlier commands): one poll
    // fetches those, and a marker behind them all lets them be skipped, so
    // only what happens from now on is printed.
    PtpGenericInterface_EventCheck(1);
    PtpGenericInterface_EventCheckLoopError(0);
    while (NextEvent(&property, &object) != PTP_EVENT_POLLING_STOPPED) {
    }
    int started = PtpGenericInterface_StartEventCheckLoop(OnPollingStopped);
    if (started != 0) return Error("the library's event polling did not start (%d)", started);
    CatchInterrupt();
    fprintf(options.json ? stderr : stdout, "watching the camera's events%s\n",
            options.count == Options::kNotGiven && options.seconds <= 0 ? " (Ctrl-C ends)" : "");
    fflush(options.json ? stderr : stdout);

    std::mutex mutex;
    std::condition_variable changed;
    bool readerDone = false;
    std::atomic<bool> stopping{false};
    long printed = 0;
    std::thread reader([&] {
        PtpHostProperty event;
        PtpObjectRecord eventObject;
        for (;;) {
            const int code = NextEvent(&event, &eventObject);
            if (code == PTP_EVENT_POLLING_STOPPED || code < 0) break;
            if (stopping) continue;  // a late event, behind our own marker
            PrintEvent(code, event, eventObject, options.json);
            if (options.count != Options::kNotGiven && ++printed >= options.count) break;
        }
        std::lock_guard<std::mutex> lock(mutex);
        readerDone = true;
        changed.notify_all();
    });

    const auto deadline = options.seconds > 0
                              ? std::chrono::steady_clock::now() +
                                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        std::chrono::duration<double>(options.seconds))
                              : std::chrono::steady_clock::time_point::max();
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (!readerDone && !mInterrupted && std::chrono::steady_clock::now() < deadline)
            changed.wait_for(lock, 100ms);
    }
    PtpGenericInterface_StopEventCheckLoop();
    stopping = true;
    // Wakes the reader if it still waits; it ends at the marker.
    PtpGenericInterface_EventCheckLoopError(0);
    reader.join();
    const int failure = mPollingFailure;
    if (failure != 0) return Fail("event polling", failure);
    return 0;
}

}  // namespace qcli
