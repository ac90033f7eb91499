// libFuzzer target: arbitrary bytes as the data of Nikon's event fetch
// (0x90C7), decoded against an emulated D800 whose session is started once
// (through the real USB transport on the emulated bus), so that object and
// property events make their follow-up reads with real answers. The decoder
// gets an exact-size copy, so AddressSanitizer sees any read past the data;
// every queued event must refer to a record of the table or carry an object.
// Run with -detect_leaks=0: the table's packed records hide the pointers to
// their lists from the leak checker, and the table outlives every input.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "camera/generic/GenericInternal.h"
#include "camera/nikon/NikonInternal.h"
#include "emulator/Bus.h"
#include "emulator/Camera.h"
#include "emulator/Profile.h"
#include "quorvex/PtpGenericInterface.h"
#include "quorvex/PtpNikonInterface.h"
#include "transport/Usb.h"
#include "transport/UsbInternal.h"

namespace {

emu::Bus *mBus = nullptr;

bool StartOnce() {
    static bool started = [] {
        UsbSetInitPause(10);
        mBus = new emu::Bus();
        mBus->Install();
        auto camera = std::make_shared<emu::Camera>(*emu::FindProfile("nikon"));
        camera->AddObject("DSC_0001.JPG", std::vector<uint8_t>(64, 7));
        camera->AddObject("DSC_0002.MOV", std::vector<uint8_t>(64, 9));
        mBus->PlugCamera(camera);
        if (Usb_Initialize() != 1) return false;
        PtpGenericInterface_Initialize(Usb_WritePtpMessage, Usb_ReadPtpMessageEndian, Usb_SetLock, nullptr);
        if (PtpGenericInterface_OpenSession() != 0x2001) return false;
        if (PtpGenericInterface_StartSession(1) != 0x2001) return false;
        Nikon_SetCaptureCompleteSettle(0);
        // The table's records go before the leak checker's final look.
        atexit(Generic_ClearProperties);
        return true;
    }();
    return started;
}

void CheckEvents() {
    for (;;) {
        PtpEventRecord event;
        PopEvent(&event);
        if (event.code == PTP_EVENT_NONE) return;
        if (event.code == PTP_EVENT_PROPERTY_CHANGED) {
            const PtpProperty *record = nullptr;
            memcpy(&record, event.payload, sizeof record);
            if (record == nullptr || PtpGenericInterface_GetProperty(record->code) != record) abort();
        } else if (event.code == PTP_EVENT_OBJECT_ADDED) {
            PtpObjectRecord object;
            memcpy(&object, event.payload, sizeof object);
            if (object.info.objectHandle == 0 || strnlen(object.info.fileName, sizeof object.info.fileName) ==
                                                     sizeof object.info.fileName)
                abort();
        } else {
            abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1u << 12 || !StartOnce()) return 0;
    auto *copy = static_cast<uint8_t *>(malloc(size != 0 ? size : 1));
    if (copy == nullptr) return 0;
    if (size != 0) memcpy(copy, data, size);
    const int result = PtpNikonInterface_ParseEventBuffer(size != 0 ? copy : nullptr, static_cast<uint32_t>(size));
    free(copy);
    if (result != 1 && !(size == 0 && result == PTP_ERROR_BAD_ARGUMENT)) abort();
    CheckEvents();
    return 0;
}
