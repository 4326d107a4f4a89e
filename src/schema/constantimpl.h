#ifndef SRC_SCHEMA_CONSTANTIMPL_H
#define SRC_SCHEMA_CONSTANTIMPL_H

// `ConstantImpl`: one named constant of an enumeration type, with the value
// of its data type: BOOL a bool, CHAR a char, INT32 and INT64 signed
// integers, FLOAT32 and FLOAT64 floats, DATE, TIME and DATETIME a
// `HighPrecisionDatetime`, STRING a text. Its `index` is its position in
// the list that holds it (set when the list adds it, 0 before). Copying a
// constant copies every field.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "src/common/datetimeutil.h"
#include "src/common/name.h"

namespace qvlink {

class ConstantImpl {
  public:
    // The alternatives in the order of the data types they serve.
    using Value = std::variant<bool, char, std::int32_t, std::int64_t, float, double,
                               HighPrecisionDatetime, std::string>;

    ConstantImpl(Name name, std::string_view description, bool value, int status);
    ConstantImpl(Name name, std::string_view description, char value, int status);
    ConstantImpl(Name name, std::string_view description, std::int32_t value, int status);
    ConstantImpl(Name name, std::string_view description, std::int64_t value, int status);
    ConstantImpl(Name name, std::string_view description, float value, int status);
    ConstantImpl(Name name, std::string_view description, double value, int status);
    // `datatype` is DATE (10), TIME (11) or DATETIME (13).
    ConstantImpl(Name name, std::string_view description, const HighPrecisionDatetime& value,
                 int status, int datatype);
    ConstantImpl(Name name, std::string_view description, std::string value, int status);
    // A text value (without this overload a literal would make a bool).
    ConstantImpl(Name name, std::string_view description, const char* value, int status);

    int datatype() const { return d_datatype; }
    Name name() const { return d_name; }
    const std::string& description() const { return d_description; }
    int status() const { return d_status; }
    int index() const { return d_index; }
    void* userData() const { return d_userData_p; }
    void setUserData(void* userData) { d_userData_p = userData; }
    const Value& value() const { return d_value; }

    // The value as its alternative; each requires the matching data type.
    bool boolValue() const { return std::get<bool>(d_value); }
    char charValue() const { return std::get<char>(d_value); }
    std::int32_t int32Value() const { return std::get<std::int32_t>(d_value); }
    std::int64_t int64Value() const { return std::get<std::int64_t>(d_value); }
    float float32Value() const { return std::get<float>(d_value); }
    double float64Value() const { return std::get<double>(d_value); }
    const HighPrecisionDatetime& datetimeValue() const
    {
        return std::get<HighPrecisionDatetime>(d_value);
    }
    const std::string& stringValue() const { return std::get<std::string>(d_value); }

  private:
    friend class ConstantListImpl;

    ConstantImpl(int datatype, Name name, std::string_view description, Value value, int status);

    int d_datatype;
    Name d_name;
    std::string d_description;
    int d_status;
    int d_index = 0;
    void* d_userData_p = nullptr;
    Value d_value;
};

}  // namespace qvlink

#endif
