/*
 * Builds the outcome value of an operation, compares two of them and prints one. Both constructors
 * end in the five-argument one, which copies the views into owned strings and fills in an empty
 * category. Printing goes by the code alone and leaves out category and subcategory.
 */
#include "src/common/detailedresult.h"

#include <ostream>

#include "src/common/nameconstants.h"

namespace qvlink {

DetailedResult::DetailedResult()
: DetailedResult(0, "Success", SharedStrings::k_LOCAL, SharedStrings::k_UNCLASSIFIED)
{
}

DetailedResult::DetailedResult(int errorCode, std::string_view description,
                               std::string_view source, std::string_view category,
                               std::string_view subcategory)
: d_errorCode(errorCode)
, d_description(description)
, d_source(source)
, d_category(category.empty() ? std::string_view(SharedStrings::k_UNCLASSIFIED) : category)
, d_subcategory(subcategory)
{
}

const DetailedResult& DetailedResult::success()
{
    // Initialized once, on the first call, even when several threads arrive together.
    static const DetailedResult value;
    return value;
}

std::ostream& DetailedResult::print(std::ostream& stream) const
{
    if (d_errorCode == 0) {
        return stream << "OK";
    }
    return stream << d_errorCode << " (" << d_description << "), source " << d_source;
}

bool operator==(const DetailedResult& lhs, const DetailedResult& rhs)
{
    // Two results with code 0 but different descriptions are unequal; `isSuccess()` is the test
    // for success.
    return lhs.errorCode() == rhs.errorCode() && lhs.description() == rhs.description() &&
           lhs.source() == rhs.source() && lhs.category() == rhs.category() &&
           lhs.subcategory() == rhs.subcategory();
}

std::ostream& operator<<(std::ostream& stream, const DetailedResult& result)
{
    return result.print(stream);
}

}  // namespace qvlink
