#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Seeds come from the sample configuration (config/addin/file), the ESP3 test
data (packets.tsv, streams.txt; path given by --esp3), lamp-sensor telegrams
built here, and request texts the daemon and the tests send. Run it again
after changing a target's input layout; the output is deterministic.
"""
import argparse
import hashlib
import os
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CONFIG = os.path.join(ROOT, "config", "addin", "file")


def crc8(data):
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = ((crc << 1) ^ 0x07) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


def esp3(ptype, data, opt):
    head = bytes([len(data) >> 8, len(data) & 0xFF, len(opt), ptype])
    body = bytes(data) + bytes(opt)
    return b"\x55" + head + bytes([crc8(head)]) + body + bytes([crc8(body)])


def be32(v):
    return bytes([(v >> 24) & 0xFF, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF])


def erp1(rorg, payload, sender, dbm):
    data = bytes([rorg]) + bytes(payload) + be32(sender) + b"\x00"
    return esp3(1, data, b"\x01\xff\xff\xff\xff" + bytes([dbm, 0]))


def erp2(ext, sender, rest, dbm):
    data = bytes([0x2F, ext]) + be32(sender) + bytes(rest)
    return esp3(10, data, bytes([1, dbm]))


# 25 samples per lamp, oldest first; 0xF lit, 0x0 dark.
LAMP = {
    "on": [15] * 25,
    "off": [0] * 25,
    "slow": [15] * 3 + [0] * 5 + [15] * 7 + [0] * 5 + [15] * 5,
    "fast": ([15, 15, 0, 0] * 7)[:25],
    "went_off": [15] * 20 + [0] * 5,
}


def sampling_payload(header, first, second, size):
    """Header byte, then sample n (1..50) at byte (n+1)//2, high nibble when n is odd."""
    nibbles = [0] * max(52, 2 * size + 2)
    for i, v in enumerate(LAMP[first]):
        nibbles[1 + i] = v
    for i, v in enumerate(LAMP[second]):
        nibbles[26 + i] = v
    out = bytearray(size)
    out[0] = header
    for n in range(1, 2 * size):
        b = (n + 1) // 2
        if b >= size:
            break
        if n % 2 == 1:
            out[b] |= nibbles[n] << 4
        else:
            out[b] |= nibbles[n]
    return bytes(out)


def direct_payload(header, lamps, size):
    nib = [15 if x else 0 for x in lamps] + [0]
    out = bytearray(size)
    out[0] = header
    out[1] = nib[0] << 4 | nib[1]
    out[2] = nib[2] << 4 | nib[3]
    out[3] = nib[4] << 4
    return bytes(out)


def lamp_telegrams():
    """(name, packet) pairs of the lamp sensor of slot s (ID 0412A001 + s)."""
    out = []
    for slot, (first, second) in enumerate([("on", "off"), ("slow", "fast"), ("went_off", "on"), ("off", "off")]):
        sender = 0x0412A001 + slot
        # ERP2 with 27 payload bytes: region 0, groups 0..2, cycle end at group 2.
        for group in (0, 1, 2):
            for battery in (0, 3):
                header = (battery << 3) | group
                out.append((f"erp2_r0_g{group}_b{battery}_s{slot}",
                            erp2(7, sender, sampling_payload(header, first, second, 27), 0x48)))
        # ERP2 with 15 payload bytes: region 1, groups 0..4, evaluate now.
        for group in range(5):
            header = 0x80 | (1 << 5) | (2 << 3) | group
            out.append((f"erp2_r1_g{group}_s{slot}", erp2(7, sender, sampling_payload(header, first, second, 15), 0x5A)))
        # ERP1 with 14 payload bytes, region 2.
        header = (2 << 5) | (1 << 3) | 4
        out.append((f"erp1_r2_s{slot}", erp1(0xB2, sampling_payload(header, first, second, 14), sender, 0x40)))
        # Direct mode over ERP1 (4 payload bytes) and ERP2 (5).
        lamps = [slot & 1, 1, 0, slot & 2, 0]
        out.append((f"erp1_direct_s{slot}", erp1(0xB2, direct_payload(0x85 | (3 << 3), lamps, 4), sender, 0x30)))
        out.append((f"erp2_direct_s{slot}", erp2(7, sender, direct_payload(0x05, lamps, 5), 0x30)))
    # Teach-in: ERP1 (RORG B0, L 15) and ERP2 (extended type 5, L 16).
    out.append(("erp1_teach_in", erp1(0xB0, bytes(range(10)), 0x0499F001, 0x50)))
    out.append(("erp2_teach_in", erp2(5, 0x0499F002, bytes(range(10)), 0x50)))
    # A sender that is learned at its second sighting.
    p = erp2(7, 0x0499F003, sampling_payload(0x82, "on", "on", 27), 0x50)
    out.append(("erp2_unknown_twice", p + p))
    return out


