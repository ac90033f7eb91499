// The public headers compiled as C++, against the installed library.
#include <quorvex/PtpEosInterface.h>
#include <quorvex/PtpGenericInterface.h>
#include <quorvex/PtpNikonInterface.h>
#include <quorvex/PtpTransport.h>

#include <cstdio>

static_assert(sizeof(PtpHostProperty) == 38, "host property record");
static_assert(sizeof(PtpEventRecord) == 580, "event record");

int main() {
    PtpObjectRecord object{};
    PtpHostProperty property{};
    PtpJniInterface_SyncronousInitialize();
    // Missing outputs are refused at once, without waiting for an event.
    if (PtpJniInterface_BlockForEvent(nullptr, &object) != -1) return 1;
    if (PtpJniInterface_BlockForEvent(&property, nullptr) != -1) return 1;
    std::puts("consumer (C++): ok");
    return 0;
}
