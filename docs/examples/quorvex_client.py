#!/usr/bin/env python3
"""A small Quorvex app: everything it does is described in docs/protocol.md.

    python3 docs/examples/quorvex_client.py [--host H] [--port P] [--viewer-port V] [--out FILE]

It connects to the bridge as the master and
  1. asks whether the bridge has a camera session (control code 0x10),
  2. reads the camera's DeviceInfo (GetDeviceInfo, 0x1001),
  3. lists the objects on the card (GetObjectHandles, 0x1007) and reads the
     first one's ObjectInfo (GetObjectInfo, 0x1008),
  4. downloads that object (GetObject, 0x1009) from its pieces into FILE,
  5. allows viewers (control code 0x70), connects a viewer on the viewer
     port, and downloads the object again with a relay-now message (0xA1):
     the viewer receives the relay header copy and copies of every piece,
     and checks them against the first download.

Without options the bridge is QUORVEX_HOST (else 127.0.0.1) with its ports
QUORVEX_MASTER_PORT and QUORVEX_VIEWER_PORT (else 8326 and 8327), the same
variables the bridge reads. Python 3 standard library only. Exit status 0
when every step worked.
"""

import argparse
import os
import socket
import struct
import sys
import threading
import time

# Network message types (docs/protocol.md, "Message types").
MSG_PTP = 0x0A           # a PTP container, or the first piece of one
MSG_PTP_MORE = 0x0B      # a further piece of the same container
MSG_CONTROL = 0x0C
MSG_RELAY = 0x0F
MSG_VIEWER_FIRST = 0xFA  # to viewers: copy of a data piece that starts a container
MSG_VIEWER_MORE = 0xFB   # to viewers: copy of a further piece
MSG_RELAY_HEADER = 0xFF  # to viewers: the relay header copy

# PTP container types and the codes used here (ISO 15740).
CONTAINER_COMMAND, CONTAINER_DATA, CONTAINER_RESPONSE = 1, 2, 3
OP_GET_DEVICE_INFO = 0x1001
OP_GET_OBJECT_HANDLES = 0x1007
OP_GET_OBJECT_INFO = 0x1008
OP_GET_OBJECT = 0x1009
RESPONSE_OK = 0x2001

TIMEOUT_SECONDS = 20


class Failure(Exception):
    pass


# --- Network messages -------------------------------------------------------

def send_message(sock, msg_type, payload=b""):
    """One network message: u32 LE length (header included), type, payload."""
    sock.sendall(struct.pack("<IB", 5 + len(payload), msg_type) + payload)


def read_exactly(sock, count):
    data = bytearray()
    while len(data) < count:
        chunk = sock.recv(min(count - len(data), 1 << 20))
        if not chunk:
            raise Failure("the bridge closed the connection")
        data += chunk
    return bytes(data)


def read_message(sock):
    length, msg_type = struct.unpack("<IB", read_exactly(sock, 5))
    if length < 5:
        raise Failure("malformed message length %d" % length)
    return msg_type, read_exactly(sock, length - 5)


def control(sock, code, data=b""):
    """Sends a control message and returns the data of the answer with the
    same code (other messages that arrive meanwhile are passed over)."""
    send_message(sock, MSG_CONTROL, struct.pack("<IB", 5 + len(data), code) + data)
    while True:
        msg_type, payload = read_message(sock)
        if msg_type == MSG_CONTROL and len(payload) >= 5 and payload[4] == code:
            return payload[5:]


# --- PTP ----------------------------------------------------------------------

def command_container(code, transaction_id, params=()):
    return struct.pack("<IHHI", 12 + 4 * len(params), CONTAINER_COMMAND, code, transaction_id) + \
        b"".join(struct.pack("<I", p) for p in params)


def read_ptp_answer(sock, on_data=None):
    """Reads the camera's answer up to its response container. The data
    container's bytes after its 12-byte header go to on_data (or are
    collected); returns (response code, data, transaction id of the response)."""
    collected = bytearray()
    sink = on_data or collected.extend
    container_type = None
    while True:
        msg_type, payload = read_message(sock)
        if msg_type == MSG_PTP:  # starts a container: its header comes first
            length, container_type, code, transaction_id = struct.unpack_from("<IHHI", payload)
            if container_type == CONTAINER_RESPONSE:
                return code, bytes(collected), transaction_id
            if container_type == CONTAINER_DATA:
                sink(payload[12:])
        elif msg_type == MSG_PTP_MORE and container_type == CONTAINER_DATA:
            sink(payload)
        # Anything else (capture-program messages, say) is not part of this answer.


