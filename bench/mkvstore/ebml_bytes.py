"""EBML variable-size integers read from the bytes of a Matroska file, for the bench scripts here."""


def vint(b, at, strip=True):
    """The integer at b[at] and its length; the length marker kept when strip is False (an ID)."""
    n = 1
    while n < 8 and not (b[at] & (0x80 >> (n - 1))):
        n += 1
    v = b[at] & ((0xFF >> n) if strip else 0xFF)
    for i in range(1, n):
        v = v << 8 | b[at + i]
    return v, n
