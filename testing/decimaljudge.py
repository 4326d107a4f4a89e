"""Independent judge for the decimal code: Python's decimal module with the
contexts of the three interchange formats, the mapping of rounding codes and
of the module's signals to the product's codes and flags, and a reader and
writer of binary-integer-decimal bit patterns written from the encoding
rules alone (no product code involved).

Tests import this file with sys.path pointed at the testing folder."""

import decimal
from decimal import Decimal, Context

D32 = Context(prec=7, Emax=96, Emin=-95, clamp=1, traps=[])
D64 = Context(prec=16, Emax=384, Emin=-383, clamp=1, traps=[])
D128 = Context(prec=34, Emax=6144, Emin=-6143, clamp=1, traps=[])

# Rounding-direction codes 0-4 of the product.
ROUNDING = {
    0: decimal.ROUND_HALF_EVEN,
    1: decimal.ROUND_FLOOR,
    2: decimal.ROUND_CEILING,
    3: decimal.ROUND_DOWN,
    4: decimal.ROUND_HALF_UP,
}

FLAG_INVALID = 0x01
FLAG_DIVIDE_BY_ZERO = 0x04
FLAG_OVERFLOW = 0x08
FLAG_UNDERFLOW = 0x10
FLAG_INEXACT = 0x20


def context(width, code=0):
    """A fresh context of the format `width` (32, 64, 128) rounding by `code`."""
    base = {32: D32, 64: D64, 128: D128}[width]
    ctx = base.copy()
    ctx.rounding = ROUNDING[code]
    ctx.clear_flags()
    return ctx


def flags_of(ctx):
    """The product's flag word for the signals raised in `ctx`."""
    word = 0
    if ctx.flags[decimal.InvalidOperation]:
        word |= FLAG_INVALID
    if ctx.flags[decimal.DivisionByZero]:
        word |= FLAG_DIVIDE_BY_ZERO
    if ctx.flags[decimal.Overflow]:
        word |= FLAG_OVERFLOW
    if ctx.flags[decimal.Underflow]:
        word |= FLAG_UNDERFLOW
    if ctx.flags[decimal.Inexact]:
        word |= FLAG_INEXACT
    return word


# Format parameters: total bits, exponent bits of the small form, bias,
# largest coefficient, largest canonical NaN payload, payload bits.
FORMATS = {
    32: dict(bits=32, ebits=8, bias=101, cmax=10**7 - 1, pmax=10**6 - 1, pbits=20),
    64: dict(bits=64, ebits=10, bias=398, cmax=10**16 - 1, pmax=10**15 - 1, pbits=50),
    128: dict(bits=128, ebits=14, bias=6176, cmax=10**34 - 1, pmax=10**33 - 1, pbits=110),
}


def read(width, bits):
    """Reads a bit pattern as the encoding rules say, non-canonical patterns
    included. Returns ('nan', sign, signalling, payload), ('inf', sign) or
    ('finite', sign, coefficient, biased_exponent)."""
    f = FORMATS[width]
    n = f['bits']
    sign = bits >> (n - 1) & 1
    top = bits >> (n - 6) & 0x1F  # the five bits below the sign
    if top == 0x1F:
        payload = bits & ((1 << f['pbits']) - 1)
        if payload > f['pmax']:
            payload = 0
        return ('nan', sign, bits >> (n - 7) & 1, payload)
    if top == 0x1E:
        return ('inf', sign)
    cbits = n - 1 - f['ebits']
    if bits >> (n - 3) & 3 != 3:
        exponent = bits >> cbits & ((1 << f['ebits']) - 1)
        coefficient = bits & ((1 << cbits) - 1)
    else:
        exponent = bits >> (cbits - 2) & ((1 << f['ebits']) - 1)
        coefficient = (1 << cbits) | (bits & ((1 << (cbits - 2)) - 1))
    if coefficient > f['cmax']:
        coefficient = 0
    return ('finite', sign, coefficient, exponent)


def to_decimal(width, bits):
    """The value of a bit pattern as a Decimal (NaNs keep sign and payload)."""
    v = read(width, bits)
    if v[0] == 'nan':
        return Decimal(('-' if v[1] else '') + ('sNaN' if v[2] else 'NaN') + (str(v[3]) if v[3] else ''))
    if v[0] == 'inf':
        return Decimal('-Infinity' if v[1] else 'Infinity')
    return Decimal((v[1], tuple(int(d) for d in str(v[2])), v[3] - FORMATS[width]['bias']))


def write(width, sign, coefficient, biased_exponent):
    """The canonical encoding of a finite value in range."""
    f = FORMATS[width]
    n = f['bits']
    cbits = n - 1 - f['ebits']
    assert 0 <= coefficient <= f['cmax'] and 0 <= biased_exponent < 3 << (f['ebits'] - 2)
    if coefficient < 1 << cbits:
        return sign << (n - 1) | biased_exponent << cbits | coefficient
    return sign << (n - 1) | 3 << (n - 3) | biased_exponent << (cbits - 2) | (coefficient - (1 << cbits))


def from_decimal(width, value):
    """The encoding of a finite Decimal that fits the format exactly."""
    sign, digits, exponent = value.as_tuple()
    coefficient = int(''.join(str(d) for d in digits)) if digits else 0
    return write(width, sign, coefficient, exponent + FORMATS[width]['bias'])


def words(value, count):
    """`value` as `count` 64-bit words in hexadecimal, least significant first."""
    return ' '.join('%x' % (value >> (64 * i) & (2**64 - 1)) for i in range(count))