def version_answer():
    data = bytearray(33)
    data[1:5] = bytes([2, 11, 1, 0])
    data[5:9] = bytes([2, 6, 3, 0])
    data[9:13] = bytes([0x01, 0x9A, 0x0B, 0xC4])
    data[13:17] = bytes([0x45, 0x02, 0, 0])
    data[17:24] = b"TESTAPP"
    return esp3(2, bytes(data), b"")


class Writer:
    def __init__(self, out):
        self.out = out

    def put(self, target, name, data):
        if isinstance(data, str):
            data = data.encode()
        d = os.path.join(self.out, target)
        os.makedirs(d, exist_ok=True)
        tag = hashlib.sha1(data).hexdigest()[:8]
        with open(os.path.join(d, f"{name}-{tag}"), "wb") as f:
            f.write(data)


def config_text(*parts):
    path = os.path.join(CONFIG, *parts)
    with open(path, "rb") as f:
        return f.read()


def stream_seeds(w, esp3_dir):
    # Control byte: bit 0 identification first, bit 1 silence of slot
    # (byte >> 4) at the end, bit 2 the register table answers.
    for name, p in lamp_telegrams():
        w.put("stream", name, b"\x00\x00" + p)
        w.put("stream", name + "_bytewise", b"\x00\x01" + p)
        w.put("stream", name + "_registers", b"\x04\x00" + p + p)
    tele = lamp_telegrams()
    w.put("stream", "all_lamp_telegrams_timeout", b"\x12\x00" + b"".join(p for _, p in tele))
    w.put("stream", "all_lamp_telegrams_registers", b"\x06\x00" + b"".join(p for _, p in tele))
    w.put("stream", "identify_then_telegram", b"\x01\x00" + version_answer() + tele[0][1])
    w.put("stream", "identify_refused", b"\x01\x00" + tele[0][1])
    if not esp3_dir:
        return
    with open(os.path.join(esp3_dir, "streams.txt")) as f:
        for i, line in enumerate(l.strip() for l in f):
            if line and not line.startswith("#"):
                w.put("stream", f"esp3_stream{i}", b"\x00\x07" + bytes.fromhex(line))
    # A few packets of each kind of row: real, protocol document example, bad, synthetic.
    taken = {}
    with open(os.path.join(esp3_dir, "packets.tsv")) as f:
        next(f)
        for row in f:
            cols = row.rstrip("\n").split("\t")
            kind = cols[3].split("]")[0].lstrip("[") + "/" + cols[2].split()[0] + "/" + cols[1]
            if taken.get(kind, 0) >= 3:
                continue
            taken[kind] = taken.get(kind, 0) + 1
            w.put("stream", "esp3_packet", b"\x00\x00" + bytes.fromhex(cols[0]))


