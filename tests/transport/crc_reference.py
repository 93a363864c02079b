#!/usr/bin/python3
"""Independent reference of the media packet trailer, for the transport tests.

Reads one request per line from the standard input and prints one answer per line.
Values in hex.
  trailer key= iv= packet= [pad=]   the 16-byte trailer of the packet; pad is the 14
                                    bytes after the CRC (zero unless given)
  open key= iv= trailer=            the trailer deciphered (16 bytes)
  crc packet=                       the trailer's CRC as a decimal number

The CRC is CRC-16/XMODEM (binascii.crc_hqx) from 0 over the packet length's low 16 bits,
low byte first, and the packet's first 32 bytes; the plain block is the CRC low byte
first, then the pad; it is enciphered with AES-CBC without padding.
"""
import binascii
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def crc(packet):
    length = len(packet) & 0xFFFF
    return binascii.crc_hqx(bytes([length & 0xFF, length >> 8]) + packet[:32], 0)


def aes_cbc(key, iv, data, encrypt):
    cipher = Cipher(algorithms.AES(key), modes.CBC(iv))
    op = cipher.encryptor() if encrypt else cipher.decryptor()
    return op.update(data) + op.finalize()


def run(command, args):
    a = dict(arg.split("=", 1) for arg in args)
    h = lambda name: bytes.fromhex(a.get(name, ""))
    if command == "trailer":
        pad = h("pad") if "pad" in a else bytes(14)
        value = crc(h("packet"))
        plain = bytes([value & 0xFF, value >> 8]) + pad
        return aes_cbc(h("key"), h("iv"), plain, True).hex()
    if command == "open":
        return aes_cbc(h("key"), h("iv"), h("trailer"), False).hex()
    if command == "crc":
        return str(crc(h("packet")))
    raise SystemExit("unknown command " + command)


def main():
    for line in sys.stdin:
        words = line.split()
        if words:
            print(run(words[0], words[1:]))


if __name__ == "__main__":
    main()
