#ifndef TESTS_FOUNDATION_CODEC_AGGREGATETEXT_TESTSCHEMA_H
#define TESTS_FOUNDATION_CODEC_AGGREGATETEXT_TESTSCHEMA_H

// The schema the JSON and XML aggregate decoders are tested over:
//
//   Root   b BOOL, c CHAR, s SHORT, i INT, l INT64, f FLOAT, d DOUBLE,
//          str STRING, dt DATE, tm TIME, dtm DATETIME, ia INT_ARRAY,
//          ca CHAR_ARRAY, sa STRING_ARRAY, e INT (Color), ea INT_ARRAY
//          (Color), a LIST (Inner), t TABLE (Inner), ch CHOICE (Pick),
//          cha CHOICE_ARRAY (Pick), ni INT nullable, li INT_ARRAY list,
//          at INT attribute, ed INT (Color) decimal, na INT_ARRAY nillable,
//          nn LIST (Inner) nullable and nillable, dec DECIMAL64, dtz DATETZ,
//          tmz TIMETZ, dtmz DATETIMETZ, da DOUBLE_ARRAY, bl BOOL_ARRAY list,
//          hx CHAR_ARRAY hex, cyc LIST (CycS) nullable
//   Inner  b INT, x STRING, txt STRING simple content
//   Pick   n INT, m STRING, p LIST (Inner)
//   Nest   n LIST (Nest, nullable), k TABLE (Nest), v INT
//   Color  B = 0, A = 1, C = 2
//
// and two records whose unnamed untagged members lead into each other,
// both with a way to the record T holding "a": CycR (S, T) and CycS
// (R, T).

#include <memory>

#include "foundation/codec/formattingmode.h"
#include "foundation/selfdesc/aggregate.h"
#include "foundation/selfdesc/elemtype.h"
#include "foundation/selfdesc/schema.h"

