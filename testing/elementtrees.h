#ifndef TESTING_ELEMENTTREES_H
#define TESTING_ELEMENTTREES_H

// Small schemas and real element trees over them for tests:
//  - `ElementSchema` makes simple, sequence and choice types and root
//    definitions, owning all of them (a member's id is its own, or its
//    position + 1); member names listed in `d_missing`
//    are left out of the complex types made afterwards (a schema that
//    lacks an element);
//  - `makeRoot` makes a `FieldImpl` over a root definition that keeps its
//    schema alive (elements read their definitions until they are
//    destroyed);
//  - `describe` writes an element tree compactly as
//    name[=value][=[value,value]][{child child}], children in creation
//    order, texts unquoted.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/common/name.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/ielement.h"
#include "src/schema/constantimpl.h"
#include "src/schema/constantlistimpl.h"
#include "src/schema/datatype.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/schema/schematypedefimpl.h"

namespace testing_support {

class ElementSchema {
  public:
    struct Member {
        const char* d_name;
        qvlink::SchemaTypeDefImpl* d_type;
        bool d_array = false;
        std::uint64_t d_minValues = 0;  // above 0: a required member
        bool d_nillable = false;
        int d_id = 0;  // the member's id; 0: its position among the members + 1
    };

    // The type of the simple data type `datatype` (one per data type).
    qvlink::SchemaTypeDefImpl* simple(int datatype)
    {
        std::unique_ptr<qvlink::SchemaTypeDefImpl>& type = d_simpleTypes[datatype];
        if (!type) {
            const char* name = qvlink::dataTypeName(datatype);
            type = std::make_unique<qvlink::SchemaTypeDefImpl>(
                datatype, qvlink::Name(name ? name : "simple"), "", qvlink::SchemaStatus::ACTIVE);
        }
        return type.get();
    }

    // A SEQUENCE (or, with `datatype`, CHOICE) type named `name` with
    // `members` in order, except those named in `d_missing`.
    qvlink::SchemaTypeDefImpl* complex(const char* name, const std::vector<Member>& members,
                                       int datatype = qvlink::DataType::SEQUENCE)
    {
        d_types.push_back(std::make_unique<qvlink::SchemaTypeDefImpl>(
            datatype, qvlink::Name(name), "", qvlink::SchemaStatus::ACTIVE));
        qvlink::SchemaTypeDefImpl* type = d_types.back().get();
        int index = 0;
        for (const Member& member : members) {
            if (d_missing.count(member.d_name) != 0) {
                continue;
            }
            auto definition = std::make_shared<qvlink::SchemaFieldDefImpl>(
                qvlink::Name(member.d_name), member.d_id != 0 ? member.d_id : index + 1, index,
                member.d_type, "",
                member.d_minValues,
                member.d_array ? qvlink::SchemaFieldDefImpl::k_UNBOUNDED : 1,
                qvlink::SchemaStatus::ACTIVE, member.d_nillable, nullptr, nullptr);
            std::string error;
            if (type->addElementDefinition(definition, &error) != 0) {
                throw std::logic_error("bad test schema: " + error);
            }
            ++index;
        }
        return type;
    }

    // An ENUMERATION type named `name` whose constants are the texts
    // `names` (STRING constants, by position) or, with `values`, INT32
    // constants named `names` holding `values`.
    qvlink::SchemaTypeDefImpl* enumeration(const char* name,
                                           const std::vector<const char*>& names,
                                           const std::vector<std::int32_t>* values = nullptr)
    {
        d_types.push_back(std::make_unique<qvlink::SchemaTypeDefImpl>(
            qvlink::DataType::ENUMERATION, qvlink::Name(name), "", qvlink::SchemaStatus::ACTIVE,
            values ? int(qvlink::DataType::INT32) : int(qvlink::DataType::STRING)));
        qvlink::SchemaTypeDefImpl* type = d_types.back().get();
        for (std::size_t i = 0; i < names.size(); ++i) {
            const qvlink::Name constant(names[i]);
            const int status = qvlink::SchemaStatus::ACTIVE;
            const int added =
                values ? type->enumeration()->add(
                             qvlink::ConstantImpl(constant, "", (*values)[i], status))
                       : type->enumeration()->add(
                             qvlink::ConstantImpl(constant, "", names[i], status));
            if (added != 0) {
                throw std::logic_error("bad test enumeration");
            }
        }
        return type;
    }

