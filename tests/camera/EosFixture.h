// Fixture for Canon EOS driver tests: an emulated EOS body on the emulated
// bus, the real USB transport, and the library's own session start (PC
// connection mode, extended events, the first event poll that builds the
// property table).
#pragma once

#include <cstdlib>
#include <cstring>
#include <vector>

#include "camera/eos/EosInternal.h"
#include "quorvex/PtpEosInterface.h"
#include "camera/LibraryFixture.h"
#include "transport/ByteOrder.h"

namespace camera_test {

constexpr int kEosOk = 0x2001;

// Little-endian words, as event records are written.
inline emu::Bytes Words(std::initializer_list<uint32_t> words) {
    emu::Bytes out;
    for (uint32_t word : words) {
        uint8_t bytes[4];
        uint32_to_bytes(word, bytes);
        out.insert(out.end(), bytes, bytes + 4);
    }
    return out;
}

inline emu::Bytes operator+(emu::Bytes a, const emu::Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class EosOnCamera : public LibraryOnCamera {
protected:
    void TearDown() override {
        DrainEvents();
        LibraryOnCamera::TearDown();
    }

    // Connects the body and starts the session the library's way.
    void Start(const char *profile) {
        ASSERT_NO_FATAL_FAILURE(Connect(profile));
        DrainEvents();
        startResult = PtpGenericInterface_StartSession(1);
    }
    void Start(const emu::Profile &profile) {
        ASSERT_NO_FATAL_FAILURE(Connect(profile));
        DrainEvents();
        startResult = PtpGenericInterface_StartSession(1);
    }

    // The library's queued events, oldest first (codes and, for property
    // events, the record's code; for others the first payload word).
    struct Queued {
        uint32_t code;
        uint32_t detail;
    };
    std::vector<Queued> DrainEvents() {
        std::vector<Queued> out;
        for (;;) {
            PtpEventRecord event;
            PopEvent(&event);
            if (event.code == PTP_EVENT_NONE) return out;
            uint32_t detail = 0;
            if (event.code == PTP_EVENT_PROPERTY_CHANGED) {
                const PtpProperty *record = nullptr;
                memcpy(&record, event.payload, sizeof record);
                detail = record != nullptr ? record->code : 0;
            } else {
                memcpy(&detail, event.payload, sizeof detail);
            }
            out.push_back({event.code, detail});
        }
    }

    // Delivers records through the body's next event data and polls.
    int Deliver(const emu::Bytes &records) {
        camera->InjectEosRecords(records);
        return PtpGenericInterface_EventCheck(1);
    }

    // The operations the body received since the mark, with their
    // parameters, leaving out the event polls.
    std::vector<emu::Request> OperationsSince(size_t mark) const {
        std::vector<emu::Request> out;
        const std::vector<emu::Request> all = camera->Requests();
        for (size_t i = mark; i < all.size(); ++i)
            if (all[i].code != 0x9116) out.push_back(all[i]);
        return out;
    }
    size_t Mark() const { return camera->Requests().size(); }

    const PtpProperty *Record(uint32_t code) const { return PtpGenericInterface_GetProperty(code); }

    int startResult = 0;
};

}  // namespace camera_test
