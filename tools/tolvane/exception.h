#ifndef TOOLS_TOLVANE_EXCEPTION_H
#define TOOLS_TOLVANE_EXCEPTION_H

// The exceptions of the program's wrapper classes over the C interface, and
// the conversion of a non-zero result code of a C function into one of them.

#include <exception>
#include <string>

namespace qvlink::tolvane {

// The base of every wrapper exception: one description, the library's
// last-error text of the failed call.
class Exception : public std::exception {
  public:
    explicit Exception(std::string description) : d_description(std::move(description)) {}
    ~Exception() override = default;
    const char* what() const noexcept override { return d_description.c_str(); }

  private:
    std::string d_description;
};

#define TOLVANE_DECLARE_EXCEPTION(NAME)                                                \
    class NAME : public Exception {                                                    \
      public:                                                                          \
        explicit NAME(std::string description) : Exception(std::move(description)) {} \
    }

TOLVANE_DECLARE_EXCEPTION(DuplicateCorrelationIdException);
TOLVANE_DECLARE_EXCEPTION(InvalidStateException);
TOLVANE_DECLARE_EXCEPTION(InvalidArgumentException);
TOLVANE_DECLARE_EXCEPTION(InvalidConversionException);
TOLVANE_DECLARE_EXCEPTION(IndexOutOfRangeException);
TOLVANE_DECLARE_EXCEPTION(FieldNotFoundException);
TOLVANE_DECLARE_EXCEPTION(UnsupportedOperationException);
TOLVANE_DECLARE_EXCEPTION(NotFoundException);

#undef TOLVANE_DECLARE_EXCEPTION

// Throws the exception of `code`'s class (bits 16-23), described by the
// library's last-error text for `code` ("Unknown" when it has none): the
// duplicate-correlation-id code first, then 1 invalid state, 2 invalid
// argument, 4 invalid conversion, 5 index out of range, 6 not found,
// 7 field not found, 8 unsupported operation; any other class a plain
// `Exception`.
[[noreturn]] void throwForErrorCode(int code);

// The same with the library's text given: null stands for no text.
[[noreturn]] void throwForErrorCode(int code, const char* libraryText);

// Calls `throwForErrorCode` when `code` is not 0.
inline void throwOnError(int code)
{
    if (code != 0) {
        throwForErrorCode(code);
    }
}

}  // namespace qvlink::tolvane

#endif
