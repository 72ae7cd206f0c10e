// The library's table of kinds with the test's kind in front.
#include "card.h"
#include "pci.h"
#include "simulated.h"

namespace quennet {

extern const CardKind fixedKind;

const CardKind* const cardKinds[] = {
    &fixedKind,
    &pciKind,
    &simulatedKind,
    nullptr,
};

}  // namespace quennet
