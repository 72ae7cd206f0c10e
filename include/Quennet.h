/* Quennet: access to the digital I/O cards of a machine.
 *
 * Four calls, safe to make with any arguments. The contract, for all of them:
 *
 * Cards
 *   Cards are numbered 0 to GetNumCards() - 1: first the PCI boards, in PCI address
 *   order, then the remote cards, in the order of the board table, then the simulated
 *   cards. Boards and remote cards are read from the board table once per process.
 *   Any other card number is no card: QueryCardInfo returns 0, RelInPortL returns 0
 *   and RelOutPortL writes nothing.
 *   The numbering holds while the set of cards stays the same.
 *   A number stays with the card it first led to in the process. When that card leaves
 *   (its bank replaced or not a bank now, a board that cannot be opened, a remote device
 *   that cannot be reached), the number reads 0, RelOutPortL writes nothing and returns 0,
 *   and QueryCardInfo fails; it never leads to another card in that process. A card that
 *   comes back is served again.
 *
 * Remote cards
 *   A remote card is a Modbus TCP device: offset 4 reads its discrete inputs 0 to 11, offset
 *   0 its coils 0 to 11, and a write of offset 0 sets the 12 coils: the device is sent only
 *   the coils that differ from what the process last read at offset 0 or last wrote (all 12
 *   before it has read them), so that programs switching different outputs of one device
 *   never undo each other. Every device of the board table is contacted at once at the first
 *   call; the first call on a remote card waits for that device's first answers: about a
 *   second at most for a device that is silent or away, longer (at most 2.5 s) only for one
 *   that answers slowly. No later call waits on the network, but RelOutPortL, which waits up
 *   to 0.1 s for the device's answer: it returns 0 when the device refused the write or
 *   could not be sent it within that, and 1 when it took it or has not answered yet. Reads
 *   give the newest values, which the library keeps fresh in the background, no faster than
 *   they are read. Writes go out in the background, in order, and the device ends with the
 *   last word written; from the moment RelOutPortL returns 1, offset 0 reads that word until
 *   the device has answered it, and then what the device holds. A device that answers busy
 *   is asked again, and counts as unreachable only after a second of it. A device that does
 *   not answer within a second cannot be reached: the card reads 0, RelOutPortL writes
 *   nothing and returns 0, and QueryCardInfo returns 0; the library reconnects on its own.
 *   An answer from another unit is no answer.
 *
 * Registers
 *   Each card has eight 32-bit registers at byte offsets 0, 4, ... 28.
 *   Offset 0 is the output register: bit k (0 to 11) drives output k.
 *   Offset 4 is the input register: bit k (0 to 11) is input k.
 *   Any other offset (unaligned, or 32 and beyond) reads 0 and ignores writes.
 *
 * Names
 *   *nameSize goes in as the capacity of the name buffer in characters. The library
 *   never writes more than that, terminating zero included, and sets *nameSize to the
 *   characters written plus one. A capacity of 0 writes no name and sets *nameSize to 0.
 *
 * Pointers
 *   A null deviceId, nameSize or name makes QueryCardInfo return 0 without touching
 *   memory. The reserved argument is not used and may be null.
 *
 * Errors
 *   No call prints, aborts or raises a signal. A failed query returns 0; the register
 *   calls have no error result.
 *
 * Signals
 *   Another process may shrink the file of simulated cards while it is mapped. So that no
 *   call dies of SIGBUS, the library sets a SIGBUS handler when it first maps that file; it
 *   passes every SIGBUS that is not its own to the handler that was set before. A program
 *   that sets a SIGBUS handler of its own afterwards should pass on those it does not handle.
 *   A thread that calls the library must not block SIGBUS: the kernel delivers a bus error
 *   on a thread that blocks it by ending the process.
 *
 * Threads
 *   The calls may be made from any thread. Register accesses are single 32-bit
 *   reads and writes; no call waits for another. The threads the library starts (one that
 *   serves every remote card of the process, one more for host names that are not
 *   addresses) block every signal, so signals meant for the program reach its own threads.
 *   Each remote card holds one open file (its connection) within the process's limit
 *   (ulimit -n), which the library leaves as it is; a card with no room for its connection
 *   cannot be reached, and says why.
 */
#ifndef QUENNET_H
#define QUENNET_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define QUENNET_API __attribute__((visibility("default")))
#else
#define QUENNET_API
#endif

/* The number of cards; 0 when there are none. Never negative. */
QUENNET_API int32_t GetNumCards(void);

/* Fills *deviceId, the name and *nameSize for a card. Returns nonzero on success. */
QUENNET_API uint32_t QueryCardInfo(int32_t card, uint32_t *deviceId, void *reserved,
                                   uint32_t *nameSize, char *name);

/* Returns the register word at offset. */
QUENNET_API uint32_t RelInPortL(int32_t card, uint32_t offset);

/* Writes value to the register at offset. Returns 1 when it was written, 0 otherwise. */
QUENNET_API uint32_t RelOutPortL(int32_t card, uint32_t offset, uint32_t value);

#ifdef __cplusplus
}
#endif

#endif /* QUENNET_H */
