#!/usr/bin/python3
"""Remote writes against tests/remote/raw_device.py on loopback; "name value" lines.

    remote_write_bench.py QUENNET serve D...   a coil write through quennet serve to a device
                                               that answers in D ms: p50 and p99 of the
                                               client's round trip, while a second client
                                               reads the inputs every 100 ms (as a SCADA
                                               poller does), so that the device is always busy
                                               with a read when the write comes
    remote_write_bench.py QUENNET writers D    two programs on one device that answers in D
                                               ms: quennet pulse 0 0 10ms --count 150
                                               --period 20ms beside quennet pulse 0 11 1500ms;
                                               the writes of output 11 that did not come from
                                               its own pulse, and the times it read off while
                                               held on (target 0 for both)
"""
import os
import random
import re
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from pymodbus.client import ModbusTcpClient

HERE = os.path.dirname(os.path.abspath(__file__))
DEVICE = os.path.join(HERE, "..", "tests", "remote", "raw_device.py")


class Device:
    def __init__(self, delay):
        self.process = subprocess.Popen(["/usr/bin/python3", DEVICE, "--port", "0", "--delay", str(delay)],
                                        stdout=subprocess.PIPE)
        _, port, control = self.process.stdout.readline().split()
        self.port = int(port)
        self.control = socket.create_connection(("127.0.0.1", int(control))).makefile("rw")

    def __call__(self, command):
        self.control.write(command + "\n")
        self.control.flush()
        return self.control.readline().strip()

    def stop(self):
        self.process.kill()
        self.process.wait()


def environment(folder, port):
    table = os.path.join(folder, "cards.conf")
    with open(table, "w") as out:
        out.write(f"modbus:127.0.0.1:{port}  1  0x0FC0  Bench device\n")
    env = dict(os.environ, QUENNET_CONFIG=table, QUENNET_BANK=os.path.join(folder, "no-bank"),
               QUENNET_SYSFS=folder)
    return env


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(p / 100 * len(values)))]


def serve(quennet, delays):
    for delay in delays:
        device = Device(delay)
        with tempfile.TemporaryDirectory() as folder:
            log = open(os.path.join(folder, "serve.log"), "w+")
            server = subprocess.Popen([quennet, "serve", "--listen", "127.0.0.1:0"], stdout=subprocess.DEVNULL,
                                      stderr=log, env=environment(folder, device.port))
            port = None
            for _ in range(500):
                log.seek(0)
                found = re.search(r"listening on 127\.0\.0\.1:(\d+)", log.read())
                if found:
                    port = int(found.group(1))
                    break
                time.sleep(0.01)
            reader = ModbusTcpClient("127.0.0.1", port=port, timeout=5, retries=0)
            writer = ModbusTcpClient("127.0.0.1", port=port, timeout=5, retries=0)
            reader.connect()
            writer.connect()
            took = []
            level = True
            writes = max(20, 12000 // delay)
            next_read = time.monotonic()
            random.seed(delay)
            while len(took) < writes:
                # The write comes at a random moment of the device's exchanges.
                pause_until = time.monotonic() + random.uniform(0.5, 1.5) * delay / 1000
                while time.monotonic() < pause_until:
                    if time.monotonic() >= next_read:
                        reader.read_discrete_inputs(0, count=12, slave=1)
                        next_read += 0.1
                    time.sleep(0.005)
                start = time.monotonic()
                answer = writer.write_coil(3, level, slave=1)
                took.append((time.monotonic() - start) * 1000)
                assert not answer.isError(), answer
                level = not level
                next_read = max(next_read, time.monotonic())
            reader.close()
            writer.close()
            server.terminate()
            server.wait()
        device.stop()
        print(f"serve_write_{delay}ms_p50 {statistics.median(took):.0f}")
        print(f"serve_write_{delay}ms_p99 {percentile(took, 99):.0f}")
        print(f"serve_write_{delay}ms_count {len(took)}")


def writers(quennet, delays):
    for delay in delays:
        device = Device(delay)
        with tempfile.TemporaryDirectory() as folder:
            env = environment(folder, device.port)
            train = subprocess.Popen([quennet, "pulse", "0", "0", "10ms", "--count", "150", "--period", "20ms"],
                                     env=env, stderr=subprocess.PIPE)
            holder = subprocess.Popen([quennet, "pulse", "0", "11", "1500ms"], env=env, stderr=subprocess.PIPE)
            # Output 11 from the device's answer to its "on" until its "off" went out.
            while int(device("writes? 11")) < 1 and holder.poll() is None:
                time.sleep(0.002)
            off_seen = 0
            while holder.poll() is None and int(device("writes? 11")) < 2:
                if not int(device("coils?"), 16) & 0x800 and int(device("writes? 11")) < 2:
                    off_seen += 1
                time.sleep(0.005)
            holder.wait()
            train.wait()
            foreign = int(device("writes? 11")) - 2
            codes = (train.returncode, holder.returncode)
        device.stop()
        print(f"writers_{delay}ms_foreign_writes_of_out11 {foreign}")
        print(f"writers_{delay}ms_out11_seen_off_while_held {off_seen}")
        print(f"writers_{delay}ms_exit_codes {codes[0]},{codes[1]}")


if __name__ == "__main__":
    if len(sys.argv) < 4 or sys.argv[2] not in ("serve", "writers"):
        sys.exit(__doc__)
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    (serve if sys.argv[2] == "serve" else writers)(sys.argv[1], [int(d) for d in sys.argv[3:]])
