// Fixture for library tests against an emulated camera: the body on an
// emulated bus, the real USB transport installed in the library as the
// session supervisor installs it, a session open and the maker known.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "quorvex/PtpGenericInterface.h"
#include "camera/generic/GenericInternal.h"
#include "emulator/Bus.h"
#include "emulator/Camera.h"
#include "emulator/Profile.h"
#include "transport/Usb.h"
#include "transport/UsbInternal.h"

namespace camera_test {

// A field of a record, copied: records are packed, so a reference to one of
// their fields (as EXPECT_EQ binds) could be misaligned.
template <typename T>
T Field(T field) {
    return field;
}

class LibraryOnCamera : public ::testing::Test {
protected:
    void TearDown() override {
        // The records' blocks are referenced from the packed table only,
        // where the leak checker can't see them: release them.
        Generic_ClearProperties();
        Usb_Close();
        for (const std::string &violation : bus.Violations()) ADD_FAILURE() << "bus misuse: " << violation;
    }

    // Plugs the profile's body, opens the link and a session, reads
    // DeviceInfo (the maker) and makes the maker's names table active, as a
    // session start does once the maker's driver has accepted the body.
    void Connect(const char *profile) {
        const emu::Profile *found = emu::FindProfile(profile);
        ASSERT_NE(found, nullptr);
        Connect(*found);
    }
    void Connect(const emu::Profile &profile) {
        UsbSetInitPause(10);
        bus.Install();
        camera = std::make_shared<emu::Camera>(profile);
        port = bus.PlugCamera(camera);
        ASSERT_EQ(Usb_Initialize(), 1);
        PtpGenericInterface_Initialize(Usb_WritePtpMessage, Usb_ReadPtpMessageEndian, Usb_SetLock, nullptr);
        ASSERT_EQ(PtpGenericInterface_OpenSession(), 0x2001);
        maker = static_cast<uint16_t>(PtpGenericInterface_GetCameraManufacturer());
        Generic_SelectPropertyNames(maker);
    }

    // A record for the code read from the camera's description, as the Nikon
    // driver adds them; nullptr (and no record) when the description fails.
    PtpProperty *Described(uint32_t code) {
        PtpProperty *record = Generic_AppendProperty(code);
        if (record == nullptr) return nullptr;
        if (PtpGenericInterface_PopulatePropertyDescription(record) < 0) {
            Generic_RemoveLastProperty();
            return nullptr;
        }
        return record;
    }

    // How many times the camera received the operation.
    int Received(uint16_t operation) const {
        int count = 0;
        for (const emu::Request &request : camera->Requests())
            if (request.code == operation) ++count;
        return count;
    }

    static std::vector<uint32_t> Values(const PtpProperty *record) {
        std::vector<uint32_t> values;
        for (uint8_t i = 0; i < record->allowedCount; ++i) values.push_back(record->allowedValues[i].value);
        return values;
    }

    emu::Bus bus;
    std::shared_ptr<emu::Camera> camera;
    int port = 0;
    uint16_t maker = 0;
};

}  // namespace camera_test
