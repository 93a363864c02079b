#!/usr/bin/python3
"""Independent reference of the media packet formats, for the crypto tests.

Usage: media_reference.py <command> key=value ...   (values in hex unless noted)
  key        derive the media key: version=1|2|3 text=<hex> conf= site= meeting= (decimal)
  iv         CreateIV: seed=<hex, may be empty> conf= site= meeting= (decimal)
  encrypt    mode=cbc|ofb|gcm key= iv= header=<decimal> packet= [r1= r2= (decimal)]
  decrypt    mode=cbc|ofb|gcm key= iv= header=<decimal> packet=
  sshkdf     key= xcghash= session_id=   (RFC 4253 7.2, SHA-256, letter "C", 32 bytes)
  seal       key= iv= plain= r1= r2=     the GCM packet of the bytes, without a frame
  open       key= iv= packet=            its inverse
  batch      one command with its arguments per line of the standard input
Prints the result as hex, or "FAIL" (one line per command).
"""
import hashlib
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.exceptions import InvalidTag


def numbers(meeting, conf, site):
    return struct.pack(">III", meeting, conf, site)


def media_key(version, text, conf, site, meeting):
    data = text + numbers(meeting, conf, site)
    if version == 1:
        return hashlib.sha1(data).digest()[:16]
    if version == 2:
        return hashlib.sha256(data).digest()[:16]
    return hashlib.sha256(data).digest()


def sshkdf(key, xcghash, session_id):
    # K1 = HASH(K || H || X || session_id); one SHA-256 block covers 32 bytes.
    return hashlib.sha256(key + xcghash + b"C" + session_id).digest()


def frame(payload):
    pad = (16 - (len(payload) + 1) % 16) % 16
    return bytes([pad]) + payload + bytes(pad)


def unframe(data):
    if len(data) % 16 or data[0] >= 16 or data[0] + 1 >= len(data):
        return None
    return data[1:len(data) - data[0]]


def gcm_nonce(r1, r2):
    return struct.pack(">I", r1 & 0xFFFFFFFF) + struct.pack(">Q", r2)


def gcm_seal(media, iv, plain, r1, r2):
    nonce = gcm_nonce(r1, r2)
    packet_key = sshkdf(media, nonce[4:], hashlib.sha256(iv + media + nonce).digest())
    padded = plain + bytes((16 - len(plain) % 16) % 16)
    return AESGCM(packet_key).encrypt(nonce, padded, None) + nonce


def gcm_open(media, iv, body):
    if len(body) < 28:
        return None
    nonce = body[-12:]
    packet_key = sshkdf(media, nonce[4:], hashlib.sha256(iv + media + nonce).digest())
    try:
        return AESGCM(packet_key).decrypt(nonce, body[:-12], None)
    except InvalidTag:
        return None


def block(mode, key, iv, data, encrypt):
    m = modes.CBC(iv) if mode == "cbc" else modes.OFB(iv)
    c = Cipher(algorithms.AES(key), m)
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(data) + op.finalize()


def run(command, args):
    a = dict(arg.split("=", 1) for arg in args)
    h = lambda name: bytes.fromhex(a.get(name, ""))
    n = lambda name: int(a[name])
    if command == "key":
        out = media_key(n("version"), h("text"), n("conf"), n("site"), n("meeting"))
    elif command == "iv":
        out = hashlib.sha256(h("seed") + numbers(n("meeting"), n("conf"), n("site"))).digest()[16:]
    elif command == "seal":
        out = gcm_seal(h("key"), h("iv"), h("plain"), n("r1"), n("r2"))
    elif command == "open":
        out = gcm_open(h("key"), h("iv"), h("packet"))
        if out is None:
            return "FAIL"
    elif command == "sshkdf":
        out = sshkdf(h("key"), h("xcghash"), h("session_id"))
    elif command in ("encrypt", "decrypt"):
        mode, key, iv, packet, header = a["mode"], h("key"), h("iv"), h("packet"), n("header")
        head, body = packet[:header], packet[header:]
        if not body:
            out = packet
        elif command == "encrypt":
            if mode == "gcm":
                out = head + gcm_seal(key, iv, frame(body), n("r1"), n("r2"))
            elif mode == "cbc":
                out = head + block(mode, key, iv, frame(body), True)
            else:
                out = head + block(mode, key, iv, body, True)
        else:
            if mode == "ofb":
                plain = block(mode, key, iv, body, False)
            else:
                if mode == "cbc":
                    framed = block(mode, key, iv, body, False) if len(body) % 16 == 0 else None
                else:
                    framed = gcm_open(key, iv, body)
                plain = unframe(framed) if framed is not None else None
            if plain is None:
                return "FAIL"
            out = head + plain
    else:
        raise SystemExit("unknown command " + command)
    return out.hex()


def main():
    if sys.argv[1] == "batch":
        for line in sys.stdin:
            words = line.split()
            if words:
                print(run(words[0], words[1:]))
    else:
        print(run(sys.argv[1], sys.argv[2:]))


if __name__ == "__main__":
    main()
