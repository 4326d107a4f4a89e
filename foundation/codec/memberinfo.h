#ifndef FOUNDATION_CODEC_MEMBERINFO_H
#define FOUNDATION_CODEC_MEMBERINFO_H

// The constant description records through which a codec-visible type
// presents its members, selections and enumerators. Each type keeps one
// table of them, built once as constant data and shared by all its values.
//
// A table is an array in member order; lookups walk it from first to last.
// Name lookups compare the length first, then the bytes, case-sensitively.

namespace qvlink::foundation {

// One member of a sequence (and, as `SelectionInfo`, one selection of a
// choice). The id is unique within the type and is the member's context tag
// number in BER.
struct MemberInfo {
    int d_id;
    const char* d_name_p;        // NUL-terminated element or attribute name
    int d_nameLength;            // bytes of the name
    const char* d_annotation_p;  // documentation text, usually empty
    int d_formattingMode;        // FormattingMode bits

    int id() const { return d_id; }
    const char* name() const { return d_name_p; }
    int nameLength() const { return d_nameLength; }
    const char* annotation() const { return d_annotation_p; }
    int formattingMode() const { return d_formattingMode; }
};

using SelectionInfo = MemberInfo;

// One named value of an enumeration.
struct EnumValueInfo {
    int d_value;
    const char* d_name_p;
    int d_nameLength;
    const char* d_annotation_p;

    int value() const { return d_value; }
    const char* name() const { return d_name_p; }
    int nameLength() const { return d_nameLength; }
    const char* annotation() const { return d_annotation_p; }
};

struct MemberInfoUtil {
    // The first record whose name has exactly `nameLength` bytes equal to
    // `name`; null when none (or when `name` is null).
    static const MemberInfo* findByName(const MemberInfo* table, int count, const char* name,
                                        int nameLength);

    // The record with that id (ids are unique within a table); null when
    // none. Inline: every decoded member looks its id up.
    static const MemberInfo* findById(const MemberInfo* table, int count, int id)
    {
        // Ids are unique within a table and mostly equal to their position,
        // so the entry at position `id` is checked first.
        if (id >= 0 && id < count && table[id].d_id == id) {
            return &table[id];
        }
        for (int i = 0; i < count; ++i) {
            if (table[i].d_id == id) {
                return &table[i];
            }
        }
        return nullptr;
    }

    // The same two lookups over enumerators (by name, by value).
    static const EnumValueInfo* findByName(const EnumValueInfo* table, int count,
                                           const char* name, int nameLength);
    static const EnumValueInfo* findByValue(const EnumValueInfo* table, int count, int value);
};

}  // namespace qvlink::foundation

#endif
