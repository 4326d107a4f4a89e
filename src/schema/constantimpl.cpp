/*
 * Builds constants so that the type of the value passed picks the data type stored beside it. Each
 * public constructor wraps its value in the variant and delegates to the private one, which fills
 * the fields. The typed accessors rely on the two agreeing.
 */
#include "src/schema/constantimpl.h"

#include <utility>

#include "src/schema/datatype.h"

namespace qvlink {

// Does not compare `datatype` with the alternative in `value`; a mismatch shows only later, when
// an accessor's std::get throws std::bad_variant_access.
ConstantImpl::ConstantImpl(int datatype, Name name, std::string_view description, Value value,
                           int status)
: d_datatype(datatype), d_name(name), d_description(description), d_status(status),
  d_value(std::move(value))
{
}

ConstantImpl::ConstantImpl(Name name, std::string_view description, bool value, int status)
: ConstantImpl(DataType::BOOL, name, description, Value(value), status)
{
}

ConstantImpl::ConstantImpl(Name name, std::string_view description, char value, int status)
: ConstantImpl(DataType::CHAR, name, description, Value(value), status)
{
}

ConstantImpl::ConstantImpl(Name name, std::string_view description, std::int32_t value, int status)
: ConstantImpl(DataType::INT32, name, description, Value(value), status)
{
}

// An INT64 5 and an INT32 5 hold different alternatives, so a list's lookup by value does not take
// one for the other.
ConstantImpl::ConstantImpl(Name name, std::string_view description, std::int64_t value, int status)
: ConstantImpl(DataType::INT64, name, description, Value(value), status)
{
}

ConstantImpl::ConstantImpl(Name name, std::string_view description, float value, int status)
: ConstantImpl(DataType::FLOAT32, name, description, Value(value), status)
{
}

ConstantImpl::ConstantImpl(Name name, std::string_view description, double value, int status)
: ConstantImpl(DataType::FLOAT64, name, description, Value(value), status)
{
}

// One alternative serves three data types, so the caller has to name the one meant.
ConstantImpl::ConstantImpl(Name name, std::string_view description,
                           const HighPrecisionDatetime& value, int status, int datatype)
: ConstantImpl(datatype, name, description, Value(value), status)
{
}

ConstantImpl::ConstantImpl(Name name, std::string_view description, std::string value,
                           int status)
: ConstantImpl(DataType::STRING, name, description, Value(std::move(value)), status)
{
}

// `value` must not be null and must end in a null character; the text is copied.
ConstantImpl::ConstantImpl(Name name, std::string_view description, const char* value,
                           int status)
: ConstantImpl(DataType::STRING, name, description, Value(std::string(value)), status)
{
}

}  // namespace qvlink
