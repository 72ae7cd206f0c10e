"""The quennet package against simulated cards and a misbehaving Modbus device: the same
promises as the quennet tool's set, get, monitor, pulse and record."""

import csv
import signal
import threading
import time

import pytest
import quennet
from conftest import PLAIN, REMOTE, RIG, control, python, tool


def eventually(check, within=5.0):
    end = time.monotonic() + within
    while not check():
        assert time.monotonic() < end, "not within the time"
        time.sleep(0.01)


def outputs(number):
    return int(tool("read", str(number), "0"), 16)


@pytest.fixture
def rig():
    tool("write", str(RIG), "0", "0")
    tool("write", str(RIG), "4", "0")
    with quennet.Card(RIG) as card:
        yield card


# Cards ---------------------------------------------------------------------------------

def test_cards_lists_every_card_as_quennet_list_does():
    cards = quennet.cards()
    assert [(c.number, c.kind) for c in cards][:2] == [(REMOTE, "modbus"), (RIG, "simulated")]
    rig = cards[RIG]
    assert (rig.name, rig.device_id, rig.usable, rig.fault) == ("Rig A", 0x0FC0, True, "")
    assert [c.name for c in cards].count("Twin") == 2


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((99,), {}, quennet.Error, "no card 99"),
    ((-1,), {}, quennet.Error, "no card -1"),
    ((), {"name": "Nobody"}, quennet.Error, "no card is named 'Nobody'"),
    ((), {"name": "Twin"}, quennet.Error, "are all named 'Twin'"),
    ((), {}, TypeError, "number or name"),
    ((1,), {"name": "Rig A"}, TypeError, "number or name"),
    (("1",), {}, TypeError, "is an int"),
    ((True,), {}, TypeError, "is an int"),
])
def test_a_card_that_is_not_there_is_refused_with_the_reason(args, kwargs, error, message):
    with pytest.raises(error, match=message):
        quennet.Card(*args, **kwargs)


def test_a_closed_card_refuses_every_use(rig):
    card = quennet.Card(name="Rig A")
    with card:
        assert repr(card) == f"<quennet.Card {RIG} 'Rig A' (simulated)>"
    assert card.closed
    for use in (lambda: card.get(), lambda: card.set(Pump=True), lambda: card.wait_edge("in0", timeout=0),
                lambda: card.edges(), lambda: card.pulse("Pump", 0.01)):
        with pytest.raises(quennet.Error, match="closed"):
            use()
    assert outputs(RIG) == 0


# Lines, get and set ------------------------------------------------------------------

def test_lines_carry_their_ids_and_names_from_the_labels_file(rig):
    assert len(rig.lines) == 24
    assert rig.lines[5] == quennet.Line(5, "in5", "Flow switch")
    assert rig.lines[12 + 5] == quennet.Line(17, "out5", "Pump") and rig.lines[17].output
    assert rig.lines[2].name is None and not rig.lines[2].output


def test_set_changes_only_the_outputs_named_and_get_reads_them_back(rig):
    tool("write", str(RIG), "0", "0x0C0")                # out6 and out7 on, from another program
    rig.set(Pump=True, out7=False)
    rig.set({"Door lock": 1})
    assert outputs(RIG) == 0x0C0 & ~0x080 | 0x020 | 0x002
    tool("write", str(RIG), "4", "0x800")                # in11, driven from outside
    assert rig.get("Pump") is True
    assert rig.get("Flow switch", "in11", "out7") == {"Flow switch": True, "in11": True, "out7": False}
    every = rig.get()
    assert list(every)[:2] == ["in0", "in1"] and every["out6"] and every["in1"] and not every["in0"]


@pytest.mark.parametrize("call, error, message", [
    (lambda c: c.set(**{"Flow switch": True}), quennet.LineError, "an input"),
    (lambda c: c.set(in3=True), quennet.LineError, "an input"),
    (lambda c: c.set(Nothing=True), quennet.LineError, "no line of card .* is named 'Nothing'"),
    (lambda c: c.set(out12=True), quennet.LineError, "named 'out12'"),
    (lambda c: c.set(Pump=2), TypeError, "True, False, 1 or 0"),
    (lambda c: c.set(Pump="on"), TypeError, "True, False, 1 or 0"),
    (lambda c: c.set(), TypeError, "at least one output"),
    (lambda c: c.get("Nothing"), quennet.LineError, "named 'Nothing'"),
    (lambda c: c.get(5), TypeError, "given as a str"),
])
def test_bad_lines_and_levels_are_refused_and_nothing_is_written(rig, call, error, message):
    tool("write", str(RIG), "0", "0x10")
    with pytest.raises(error, match=message):
        call(rig)
    assert outputs(RIG) == 0x10


# Edges -------------------------------------------------------------------------------

