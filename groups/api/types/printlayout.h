#ifndef GROUPS_API_TYPES_PRINTLAYOUT_H
#define GROUPS_API_TYPES_PRINTLAYOUT_H

// The two text layouts in which generated message types print themselves,
// written once over the codec traversal contract so that a generated
// `print` is one call. Included by the generated sources only.
//
// `PrintLayout` (the platform-protocol, permission-service and token-service
// types): a bracketed list of "label = value" entries, the label being the
// attribute or selection name with its first letter in lower case. S is
// the spaces per level, L the absolute level; S < 0 gives the one-line form.
//     opening   L x |S| blanks unless the level is negative, "[", newline
//     entry     S x (L + 1) blanks (one blank when S < 0), label, " = ",
//               the value at level -(L + 1)
//     undefined choice: "SELECTION UNDEFINED\n" in place of the entries
//     closing   S x L blanks (one blank when S < 0), "]", newline
// Values: numbers in decimal, doubles in the stream's default form, bools
// as "true"/"false", strings in double quotes except inside an optional,
// customized types as their base value, enumerations by name, nested types
// by their own print (a sequence without attributes prints nothing at
// all), "NULL" for an absent optional (nothing on a bad stream), lists as
// "[", one element per entry one level deeper, "]". Every newline is
// written only when S is not negative. Byte arrays print like strings,
// bytes outside 32..126 as "\x" and two upper-case digits.
//
// `OlderPrintLayout` (the metadata-service types): the labels begin with a
// capital letter; values are written only while the stream is not bad;
// strings without quotes; bools by the stream's plain bool output; byte
// arrays quoted as above; lists as "[ " elements each followed by a blank
// "]" on one line, or "[\n", each element one level deeper, the list's
// indentation and "]\n"; the stream is flushed at the end of a sequence or
// choice:
//     one line    "[", then " label = value" per attribute, then " ]"
//     multi-line  "[\n", per attribute (L + 1) x S blanks, label, value
//                 (which ends its line), then L x S blanks and "]\n"
//
// A type whose schema gives some member an explicit printed name declares
// `PRINT_NAMES`, the label of every member by id; both layouts then write
// those labels as they are, in place of the case rule.
//
// A secret member (a token or key) prints the mask "****" in place of its
// text, quoted where the text would be quoted; an absent one still prints
// NULL. Secret members are named by a bit mask of attribute (or selection)
// ids.

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <type_traits>

#include "foundation/codec/codeccategory.h"
#include "foundation/codec/memberinfo.h"
#include "foundation/system/printer.h"
#include "groups/api/types/generatedenumeration.h"

namespace qvlink::api {

struct PrintLayout {
    template <class T>
    static std::ostream& printSequence(std::ostream& stream, const T& object, int level,
                                       int spacesPerLevel, std::uint64_t secretIds = 0);
    template <class T>
    static std::ostream& printChoice(std::ostream& stream, const T& object, int level,
                                     int spacesPerLevel, std::uint64_t secretIds = 0);

    // One value at `level` (negative: already positioned).
    template <class V>
    static void printValue(std::ostream& stream, const V& value, int level, int spacesPerLevel,
                           bool quoted, bool secret);

    // One attribute or selection of a `T`: its indentation, label and value.
    template <class T, class V>
    static void printEntry(std::ostream& stream, const foundation::Printer& printer,
                           const V& value, const foundation::MemberInfo& info,
                           int spacesPerLevel, std::uint64_t secretIds);

    // The name with its first letter in lower case, then " = ".
    static void printLabel(std::ostream& stream, const char* name, int nameLength);
    static void printText(std::ostream& stream, const char* text, std::size_t length,
                          bool quoted, bool secret, int spacesPerLevel);
    static void printBytes(std::ostream& stream, const char* data, std::size_t length,
                           bool quoted, bool secret, int spacesPerLevel);
    static void endLine(std::ostream& stream, int spacesPerLevel);
};

struct OlderPrintLayout {
    template <class T>
    static std::ostream& printSequence(std::ostream& stream, const T& object, int level,
                                       int spacesPerLevel, std::uint64_t secretIds = 0);
    template <class T>
    static std::ostream& printChoice(std::ostream& stream, const T& object, int level,
                                     int spacesPerLevel, std::uint64_t secretIds = 0);

    template <class V>
    static void printValue(std::ostream& stream, const V& value, int level, int spacesPerLevel,
                           bool secret);

