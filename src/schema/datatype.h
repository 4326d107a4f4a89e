#ifndef SRC_SCHEMA_DATATYPE_H
#define SRC_SCHEMA_DATATYPE_H

// The data type codes of schema element and type definitions, the status
// values of the service-definition format, and the printed names of the
// data types that have one. The codes are those of the C interface.

#include "include/qvlink/qvlink.h"

namespace qvlink {

struct DataType {
    enum Value : int {
        BOOL = QVLINK_DATATYPE_BOOL,
        CHAR = QVLINK_DATATYPE_CHAR,
        BYTE = QVLINK_DATATYPE_BYTE,
        INT32 = QVLINK_DATATYPE_INT32,
        INT64 = QVLINK_DATATYPE_INT64,
        FLOAT32 = QVLINK_DATATYPE_FLOAT32,
        FLOAT64 = QVLINK_DATATYPE_FLOAT64,
        STRING = QVLINK_DATATYPE_STRING,
        BYTEARRAY = QVLINK_DATATYPE_BYTEARRAY,
        DATE = QVLINK_DATATYPE_DATE,
        TIME = QVLINK_DATATYPE_TIME,
        DECIMAL = QVLINK_DATATYPE_DECIMAL,
        DATETIME = QVLINK_DATATYPE_DATETIME,
        ENUMERATION = QVLINK_DATATYPE_ENUMERATION,
        SEQUENCE = QVLINK_DATATYPE_SEQUENCE,
        CHOICE = QVLINK_DATATYPE_CHOICE,
        CORRELATION_ID = QVLINK_DATATYPE_CORRELATION_ID,
    };
};

struct SchemaStatus {
    enum Value : int {
        ACTIVE = QVLINK_SCHEMASTATUS_ACTIVE,
        DEPRECATED = QVLINK_SCHEMASTATUS_DEPRECATED,
        INACTIVE = QVLINK_SCHEMASTATUS_INACTIVE,
        PENDING_DEPRECATION = QVLINK_SCHEMASTATUS_PENDING_DEPRECATION,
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
