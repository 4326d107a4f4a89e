#ifndef TESTING_DECIMALMAKERGCCJUDGE_H
#define TESTING_DECIMALMAKERGCCJUDGE_H

// libstdc++'s std::decimal::make_decimal64 (decimalmakergccjudge.cpp, g++
// only), for construction of decimal values from a significand and an
// exponent: the encoding of the decimal64 it makes.

#ifdef __cplusplus
extern "C" {
#endif

unsigned long long qvLibstdcxxMakeDecimal64(long long significand, int exponent);

// The sum of the encodings of count values made from significands[i] and
// exponents[i], for the benchmarks: the loop runs inside the g++ unit, as
// a program written for these types would run it.
unsigned long long qvLibstdcxxMakeDecimal64Sum(const long long* significands, const int* exponents,
                                               int count);

#ifdef __cplusplus
}
#endif

#endif