class Ptp:
    def __init__(self, sock):
        self.sock = sock
        self.transaction_id = 0

    def request(self, code, params=(), on_data=None):
        self.transaction_id += 1
        send_message(self.sock, MSG_PTP, command_container(code, self.transaction_id, params))
        response, data, transaction_id = read_ptp_answer(self.sock, on_data)
        if transaction_id != self.transaction_id:
            raise Failure("answer for transaction %d, expected %d" % (transaction_id, self.transaction_id))
        if response != RESPONSE_OK:
            raise Failure("operation 0x%04X answered 0x%04X" % (code, response))
        return data


# --- PTP datasets (ISO 15740, little-endian) ----------------------------------

class Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def u16(self):
        value, = struct.unpack_from("<H", self.data, self.at)
        self.at += 2
        return value

    def u32(self):
        value, = struct.unpack_from("<I", self.data, self.at)
        self.at += 4
        return value

    def array16(self):
        return [self.u16() for _ in range(self.u32())]

    def array32(self):
        return [self.u32() for _ in range(self.u32())]

    def string(self):
        """A PTP string: u8 character count (terminating zero included, 0 for
        an empty string), then UCS-2 little-endian characters."""
        count = self.data[self.at]
        self.at += 1
        text = self.data[self.at:self.at + 2 * count].decode("utf-16-le")
        self.at += 2 * count
        return text.rstrip("\0")


def parse_device_info(data):
    r = Reader(data)
    info = {"standard_version": r.u16(), "vendor_extension_id": r.u32(),
            "vendor_extension_version": r.u16(), "vendor_extension_desc": r.string(),
            "functional_mode": r.u16(), "operations": r.array16(), "events": r.array16(),
            "properties": r.array16(), "capture_formats": r.array16(), "image_formats": r.array16()}
    for name in ("manufacturer", "model", "device_version", "serial_number"):
        info[name] = r.string()
    return info


def parse_object_info(data):
    r = Reader(data)
    info = {"storage_id": r.u32(), "format": r.u16(), "protection": r.u16(), "size": r.u32(),
            "thumb_format": r.u16(), "thumb_size": r.u32(), "thumb_width": r.u32(),
            "thumb_height": r.u32(), "width": r.u32(), "height": r.u32(), "bit_depth": r.u32(),
            "parent": r.u32(), "association_type": r.u16(), "association_desc": r.u32(),
            "sequence_number": r.u32()}
    for name in ("filename", "capture_date", "modification_date", "keywords"):
        info[name] = r.string()
    return info


# --- Viewer -------------------------------------------------------------------

def connect_viewer(host, port):
    """Connects on the viewer port once the bridge listens there (it starts
    to within 5 seconds of the master allowing viewers), then waits for the
    answer to control code 0xB0: the bridge answers it only once the viewer
    is in its list, and from then on the viewer gets every copy."""
    deadline = time.monotonic() + 10
    while True:
        try:
            sock = socket.create_connection((host, port), timeout=TIMEOUT_SECONDS)
            if control(sock, 0xB0) == b"\x01":
                return sock
            sock.close()
        except (OSError, Failure):
            pass
        if time.monotonic() > deadline:
            raise Failure("no viewer connection on port %d" % port)
        time.sleep(0.2)


def receive_copies(sock, expected_header, result):
    """Collects what a viewer gets of one relay-now exchange: the relay header
    copy (0xFF), then the data pieces (0xFA starts the container, with its
    12-byte header, 0xFB continues it)."""
    try:
        msg_type, payload = read_message(sock)
        if msg_type != MSG_RELAY_HEADER or payload != expected_header:
            raise Failure("the viewer got type 0x%02X instead of the relay header copy" % msg_type)
        data = bytearray()
        total = None
        while total is None or len(data) < total:
            msg_type, payload = read_message(sock)
            if msg_type == MSG_VIEWER_FIRST:
                total, container_type, code, transaction_id = struct.unpack_from("<IHHI", payload)
                total -= 12
                result["transaction_id"] = transaction_id
                data += payload[12:]
            elif msg_type == MSG_VIEWER_MORE:
                data += payload
        result["data"] = bytes(data)
    except Exception as error:  # handed to the main thread
        result["error"] = error


