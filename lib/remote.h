// Remote cards: Modbus TCP devices named in the board table, as a kind of card.
#pragma once

#include "card.h"

namespace quennet {

extern const CardKind remoteKind;

}  // namespace quennet