    // One attribute or selection of a `T`, already positioned: its label and
    // its value as at level `nested`.
    template <class T, class V>
    static void printEntry(std::ostream& stream, const V& value,
                           const foundation::MemberInfo& info, int nested, int spacesPerLevel,
                           std::uint64_t secretIds);
    // The indentation of `absLevel` and "]\n", or " ]" on one line; then
    // the stream is flushed.
    static std::ostream& close(std::ostream& stream, int absLevel, int spacesPerLevel);

    // The name with its first letter in upper case, then " = ".
    static void printLabel(std::ostream& stream, const char* name, int nameLength);
    static void printText(std::ostream& stream, const char* text, std::size_t length,
                          bool secret, int level, int spacesPerLevel);
    static void printBytes(std::ostream& stream, const char* data, std::size_t length,
                           bool secret, int level, int spacesPerLevel);
    // Makes the level positive, indenting the first line when it was not
    // negative; returns the absolute level.
    static int openLevel(std::ostream& stream, int level, int spacesPerLevel);
};

namespace print_detail {

inline bool isSecret(std::uint64_t secretIds, int id)
{
    return id >= 0 && id < 64 && ((secretIds >> id) & 1U) != 0;
}

// The explicit printed name of the member of `T` that `info` describes, or
// null when the label follows the layout's case rule.
template <class T>
const char* printNameOf(const foundation::MemberInfo& info)
{
    if constexpr (requires { T::PRINT_NAMES; }) {
        return T::PRINT_NAMES[info.d_id];
    }
    else {
        (void)info;
        return nullptr;
    }
}

// How a layout prints a value, by its codec category and, for a simple
// value, its kind; both layouts branch on it in one order, so that a type
// takes the same branch in either.
enum class PrintedKind {
    e_NULLABLE,       // an optional: "NULL" or its value
    e_SELF_PRINTING,  // a sequence, choice, customized or other type with its own print
    e_ENUMERATION,    // by name
    e_ARRAY,          // a list of elements
    e_TEXT,           // a string
    e_BYTES,          // a byte array
    e_SCALAR          // a number or a bool, by printScalar
};

template <class V>
constexpr PrintedKind printedKindOf()
{
    using foundation::CodecCategory;
    constexpr CodecCategory category = foundation::codecCategoryOf<V>();
    if constexpr (category == CodecCategory::e_NULLABLE) {
        return PrintedKind::e_NULLABLE;
    }
    else if constexpr (category == CodecCategory::e_SEQUENCE || category == CodecCategory::e_CHOICE ||
                       category == CodecCategory::e_CUSTOMIZED) {
        return PrintedKind::e_SELF_PRINTING;
    }
    else if constexpr (category == CodecCategory::e_ENUMERATION) {
        return PrintedKind::e_ENUMERATION;
    }
    else if constexpr (category == CodecCategory::e_ARRAY) {
        return PrintedKind::e_ARRAY;
    }
    else {
        constexpr foundation::SimpleKind kind = foundation::SimpleTypeTraits<V>::k_KIND;
        if constexpr (kind == foundation::SimpleKind::e_STRING) {
            return PrintedKind::e_TEXT;
        }
        else if constexpr (kind == foundation::SimpleKind::e_BYTES) {
            return PrintedKind::e_BYTES;
        }
        else if constexpr (requires(std::ostream& s, const V& value) { value.print(s, 0, 0); }) {
            return PrintedKind::e_SELF_PRINTING;
        }
        else {
            return PrintedKind::e_SCALAR;
        }
    }
}

// Writes a simple value that is neither text nor bytes.
template <class V>
void printScalar(std::ostream& stream, const V& value, bool plainBool)
{
    if constexpr (std::is_same_v<V, bool>) {
        if (plainBool) {
            stream << value;
        }
        else {
            stream << (value ? "true" : "false");
        }
    }
    else if constexpr (std::is_integral_v<V> && std::is_signed_v<V> && !std::is_same_v<V, char>) {
        stream << static_cast<long long>(value);
    }
    else if constexpr (std::is_integral_v<V> && !std::is_same_v<V, char>) {
        stream << static_cast<unsigned long long>(value);
    }
    else {
        stream << value;
    }
}

}  // namespace print_detail

// ---- PrintLayout ----

template <class T>
std::ostream& PrintLayout::printSequence(std::ostream& stream, const T& object, int level,
                                         int spacesPerLevel, std::uint64_t secretIds)
{
    if constexpr (T::NUM_MEMBERS == 0) {
        (void)object;
        (void)level;
        (void)spacesPerLevel;
        (void)secretIds;
        return stream;
    }
    else {
        const foundation::Printer printer(&stream, level, spacesPerLevel);
        printer.start();
        object.accessAttributes([&](const auto& member, const foundation::MemberInfo& info) {
            printEntry<T>(stream, printer, member, info, spacesPerLevel, secretIds);
            return 0;
        });
        printer.end();
        return stream;
    }
}

template <class T>
std::ostream& PrintLayout::printChoice(std::ostream& stream, const T& object, int level,
                                       int spacesPerLevel, std::uint64_t secretIds)
{
    const foundation::Printer printer(&stream, level, spacesPerLevel);
    printer.start();
    if (object.selectionId() == T::SELECTION_ID_UNDEFINED) {
        stream << "SELECTION UNDEFINED\n";
    }
    else {
        object.accessSelection([&](const auto& selection, const foundation::MemberInfo& info) {
            printEntry<T>(stream, printer, selection, info, spacesPerLevel, secretIds);
            return 0;
        });
    }
    printer.end();
    return stream;
}

template <class T, class V>
void PrintLayout::printEntry(std::ostream& stream, const foundation::Printer& printer,
                             const V& value, const foundation::MemberInfo& info,
                             int spacesPerLevel, std::uint64_t secretIds)
{
    printer.indentAttribute();
    if (const char* name = print_detail::printNameOf<T>(info)) {
        stream << name << " = ";
    }
    else {
        printLabel(stream, info.d_name_p, info.d_nameLength);
    }
    printValue(stream, value, printer.nestedLevel(), spacesPerLevel, true,
               print_detail::isSecret(secretIds, info.d_id));
}

template <class V>
void PrintLayout::printValue(std::ostream& stream, const V& value, int level, int spacesPerLevel,
                             bool quoted, bool secret)
{
    using print_detail::PrintedKind;
    constexpr PrintedKind kind = print_detail::printedKindOf<V>();
    if constexpr (kind == PrintedKind::e_NULLABLE) {
        if (value.isNull()) {
            if (!stream.bad()) {
                stream << "NULL";
                endLine(stream, spacesPerLevel);
            }
            return;
        }
        printValue(stream, value.value(), level, spacesPerLevel, false, secret);
    }
    else if constexpr (kind == PrintedKind::e_SELF_PRINTING) {
        value.print(stream, level, spacesPerLevel);
    }
    else if constexpr (kind == PrintedKind::e_ENUMERATION) {
        EnumerationPrinter::print(stream, foundation::EnumerationTraits<V>::toString(value),
                                  static_cast<int>(value), spacesPerLevel);
    }
    else if constexpr (kind == PrintedKind::e_ARRAY) {
        using Element = typename V::value_type;
        const int absLevel = level < 0 ? -level : level;
        stream << '[';
        endLine(stream, spacesPerLevel);
        for (const auto& element : value) {
            const Element& item = element;  // a copy for vector<bool>
            if (spacesPerLevel < 0) {
                stream << ' ';
            }
            else {
                foundation::PrintUtil::writeBlanks(
                    stream, static_cast<long long>(spacesPerLevel) * (absLevel + 1));
            }
            printValue(stream, item, -(absLevel + 1), spacesPerLevel, true, secret);
        }
        if (spacesPerLevel < 0) {
            stream << ' ';
        }
        else {
            foundation::PrintUtil::writeBlanks(stream,
                                               static_cast<long long>(spacesPerLevel) * absLevel);
        }
        stream << ']';
        endLine(stream, spacesPerLevel);
    }
    else if constexpr (kind == PrintedKind::e_TEXT) {
        printText(stream, value.data(), value.size(), quoted, secret, spacesPerLevel);
    }
    else if constexpr (kind == PrintedKind::e_BYTES) {
        printBytes(stream, value.data(), value.size(), quoted, secret, spacesPerLevel);
    }
    else {
        print_detail::printScalar(stream, value, false);
        endLine(stream, spacesPerLevel);
    }
}

// ---- OlderPrintLayout ----

template <class T>
std::ostream& OlderPrintLayout::printSequence(std::ostream& stream, const T& object, int level,
                                              int spacesPerLevel, std::uint64_t secretIds)
{
    const int absLevel = openLevel(stream, level, spacesPerLevel);
    const int nested = absLevel + 1;
    stream << (spacesPerLevel >= 0 ? "[\n" : "[");
    object.accessAttributes([&](const auto& member, const foundation::MemberInfo& info) {
        if (spacesPerLevel >= 0) {
            foundation::PrintUtil::indent(stream, nested, spacesPerLevel);
        }
        else {
            stream << ' ';
        }
        printEntry<T>(stream, member, info, nested, spacesPerLevel, secretIds);
        return 0;
    });
    return close(stream, absLevel, spacesPerLevel);
}

template <class T>
std::ostream& OlderPrintLayout::printChoice(std::ostream& stream, const T& object, int level,
                                            int spacesPerLevel, std::uint64_t secretIds)
{
    const int absLevel = openLevel(stream, level, spacesPerLevel);
    const int nested = absLevel + 1;
    if (spacesPerLevel >= 0) {
        stream << "[\n";
        foundation::PrintUtil::indent(stream, nested, spacesPerLevel);
    }
    else {
        stream << "[ ";
    }
    if (object.selectionId() == T::SELECTION_ID_UNDEFINED) {
        stream << "SELECTION UNDEFINED";
        if (spacesPerLevel >= 0) {
            stream << '\n';
        }
    }
    else {
        object.accessSelection([&](const auto& selection, const foundation::MemberInfo& info) {
            printEntry<T>(stream, selection, info, nested, spacesPerLevel, secretIds);
            return 0;
        });
    }
    return close(stream, absLevel, spacesPerLevel);
}

template <class T, class V>
void OlderPrintLayout::printEntry(std::ostream& stream, const V& value,
                                  const foundation::MemberInfo& info, int nested,
                                  int spacesPerLevel, std::uint64_t secretIds)
{
    if (const char* name = print_detail::printNameOf<T>(info)) {
        stream << name << " = ";
    }
    else {
        printLabel(stream, info.d_name_p, info.d_nameLength);
    }
    printValue(stream, value, -nested, spacesPerLevel,
               print_detail::isSecret(secretIds, info.d_id));
}

template <class V>
void OlderPrintLayout::printValue(std::ostream& stream, const V& value, int level,
                                  int spacesPerLevel, bool secret)
{
    using print_detail::PrintedKind;
    if (stream.bad()) {
        return;
    }
    constexpr PrintedKind kind = print_detail::printedKindOf<V>();
    if constexpr (kind == PrintedKind::e_NULLABLE) {
        if (value.isNull()) {
            foundation::PrintUtil::indent(stream, level, spacesPerLevel);
            stream << "NULL";
            PrintLayout::endLine(stream, spacesPerLevel);
            return;
        }
        printValue(stream, value.value(), level, spacesPerLevel, secret);
    }
    else if constexpr (kind == PrintedKind::e_SELF_PRINTING) {
        value.print(stream, level, spacesPerLevel);
    }
    else if constexpr (kind == PrintedKind::e_ENUMERATION) {
        foundation::PrintUtil::indent(stream, level, spacesPerLevel);
        EnumerationPrinter::print(stream, foundation::EnumerationTraits<V>::toString(value),
                                  static_cast<int>(value), spacesPerLevel);
    }
    else if constexpr (kind == PrintedKind::e_ARRAY) {
        using Element = typename V::value_type;
        const int absLevel = openLevel(stream, level, spacesPerLevel);
        if (spacesPerLevel < 0) {
            stream << "[ ";
            for (const auto& element : value) {
                const Element& item = element;
                printValue(stream, item, 0, spacesPerLevel, secret);
                stream << ' ';
            }
            stream << ']';
        }
        else {
            stream << "[\n";
            for (const auto& element : value) {
                const Element& item = element;
                printValue(stream, item, absLevel + 1, spacesPerLevel, secret);
            }
            foundation::PrintUtil::indent(stream, absLevel, spacesPerLevel);
            stream << "]\n";
        }
    }
    else if constexpr (kind == PrintedKind::e_TEXT) {
        printText(stream, value.data(), value.size(), secret, level, spacesPerLevel);
    }
    else if constexpr (kind == PrintedKind::e_BYTES) {
        printBytes(stream, value.data(), value.size(), secret, level, spacesPerLevel);
    }
    else {
        foundation::PrintUtil::indent(stream, level, spacesPerLevel);
        print_detail::printScalar(stream, value, true);
        PrintLayout::endLine(stream, spacesPerLevel);
    }
}

}  // namespace qvlink::api

#endif
