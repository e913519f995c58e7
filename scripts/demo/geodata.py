#!/usr/bin/env python3
"""Writes small geoip.dat and geosite.dat into a directory.

They hold only the lists the engine configuration names (PRIVATE, RU;
CATEGORY-RU, YANDEX, VK, MAILRU) in v2ray's protobuf form, so the engine
starts in milliseconds instead of loading the full data files. The same
lists as the end-to-end tests write (tests/e2e/fixture.cpp).

    geodata.py DIR
"""

import ipaddress
import pathlib
import sys


def varint(value: int) -> bytes:
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        out.append(byte | (0x80 if value else 0))
        if not value:
            return bytes(out)


def field(number: int, payload: bytes) -> bytes:
    """A length-delimited field."""
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def number(field_number: int, value: int) -> bytes:
    return varint(field_number << 3) + varint(value)


def cidr(network: str) -> bytes:
    net = ipaddress.ip_network(network)
    return field(1, net.network_address.packed) + number(2, net.prefixlen)


def geoip() -> bytes:
    lists = {
        "PRIVATE": ["10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8"],
        "RU": ["5.255.255.0/24"],
    }
    return b"".join(
        field(1, field(1, code.encode()) + b"".join(field(2, cidr(n)) for n in networks))
        for code, networks in lists.items()
    )


def geosite() -> bytes:
    sites = {"CATEGORY-RU": "example.ru", "YANDEX": "yandex.ru", "VK": "vk.com", "MAILRU": "mail.ru"}
    domain_type = number(1, 2)  # a domain and its subdomains
    return b"".join(
        field(1, field(1, code.encode()) + field(2, domain_type + field(2, domain.encode())))
        for code, domain in sites.items()
    )


def main() -> None:
    directory = pathlib.Path(sys.argv[1])
    (directory / "geoip.dat").write_bytes(geoip())
    (directory / "geosite.dat").write_bytes(geosite())


if __name__ == "__main__":
    main()
