/*
 * Builds a schema constant from a typed value, with one constructor per value type. The overload
 * chosen by the argument's type fixes the datatype code stored beside the value, so the two agree
 * without the caller naming the code. The date and time overload is the exception and takes its
 * code as an argument.
 */
#include "src/qvlink_constantimpl.h"

#include <utility>

#include "src/qvlink_datatype.h"

namespace qvlink {

ConstantImpl::ConstantImpl(Name name, std::string_view description, bool value, int status)
: d_datatype(DataType::BOOL), d_name(name), d_description(description), d_status(status),
  d_value(value)
{
}

ConstantImpl::ConstantImpl(Name name, std::string_view description, char value, int status)
: d_datatype(DataType::CHAR), d_name(name), d_description(description), d_status(status),
  d_value(value)
{
}

ConstantImpl::ConstantImpl(Name name, std::string_view description, std::int32_t value,
                           int status)
: d_datatype(DataType::INT32), d_name(name), d_description(description), d_status(status),
  d_value(value)
{
}

ConstantImpl::ConstantImpl(Name name, std::string_view description, std::int64_t value,
                           int status)
: d_datatype(DataType::INT64), d_name(name), d_description(description), d_status(status),
  d_value(value)
{
}

ConstantImpl::ConstantImpl(Name name, std::string_view description, float value, int status)
: d_datatype(DataType::FLOAT32), d_name(name), d_description(description), d_status(status),
  d_value(value)
{
}

ConstantImpl::ConstantImpl(Name name, std::string_view description, double value, int status)
: d_datatype(DataType::FLOAT64), d_name(name), d_description(description), d_status(status),
  d_value(value)
{
}

// The datatype is stored as given, with no check here, so the caller must pass a code that suits a
// HighPrecisionDatetime value.
ConstantImpl::ConstantImpl(Name name, std::string_view description,
                           const HighPrecisionDatetime& value, int status, int datatype)
: d_datatype(datatype), d_name(name), d_description(description), d_status(status),
  d_value(value)
{
}

// Taken by value and moved, so a temporary string is not copied again.
ConstantImpl::ConstantImpl(Name name, std::string_view description, std::string value,
                           int status)
: d_datatype(DataType::STRING), d_name(name), d_description(description), d_status(status),
  d_value(std::move(value))
{
}

// Without this overload a string literal would select the bool constructor, since pointer to bool
// is a built-in conversion and beats the one to std::string. The value must not be null.
ConstantImpl::ConstantImpl(Name name, std::string_view description, const char* value,
                           int status)
: ConstantImpl(name, description, std::string(value), status)
{
}

}  // namespace qvlink
