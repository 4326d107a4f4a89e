/*
 * Decodes the user on whose behalf a request travels from the raw value bytes of a prolog option.
 * `decode` clears the object and then chooses by length: eight bytes are split into bit fields, a
 * longer value goes to `decodeText`. The text is walked twice, first for the numbers and texts and
 * then for the scope, and the second walk happens only when the first left U or A non-zero. The
 * helpers work on views into the caller's bytes, which must therefore stay in place until the call
 * returns.
 */
#include "groups/api/wire/scopeduserid.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "foundation/system/byteorder.h"
#include "foundation/system/tokenizer.h"

namespace qvlink::api {

namespace {

using foundation::loadBigEndian;

// An optional sign and one or more digits, nothing else, within the range
// of a signed 32-bit integer.
bool parseDecimal(std::string_view text, std::int32_t* result)
{
    // Index of the first digit: 0, or 1 after a sign.
    std::size_t start = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        start = 1;
    }
    // Catches both empty text and a lone sign, so "U=" and "U=-" fail here instead of giving 0.
    if (start == text.size()) {
        return false;
    }
    std::int64_t magnitude = 0;
    for (std::size_t i = start; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') {
            return false;
        }
        magnitude = magnitude * 10 + (c - '0');
        // Checked after every digit, so the 64-bit magnitude cannot overflow however long the text
        // is. The limit is one above the largest positive value to let "-2147483648" through;
        // "+2147483648" passes here and is refused by the range check after the loop.
        if (magnitude > std::int64_t(2147483648)) {
            return false;
        }
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value > std::int64_t(2147483647)) {
        return false;
    }
    *result = static_cast<std::int32_t>(value);
    return true;
}

// The item's key (the characters before its first "=") and what follows
// that "="; false when the item has no "=".
bool splitItem(std::string_view item, std::string_view* key, std::string_view* rest)
{
    // Only the first "=" separates, so "S=a=b" gives the key "S" and the rest "a=b", and a scope
    // may contain "=".
    const std::size_t equals = item.find('=');
    if (equals == std::string_view::npos) {
        return false;
    }
    *key = item.substr(0, equals);
    *rest = item.substr(equals + 1);
    return true;
}

// The value of a numeric or text key: the characters after the key's "="
// up to the next "=", a run of "=" counting as one; empty when there are
// none.
std::string_view firstValue(std::string_view rest)
{
    // For "U=12=3" the rest is "12=3" and the value "12"; what follows the second "=" is dropped
    // without an error.
    foundation::RangeTokenizer values(rest.data(), rest.data() + rest.size(), "=");
    return values.isValid() ? values.token() : std::string_view();
}

// 2147483647 is also what T holds when the text has no T item, so naming the default explicitly is
// accepted.
bool isAllowedT(std::int32_t value)
{
    return value == 10 || value == 20 || value == 30 || value == 40 || value == 50 ||
           value == 2147483647;
}

// Calls `apply(item)` for each comma-separated item of at least two
// characters; stops at the first false and returns it.
template <class F>
bool forEachItem(const char* text, std::size_t length, F&& apply)
{
    // A one-character item cannot hold both a key and "=", so it is skipped. "U=" has two
    // characters, reaches `apply` and fails there for its missing value.
    for (foundation::RangeTokenizer items(text, text + length, ","); items.isValid(); ++items) {
        const std::string_view item = items.token();
        if (item.size() < 2) {
            continue;
        }
        if (!apply(item)) {
            return false;
        }
    }
    return true;
}

}  // namespace

ScopedUserId::ScopedUserId(foundation::Allocator* allocator)
: d_kind(e_NONE)
, d_data(allocator)
, d_scope(foundation::StlAllocator<char>(allocator))
{
}

// The copy uses the allocator passed in, not the one of `original`.
ScopedUserId::ScopedUserId(const ScopedUserId& original, foundation::Allocator* allocator)
: d_kind(original.d_kind)
, d_data(original.d_data, allocator)
, d_scope(original.d_scope, foundation::StlAllocator<char>(allocator))
{
}

ScopedUserId& ScopedUserId::operator=(const ScopedUserId& rhs)
{
    if (this != &rhs) {
        d_kind = rhs.d_kind;
        d_data = rhs.d_data;
        // Copying the characters instead of assigning the string object keeps the scope on this
        // object's own allocator.
        d_scope.assign(rhs.d_scope.data(), rhs.d_scope.size());
    }
    return *this;
}

void ScopedUserId::reset()
{
    d_kind = e_NONE;
    d_data.reset();
    d_scope.clear();
}

