#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into corpus/<target>/.

The packet seeds are the reference bytes of the wire format; the others are
the inputs of the unit tests in each target's input layout (see the comment at
the top of each <target>_fuzz.cpp). Run it again after changing a layout."""
import os
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def h(text):
    return bytes.fromhex(text.replace("\n", " "))


KEEPALIVE = h("78 56 21 43 89 13 00 00 01 00 01 00 89 13 00 00 46 25 14 db 40 3e 23 7f d9 48 3b 4d ec f9 ac af")
KEEPALIVE_RC4 = h("36 22 2d 77 e5 89 3b cf d4 fa 01 1d 80 49 96 8f e3 a0 38 ae 5d 5a 2c 25 75 ef 7b 03 56 97 97 4a")
FRAME_RC4 = h("36 22 2d 77 48 9a 3b cf 5c e9 00 1d 08 5a 97 8f 2c 96 2c 75 5b 41 1b 81 ec 99 63 31 63 26 00 a8 3a df 23 7d")
STATE_REPLY = h("78 56 21 43 03 00 00 00 c9 00 01 00 03 00 00 00 7b 71 aa 33 24 ca 25 b3 35 34 3d c0 dc 26 32 ca")
SINGLE_PORT = h("78 56 21 43 01 00 00 00 ca 00 01 00 01 00 00 00 f5 c5 db d6 6b 2f 7c 9e ae 94 1c e0 b7 f4 e4 a5")
SIM_DATA = h("78 56 21 43 ed 03 00 00 00 00 01 00 fe ff ff ff 5c 5a 6c 35 76 1a 26 0d b3 ed 08 5e b7 b6 c0 3d"
             " 3b 99 18 00 11 88 22 33 44 55 66 77 60")
NET_CHECK = h("78 56 21 43 02 00 00 00 64 00 01 00 07 00 00 00 e1 99 b8 66 67 59 1c ac d4 66 43 8f f7 60 be c7"
              " 01 02 03 04 05 06 07 08")
EMPTY_KEY = h("78 56 21 43 2a 00 00 00 01 00 01 00 2a 00 00 00 fa 38 ff f2 91 69 93 31 9f 1f 7d ce 1f ac 38 aa")


def frame(packet):
    """A plain TCP frame: the length word after the magic."""
    return packet[:4] + struct.pack("<I", len(packet) + 4) + packet[4:]


def seeds():
    out = {}
    out["datagram"] = {
        "keepalive": b"\x00" b"729\x00" + KEEPALIVE,
        "keepalive_rc4": b"\x01rc4secret\x00" b"729\x00" + KEEPALIVE_RC4,
        "state_reply": b"\x00" b"729\x00" + STATE_REPLY,
        "sim_data": b"\x00" b"729\x00" + SIM_DATA,
        "net_check": b"\x00" b"729\x00" + NET_CHECK,
        "empty_key": b"\0\0" + EMPTY_KEY,
        "short": b"\x00" b"729\x00" + KEEPALIVE[:12],
    }
    out["framed"] = {
        "rc4_frame": b"\1rc4secret\0" + b"\1\2\3\4" + FRAME_RC4,
        "rc4_two_frames_and_half": b"\1rc4secret\0" + b"\x55\x10\x20\x30" + FRAME_RC4 * 2 + FRAME_RC4[:20],
        "plain_frames": b"\0" + b"\7\7\7\7" + frame(SIM_DATA) + frame(NET_CHECK) + frame(KEEPALIVE),
        "bad_length": b"\0" + b"\0\0\0\1" + KEEPALIVE[:4] + struct.pack("<I", 35) + KEEPALIVE[4:],
    }
    out["unframed"] = {
        "three_packets": KEEPALIVE + SIM_DATA + NET_CHECK,
        "tail": STATE_REPLY + SINGLE_PORT[:10],
        "unknown_type": KEEPALIVE + KEEPALIVE[:8] + b"\x07" + KEEPALIVE[9:],
    }
    # The same streams behind four bytes that seed the read sizes.
    out["unframed_stream"] = {k: b"\x12\x34\x56\x78" + v for k, v in out["unframed"].items()}
    # The reader's side of the vpcd virtual-card protocol: a length word and the
    # message; four bytes that seed the read sizes in front.
    def vpcd(*msgs):
        return b"\x01\x02\x03\x04" + b"".join(struct.pack(">H", len(m)) + m for m in msgs)
    out["vpcd"] = {
        "controls": vpcd(b"\x01", b"\x04", b"\x02", b"\x00", b"\x07", b""),
        "select_get_response": vpcd(h("a0a4000002 3f00"), h("a0c0000016")),
        "gsm": vpcd(h("a088000010 00112233445566778899aabbccddeeff"), h("a0c000000c")),
        "case4_and_cut": vpcd(h("00a4040002 3f00 00"), h("a0b0000009")) + b"\x00\x05\xa0",
        "bad_apdus": vpcd(h("a0a4"), h("a0d6000010"), bytes(262)),
    }
    out["inet_addr"] = {
        "plain": b"\x10" + b"192.168.1.20",
        "port": b"\x10" + b"10.0.0.1:56011",
        "signs": b"\x10" + b" +1.-0.2.3",
        "short_room": b"\x08" + b"1.2.3.4",
        "bad_port": b"\x10" + b"1.2.3.4:65536",
    }
    out["hosts"] = {
        "found": b"zelserver\n127.0.0.1 localhost\n10.1.2.3   zelserver  alias\n",
        "comment": b"localhost\n# 10.0.0.1 localhost\n::1\tlocalhost\n",
        "long_line": b"far\n" + b"1.1.1.1 " + b"x" * 130 + b" far\n2.2.2.2 far\n",
    }
    out["options"] = {
        "short": b"-s\n1.2.3.4\0\0",
        "long_eq": b"--server=10.0.0.1\0server=5.5.5.5\n\0server=6.6.6.6\nport=2\n",
        "rc_only": b"\0# comment\n  server = 7.7.7.7  \nverbose\nport\nbogus=1\n\0server=8.8.8.8\n",
        "cluster": b"-vp\n99\nword\n--\n-x\0\0verbose=yes\n",
    }
    out["command_pipe"] = {
        "soff_son": b"SOFF5\nSON5\n",
        "numbers": b"SON0x0A\nSON 7\nSOFF\t012\nSOFF128\nSOFF129\nSOFF-1\n",
        "debug": b"DEBUG 3\nDEBUG  -4\nDEBUG 99999999999\nDEBUG",
        "overlong": b"x" * 511 + b"SOFF5" + b" " * 84 + b"\nSON2",
        "junk": b"HELLO\nsoff1\nSOF\nSON\n\n \x01\xff\nSO FF2\n",
    }
    out["store_reply"] = {
        "read": b"\0ZEL_SVR\0\0>10.0.0.1:56011",
        "read_none": b"\0ZEL_ID\0\0",
        "read_stranger": b"\2ZEL_KEY\0\0>secret",
        "write_ok": b"\1S5_P\0" + b"1\0!OK",
        "write_bad": b"\1S5_OL\0" + b"0\0!NO",
    }
    out["card"] = {
        "status": b"\5" + h("A0 F2 00 00 16"),
        "iccid": b"\1" + h("A0 A4 00 00 02 3F 00 A0 A4 00 00 02 2F E2 A0 B0 00 00 0A"),
        "gsm": b"\3" + h("A0 A4 00 00 02 7F 20 A0 88 00 00 10") + bytes(range(16)) + b"\xfe\x74\x30" + h("A0 C0 00 00 0C"),
        "pps": b"\2" + h("FF 10 18 F7") + b"\xfe\x72\xfe\x52" + h("A0 F2 00 00 16"),
    }
    out["peer_packet"] = {
        "udp": b"\0" + bytes([len(KEEPALIVE)]) + KEEPALIVE + bytes([len(SINGLE_PORT)]) + SINGLE_PORT
        + bytes([len(SIM_DATA)]) + SIM_DATA + bytes([len(SIM_DATA)]) + SIM_DATA,
        "udp_rc4": b"\1" + bytes([len(KEEPALIVE_RC4)]) + KEEPALIVE_RC4 + b"\3abc",
        "tcp": b"\2" + bytes([len(KEEPALIVE) + len(SIM_DATA)]) + KEEPALIVE + SIM_DATA,
        "tcp_rc4": b"\3" + bytes([20]) + FRAME_RC4[:20] + bytes([16]) + FRAME_RC4[20:],
    }
    out["peer_script"] = {
        "sends": b"send simdata 1001 a0f2000016\nsend keepalive 1001\nsend disable 1001 0\n"
                 b"send netcheck 1001 7 0102030405060708\nsend type 201 1001 seq=3 arg=2 data=-\n",
        "waits": b"# comment\nwait keepalive 1001 seq=1001 10\nexpect none reset * 5\nexpect simdata 1001 3b99\n",
        "cards": b"\x01atr 1001 reset 10\niccid 1001\ngsm 1001 00112233445566778899aabbccddeeff 5\n"
                 b"apdu 1001 a0f2000016 22 sw=9000\n",
        "misc": b"echo hello there\nprint table\nprint events\nclear\nsleep 1\nquit\n",
        "bad": b"send\nsend simdata x 12\nwait nothing 1\nexpect\nfrobnicate\n",
    }
    return out


def main():
    for target, files in seeds().items():
        folder = os.path.join(HERE, "corpus", target)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        for name, data in files.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
