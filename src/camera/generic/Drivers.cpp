// The table of maker drivers behind the generic layer.

#include "camera/generic/GenericInternal.h"

extern const MakerDriver kEosDriver;
extern const MakerDriver kNikonDriver;

const MakerDriver *MakerDriverFor(uint16_t makerCode) {
    switch (makerCode) {
    case PTP_MAKER_CANON: return &kEosDriver;
    case PTP_MAKER_NIKON: return &kNikonDriver;
    default: return nullptr;
    }
}
