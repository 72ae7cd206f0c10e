// The kinds of card, in the order they take the card numbers. A new kind is a file of its
// own and one line here.
#include "card.h"
#include "pci.h"
#include "simulated.h"

namespace quennet {

const CardKind* const cardKinds[] = {
    &pciKind,
    &simulatedKind,
    nullptr,
};

}  // namespace quennet
