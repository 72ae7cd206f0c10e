// The kinds of card, in the order they take the card numbers. A new kind is a file of its
// own and one line here.
#include "card.h"
#include "pci.h"
#include "remote.h"
#include "simulated.h"

namespace quennet {

const CardKind* const cardKinds[] = {
    &pciKind,
    &remoteKind,
    &simulatedKind,
    nullptr,
};

}  // namespace quennet
