// Holds arbitrary bytes as a self-describing STRING and converts it to
// every target: no crash, no undefined behaviour and no read past the text
// (the build runs under AddressSanitizer and UndefinedBehaviorSanitizer;
// the text is copied into a block of its own exact size). The results must
// also agree with each other where the rules tie them together.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/selfdesc/elemconversion.h"
#include "foundation/selfdesc/elemtype.h"
#include "foundation/selfdesc/valuestring.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using qvlink::foundation::selfdesc::ElemType;
    namespace sd = qvlink::foundation::selfdesc;

    const sd::ValueString text(std::string_view(reinterpret_cast<const char*>(data), size));
    const void* source = &text;
    const int type = ElemType::STRING;

    bool b;
    char c;
    std::int32_t i;
    std::int64_t l;
    float f;
    double d;
    qvlink::foundation::Date date;
    qvlink::foundation::Datetime datetime;
    qvlink::foundation::Time time;
    std::string s;
    sd::convertToBool(&b, source, type);
    sd::convertToChar(&c, source, type);
    const int intRc = sd::convertToInt(&i, source, type);
    sd::convertToInt64(&l, source, type);
    const int floatRc = sd::convertToFloat(&f, source, type);
    const int doubleRc = sd::convertToDouble(&d, source, type);
    sd::convertToDate(&date, source, type);
    sd::convertToDatetime(&datetime, source, type);
    sd::convertToTime(&time, source, type);
    if (sd::convertToString(&s, source, type) != 0 || s != text.view()) {
        std::abort();
    }
    // FLOAT and DOUBLE read the text the same way; a text INT reads has
    // digits DOUBLE reads too.
    if (floatRc != doubleRc || (intRc == 0 && doubleRc != 0)) {
        std::abort();
    }
    return 0;
}
