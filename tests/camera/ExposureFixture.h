// Fixture for the exposure and builder tests: a session with an emulated
// body (which sets the maker and the operations the camera lists), then a
// property table built by the test with exactly the lists a case needs.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <utility>
#include <vector>

#include "camera/LibraryFixture.h"
#include "emulator/Profile.h"

namespace camera_test {

class ExposureTables : public LibraryOnCamera {
protected:
    // Connects to the named body with extra operations in its DeviceInfo
    // and without others, then empties the property table.
    void Body(const char *profile, std::initializer_list<uint16_t> extraOperations = {},
              std::initializer_list<uint16_t> missingOperations = {}) {
        const emu::Profile *found = emu::FindProfile(profile);
        ASSERT_NE(found, nullptr);
        emu::Profile copy = *found;
        for (uint16_t op : missingOperations) std::erase(copy.operations, op);
        for (uint16_t op : extraOperations)
            if (std::find(copy.operations.begin(), copy.operations.end(), op) == copy.operations.end())
                copy.operations.push_back(op);
        Connect(copy);
        Generic_ClearProperties();
    }

    // A record with a current value and an allowed list (texts optional:
    // constant strings, as the vocabulary gives them).
    PtpProperty *Record(uint32_t code, uint32_t type, uint32_t value, const std::vector<uint32_t> &values,
                        const std::vector<const char *> &texts = {}) {
        PtpProperty *record = Generic_AppendProperty(code);
        EXPECT_NE(record, nullptr);
        if (record == nullptr) return nullptr;
        Generic_SetPropertyType(record, type);
        record->value = value;
        record->getSet = 1;
        if (!values.empty()) {
            EXPECT_TRUE(Generic_AllocateAllowedValues(record, static_cast<uint8_t>(values.size())));
            for (size_t i = 0; i < values.size(); ++i) {
                record->allowedValues[i].value = values[i];
                record->allowedValues[i].text = i < texts.size() ? texts[i] : nullptr;
            }
        }
        return record;
    }
};

}  // namespace camera_test
