"""Tarnvel digital I/O cards from Python: named lines, edges, pulses and recordings.

The cards are those of libquennet (simulated cards in the bank file, PCI boards, Modbus TCP
devices), numbered as ``quennet list`` numbers them, and their lines are named by the same
labels file as the quennet tool reads. The lines, labels, edges, pulses and recordings are the
tool's own code, so a card behaves here as it does in ``quennet monitor``, ``pulse`` and
``record``.

    >>> import quennet
    >>> with quennet.Card(name="Rig A") as card:
    ...     card.set(Pump=True)
    ...     edge = card.wait_edge("Door closed", edge="rising", timeout=2.0)

Every wait releases the GIL, so one thread may pulse a card while another watches one, and
Ctrl-C ends any wait with KeyboardInterrupt (a pulse puts its output back at rest first).
"""

from __future__ import annotations

import datetime as _datetime
from dataclasses import dataclass
from typing import Iterator, Mapping, Optional, Union, overload

from . import _quennet

__all__ = [
    "Card", "CardInfo", "Edge", "EdgeStream", "Error", "Line", "LineError", "QuennetWarning",
    "WriteError", "cards",
]

Error = _quennet.Error
Error.__module__ = __name__
Error.__doc__ = """An operation on a card failed; str(error) is the reason, as the quennet tool
tells it (no such card, a card that cannot be used now and why, a file that cannot be written)."""


class WriteError(Error):
    """The card refused a write or did not answer it; str(error) is the device's reason.
    The outputs may be as they were: ``quennet write`` exits 1 for the same."""


class LineError(Error, LookupError):
    """No line of the card is named so, or the line cannot do that (an input to set)."""


class QuennetWarning(UserWarning):
    """Something told but not fatal: a bad line in the labels file (skipped), a remote card
    that went away while its edges are watched (waited for) or came back."""


_quennet.set_warning_category(QuennetWarning)

Level = Union[bool, int]
EdgeKind = str  # "rising", "falling" or "both"


@dataclass(frozen=True)
class CardInfo:
    """One card as ``quennet list`` shows it, and whether it can be used now."""

    number: int
    device_id: int
    kind: str  # "simulated", "pci" or "modbus"
    place: str  # where it lives ("0000:03:00.0", "127.0.0.1:1502/1"); may be empty
    name: str
    fault: str  # why it cannot be used now; empty when it can

    @property
    def usable(self) -> bool:
        """Whether the card can be used now (``fault`` says why not)."""
        return not self.fault


@dataclass(frozen=True)
class Line:
    """One of a card's 24 lines: in0 to in11, out0 to out11, with its name from the labels
    file (None when it has none)."""

    number: int  # 0 to 23: in0 to in11, then out0 to out11
    id: str
    name: Optional[str]

    @property
    def output(self) -> bool:
        return self.number >= _quennet.FIRST_OUTPUT


@dataclass(frozen=True)
class Edge:
    """A line seen changing: which line, which way, and when it was seen."""

    line: str  # "in3", "out5"
    name: Optional[str]  # the line's name from the labels file
    rising: bool
    monotonic: float  # seconds on time.monotonic()'s clock
    timestamp: float  # seconds on time.time()'s clock

    @property
    def edge(self) -> str:
        """"rising" or "falling"."""
        return "rising" if self.rising else "falling"

    @property
    def time(self) -> _datetime.datetime:
        """The wall-clock time it was seen, in the local time zone."""
        return _datetime.datetime.fromtimestamp(self.timestamp).astimezone()


def cards() -> list[CardInfo]:
    """Every card, numbered as ``quennet list`` numbers them: boards, remote cards, then
    simulated cards. A card that cannot be used now is listed with its fault. Raises Error
    when the bank file or the board table is there but unusable (cards would be missing)."""
    return [CardInfo(*card) for card in _quennet.cards()]