namespace aggregate_text_test {

using qvlink::foundation::FormattingMode;
using qvlink::foundation::selfdesc::Aggregate;
using qvlink::foundation::selfdesc::AggregateRaw;
using qvlink::foundation::selfdesc::ElemType;
using qvlink::foundation::selfdesc::EnumerationDef;
using qvlink::foundation::selfdesc::FieldSpec;
using qvlink::foundation::selfdesc::RecordDef;
using qvlink::foundation::selfdesc::Schema;

inline FieldSpec spec(int type, int mode = 0, bool nullable = false)
{
    FieldSpec result(type);
    result.setFormattingMode(mode);
    if (nullable) {
        result.setFlags(result.flags() | FieldSpec::k_NULLABLE);
    }
    return result;
}

inline std::shared_ptr<const Schema> makeSchema()
{
    auto schema = std::make_shared<Schema>();
    EnumerationDef* color = schema->createEnumeration("Color");
    color->addEnumerator("B", 0);
    color->addEnumerator("A", 1);
    color->addEnumerator("C", 2);

    RecordDef* inner = schema->createRecord("Inner");
    inner->appendField(spec(ElemType::INT), nullptr, "b");
    inner->appendField(spec(ElemType::STRING), nullptr, "x");
    inner->appendField(spec(ElemType::STRING, FormattingMode::SIMPLE_CONTENT), nullptr, "txt");

    RecordDef* pick = schema->createRecord("Pick", RecordDef::CHOICE);
    pick->appendField(spec(ElemType::INT), nullptr, "n");
    pick->appendField(spec(ElemType::STRING), nullptr, "m");
    pick->appendField(spec(ElemType::LIST), inner, "p");

    RecordDef* root = schema->createRecord("Root");
    root->appendField(spec(ElemType::BOOL), nullptr, "b");
    root->appendField(spec(ElemType::CHAR), nullptr, "c");
    root->appendField(spec(ElemType::SHORT), nullptr, "s");
    root->appendField(spec(ElemType::INT), nullptr, "i");
    root->appendField(spec(ElemType::INT64), nullptr, "l");
    root->appendField(spec(ElemType::FLOAT), nullptr, "f");
    root->appendField(spec(ElemType::DOUBLE), nullptr, "d");
    root->appendField(spec(ElemType::STRING), nullptr, "str");
    root->appendField(spec(ElemType::DATE), nullptr, "dt");
    root->appendField(spec(ElemType::TIME), nullptr, "tm");
    root->appendField(spec(ElemType::DATETIME), nullptr, "dtm");
    root->appendField(spec(ElemType::INT_ARRAY), nullptr, "ia");
    root->appendField(spec(ElemType::CHAR_ARRAY), nullptr, "ca");
    root->appendField(spec(ElemType::STRING_ARRAY), nullptr, "sa");
    root->appendField(spec(ElemType::INT), color, "e");
    root->appendField(spec(ElemType::INT_ARRAY), color, "ea");
    root->appendField(spec(ElemType::LIST), inner, "a");
    root->appendField(spec(ElemType::TABLE), inner, "t");
    root->appendField(spec(ElemType::CHOICE), pick, "ch");
    root->appendField(spec(ElemType::CHOICE_ARRAY), pick, "cha");
    root->appendField(spec(ElemType::INT, 0, true), nullptr, "ni");
    root->appendField(spec(ElemType::INT_ARRAY, FormattingMode::LIST), nullptr, "li");
    root->appendField(spec(ElemType::INT, FormattingMode::IS_ATTRIBUTE), nullptr, "at");
    root->appendField(spec(ElemType::INT, FormattingMode::DEC), color, "ed");
    root->appendField(spec(ElemType::INT_ARRAY, FormattingMode::NILLABLE), nullptr, "na");
    root->appendField(spec(ElemType::LIST, FormattingMode::NILLABLE, true), inner, "nn");
    root->appendField(spec(ElemType::DECIMAL64), nullptr, "dec");
    root->appendField(spec(ElemType::DATETZ), nullptr, "dtz");
    root->appendField(spec(ElemType::TIMETZ), nullptr, "tmz");
    root->appendField(spec(ElemType::DATETIMETZ), nullptr, "dtmz");
    root->appendField(spec(ElemType::DOUBLE_ARRAY), nullptr, "da");
    root->appendField(spec(ElemType::BOOL_ARRAY, FormattingMode::LIST), nullptr, "bl");
    root->appendField(spec(ElemType::CHAR_ARRAY, FormattingMode::HEX), nullptr, "hx");

    RecordDef* nest = schema->createRecord("Nest");
    nest->appendField(spec(ElemType::LIST), nest, "n");
    nest->appendField(spec(ElemType::TABLE), nest, "k");
    nest->appendField(spec(ElemType::INT), nullptr, "v");

    RecordDef* t = schema->createRecord("T");
    t->appendField(spec(ElemType::INT), nullptr, "a");
    RecordDef* cycR = schema->createRecord("CycR");
    RecordDef* cycS = schema->createRecord("CycS");
    const FieldSpec untagged = spec(ElemType::LIST, FormattingMode::UNTAGGED, true);
    cycR->appendField(untagged, cycS, nullptr);
    cycR->appendField(untagged, t, nullptr);
    cycS->appendField(untagged, cycR, nullptr);
    cycS->appendField(untagged, t, nullptr);
    root->appendField(spec(ElemType::LIST, 0, true), cycS, "cyc");
    return schema;
}

// The INT "a" that a CycS value holds on its path R (member 0), then T
// (member 1), then "a" (member 0); -1 when a step of it is missing.
inline int cycPathValue(const AggregateRaw& cycS)
{
    AggregateRaw r;
    AggregateRaw t;
    AggregateRaw a;
    qvlink::foundation::selfdesc::ErrorAttributes error;
    if (cycS.fieldByIndex(&r, &error, 0) != 0 || r.fieldByIndex(&t, &error, 1) != 0 ||
        t.fieldByIndex(&a, &error, 0) != 0) {
        return -1;
    }
    return a.asInt();
}

}  // namespace aggregate_text_test

#endif
