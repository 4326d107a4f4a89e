#ifndef TESTS_FOUNDATION_SELFDESC_AGGREGATEFIXTURE_H
#define TESTS_FOUNDATION_SELFDESC_AGGREGATEFIXTURE_H

// The schema the aggregate tests share:
//
//  enumeration "Color": RED 3, GREEN 5
//  SEQUENCE "R":   "a" INT (default 5), "b" STRING of Color, "c" INT_ARRAY
//  CHOICE "C":     "x" INT (default 7), "y" STRING, "z" LIST of R
//  CHOICE "D":     "u" INT, "v" STRING
//  SEQUENCE "P":   (unnamed) CHOICE of C, (unnamed) CHOICE of D
//  SEQUENCE "T":   "depth" INT, (unnamed) CHOICE of C
//  SEQUENCE "S":   "title" STRING, (unnamed) LIST of T
//  SEQUENCE (no name) "anon": "n" INT
//  SEQUENCE "One": (unnamed) INT (default 9)
//  SEQUENCE "Top", every kind of field the tests reach:
//     "i"        INT, default 5, not nullable
//     "j"        INT, no default, nullable
//     "e"        INT of Color, nullable
//     "s"        STRING of Color, nullable
//     "d"        DATE
//     "ia"       INT_ARRAY, default -1 (its items' fill)
//     "ib"       INT_ARRAY of Color, no default, nullable
//     "da"       DECIMAL64_ARRAY
//     "r"        LIST of R, nullable
//     "rows"     TABLE of R, nullable, mode NILLABLE
//     "plain"    TABLE of R, not nullable
//     "mixed"    TABLE of R, mode NILLABLE | DEC (counts as non-nillable)
//     "ones"     TABLE of One
//     "ch"       CHOICE of C
//     "chs"      CHOICE_ARRAY of C, mode NILLABLE
//     "chp"      CHOICE_ARRAY of C, not nillable
//     "nameless" LIST of the unnamed record
//     "p"        LIST of P
//     "sv"       LIST of S
//  SEQUENCE "Ided": "first" INT id 10, "second" STRING id 20
//
// The cyclic part (SEQUENCE "CycleA" and "CycleB" each hold the other as
// an unnamed LIST before an unnamed CHOICE that has "target"): looked up
// afresh at each level, "target" leads from CycleA into CycleB and from
// CycleB into CycleA, endlessly.
//  CHOICE "K":     "target" INT, "other" STRING
//  CHOICE "K2":    "target" INT
//  SEQUENCE "CycleA": (unnamed) LIST of CycleB, nullable; (unnamed) CHOICE of K2
//  SEQUENCE "CycleB": (unnamed) LIST of CycleA, nullable; (unnamed) CHOICE of K

#include <cstdint>
#include <memory>

#include "foundation/codec/formattingmode.h"
#include "foundation/selfdesc/elemtype.h"
#include "foundation/selfdesc/schema.h"
#include "foundation/selfdesc/typedescriptor.h"

namespace qvlink::selfdescTesting {

struct AggregateFixture {
    using ElemType = foundation::selfdesc::ElemType;
    using FieldSpec = foundation::selfdesc::FieldSpec;
    using RecordDef = foundation::selfdesc::RecordDef;
    using Schema = foundation::selfdesc::Schema;

    static FieldSpec spec(int type, int flags = FieldSpec::k_NO_DEFAULT, int mode = 0)
    {
        FieldSpec result(type);
        result.setFlags(flags);
        result.setFormattingMode(mode);
        return result;
    }

    // An INT (or INT_ARRAY) spec with a default value.
    static FieldSpec intWithDefault(int type, std::int32_t value, int flags = 0)
    {
        FieldSpec result(type);
        result.defaultValueRef().replaceValue(foundation::selfdesc::ConstElementRef(
            &value, foundation::selfdesc::descriptorFor(ElemType::INT)));
        result.setFlags(flags);
        return result;
    }

