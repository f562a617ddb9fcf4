#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets under fuzz/corpus/<target>/.

Each seed is a well-formed input of the reader it feeds (a reply, a packet stream, a log, a
route file), so that fuzzing starts from the formats' real paths. Run from any folder."""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def check(text):
    return bytes([(sum(text) & 0x3F) + 0x30])


def scip_line(text):
    return text + check(text) + b"\n"


def encode(value, width):
    out = b""
    for i in range(width - 1, -1, -1):
        out += bytes([((value >> (6 * i)) & 0x3F) + 0x30])
    return out


def scan_reply(command, first, last, cluster, width, stamp=1234, values=None, tail=b""):
    count = (last - first) // max(cluster, 1) + 1
    if values is None:
        values = [500 + 37 * i % 3000 for i in range(count)]
    chars = b"".join(encode(v, width) for v in values)
    echo = command + b"%04d%04d%02d" % (first, last, cluster) + tail
    reply = echo + b"\n" + scip_line(b"00") + scip_line(encode(stamp, 4))
    for at in range(0, len(chars), 64):
        reply += scip_line(chars[at:at + 64])
    return reply + b"\n"


def exchange(command, status=b"00", lines=()):
    reply = command + b"\n" + scip_line(status)
    for line in lines:
        reply += line
    return reply + b"\n"


def pp_reply():
    params = [b"MODL:UTM-30LX", b"DMIN:23", b"DMAX:60000", b"ARES:1440", b"AMIN:0",
              b"AMAX:1080", b"AFRT:540", b"SCAN:2400"]
    # The first line's check covers the ";", the others stop before it: both are accepted.
    lines = [params[0] + b";" + check(params[0] + b";") + b"\n"]
    lines += [p + b";" + check(p) + b"\n" for p in params[1:]]
    return exchange(b"PP", lines=lines)


def packet(kind, items):
    body = bytes([len(items)])
    for address, width, value in items:
        body += bytes([address, width]) + value.to_bytes(width, "big") if width in (1, 2, 4) \
            else bytes([address, width]) + bytes(width)
    n = 6 + len(body) + 1
    head = b"run" + bytes([n]) + kind
    head += bytes([sum(head) & 0xFF])
    full = head + body
    return full + bytes([sum(full) & 0xFF])


