// Arbitrary sequences of names, indices and counts through the navigation,
// selection, enumeration and array operations of aggregates, over the
// shared aggregate test schema, starting at one of the two records that
// hold each other through unnamed lists (or at the record with every kind
// of field). No crash, no undefined behaviour, no read or write out of
// bounds (the build runs under AddressSanitizer and
// UndefinedBehaviorSanitizer), no endless descent and no unbounded growth
// (libFuzzer's time-out and memory limit). Counts stay small or negative,
// as an application's would be; indices take extreme values too.
//
// Every failure carries a known code and a text of at most 511
// characters; a refused insertion or removal changes neither the length
// nor the null state; a successful one changes the length by its count.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "foundation/selfdesc/aggregate.h"
#include "tests/foundation/selfdesc/aggregatefixture.h"

namespace {

using qvlink::foundation::selfdesc::Aggregate;
using qvlink::foundation::selfdesc::AggregateError;
using qvlink::foundation::selfdesc::AggregateRaw;
using qvlink::foundation::selfdesc::ElemType;
using qvlink::foundation::selfdesc::ErrorAttributes;

void check(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

bool isKnownCode(int code)
{
    switch (code) {
    case AggregateError::ERR_RECORD_NEEDED:
    case AggregateError::ERR_SEQUENCE_NEEDED:
    case AggregateError::ERR_CHOICE_NEEDED:
    case AggregateError::ERR_ARRAY_NEEDED:
    case AggregateError::ERR_UNKNOWN_FIELD_NAME:
    case AggregateError::ERR_FIELD_INDEX_RANGE:
    case AggregateError::ERR_ARRAY_INDEX_RANGE:
    case AggregateError::ERR_FIELD_NOT_SELECTED:
    case AggregateError::ERR_AMBIGUOUS_ANONYMOUS:
        return true;
    default:
        return false;
    }
}

void checkFailure(int rc, const ErrorAttributes& error)
{
    check(rc != 0);
    check(isKnownCode(error.code()));
    check(!error.description().empty() && error.description().size() <= 511);
}

// Moves the cursor to `next` after a successful step.
void follow(AggregateRaw* cursor, const AggregateRaw& next, int rc, const ErrorAttributes& error)
{
    if (rc) {
        checkFailure(rc, error);
    }
    else {
        *cursor = next;
    }
}

// The names of the schema, an unknown one, a "FIELD_n" form and the empty
// name.
const char* const k_NAMES[] = {
    "target", "other", "x",     "y",     "z",     "a",     "b",        "c",     "u",
    "v",      "depth", "title", "n",     "i",     "j",     "e",        "s",     "d",
    "ia",     "ib",    "da",    "r",     "rows",  "plain", "mixed",    "ones",  "ch",
    "chs",    "chp",   "p",     "sv",    "first", "RED",   "GREEN",    "",      "FIELD_0",
    "nope",   "nameless"};
constexpr std::size_t k_NUM_NAMES = sizeof k_NAMES / sizeof k_NAMES[0];

class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : d_data(data), d_size(size) {}

    bool done() const { return d_position >= d_size; }
    std::uint8_t byte() { return d_position < d_size ? d_data[d_position++] : 0; }

    // A name of the schema, or up to 255 raw bytes (NULs included).
    std::string name()
    {
        const std::uint8_t pick = byte();
        if (pick < 0xE0) {
            return k_NAMES[pick % k_NUM_NAMES];
        }
        std::string raw;
        for (std::size_t length = byte(); length > 0 && !done(); --length) {
            raw.push_back(char(byte()));
        }
        return raw;
    }

    // Indices: small ones around the lengths reached, or extremes.
    int index()
    {
        const std::uint8_t pick = byte();
        switch (pick) {
        case 0xFF: return std::numeric_limits<int>::min();
        case 0xFE: return std::numeric_limits<int>::max();
        case 0xFD: return std::numeric_limits<int>::max() - 1;
        default: return int(pick % 24) - 4;
        }
    }

    // Counts: small, zero or negative (the least int included).
    int count()
    {
        const std::uint8_t pick = byte();
        return pick == 0xFF ? std::numeric_limits<int>::min() : int(pick % 20) - 4;
    }

    // New lengths: up to 35, or negative (the least int included).
    int length()
    {
        const std::uint8_t pick = byte();
        return pick == 0xFF ? std::numeric_limits<int>::min() : int(pick % 40) - 4;
    }

  private:
    const std::uint8_t* d_data;
    std::size_t d_size;
    std::size_t d_position = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::shared_ptr<const qvlink::foundation::selfdesc::Schema> schema =
        qvlink::selfdescTesting::AggregateFixture::make();
    static const char* const roots[] = {"CycleA", "CycleB", "Top"};

    Input input(data, size);
    const Aggregate root(schema, roots[input.byte() % 3]);
    check(!root.isError());
    // The cursor only moves down from the root (or back to it), and every
    // change is made to the value it views, so what it refers to stays in
    // place; the root keeps the whole tree alive.
    AggregateRaw cursor = root.aggregateRaw();
    while (!input.done()) {
        ErrorAttributes error;
        const std::uint8_t operation = input.byte();
        switch (operation % 14) {
        case 0: {
            AggregateRaw next = cursor;
            const std::string name = input.name();
            follow(&cursor, next, next.descendIntoFieldByName(&error, name.c_str()), error);
            break;
        }
        case 1: {
            AggregateRaw next = cursor;
            const bool makeNonNull = operation & 0x80;
            follow(&cursor, next, next.stepIntoArrayItem(&error, input.index(), makeNonNull),
                   error);
            break;
        }
        case 2: {
            AggregateRaw result;
            const std::string name = input.name();
            const int rc = cursor.makeSelection(&result, &error, name.c_str());
            if (rc) {
                checkFailure(rc, error);
            }
            else {
                check(!result.isError());
                if (operation & 0x80) {
                    cursor = result;
                }
            }
            break;
        }
        case 3: {
            AggregateRaw result;
            const int rc = cursor.makeSelectionByIndex(&result, &error, input.index());
            follow(&cursor, operation & 0x80 ? result : cursor, rc, error);
            break;
        }
        case 4: {
            const std::string name = input.name();
            const int rc = cursor.makeSelectionNamed(name.data(), int(name.size()));
            check(rc == 0 || rc == -1 || isKnownCode(rc));
            break;
        }
        case 5: {
            const std::string name = input.name();
            const bool wasNull = cursor.isNull();
            if (cursor.setEnumeratorName(name.data(), int(name.size())) != 0) {
                check(cursor.isNull() == wasNull);
            }
            break;
        }
        case 6:
        case 7: {
            const int index = input.index();
            const int count = input.count();
            const int before = cursor.length();
            const bool wasNull = cursor.isNull();
            const bool scalarArray = ElemType::isArrayType(cursor.dataType()) &&
                                     cursor.dataType() != ElemType::TABLE &&
                                     cursor.dataType() != ElemType::CHOICE_ARRAY;
            if (operation % 14 == 6) {
                const int rc = cursor.insertItems(&error, index, count);
                if (rc) {
                    checkFailure(rc, error);
                    check(cursor.length() == before && cursor.isNull() == wasNull);
                }
                else {
                    check(cursor.length() == before + (count > 0 ? count : 0));
                    check(!(scalarArray && count > 0) || !cursor.isNull());
                }
            }
            else {
                const int rc = cursor.removeItems(&error, index, count);
                if (rc) {
                    checkFailure(rc, error);
                    check(cursor.length() == before && cursor.isNull() == wasNull);
                }
                else {
                    check(index >= 0 && count >= 0 && cursor.length() == before - count);
                }
            }
            break;
        }
        case 8: {
            const int length = input.length();
            const int rc = cursor.resize(&error, length);
            if (rc) {
                checkFailure(rc, error);
            }
            else {
                check(cursor.length() == length);
            }
            break;
        }
        case 9:
            cursor = root.aggregateRaw();
            break;
        case 10: {
            const int selector = cursor.selectorIndex();
            check(selector >= -1 || isKnownCode(selector) || selector == cursor.errorCode());
            break;
        }
        case 11:
            (void)cursor.asString();
            (void)cursor.asInt64();
            (void)cursor.typeCategory();
            break;
        case 12:
            if (operation & 0x80) {
                cursor.makeNull();
            }
            else {
                cursor.makeDefaultValue();
            }
            break;
        default:
            cursor.resetToDefault();
            break;
        }
    }
    return 0;
}
