#!/usr/bin/python3
"""Independent reference of the media trailer, for the simulator's tests.

Usage: trailer_reference.py CASE ...   where CASE is key:iv:length:seed (key and iv in hex)
The packet of a case is length bytes, byte i being (7 * i + seed) mod 256. For each case
prints the 16 trailer bytes in hex: the CRC-16/XMODEM of the packet length (two bytes,
low first) and its first 32 bytes, low byte first in a zero block, under AES-CBC.
"""
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def crc16_xmodem(data):
    crc = 0
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else (crc << 1)
            crc &= 0xFFFF
    return crc


def trailer(key, iv, packet):
    length = len(packet) & 0xFFFF
    crc = crc16_xmodem(bytes([length & 0xFF, length >> 8]) + packet[:32])
    block = bytes([crc & 0xFF, crc >> 8]) + bytes(14)
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return enc.update(block) + enc.finalize()


def main():
    for case in sys.argv[1:]:
        key, iv, length, seed = case.split(":")
        packet = bytes((7 * i + int(seed)) % 256 for i in range(int(length)))
        print(trailer(bytes.fromhex(key), bytes.fromhex(iv), packet).hex())


if __name__ == "__main__":
    main()
