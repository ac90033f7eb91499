// The table of maker drivers behind the generic layer.

#include "camera/generic/GenericInternal.h"

extern const MakerDriver kEosDriver;

const MakerDriver *MakerDriverFor(uint16_t makerCode) {
    switch (makerCode) {
    case PTP_MAKER_CANON: return &kEosDriver;
    default: return nullptr;
    }
}
