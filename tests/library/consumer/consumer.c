/* A host program built against an installed libquorvex-camera only. It
 * touches no camera: the default transport makes every transaction fail,
 * and the host self-tests hand out fixed records. */
#include <stdio.h>
#include <string.h>

#include <quorvex/PtpEosInterface.h>
#include <quorvex/PtpGenericInterface.h>
#include <quorvex/PtpNikonInterface.h>
#include <quorvex/PtpTransport.h>

#define CHECK(condition)                                   \
    do {                                                   \
        if (!(condition)) {                                \
            fprintf(stderr, "failed: %s\n", #condition);   \
            return 1;                                      \
        }                                                  \
    } while (0)

int main(void) {
    PtpJniInterface_SyncronousInitialize();
    CHECK(PtpGenericInterface_OpenSession() == -0xFF09);
    CHECK(PtpGenericInterface_EventCheck(0) == -1);

    PtpHostProperty property;
    PtpGenericInterface_TestPropertyReturn(&property);
    CHECK(property.code == 0xABCD && property.value == 1989);
    CHECK(property.name != NULL && strcmp(property.name, "TestProperty") == 0);
    PtpGenericInterface_GetJniProperty(&property, 0x5001);
    CHECK(property.code == 0 && property.name == NULL);

    PtpHostEvent event;
    PtpGenericInterface_TestEventReturn(&event);
    CHECK(event.property.code == 0xFFFFFFFFu);
    CHECK(sizeof(PtpHostEvent) == 622 && sizeof(PtpObjectRecord) == 576);
    puts("consumer: ok");
    return 0;
}
