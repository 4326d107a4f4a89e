#ifndef SRC_COMMON_NAME_H
#define SRC_COMMON_NAME_H

// Interned names: the process keeps exactly one record per distinct text,
// so two names are equal exactly when they are the same record and compare
// by one pointer comparison. Records are made on first use of their text,
// never move and are never freed while the process runs; a `Name` handle
// of the C interface is the record's address.
//
// Record layout (one block: the fields, then the text and its NUL):
//   length    signed 32-bit, the text's length without the terminator
//   self      the record's own address
//   reserved  64 bits, 0
//   text      the characters and a NUL

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "include/qvlink/qvlink.h"

namespace qvlink {

struct NameRecord {
    std::int32_t length;
    const NameRecord* self;
    std::uint64_t reserved;

    // The text, right after the fields in the same block.
    const char* text() const { return reinterpret_cast<const char*>(this + 1); }
};

class Name {
  public:
    // The "no name" value.
    Name() = default;

    // The name of `text` (which must not be null), interned when new.
    explicit Name(const char* text);
    explicit Name(std::string_view text);

    // The name a handle of the C interface stands for (null gives the "no
    // name" value).
    static Name fromHandle(const qvlink_Name* handle)
    {
        return Name(reinterpret_cast<const NameRecord*>(handle));
    }

    const NameRecord* record() const { return d_record_p; }
    qvlink_Name* handle() const
    {
        return reinterpret_cast<qvlink_Name*>(const_cast<NameRecord*>(d_record_p));
    }

    bool isNull() const { return d_record_p == nullptr; }
    explicit operator bool() const { return d_record_p != nullptr; }

    // The text ("" for the "no name" value) and its length.
    const char* string() const { return d_record_p ? d_record_p->text() : ""; }
    std::size_t length() const { return d_record_p ? std::size_t(d_record_p->length) : 0; }
    std::string_view view() const { return std::string_view(string(), length()); }

    friend bool operator==(Name lhs, Name rhs) { return lhs.d_record_p == rhs.d_record_p; }
    friend bool operator!=(Name lhs, Name rhs) { return lhs.d_record_p != rhs.d_record_p; }

    // True when the name's text is `text`, character for character.
    bool equals(std::string_view text) const { return d_record_p && view() == text; }

  private:
    explicit Name(const NameRecord* record) : d_record_p(record) {}

    friend class NameTable;

    const NameRecord* d_record_p = nullptr;
};

// The process-wide table that owns every record; one lock guards lookups
// and insertions (lookups share it). Reading a record's text or length needs no lock.
class NameTable {
  public:
    // The table, built on first use (room for 100 names).
    static NameTable& instance();

    // The record of `text`, inserted when new.
    Name findOrInsert(std::string_view text);

    // The record of `text` when it was interned before; never inserts.
    std::pair<bool, Name> find(std::string_view text);
    std::pair<bool, Name> find(const char* text) { return find(std::string_view(text)); }

    // The number of names interned.
    std::size_t size();

  private:
    class Impl;

    NameTable();
    NameTable(const NameTable&) = delete;
    NameTable& operator=(const NameTable&) = delete;

    Impl* d_impl_p;
};

}  // namespace qvlink

template <>
struct std::hash<qvlink::Name> {
    std::size_t operator()(qvlink::Name name) const noexcept
    {
        return std::hash<const void*>()(name.record());
    }
};

#endif
