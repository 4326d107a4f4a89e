"""The simulator's reader of REAL contents against hand-written octets
(X.690 8.5) and against its own writer."""

import math
import unittest

from psim import ber


class RealValueTest(unittest.TestCase):
    def test_contents_read_as_their_numbers(self):
        cases = [
            ("", 0.0),
            ("80FE05", 1.25),          # base 2: 5 x 2^-2
            ("C0FF01", -0.5),          # negative
            ("90FF01", 0.125),         # base 8: 1 x 8^-1
            ("A0FF01", 0.0625),        # base 16: 1 x 16^-1
            ("840003", 6.0),           # scale factor 1: 3 x 2^1 x 2^0
            ("8301FE05", 1.25),        # the exponent's length in its own octet
            ("81000105", 5.0 * 2 ** 1),  # a two-octet exponent
            ("40", math.inf), ("41", -math.inf), ("43", -0.0),
            ("03" + b"1.5E+1".hex(), 15.0),  # decimal NR3
            ("02" + b"-2,5".hex(), -2.5),    # decimal NR2 with a comma
        ]
        for octets, expected in cases:
            with self.subTest(octets=octets):
                value = ber.real_value(bytes.fromhex(octets))
                self.assertEqual(expected, value)
                self.assertEqual(math.copysign(1, expected), math.copysign(1, value))
        self.assertTrue(math.isnan(ber.real_value(b"\x42")))

    def test_malformed_contents_are_refused(self):
        for octets in ("B0FF01",   # the reserved base
                       "83",       # the exponent's length cut off
                       "8300",     # an exponent of no octets
                       "82FF",     # a three-octet exponent cut off
                       "44",       # an unknown special value
                       "04",       # an unknown decimal form
                       "03" + b"x".hex(),
                       "8107D001"):  # 1 x 2^2000, past a double
            with self.subTest(octets=octets):
                with self.assertRaises(ber.BerError):
                    ber.real_value(bytes.fromhex(octets))

    def test_the_writers_doubles_read_back_exactly(self):
        for value in (1.25, -101.25, 1 / 3, 1e300, -1e-300, 5e-324, math.inf, -0.0):
            with self.subTest(value=value):
                read = ber.real_value(ber.real_octets(value))
                self.assertEqual(value, read)
                self.assertEqual(math.copysign(1, value), math.copysign(1, read))


if __name__ == "__main__":
    unittest.main()
