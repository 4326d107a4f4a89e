#ifndef FOUNDATION_TIME_DATE_H
#define FOUNDATION_TIME_DATE_H

// A calendar date held as its serial day number in the calendar of
// serialdate.h: 1 is 0001-01-01, 3,652,061 is 9999-12-31.

#include <cstdint>
#include <iosfwd>

namespace qvlink::foundation {

class Date {
  public:
    // 0001-01-01.
    Date() = default;

    // A valid date (`isValidYearMonthDay`); anything else is a precondition
    // failure.
    Date(int year, int month, int day);

    // The date of a serial in 1..3,652,061; anything else is a precondition
    // failure.
    static Date fromSerialDate(int serialDate);

    static bool isValidYearMonthDay(int year, int month, int day);

    // Sets the date when the parts are valid and returns 0; otherwise
    // returns -1 and leaves the date unchanged.
    int setYearMonthDayIfValid(int year, int month, int day);

    int serialDate() const { return d_serialDate; }
    int year() const;
    int month() const;
    int day() const;
    void getYearMonthDay(int* year, int* month, int* day) const;

    // Moves the date by `days` when the result stays within
    // 0001-01-01..9999-12-31 and returns 0; otherwise returns -1 and leaves
    // the date unchanged.
    int addDaysChecked(int days);

    // Two-digit day, month abbreviation and four-digit year, as in 01JAN2020,
    // after level x |spacesPerLevel| blanks when level > 0, and a newline
    // unless spacesPerLevel is negative. A serial out of range prints as
    // "*BAD*DATE:<address>->d_serialDate=<serial>".
    std::ostream& print(std::ostream& stream, int level = 0, int spacesPerLevel = 4) const;

  private:
    std::int32_t d_serialDate = 1;
};

inline bool operator==(const Date& lhs, const Date& rhs)
{
    return lhs.serialDate() == rhs.serialDate();
}
inline bool operator!=(const Date& lhs, const Date& rhs)
{
    return lhs.serialDate() != rhs.serialDate();
}
inline bool operator<(const Date& lhs, const Date& rhs)
{
    return lhs.serialDate() < rhs.serialDate();
}
inline bool operator<=(const Date& lhs, const Date& rhs)
{
    return lhs.serialDate() <= rhs.serialDate();
}
inline bool operator>(const Date& lhs, const Date& rhs)
{
    return lhs.serialDate() > rhs.serialDate();
}
inline bool operator>=(const Date& lhs, const Date& rhs)
{
    return lhs.serialDate() >= rhs.serialDate();
}

// The print form on one line.
std::ostream& operator<<(std::ostream& stream, const Date& date);

// The month abbreviations of the print forms, "JAN" to "DEC", for 1 to 12.
const char* monthAbbreviation(int month);

// level x |spacesPerLevel| blanks when level > 0.
void printIndentation(std::ostream& stream, int level, int spacesPerLevel);

}  // namespace qvlink::foundation

#endif
