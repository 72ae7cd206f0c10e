// Real boards on the PCI bus: discovery through sysfs of the models in the board table, and
// register access through the board's resourceN file.
#pragma once

#include "card.h"

namespace quennet {

// The boards of the table's models found under $QUENNET_SYSFS (else /sys), once per process.
extern const CardKind pciKind;

}  // namespace quennet