def log_record(time, value, comment=None):
    header = b"%d,%d" % (time, len(value))
    if comment:
        header += b" # " + comment
    return header + b"\n" + value + b"\n"


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def main():
    # scip_reply: selector byte (low 2 bits: reader; bits 4-6: bytes per read), then the stream.
    gd = scan_reply(b"GD", 44, 46, 1, 3, values=[1000, 1500, 2010])
    write("scip_reply", "gd_example", b"\x00" + gd)
    write("scip_reply", "gd_full_chunked", b"\x30" + scan_reply(b"GD", 0, 1080, 1, 3))
    write("scip_reply", "gd_cluster3", b"\x00" + scan_reply(b"GD", 10, 13, 3, 3, values=[700, 800]))
    write("scip_reply", "gs", b"\x00" + scan_reply(b"GS", 0, 100, 1, 2))
    write("scip_reply", "md_two_scans", b"\x01" + scan_reply(b"MD", 0, 200, 1, 3, tail=b"002")
          + scan_reply(b"MD", 0, 200, 1, 3, tail=b"001") + exchange(b"QT"))
    write("scip_reply", "me", b"\x00" + scan_reply(b"ME", 0, 20, 1, 3, tail=b"001",
                                                   values=[v for i in range(21) for v in (900 + i, 40)]))
    bad = bytearray(gd)
    bad[-3] ^= 1
    write("scip_reply", "gd_bad_check_then_good", b"\x00" + bytes(bad) + gd)
    write("scip_reply", "pp_vv", b"\x02" + pp_reply()
          + exchange(b"VV", lines=[scip_line(b"VEND:Hokuyo;"), scip_line(b"PROT:SCIP 2.0;")]))
    write("scip_reply", "tm", b"\x03" + exchange(b"TM0")
          + exchange(b"TM1", lines=[scip_line(encode(5000, 4))]) + exchange(b"TM2")
          + exchange(b"BM") + exchange(b"QT"))

    # firmware_packet: one byte of bytes per receive (0: as many as asked), then the packets.
    write_od = packet(b"W", [(0xB0, 4, 76800)])
    read_pose = packet(b"R", [(0x54, 4, 0), (0x58, 4, 0), (0x5C, 2, 0)])
    line_cmd = packet(b"W", [(0x10, 4, 0), (0x78, 4, 0), (0x7C, 4, 0), (0x80, 2, 0),
                             (0x99, 1, 1), (0x9C, 4, 2), (0xB0, 4, 300 * 256), (0xC0, 4, 0x4000 * 256)])
    write("firmware_packet", "write_read", b"\x00" + write_od + read_pose)
    write("firmware_packet", "bytewise", b"\x01" + read_pose + write_od)
    write("firmware_packet", "line_command", b"\x00" + line_cmd + read_pose * 3)
    write("firmware_packet", "width3_unknown_kind", b"\x00" + packet(b"W", [(0xA0, 3, 0), (0xA4, 4, 77)])
          + packet(b"X", [(0x00, 1, 0)]) + packet(b"R", [(0xA4, 3, 0), (0x55, 1, 0)]))
    write("firmware_packet", "spin_wheels", b"\x00" + packet(b"W", [(0x9C, 4, 6), (0xA4, 4, 65536)])
          + packet(b"W", [(0x10, 4, 1), (0xD4, 4, 200 * 256), (0xE4, 4, -200 * 256 & 0xFFFFFFFF)]))

    # device_log: selector, eight call bytes, then the log.
    handler_calls = bytes([0x03, 0x04, 0x02, 0x80, 0x01 | 0x20, 0x05, 0x06, 0x07])
    log = (log_record(10, b"1") + log_record(11, b"-42") + log_record(12, b"no error.")
           + log_record(812, b"QT\n", b"S") + log_record(819, b"Q", b"R")
           + log_record(820, b"123456") + b"821,-1 # S\n" + log_record(822, b"-7")
           + log_record(823, b"9"))
    write("device_log", "handler_kinds", b"\x00" + handler_calls + log)
    write("device_log", "handler_malformed", b"\x00" + bytes([0x08] * 8)
          + b"1,2,3\n\n" + log_record(5, b"#\n") + b"7,1000\nshort")
    # A recorded range finder session: connect (the sensor answers QT at the first rate, which
    # is the wanted one, so no SS follows), PP, one GD.
    rec = b""
    t = 100

    def conn(value, comment=None):
        nonlocal rec, t
        rec += log_record(t, value, comment)
        t += 1

    def sent(data):
        conn(b"1")
        conn(data, b"S")

    def received(data, piece=16):
        for at in range(0, len(data), piece):
            conn(b"1")
            conn(data[at:at + piece], b"R")

    conn(b"1")                      # connect
    conn(b"1"); conn(b"115200")     # setBaudrate
    sent(b"QT\n"); received(exchange(b"QT"))
    sent(b"PP\n"); received(pp_reply())
    sent(b"GD0000010001\n"); received(scan_reply(b"GD", 0, 100, 1, 3))
    write("device_log", "connection_session", b"\x01" + bytes([0x03] + [0] * 7) + rec)

    # urg_request: what a driver sends, as it sends it.
    write("urg_request", "connect_sequence", b"QT\nSS115200\nPP\nBM\n")
    write("urg_request", "gd_full", b"GD0000108001\n")
    write("urg_request", "gd_cluster_cr", b"GD0044004603\r")
    write("urg_request", "gd_crlf_then_qt", b"GD0000029902\r\nQT\r\n")
    write("urg_request", "unknown_and_short", b"VV\nGD00\nSS9600\nTM0\nPP")

    # drive_reply: the controller's answers to the driver's packets, in the driver's order
    # (connect: version read, stop; then pose, steadiness, ...), as the firmware gives them.
    def write_ack():
        return packet(b"W", [])[:6] + bytes([0]) + bytes([sum(packet(b"W", [])[:6] + bytes([0])) & 0xFF])

    version = packet(b"R", [(0x05, 1, 0), (0x06, 1, 0), (0x07, 1, 1)])
    pose = packet(b"R", [(0x54, 4, 1500), (0x58, 4, 0xFFFFFC18), (0x5C, 2, 16384)])
    stable = packet(b"R", [(0xAD, 1, 1), (0xBD, 1, 1)])
    write("drive_reply", "session", b"\x00" + version + write_ack() + pose + stable + write_ack() * 4)
    write("drive_reply", "bytewise_short", b"\x03" + version[:9] + write_ack() + pose[:12])

    # path_files: the files themselves.
    write("path_files", "route", b"0 0\n1000 0\n1000\t\t1000\r\n  0 1000\n")
    write("path_files", "mixed", b"100 200\n12abc 7\n-50 +70\nfoo bar\n100 200 \r\n1\n1 2 3\n"
          b"0 0 3000 4000\n-2147483648 2147483647 99999999999 -99999999999\n")
    write("path_files", "empty", b"")
    return 0


if __name__ == "__main__":
    sys.exit(main())