    static std::shared_ptr<Schema> make()
    {
        using foundation::FormattingMode;
        constexpr int nullable = FieldSpec::k_NULLABLE | FieldSpec::k_NO_DEFAULT;
        auto schema = std::make_shared<Schema>();
        Schema& s = *schema;

        auto* color = s.createEnumeration("Color");
        color->addEnumerator("RED", 3);
        color->addEnumerator("GREEN", 5);

        RecordDef* r = s.createRecord("R");
        r->appendField(intWithDefault(ElemType::INT, 5), nullptr, "a");
        r->appendField(spec(ElemType::STRING), color, "b");
        r->appendField(spec(ElemType::INT_ARRAY), nullptr, "c");

        RecordDef* c = s.createRecord("C", RecordDef::CHOICE);
        c->appendField(intWithDefault(ElemType::INT, 7), nullptr, "x");
        c->appendField(spec(ElemType::STRING), nullptr, "y");
        c->appendField(spec(ElemType::LIST), r, "z");

        RecordDef* d = s.createRecord("D", RecordDef::CHOICE);
        d->appendField(spec(ElemType::INT), nullptr, "u");
        d->appendField(spec(ElemType::STRING), nullptr, "v");

        RecordDef* p = s.createRecord("P");
        p->appendField(spec(ElemType::CHOICE), c, nullptr);
        p->appendField(spec(ElemType::CHOICE), d, nullptr);

        RecordDef* t = s.createRecord("T");
        t->appendField(spec(ElemType::INT), nullptr, "depth");
        t->appendField(spec(ElemType::CHOICE), c, nullptr);

        RecordDef* sv = s.createRecord("S");
        sv->appendField(spec(ElemType::STRING), nullptr, "title");
        sv->appendField(spec(ElemType::LIST), t, nullptr);

        RecordDef* anon = s.createRecord(nullptr);
        anon->appendField(spec(ElemType::INT), nullptr, "n");

        RecordDef* one = s.createRecord("One");
        one->appendField(intWithDefault(ElemType::INT, 9), nullptr, nullptr);

        RecordDef* top = s.createRecord("Top");
        top->appendField(intWithDefault(ElemType::INT, 5), nullptr, "i");
        top->appendField(spec(ElemType::INT, nullable), nullptr, "j");
        top->appendField(spec(ElemType::INT, nullable), color, "e");
        top->appendField(spec(ElemType::STRING, nullable), color, "s");
        top->appendField(spec(ElemType::DATE), nullptr, "d");
        top->appendField(intWithDefault(ElemType::INT_ARRAY, -1), nullptr, "ia");
        top->appendField(spec(ElemType::INT_ARRAY, nullable), color, "ib");
        top->appendField(spec(ElemType::DECIMAL64_ARRAY), nullptr, "da");
        top->appendField(spec(ElemType::LIST, nullable), r, "r");
        top->appendField(spec(ElemType::TABLE, nullable, FormattingMode::NILLABLE), r, "rows");
        top->appendField(spec(ElemType::TABLE), r, "plain");
        top->appendField(spec(ElemType::TABLE, FieldSpec::k_NO_DEFAULT,
                              FormattingMode::NILLABLE | FormattingMode::DEC),
                         r, "mixed");
        top->appendField(spec(ElemType::TABLE), one, "ones");
        top->appendField(spec(ElemType::CHOICE), c, "ch");
        top->appendField(spec(ElemType::CHOICE_ARRAY, FieldSpec::k_NO_DEFAULT,
                              FormattingMode::NILLABLE),
                         c, "chs");
        top->appendField(spec(ElemType::CHOICE_ARRAY), c, "chp");
        top->appendField(spec(ElemType::LIST), anon, "nameless");
        top->appendField(spec(ElemType::LIST), p, "p");
        top->appendField(spec(ElemType::LIST), sv, "sv");

        RecordDef* ided = s.createRecord("Ided");
        ided->appendField(spec(ElemType::INT), nullptr, "first", 10);
        ided->appendField(spec(ElemType::STRING), nullptr, "second", 20);

        RecordDef* k = s.createRecord("K", RecordDef::CHOICE);
        k->appendField(spec(ElemType::INT), nullptr, "target");
        k->appendField(spec(ElemType::STRING), nullptr, "other");
        RecordDef* k2 = s.createRecord("K2", RecordDef::CHOICE);
        k2->appendField(spec(ElemType::INT), nullptr, "target");
        RecordDef* x = s.createRecord("CycleA");
        RecordDef* y = s.createRecord("CycleB");
        x->appendField(spec(ElemType::LIST, nullable), y, nullptr);
        x->appendField(spec(ElemType::CHOICE), k2, nullptr);
        y->appendField(spec(ElemType::LIST, nullable), x, nullptr);
        y->appendField(spec(ElemType::CHOICE), k, nullptr);
        return schema;
    }
};

}  // namespace qvlink::selfdescTesting

#endif
