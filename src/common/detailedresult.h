#ifndef SRC_COMMON_DETAILEDRESULT_H
#define SRC_COMMON_DETAILEDRESULT_H

// `DetailedResult`: the outcome of an internal asynchronous operation (a
// metadata request, a service open or registration): an error code (0 for
// success), a description, a source, a category and a subcategory. A
// result built without a category holds "UNCLASSIFIED", so no result has
// an empty category. A failure that reaches the application becomes the
// reason of an admin message.

#include <iosfwd>
#include <string>
#include <string_view>

namespace qvlink {

class DetailedResult {
  public:
    // The success value: 0, "Success", "local", "UNCLASSIFIED", "".
    DetailedResult();

    // An empty `category` is replaced by "UNCLASSIFIED".
    DetailedResult(int errorCode, std::string_view description, std::string_view source,
                   std::string_view category = {}, std::string_view subcategory = {});

    // The process-wide success value.
    static const DetailedResult& success();

    int errorCode() const { return d_errorCode; }
    const std::string& description() const { return d_description; }
    const std::string& source() const { return d_source; }
    const std::string& category() const { return d_category; }
    const std::string& subcategory() const { return d_subcategory; }

    bool isSuccess() const { return d_errorCode == 0; }

    // "OK" for success, else the code, " (", the description, "), source "
    // and the source.
    std::ostream& print(std::ostream& stream) const;

  private:
    int d_errorCode;
    std::string d_description;
    std::string d_source;
    std::string d_category;
    std::string d_subcategory;
};

bool operator==(const DetailedResult& lhs, const DetailedResult& rhs);

std::ostream& operator<<(std::ostream& stream, const DetailedResult& result);

}  // namespace qvlink

#endif
