#include "tools/tolvane/exception.h"

#include "src/common/errorutil.h"

namespace qvlink::tolvane {

void throwForErrorCode(int code)
{
    throwForErrorCode(code, qvlink_getLastErrorDescription(code));
}

void throwForErrorCode(int code, const char* libraryText)
{
    std::string description = libraryText ? libraryText : "Unknown";
    if (code == QVLINK_ERROR_DUPLICATE_CORRELATIONID) {
        throw DuplicateCorrelationIdException(std::move(description));
    }
    switch (code & 0xff0000) {
      case 0x10000:
        throw InvalidStateException(std::move(description));
      case 0x20000:
        throw InvalidArgumentException(std::move(description));
      case 0x40000:
        throw InvalidConversionException(std::move(description));
      case 0x50000:
        throw IndexOutOfRangeException(std::move(description));
      case 0x60000:
        throw NotFoundException(std::move(description));
      case 0x70000:
        throw FieldNotFoundException(std::move(description));
      case 0x80000:
        throw UnsupportedOperationException(std::move(description));
      default:
        throw Exception(std::move(description));
    }
}

}  // namespace qvlink::tolvane