def test_wait_edge_returns_the_edge_with_its_time_or_times_out(rig):
    before = time.monotonic()
    threading.Timer(0.1, rig.set, kwargs={"Pump": True}).start()
    edge = rig.wait_edge("Flow switch", edge="rising", timeout=5)
    assert (edge.line, edge.name, edge.rising, edge.edge) == ("in5", "Flow switch", True, "rising")
    assert before < edge.monotonic <= time.monotonic()
    assert abs(edge.timestamp - time.time()) < 5 and edge.time.tzinfo is not None
    threading.Timer(0.1, rig.set, kwargs={"Pump": False}).start()
    assert rig.wait_edge("Flow switch", edge="both", timeout=5).edge == "falling"
    with pytest.raises(TimeoutError):
        rig.wait_edge("Flow switch", edge="falling", timeout=0.1)
    with pytest.raises(ValueError, match="'rising', 'falling' or 'both'"):
        rig.wait_edge("Flow switch", edge="up")


def test_edges_come_in_order_and_only_of_the_lines_and_kind_asked_for(rig):
    with rig.edges(["Flow switch", "in6"]) as every, rig.edges("in6", edge="rising") as rising:
        rig.set({"Pump": True, "out6": True, "out7": True})   # in7 is not watched
        seen = [(e.line, e.edge) for e in (every.wait(timeout=5) for _ in range(2))]
        assert rising.wait(timeout=5).line == "in6"
        rig.set(Pump=False, out6=False)
        seen += [(e.line, e.edge) for e in (every.wait(timeout=5) for _ in range(2))]
        assert seen == [("in5", "rising"), ("in6", "rising"), ("in5", "falling"), ("in6", "falling")]
        with pytest.raises(TimeoutError):
            rising.wait(timeout=0.1)


def test_an_edge_stream_stops_from_another_thread_and_when_its_card_closes(rig):
    stream = rig.edges()
    threading.Timer(0.2, stream.stop).start()
    assert list(stream) == []                             # ended by stop(), not by an edge
    other = quennet.Card(RIG)
    stream = other.edges()
    threading.Timer(0.2, other.close).start()
    with pytest.raises(StopIteration):
        stream.wait(timeout=10)


# Pulses -------------------------------------------------------------------------------

def test_a_pulse_train_is_seen_edge_for_edge_and_leaves_the_other_outputs(rig):
    tool("write", str(RIG), "0", "0x100")
    with rig.edges("Flow switch") as flow:
        rig.pulse("Pump", 0.1, count=3, period=0.25)
        edges = [flow.wait(timeout=5) for _ in range(6)]
    assert [e.edge for e in edges] == ["rising", "falling"] * 3
    assert outputs(RIG) == 0x100
    rig.set(Pump=True)
    rig.pulse("out5", 0.01, low=True)                     # active low: off, then on again
    assert outputs(RIG) == 0x120


@pytest.mark.parametrize("call, error, message", [
    (lambda c: c.pulse("Flow switch", 0.01), quennet.LineError, "an input"),
    (lambda c: c.pulse("Pump", 0), ValueError, "width"),
    (lambda c: c.pulse("Pump", 0.1, period=0.05, count=2), ValueError, "longer than the width"),
    (lambda c: c.pulse("Pump", 0.01, count=0), ValueError, "count"),
    (lambda c: c.pulse("Pump", "10ms"), TypeError, "seconds"),
])
def test_bad_pulses_are_refused(rig, call, error, message):
    with pytest.raises(error, match=message):
        call(rig)
    assert outputs(RIG) == 0


@pytest.mark.parametrize("low, rest", [(False, 0x000), (True, 0x020)])
def test_ctrl_c_during_a_pulse_puts_the_output_back_at_rest(rig, low, rest):
    if low:
        rig.set(Pump=True)
    child = python(f"""
import quennet, sys
card = quennet.Card({RIG})
print("pulsing", flush=True)
try:
    card.pulse("Pump", 60, low={low})
except KeyboardInterrupt:
    print("interrupted", flush=True)
""")
    assert child.stdout.readline() == "pulsing\n"
    eventually(lambda: outputs(RIG) == 0x020 ^ rest)      # at its active level
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=10)
    assert out == "interrupted\n", err
    assert outputs(RIG) == rest


def test_ctrl_c_ends_an_edge_stream_and_a_recording_whole(tmp_path):
    child = python(f"""
import quennet
card = quennet.Card({RIG})
print("watching", flush=True)
try:
    for edge in card.edges():
        pass
except KeyboardInterrupt:
    print("stream interrupted", flush=True)
try:
    card.record({str(tmp_path / 'run.csv')!r})
except KeyboardInterrupt:
    print("recording interrupted", flush=True)
""")
    assert child.stdout.readline() == "watching\n"
    time.sleep(0.2)
    child.send_signal(signal.SIGINT)
    assert child.stdout.readline() == "stream interrupted\n"
    eventually(lambda: (tmp_path / "run.csv").exists())
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=10)
    assert out == "recording interrupted\n", err
    rows = list(csv.reader((tmp_path / "run.csv").open()))
    assert rows[0][:1] == ["time"] and len(rows) >= 2


def test_the_gil_is_free_while_one_thread_waits_and_another_pulses(rig):
    plain = quennet.Card(PLAIN)
    pulses = threading.Thread(target=plain.pulse, args=("out0", 0.01), kwargs={"count": 20, "period": 0.02})
    pulses.start()
    threading.Timer(0.1, rig.set, kwargs={"Pump": True}).start()
    assert rig.wait_edge("Flow switch", timeout=5).rising
    pulses.join(timeout=10)
    assert not pulses.is_alive() and outputs(PLAIN) == 0


