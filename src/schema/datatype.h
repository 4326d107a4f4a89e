#ifndef SRC_SCHEMA_DATATYPE_H
#define SRC_SCHEMA_DATATYPE_H

// The data type codes of schema element and type definitions, the status
// values of the service-definition format, and the printed names of the
// data types that have one.

namespace qvlink {

struct DataType {
    enum Value : int {
        BOOL = 1,
        CHAR = 2,
        BYTE = 3,
        INT32 = 4,
        INT64 = 5,
        FLOAT32 = 6,
        FLOAT64 = 7,
        STRING = 8,
        BYTEARRAY = 9,
        DATE = 10,
        TIME = 11,
        DECIMAL = 12,
        DATETIME = 13,
        ENUMERATION = 14,
        SEQUENCE = 15,
        CHOICE = 16,
        CORRELATION_ID = 17,
    };
};

struct SchemaStatus {
    enum Value : int {
        ACTIVE = 0,
        DEPRECATED = 1,
        INACTIVE = 2,
        PENDING_DEPRECATION = 3,
    };
};

// The name of a data type code: "BOOL", "CHAR", "BYTE", "INT32", "INT64",
// "FLOAT32", "FLOAT64", "STRING", "BYTEARRAY", "DATE", "TIME" and "DATETIME"
// for 1 to 11 and 13; null for every other code (DECIMAL, the enumeration,
// sequence, choice and correlation id codes, and unknown codes), which the
// schema print handles itself.
const char* dataTypeName(int code);

}  // namespace qvlink

#endif
