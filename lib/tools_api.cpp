/*
 * Gathers the setup faults of every card kind and wraps the bank's operations for the tool:
 * checking a name, adding a card, removing the bank file.
 */
#include "tools_api.h"

#include <algorithm>

#include "bank.h"
#include "simulated.h"

namespace quennet {
namespace {

// Keeps the order first seen and drops repeats, so two kinds reading the same table report its
// fault once.
void addOnce(std::vector<std::string>& to, const std::vector<std::string>& from) {
  for (const std::string& text : from)
    if (std::find(to.begin(), to.end(), text) == to.end()) to.push_back(text);
}

}  // namespace

SetupFaults setupFaults() {
  SetupFaults all;
  // cardKinds ends with a null pointer; kinds without setupFaults are passed over.
  for (const CardKind* const* kind = cardKinds; *kind; ++kind) {
    if (!(*kind)->setupFaults) continue;
    const SetupFaults found = (*kind)->setupFaults();
    addOnce(all.faults, found.faults);
    addOnce(all.notes, found.notes);
  }
  return all;
}

Result<void> checkCardName(std::string_view name) {
  if (name.empty()) return Fault{"a card needs a name"};
  // The bank holds bytes: a name of letters beyond ASCII reaches the limit sooner.
  if (name.size() > kNameMax)
    return Fault{"name of " + std::to_string(name.size()) + " bytes is too long (at most " +
                 std::to_string(kNameMax) + " bytes)"};
  return {};
}

Result<int32_t> addBankCard(uint32_t deviceId, bool loopback, std::string_view name) {
  const BankLocation location = bankLocation();
  if (Result<void> prepared = prepareFolder(location); !prepared) return Fault{prepared.fault()};
  const Result<int32_t> index = addCard(location.file, deviceId, loopback ? kLoopback : 0, name);
  if (!index) return index;
  // addCard gives the card's index in the bank; cardNumber turns it into the number simulated
  // cards get across all kinds.
  return cardNumber(simulatedKind, *index);
}

Result<void> removeBankFile() {
  const BankLocation location = bankLocation();
  // A failing folder check returns its fault and leaves the file where it is.
  if (Result<void> folder = checkPrivateFolder(location.folder); !folder) return folder;
  return removeBank(location.file);
}

}  // namespace quennet
