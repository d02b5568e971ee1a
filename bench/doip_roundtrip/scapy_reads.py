#!/usr/bin/python3
"""scapy's DoIP client reading one DID from a DoIP gateway on loopback, for the round-trip bench.

    scapy_reads.py <port> <target address>

Connects and activates routing as tester 0x0E80, prints "ready", then for each line of standard
input holding a count makes that many reads (ReadDataByIdentifier F190, each awaiting its positive
answer) and prints the seconds they took. Ends at the end of its input. Prints "unavailable: why"
and exits 3 when scapy is not installed; exits 1 when the gateway refuses or stops answering.
"""

import sys
import time

try:
    from scapy.contrib.automotive.doip import DoIP, DoIPSocket
    from scapy.contrib.automotive.uds import UDS, UDS_RDBI
except ImportError:
    print("unavailable: python3-scapy is not installed (scripts/install-deps.sh installs it)", flush=True)
    sys.exit(3)

TESTER = 0x0E80
ANSWER_WAIT = 2.0  # seconds; the gateway answers in microseconds


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    port, target = int(sys.argv[1]), int(sys.argv[2], 0)
    socket = DoIPSocket("127.0.0.1", port, source_address=TESTER, target_address=target)
    request = DoIP(payload_type=0x8001, source_address=TESTER, target_address=target) / UDS() / UDS_RDBI(
        identifiers=[0xF190])
    print("ready", flush=True)
    for line in sys.stdin:
        count = int(line)
        started = time.perf_counter()
        for _ in range(count):
            answer = socket.sr1(request, timeout=ANSWER_WAIT, verbose=False)
            if answer is None or answer.payload_type != 0x8001 or bytes(answer.payload)[:1] != b"\x62":
                print(f"the gateway gave no positive answer: {answer!r}", flush=True)
                return 1
        print(f"{time.perf_counter() - started:.6f}", flush=True)
    socket.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