def config_seeds(w):
    w.put("transmitter_table", "sample", config_text("MngTransmitter.txt"))
    w.put("transmitter_table", "crlf_runs", "0,,3,,Press\r\n15,2\r\n16,1,x\r\n-1,4,y\r\n,,,\n")
    w.put("originator_ids", "sample", config_text("OriginatorID.txt"))
    w.put("originator_ids", "prefixes", "0x0412a001\n+FFFFFFFF 123456789\nzz\n01\n")
    w.put("condition_name", "sample", b"\x02\x20" + config_text("ConditionName.txt"))
    w.put("condition_name", "number_only", b"\x07\x03" + b"7\n8,x\n")
    w.put("mail_delay", "sample", config_text("DelayAlertMail.txt"))
    w.put("mail_delay", "signs", " -99999999999\n")
    w.put("switch_setting", "sample", b"\x01\x00\x00\x3b" + config_text("LogFileMng.txt"))
    w.put("switch_setting", "runs", b"\x03\x0c\x1e\x00" + b",,3,,12,30\r\n")
    w.put("csv_readback", "record", b"\x05\x0a" + b"2024/05/01 12:00:00,1,2,3\n")
    w.put("csv_readback", "meas", b"\x05\x0a" + b"12\n-3\n255\n\n7\n")
    for slot in ("01", "05"):
        w.put("thresholds", f"sample{slot}", config_text(slot, "SamplingThresh.txt") + b"\\x" +
              sampling_payload(0x01, "slow", "fast", 26))
        w.put("state_assign", f"sample{slot}", b"\x01\x00\x00\x00\x00" + config_text(slot, "StateAssignMng.txt"))
        w.put("state_assign", f"two_states{slot}", b"\x03\x02\x00\x00\x00" + config_text(slot, "StateAssignMng.txt"))
    w.put("thresholds", "direct", b"15\n0\n300\n-1\n6\n\\x" + direct_payload(0x05, [1, 0, 1, 0, 1], 4))
    for name in ("AlertMail1.txt", "AlertMail2-1.txt", "AlertMailTitle1.txt", "AlertMailMng.txt"):
        body = config_text("01", name)
        w.put("alert_mail", "title_" + name, b"Press line 1\\x" + body + b"\x40")
        w.put("alert_mail", "body_" + name, b"Press line 1\\x" + body + b"\xc0")
    w.put("alert_mail", "many_markers", b"@facility@" * 20 + b"\\x" + (b"@facility@" * 25 + b"\n") * 3 + b"\xc0")


def graph_title_seeds(w):
    names = b"".join(n + b"\\x" for n in (b"Press line 1", b"Lathe\n2", b"Mill\r3", b"", b"x" * 63))
    for n in (0, 1, 6):
        w.put("graph_titles", f"group{n}", names + bytes([n, 0xFF, 0xFF]))


def regbank_seeds(w):
    for i, r in enumerate(["-w 5 -t 100", "-w -2147483648 -t 65535", "-r -t 7", "-r -s 7",
                           "-w text with -s 5 inside -s 12\n", "-w line\none\r\\n -s 3", "-w  -s 4",
                           "-w 99999999999 -t 1", "-r -t 65536"]):
        w.put("regbank_request", f"request{i}", r)
    w.put("regbank_table", "table", "t 1 5\nt 65535 -7\ns 7 seven\ns 8 a\\\\b\\nc\\rd\ns 9 \nx bad\nt 70000 1\n")
    for i, a in enumerate(["[12]", "[-2147483649]", "[ +7]", "[text]", "[]", "?bad", "x"]):
        w.put("regbank_answer", f"answer{i}", bytes([8 + i]) + a.encode())


def mqtt_seeds(w):
    """mqtt.conf texts as the publishing tests write them, good and bad."""
    w.put("mqtt_conf", "full", "# plant broker\nhost broker.plant.local\nport 8883\ncontroller hall3-line2\n"
          "topic_prefix acme/site1\nusername tw\npassword_file /etc/tidewarden/mqtt.pass\n"
          "cafile /etc/ssl/plant-ca.crt\ncertfile c.crt\nkeyfile c.key\nkeepalive 15\nqueue_max_mb 8\n")
    w.put("mqtt_conf", "bad", "hots b\nhost\nport 70000\ncontroller a/b\ntopic_prefix a//b\n"
          "keepalive 1\nqueue_max_mb 0\r\nfavourite_colour red\n")
    w.put("mqtt_conf", "long", "host " + "h" * 1100 + "\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--esp3", default="", help="folder with packets.tsv and streams.txt")
    ap.add_argument("--out", default=os.path.join(HERE, "corpus"))
    args = ap.parse_args()
    if os.path.isdir(args.out):
        shutil.rmtree(args.out)
    w = Writer(args.out)
    stream_seeds(w, args.esp3)
    config_seeds(w)
    graph_title_seeds(w)
    regbank_seeds(w)
    mqtt_seeds(w)


if __name__ == "__main__":
    main()
