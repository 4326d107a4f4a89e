// Arbitrary names through the field lookup of records with unnamed fields:
// a record whose unnamed fields lead into other records, a record holding
// an unnamed list of itself, and two records whose unnamed lists lead to
// each other. Every lookup ends and answers -1 or an index of the record;
// a "FIELD_n" answer is a field of the record.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/selfdesc/schema.h"

namespace {

using qvlink::foundation::selfdesc::ElemType;
using qvlink::foundation::selfdesc::FieldSpec;
using qvlink::foundation::selfdesc::RecordDef;
using qvlink::foundation::selfdesc::Schema;

void check(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

struct Fixture {
    Fixture()
    {
        FieldSpec integer(ElemType::INT);
        FieldSpec list(ElemType::LIST);
        RecordDef* inner = schema.createRecord("Inner");
        inner->appendField(integer, nullptr, "deep");
        inner->appendField(integer, nullptr, "FIELD_9");
        RecordDef* anonymous = schema.createRecord("Anonymous");
        for (int i = 0; i < 4; ++i) {
            anonymous->appendField(integer, nullptr, nullptr);
        }
        anonymous->appendField(list, inner, nullptr);
        anonymous->appendField(integer, nullptr, "named");
        RecordDef* self = schema.createRecord("Self");
        self->appendField(list, self, nullptr);
        self->appendField(integer, nullptr, "x");
        RecordDef* a = schema.createRecord("A");
        RecordDef* b = schema.createRecord("B");
        a->appendField(list, b, nullptr);
        b->appendField(list, a, nullptr);
        b->appendField(integer, nullptr, "inB");
    }
    Schema schema;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Fixture fixture;
    const char* text = reinterpret_cast<const char*>(data);
    for (int r = 0; r < fixture.schema.numRecords(); ++r) {
        const RecordDef* record = fixture.schema.record(r);
        const int index = record->fieldIndexByName(text, size);
        check(index >= -1 && index < record->numFields());
        if (index >= 0 && std::memchr(text, 0, size)) {
            check(false);  // a NUL matches nothing
        }
    }
    return 0;
}