bool ScopedUserId::decode(const void* value, std::size_t length)
{
    // Clearing first means nothing of an earlier decoding survives, and a value that is too short
    // leaves the kind at e_NONE.
    reset();
    const unsigned char* bytes = static_cast<const unsigned char*>(value);
    if (length < 8) {
        return false;
    }
    if (length == 8) {
        d_kind = e_BINARY;
        // For example, 0x400000030000000C gives U 12, A 3 and P 1.
        const std::uint64_t word = loadBigEndian<std::uint64_t>(bytes);
        d_data.u() = static_cast<std::uint32_t>(word & 0xFFFFFFFFu);
        d_data.a() = static_cast<std::uint32_t>((word >> 32) & 0x3FFFFFFFu);
        // Bit 63 takes precedence: P is -1 whether or not bit 62 is set as well.
        d_data.p() = (word >> 63) ? -1 : static_cast<int>((word >> 62) & 1u);
        return isValid();
    }
    d_kind = e_TEXT;
    // Widened to 64 bits so that adding 8 cannot wrap, even for a length of 4294967295. The length
    // is only checked against the value's size; it does not cut the text.
    const std::uint64_t textLength = loadBigEndian<std::uint32_t>(bytes);
    if (length < textLength + 8) {
        return false;
    }
    // The text ends at its zero byte, and never beyond the option.
    const char* text = reinterpret_cast<const char*>(bytes + 8);
    const void* zero = std::memchr(text, 0, length - 8);
    const std::size_t available =
        zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - text) : length - 8;
    return decodeText(text, available);
}

bool ScopedUserId::decodeText(const char* text, std::size_t length)
{
    // Remembers that a P item was read, since a missing one must give 0 while a -1 stored from an
    // item must stay.
    bool sawP = false;
    const bool parsed = forEachItem(text, length, [&](std::string_view item) {
        std::string_view key;
        std::string_view rest;
        if (!splitItem(item, &key, &rest)) {
            return true;
        }
        Optional<String>* textField = nullptr;
        if (key == "NU") {
            textField = &d_data.nu();
        }
        else if (key == "NA") {
            textField = &d_data.na();
        }
        else if (key == "NS") {
            textField = &d_data.ns();
        }
        else if (key == "DA") {
            textField = &d_data.da();
        }
        if (textField) {
            const std::string_view value = firstValue(rest);
            if (value.empty()) {
                return false;
            }
            // A repeated key overwrites the earlier value, so the last item wins.
            textField->makeDefaultValue().assign(value.data(), value.size());
            return true;
        }
        // Unknown keys leave before the number is parsed, so their values may be anything. S items
        // also pass here and wait for the second walk.
        if (key != "U" && key != "A" && key != "P" && key != "T") {
            return true;
        }
        std::int32_t number = 0;
        if (!parseDecimal(firstValue(rest), &number)) {
            return false;
        }
        // The filter above leaves only four one-letter keys, so the first character decides and
        // the default case can only be T.
        switch (key[0]) {
        case 'U':
            d_data.u() = static_cast<std::uint32_t>(number);
            break;
        case 'A':
            d_data.a() = static_cast<std::uint32_t>(number);
            break;
        case 'P':
            d_data.p() = (number == 0 || number == 1) ? number : -1;
            sawP = true;
            break;
        default:  // 'T'
            if (!isAllowedT(number)) {
                return false;
            }
            d_data.t() = number;
            break;
        }
        return true;
    });
    // Drops what earlier items had already stored; the kind stays e_TEXT and the scope is still
    // empty.
    if (!parsed) {
        d_data.reset();
        return false;
    }
    // "A=0,NU=x" ends here: the object keeps NU, but P is not set to 0 and no scope is read.
    if (!isValid()) {
        return false;
    }
    if (!sawP) {
        d_data.p() = 0;
    }

    // The scope: the last S item, everything after its "=".
    const bool scoped = forEachItem(text, length, [&](std::string_view item) {
        std::string_view key;
        std::string_view rest;
        if (!splitItem(item, &key, &rest) || key != "S") {
            return true;
        }
        // "U=1,S=a,S=" fails here although an earlier S item had a value.
        if (rest.empty()) {
            return false;
        }
        d_scope.assign(rest.data(), rest.size());
        return true;
    });
    // Unlike a failure in the first walk, this also returns the kind to e_NONE.
    if (!scoped) {
        reset();
        return false;
    }
    return isValid();
}

}  // namespace qvlink::api
