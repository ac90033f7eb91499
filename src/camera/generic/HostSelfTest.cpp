// Self-tests for a host's glue code: fixed records and blocks handed out
// through the same paths the real operations use, touching no camera.

#include <cstdlib>
#include <cstring>

#include "quorvex/PtpGenericInterface.h"


namespace {

// One record of each kind backs both the copying and the pointer-returning tests, so a pointer
// handed out earlier shows whatever the latest fill wrote, and the host must not free it.
PtpHostProperty mTestProperty;
PtpHostEvent mTestEvent;

void FillTestProperty() {
    memset(&mTestProperty, 0, sizeof mTestProperty);
    mTestProperty.code = 0xABCD;
    mTestProperty.name = "TestProperty";
    mTestProperty.value = 1989;
}

// Only the pointer is stored, so name must outlive the record; both callers pass string literals.
void FillTestEvent(const char *name) {
    memset(&mTestEvent, 0, sizeof mTestEvent);
    mTestEvent.property.code = 0xFFFFFFFFu;
    mTestEvent.property.name = name;
}

}  // namespace

extern "C" {

void PtpGenericInterface_TestPropertyReturn(PtpHostProperty *out) {
    if (out == nullptr) return;
    FillTestProperty();
    memcpy(out, &mTestProperty, sizeof *out);
}

PtpHostProperty *PtpGenericInterface_TestPropertyPointerReturn(void) {
    FillTestProperty();
    return &mTestProperty;
}

void PtpGenericInterface_TestEventReturn(PtpHostEvent *out) {
    if (out == nullptr) return;
    FillTestEvent("TestStruct");
    memcpy(out, &mTestEvent, sizeof *out);
}

PtpHostEvent *PtpGenericInterface_TestEventPointerReturn(void) {
    FillTestEvent("TestPointer");
    return &mTestEvent;
}

// The block is the caller's to release with free. Size 3 gives the bytes 0, 1, 2; a return of 0
// leaves both outputs unwritten.
int PtpGenericInterface_PointerTest(uint8_t size, uint8_t **outBlock, uint32_t *outSize) {
    if (outBlock == nullptr || outSize == nullptr) return 0;
    // malloc(0) may return null, which would look like a failed allocation.
    auto *block = static_cast<uint8_t *>(malloc(size != 0 ? size : 1));
    if (block == nullptr) return 0;
    for (unsigned i = 0; i < size; ++i) block[i] = static_cast<uint8_t>(i);
    *outBlock = block;
    *outSize = size;
    return 1;
}

}  // extern "C"