# Recordings -----------------------------------------------------------------------------

def test_a_recording_is_the_tools_and_keeps_every_edge(rig, tmp_path):
    threading.Timer(0.1, rig.pulse, ("Pump", 0.1)).start()
    rig.record(tmp_path / "run.vcd", duration=0.5)
    vcd = (tmp_path / "run.vcd").read_text()
    assert "$scope module inputs $end\n" in vcd and "$enddefinitions $end" in vcd
    assert "$var wire 1 f in5_Flow_switch $end" in vcd
    assert [line for line in vcd.splitlines() if line in ("1f", "0f")] == ["0f", "1f", "0f"]
    assert vcd.splitlines()[-1].startswith("#")  # the end time
    tool("record", str(RIG), "-o", str(tmp_path / "tool.vcd"), "--duration", "0.1")
    ours, theirs = (
        [line for line in text.splitlines() if line.startswith(("$var", "$scope", "$upscope", "$comment "))]
        for text in (vcd, (tmp_path / "tool.vcd").read_text()))
    assert ours == theirs

    # CSV: the same columns as the tool's, a row at the start, at each change and at the end.
    threading.Timer(0.1, rig.pulse, ("Pump", 0.1)).start()
    rig.record(tmp_path / "run.csv", duration=0.5)
    tool("record", str(RIG), "-o", str(tmp_path / "tool.csv"), "--duration", "0.1")
    ours, theirs = ((tmp_path / name).read_text().splitlines() for name in ("run.csv", "tool.csv"))
    assert ours[0] == theirs[0] and ours[0].startswith("time,datetime,")
    flow = ours[0].split(",").index("Flow switch")
    levels = [row.split(",")[flow] for row in ours[1:]]
    assert [level for i, level in enumerate(levels) if i == 0 or level != levels[i - 1]] == ["0", "1", "0"]
    assert len(levels) >= 4  # the start, the two edges and the end
    assert all(len(row.split(",")) == len(ours[0].split(",")) for row in ours)
    with pytest.raises(quennet.Error, match="exists"):
        rig.record(tmp_path / "run.vcd", duration=0.1)
    rig.record(tmp_path / "run.vcd", duration=0.1, force=True)
    with pytest.raises(ValueError, match=r"\*\.vcd or \*\.csv"):
        rig.record(tmp_path / "run.txt", duration=0.1)


# A misbehaving remote device -------------------------------------------------------------

def test_a_remote_card_is_set_and_read_by_name(device):
    with quennet.Card(REMOTE) as card:
        card.set(Valve=True, out0=False)
        eventually(lambda: device("coils?") == "0x008")
        device("inputs 0x004")
        eventually(lambda: card.get("in2"))
        card.set(Valve=False)
        assert device("coils?") == "0x000"


@pytest.mark.parametrize("misbehaviour, message", [
    ("refuse-writes on", "exception|refused"),
    ("silent on", "no answer|cannot be reached|did not answer"),
])
def test_a_write_the_device_did_not_take_raises_with_its_reason(device, misbehaviour, message):
    with quennet.Card(REMOTE) as card:
        card.set(Valve=False)
        device(misbehaviour)
        with pytest.raises(quennet.WriteError, match=message):
            card.set(Valve=True)
        with pytest.raises(quennet.WriteError, match=message):
            card.pulse("Valve", 0.01)
    device(misbehaviour.replace(" on", " off"))
    assert device("coils?") == "0x000"


def test_a_late_device_is_waited_for_and_a_silent_one_is_told(device):
    with quennet.Card(REMOTE) as card:
        device("delay 300")
        card.set(Valve=True)                      # taken, late
        assert device("coils?") == "0x008"
        device("delay 0")
        card.set(Valve=False)
        device("silent on")
        eventually(lambda: quennet.cards()[REMOTE].fault != "", within=10)
        with pytest.raises(quennet.Error, match="card 0"):
            card.get()
        device("silent off")
        eventually(lambda: quennet.cards()[REMOTE].usable, within=10)
        assert card.get("Valve") is False


# Warnings and help ----------------------------------------------------------------------

def test_a_bad_labels_line_is_a_warning_and_the_rest_is_kept(tmp_path):
    labels = tmp_path / "labels.conf"
    labels.write_text("[Rig A]\nout5 = Pump\nin99 = Nowhere\n")
    child = python(f"""
import os, warnings, quennet
os.environ["QUENNET_LABELS"] = {str(labels)!r}
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    card = quennet.Card({RIG})
print(card.lines[17].name, [(w.category.__name__, str(w.message)) for w in caught])
""")
    out, err = child.communicate(timeout=30)
    assert "Pump [('QuennetWarning'" in out and "unknown line 'in99'" in out, err


def test_help_shows_the_docstrings():
    child = python("import quennet; help(quennet.Card)")
    out, _ = child.communicate(timeout=30)
    for text in ("class Card", "wait_edge(", "Raises TimeoutError", "set(self, levels"):
        assert text in out
