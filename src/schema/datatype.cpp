/*
 * Maps a code to a string literal, which lives as long as the program and is not freed by the
 * caller; a code without a case, such as DECIMAL, gives null, so test before printing.
 */
#include "src/schema/datatype.h"

namespace qvlink {

const char* dataTypeName(int code)
{
    switch (code) {
      case DataType::BOOL: return "BOOL";
      case DataType::CHAR: return "CHAR";
      case DataType::BYTE: return "BYTE";
      case DataType::INT32: return "INT32";
      case DataType::INT64: return "INT64";
      case DataType::FLOAT32: return "FLOAT32";
      case DataType::FLOAT64: return "FLOAT64";
      case DataType::STRING: return "STRING";
      case DataType::BYTEARRAY: return "BYTEARRAY";
      case DataType::DATE: return "DATE";
      case DataType::TIME: return "TIME";
      case DataType::DATETIME: return "DATETIME";
      default: return nullptr;
    }
}

}  // namespace qvlink