    // A definition of a root element named `name` over `type` (an array of
    // them with `array`).
    const qvlink::SchemaFieldDefImpl* root(const char* name, qvlink::SchemaTypeDefImpl* type,
                                           bool array = false)
    {
        d_roots.push_back(std::make_unique<qvlink::SchemaFieldDefImpl>(
            qvlink::Name(name), 0, 0, type, "", 1,
            array ? qvlink::SchemaFieldDefImpl::k_UNBOUNDED : 1, qvlink::SchemaStatus::ACTIVE,
            false, nullptr, nullptr));
        return d_roots.back().get();
    }

    // Member names left out of the complex types made from now on.
    std::set<std::string> d_missing;

  private:
    std::map<int, std::unique_ptr<qvlink::SchemaTypeDefImpl>> d_simpleTypes;
    std::vector<std::unique_ptr<qvlink::SchemaTypeDefImpl>> d_types;
    std::vector<std::unique_ptr<qvlink::SchemaFieldDefImpl>> d_roots;
};

// A root element over `definition` (of `schema`), writable unless
// `readOnly`; it keeps `schema` alive.
inline std::shared_ptr<qvlink::FieldImpl> makeRoot(const std::shared_ptr<ElementSchema>& schema,
                                                   const qvlink::SchemaFieldDefImpl* definition,
                                                   bool readOnly = false)
{
    struct Holder {
        Holder(std::shared_ptr<ElementSchema> schema, const qvlink::SchemaFieldDefImpl* definition,
               bool readOnly)
        : d_schema(std::move(schema))
        , d_field(definition, readOnly)
        {
        }
        std::shared_ptr<ElementSchema> d_schema;
        qvlink::FieldImpl d_field;
    };
    auto holder = std::make_shared<Holder>(schema, definition, readOnly);
    return std::shared_ptr<qvlink::FieldImpl>(holder, &holder->d_field);
}

// The value at `index` of a simple element as text ("?" when it cannot be
// read).
inline std::string valueText(const qvlink::IElement& element, std::uint32_t index)
{
    const char* text = nullptr;
    std::size_t length = 0;
    if (element.getValueAsString(&text, &length, index) != 0) {
        return "?";
    }
    return std::string(text, length);
}

inline void describe(std::ostream& stream, const qvlink::IElement& element)
{
    stream << element.definition()->name().view();
    const bool complex = element.datatype() == qvlink::DataType::SEQUENCE ||
                         element.datatype() == qvlink::DataType::CHOICE;
    if (element.isArray()) {
        if (element.numValues() == 0) {
            return;
        }
        stream << "=[";
        for (std::uint32_t i = 0; i < element.numValues(); ++i) {
            stream << (i ? "," : "");
            qvlink::IElement* item = nullptr;
            if (complex && element.getValueAsElement(&item, i) == 0) {
                describe(stream, *item);
            }
            else {
                stream << valueText(element, i);
            }
        }
        stream << "]";
        return;
    }
    if (!complex) {
        if (!element.isNull()) {
            stream << "=" << valueText(element, 0);
        }
        return;
    }
    if (element.numElements() == 0) {
        return;
    }
    stream << "{";
    for (std::uint32_t i = 0; i < element.numElements(); ++i) {
        const qvlink::IElement* child = nullptr;
        if (element.getElementAt(&child, i) == 0) {
            stream << (i ? " " : "");
            describe(stream, *child);
        }
    }
    stream << "}";
}

inline std::string describe(const qvlink::IElement& element)
{
    std::ostringstream stream;
    describe(stream, element);
    return stream.str();
}

}  // namespace testing_support

#endif