# --- The steps ------------------------------------------------------------------

def run(host, port, viewer_port, out_path):
    master = socket.create_connection((host, port), timeout=TIMEOUT_SECONDS)
    ptp = Ptp(master)

    # 1. The session belongs to the bridge; wait until it has one.
    deadline = time.monotonic() + 10
    while control(master, 0x10) != b"\x01":
        if time.monotonic() > deadline:
            raise Failure("the bridge has no camera session")
        time.sleep(0.5)
    print("Session open: yes")

    # 2. DeviceInfo.
    device = parse_device_info(ptp.request(OP_GET_DEVICE_INFO))
    print("Manufacturer: %s" % device["manufacturer"])
    print("Model: %s" % device["model"])
    print("Serial number: %s" % device["serial_number"])

    # 3. Every object on every storage, and the first one's ObjectInfo.
    handles = Reader(ptp.request(OP_GET_OBJECT_HANDLES, (0xFFFFFFFF, 0, 0))).array32()
    print("Handles: %s" % " ".join(str(h) for h in handles))
    if not handles:
        raise Failure("the card is empty")
    info = parse_object_info(ptp.request(OP_GET_OBJECT_INFO, (handles[0],)))
    print("Object %d: %s, format 0x%04X, %d bytes" % (handles[0], info["filename"], info["format"], info["size"]))

    # 4. The object, written to the file piece by piece as it arrives.
    with open(out_path, "wb") as out:
        ptp.request(OP_GET_OBJECT, (handles[0],), on_data=out.write)
    downloaded = os.path.getsize(out_path)
    if downloaded != info["size"]:
        raise Failure("downloaded %d bytes, ObjectInfo says %d" % (downloaded, info["size"]))
    print("Downloaded %d bytes to %s" % (downloaded, out_path))

    # 5. A viewer receives copies of a relay-now exchange.
    if control(master, 0x70, b"\x01") != b"\x01":
        raise Failure("viewers could not be allowed")
    viewer = connect_viewer(host, viewer_port)
    extra = b"demo"  # the extra block: the apps' own bytes, copied to viewers
    ptp.transaction_id += 1
    embedded = command_container(OP_GET_OBJECT, ptp.transaction_id, (handles[0],))
    relay_header = struct.pack("<IBBI", 0, 0xA1, 0, len(extra)) + extra
    copies = {}
    reader = threading.Thread(target=receive_copies, args=(viewer, relay_header, copies))
    reader.start()  # read both connections at once: the bridge sends to both in turn
    send_message(master, MSG_RELAY, relay_header + struct.pack("<IB", 5 + len(embedded), MSG_PTP) + embedded)
    response, _, _ = read_ptp_answer(master, on_data=lambda piece: None)
    reader.join(TIMEOUT_SECONDS)
    if response != RESPONSE_OK or "error" in copies or "data" not in copies:
        raise Failure("relay-now: response 0x%04X, viewer: %s" % (response, copies.get("error", "no copy")))
    with open(out_path, "rb") as first:
        if copies["data"] != first.read():
            raise Failure("the viewer's copy differs from the download")
    print("Viewer received %d bytes of copies (transaction id %d)" % (len(copies["data"]), copies["transaction_id"]))
    viewer.close()
    master.close()


def port_from_env(name, default):
    """The bridge's rule: a value that is not a port number is ignored."""
    text = os.environ.get(name, "")
    return int(text) if text.isdigit() and 1 <= int(text) <= 65535 else default


def main():
    parser = argparse.ArgumentParser(description="A small Quorvex app (see docs/protocol.md).")
    parser.add_argument("--host", default=os.environ.get("QUORVEX_HOST") or "127.0.0.1")
    parser.add_argument("--port", type=int, default=port_from_env("QUORVEX_MASTER_PORT", 8326))
    parser.add_argument("--viewer-port", type=int, default=port_from_env("QUORVEX_VIEWER_PORT", 8327))
    parser.add_argument("--out", default="quorvex-object.bin", help="where the downloaded object goes")
    args = parser.parse_args()
    try:
        run(args.host, args.port, args.viewer_port, args.out)
    except (Failure, OSError) as error:
        print("quorvex_client: %s" % error, file=sys.stderr)
        return 1
    print("All steps passed.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
