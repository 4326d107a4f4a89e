/*
 * Turns a result code of the C interface into a thrown exception. The one-argument form fetches
 * the library's text for the code and passes it to the other form, which picks the type; neither
 * returns.
 */
#include "tools/tolvane/exception.h"

#include "include/qvlink/qvlink.h"

namespace qvlink::tolvane {

void throwForErrorCode(int code)
{
    throwForErrorCode(code, qvlink_getLastErrorDescription(code));
}

void throwForErrorCode(int code, const char* libraryText)
{
    // The text is copied into a string, so the exception does not depend on the library's pointer.
    std::string description = libraryText ? libraryText : "Unknown";
    // Compared whole before the switch: 0x20005 has class 2 and would otherwise become an
    // InvalidArgumentException.
    if (code == QVLINK_ERROR_DUPLICATE_CORRELATIONID) {
        throw DuplicateCorrelationIdException(std::move(description));
    }
    switch (code & QVLINK_ERROR_CLASS_MASK) {
      case QVLINK_ERROR_CLASS_ILLEGAL_STATE:
        throw InvalidStateException(std::move(description));
      case QVLINK_ERROR_CLASS_INVALID_ARG:
        throw InvalidArgumentException(std::move(description));
      case QVLINK_ERROR_CLASS_INVALID_CONVERSION:
        throw InvalidConversionException(std::move(description));
      case QVLINK_ERROR_CLASS_INDEX_OUT_OF_RANGE:
        throw IndexOutOfRangeException(std::move(description));
      case QVLINK_ERROR_CLASS_NOT_FOUND:
        throw NotFoundException(std::move(description));
      case QVLINK_ERROR_CLASS_FIELD_NOT_FOUND:
        throw FieldNotFoundException(std::move(description));
      case QVLINK_ERROR_CLASS_UNSUPPORTED_OPERATION:
        throw UnsupportedOperationException(std::move(description));
      // Class 3, as in 0x3000e, ends here.
      default:
        throw Exception(std::move(description));
    }
}

}  // namespace qvlink::tolvane