def _seconds(value: Union[float, _datetime.timedelta], what: str) -> float:
    if isinstance(value, _datetime.timedelta):
        return value.total_seconds()
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{what} is seconds (a number or a timedelta), not {type(value).__name__}")
    return float(value)


def _level(line: str, value: object) -> bool:
    if isinstance(value, bool) or (isinstance(value, int) and value in (0, 1)):
        return bool(value)
    raise TypeError(f"the level for {line!r} must be True, False, 1 or 0, not {value!r}")


class Card:
    """An open card: its 24 named lines, read, switched, watched, pulsed and recorded.

    ``Card(0)`` opens card 0; ``Card(name="Rig A")`` the one card of that name. Raises Error
    when there is no such card or it cannot be used now, with the reason. Use it as a context
    manager, or call close(); a closed card raises Error on every use.

    Lines are given as "in3" or "out5" or by their names from the labels file
    (``$QUENNET_LABELS``, else ``~/.config/quennet/labels.conf``, else
    ``/etc/quennet/labels.conf``; one ``[card name]`` section per card).
    """

    _card: Optional[_quennet.OpenCard] = None  # until the card is open
    _closed = True

    def __init__(self, number: Optional[int] = None, *, name: Optional[str] = None) -> None:
        if (number is None) == (name is None):
            raise TypeError("Card takes a card number or name=, one of the two")
        if name is not None:
            number = self._number_of(name)
        if isinstance(number, bool) or not isinstance(number, int):
            raise TypeError(f"a card number is an int, not {type(number).__name__}")
        if not 0 <= number < 2**31:
            raise Error(f"no card {number}")
        self._card = _quennet.OpenCard(number)
        self._closed = False
        self._streams: list[EdgeStream] = []
        self._numbers: dict[str, int] = {}  # line as given -> 0 to 23; names are fixed for the card's life
        names = self._card.names
        self._lines = tuple(
            Line(line, _quennet.line_id(line), names[line] or None) for line in range(_quennet.LINES))

    @staticmethod
    def _number_of(name: str) -> int:
        numbers = [card.number for card in cards() if card.name == name]
        if not numbers:
            raise Error(f"no card is named {name!r} (see quennet list)")
        if len(numbers) > 1:
            raise Error(f"cards {', '.join(map(str, numbers))} are all named {name!r}; open one by its number")
        return numbers[0]

    # Identity -------------------------------------------------------------------------

    @property
    def number(self) -> int:
        """The card's number, as ``quennet list`` shows it."""
        return self._card.number

    @property
    def name(self) -> str:
        return self._card.name

    @property
    def device_id(self) -> int:
        return self._card.device_id

    @property
    def kind(self) -> str:
        """"simulated", "pci" or "modbus"."""
        return self._card.kind

    @property
    def lines(self) -> tuple[Line, ...]:
        """The 24 lines, in0 to in11 then out0 to out11, with their names."""
        return self._lines

    @property
    def closed(self) -> bool:
        return self._closed

    @property
    def fault(self) -> str:
        """Why the card cannot be used now; empty when it can."""
        return self._open().fault()

    def __repr__(self) -> str:
        if self._card is None:
            return "<quennet.Card, not opened>"
        state = " closed" if self._closed else ""
        return f"<quennet.Card {self.number} {self.name!r} ({self.kind}){state}>"

    # Life -----------------------------------------------------------------------------

    def close(self) -> None:
        """Closes the card and stops its edge streams. The outputs stay as they are: a card
        holds them without a program."""
        self._closed = True
        for stream in self._streams:
            stream.stop()
        self._streams.clear()

    def __enter__(self) -> Card:
        self._open()
        return self

    def __exit__(self, *exception: object) -> None:
        self.close()

    def _open(self) -> _quennet.OpenCard:
        if self._closed:
            raise Error(f"card {self.number} is closed")
        return self._card

    def _line(self, line: str) -> int:
        number = self._numbers.get(line) if isinstance(line, str) else None
        if number is not None:
            return number
        if not isinstance(line, str):
            raise TypeError(f"a line is given as a str ('in3', 'out5' or its name), not {type(line).__name__}")
        try:
            number = self._numbers[line] = self._open().find_line(line)
        except Error as error:
            raise LineError(str(error)) from None
        return number

    def _mask(self, lines: Union[str, tuple[str, ...], list[str], None]) -> int:
        if lines is None:
            return (1 << _quennet.LINES) - 1
        if isinstance(lines, str):
            lines = [lines]
        mask = 0
        for line in lines:
            mask |= 1 << self._line(line)
        return mask

    def _edge(self, found: tuple[int, bool, float, float]) -> Edge:
        line, rising, monotonic, timestamp = found
        return Edge(self._lines[line].id, self._lines[line].name, rising, monotonic, timestamp)

    # Levels ---------------------------------------------------------------------------

    @overload
    def get(self, line: str, /) -> bool: ...
    @overload
    def get(self, /) -> dict[str, bool]: ...
    @overload
    def get(self, first: str, second: str, /, *more: str) -> dict[str, bool]: ...

    def get(self, *lines: str) -> Union[bool, dict[str, bool]]:
        """The level of lines now (inputs and outputs alike).

        ``get("Door")`` gives one line's level as a bool; ``get("Door", "in3")`` a dict of
        each line as given to its level; ``get()`` a dict of all 24 by line id.
        """
        numbers = [self._line(line) for line in lines]
        word = self._open().read_lines()
        if len(lines) == 1:
            return bool(word >> numbers[0] & 1)
        if not lines:
            return {line.id: bool(word >> line.number & 1) for line in self._lines}
        return {line: bool(word >> number & 1) for line, number in zip(lines, numbers)}

    def set(self, levels: Optional[Mapping[str, Level]] = None, /, **named: Level) -> None:
        """Switches outputs and leaves them so; no other output changes.

        ``set(Pump=True, out7=False)``, or ``set({"Door lock": True})`` for names that are
        not Python identifiers. All of them are written at once, and the call returns once
        the card holds them (a remote device answers within about 2.5 s). Raises WriteError
        with the device's reason when the card refused the write or did not answer it, and
        LineError for an input or a line it has not.
        """
        wanted = dict(levels or {})
        wanted.update(named)
        if not wanted:
            raise TypeError("set needs at least one output, such as set(Pump=True)")
        mask = levels_word = 0
        for line, value in wanted.items():
            number = self._line(line)
            if number < _quennet.FIRST_OUTPUT:
                raise LineError(f"{line!r} is {self._lines[number].id}, an input; only outputs can be set")
            bit = 1 << (number - _quennet.FIRST_OUTPUT)
            mask |= bit
            levels_word |= bit if _level(line, value) else 0
        try:
            self._open().switch_outputs(mask, levels_word)
        except Error as error:
            raise WriteError(str(error)) from None

    # Edges ----------------------------------------------------------------------------

    def wait_edge(self, line: str, edge: EdgeKind = "rising", timeout: Optional[float] = None,
                  *, interval: float = 0.001) -> Edge:
        """Waits for an edge of line and returns it, with the time it was seen.

        edge is "rising", "falling" or "both"; timeout is in seconds (None: no end). The line
        is read every interval seconds, as ``quennet monitor`` reads it: a pulse shorter than
        that may be missed. Raises TimeoutError when no such edge came in time.

        Only edges after the call count. To catch the edge that an action of your own causes,
        open the stream first: ``with card.edges("Flow") as flow: card.set(Pump=True);
        flow.wait(timeout=2.0)``.
        """
        mask = self._mask(line)
        if timeout is not None:
            timeout = _seconds(timeout, "timeout")
        return self._edge(self._open().wait_edge(mask, edge, timeout, _seconds(interval, "interval")))

    def edges(self, lines: Union[str, list[str], tuple[str, ...], None] = None, *, edge: EdgeKind = "both",
              interval: float = 0.001) -> EdgeStream:
        """The edges of lines (all 24 when None) as they come, as an iterator.

        The lines are first read here, so every edge after this call is seen, also one that
        comes before the first next() or wait(timeout).
        ``for e in card.edges(["Door", "in3"]): ...`` runs until the stream is stopped:
        by its stop() from another thread, by closing the card, by leaving ``with
        card.edges() as stream:``, or by Ctrl-C (KeyboardInterrupt). Lines are read every
        interval seconds, as ``quennet monitor`` reads them; one reading's edges come lowest
        line first.
        """
        stream = EdgeStream(self, self._mask(lines), edge, _seconds(interval, "interval"))
        self._streams.append(stream)
        return stream

    # Pulses and recordings --------------------------------------------------------------

    def pulse(self, line: str, width: Union[float, _datetime.timedelta], *, count: int = 1,
              period: Union[float, _datetime.timedelta, None] = None, low: bool = False) -> None:
        """Switches an output to its active level for width seconds and back, count times,
        one pulse every period seconds (twice the width when None), as ``quennet pulse``;
        low=True pulses an output that is active low. Other outputs are left alone.

        Only this output is written, whatever else sets the others meanwhile, and each write
        is followed to the card's answer: a refused write ends the train and raises WriteError
        once the resting level has been tried again for as long as a write waits (the message
        says whether it took). An exception or Ctrl-C during the train puts the output back at
        rest before it is raised.
        """
        number = self._line(line)
        if number < _quennet.FIRST_OUTPUT:
            raise LineError(f"{line!r} is {self._lines[number].id}, an input; only outputs are pulsed")
        if isinstance(count, bool) or not isinstance(count, int) or count < 1:
            raise ValueError(f"count must be a whole number of 1 or more, not {count!r}")
        width_s = _seconds(width, "width")
        period_s = None if period is None else _seconds(period, "period")
        try:
            self._open().pulse(number, width_s, count, period_s, bool(low))
        except Error as error:
            if isinstance(error, WriteError):
                raise
            raise WriteError(str(error)) from None

    def record(self, path: str, duration: Union[float, _datetime.timedelta, None] = None, *,
               interval: float = 0.001, force: bool = False) -> None:
        """Records every change of the 24 lines to path, as ``quennet record`` does: a Value
        Change Dump for a name ending in .vcd (a scope named as the card, inputs and outputs in
        scopes of their own), CSV for .csv (time, datetime and a column per line; a row at the
        start, at each change and at the end). Runs for duration seconds, or
        until Ctrl-C when None (the file is then completed before KeyboardInterrupt is
        raised). An existing file is kept unless force=True.
        """
        seconds = None if duration is None else _seconds(duration, "duration")
        self._open().record(str(path), seconds, _seconds(interval, "interval"), bool(force))


class EdgeStream:
    """The edges of a card's lines as they come; made by Card.edges(). Iterate over it; stop()
    (from any thread) ends the iteration at once."""

    def __init__(self, card: Card, mask: int, edge: EdgeKind, interval: float) -> None:
        self._card = card
        self._stream = _quennet.EdgeStream(card._open(), mask, edge, interval)

    def __iter__(self) -> Iterator[Edge]:
        return self

    def __next__(self) -> Edge:
        found = self._stream.next(None)
        if found is None:
            raise StopIteration
        return self._card._edge(found)

    def wait(self, timeout: Optional[float] = None) -> Edge:
        """The next edge, waiting at most timeout seconds (None: no end). Raises TimeoutError
        when none came in time, StopIteration once the stream is stopped."""
        seconds = None if timeout is None else _seconds(timeout, "timeout")
        found = self._stream.next(seconds)
        if found is None:
            raise StopIteration
        return self._card._edge(found)

    def stop(self) -> None:
        """Ends the iteration; safe from any thread."""
        self._stream.stop()

    def __enter__(self) -> EdgeStream:
        return self

    def __exit__(self, *exception: object) -> None:
        self.stop()
