// Interned names: one record per text for the whole process, found without
// inserting, compared by identity, and never moved.

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/errorutil.h"
#include "src/common/name.h"

namespace qvlink::nameTest {
namespace {

TEST(Name, CreatingATextTwiceGivesOneRecordThatIsThenFound)
{
    // All the ways to reach a name are compared by pointer: creating again, finding, and building
    // a Name from either kind of string must lead to this one record.
    qvlink_Name* first = qvlink_Name_create("nameTest.abc");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(qvlink_Name_create("nameTest.abc"), first);
    EXPECT_EQ(qvlink_Name_findName("nameTest.abc"), first);
    EXPECT_EQ(Name("nameTest.abc").handle(), first);
    EXPECT_EQ(Name(std::string("nameTest.abc")), Name::fromHandle(first));
    EXPECT_STREQ(qvlink_Name_string(first), "nameTest.abc");
    // Eight letters, the dot and three more letters make 12; the terminating null is not counted.
    EXPECT_EQ(qvlink_Name_length(first), 12u);

    // The record's own fields: length, its own address, a zero word, text.
    const NameRecord* record = reinterpret_cast<const NameRecord*>(first);
    // The handle is the address of the record itself, which is why it can be cast and why the self
    // field must equal it.
    EXPECT_EQ(record->length, 12);
    EXPECT_EQ(record->self, record);
    EXPECT_EQ(record->reserved, 0u);

    // Duplicating hands back the same pointer and destroying leaves the record in place, so the
    // text can still be read afterwards.
    EXPECT_EQ(qvlink_Name_duplicate(first), first);
    qvlink_Name_destroy(first);
    EXPECT_STREQ(qvlink_Name_string(first), "nameTest.abc");
}

TEST(Name, FindingNeverInserts)
{
    EXPECT_EQ(qvlink_Name_findName("nameTest.never created"), nullptr);
    // Asked a second time, because a lookup that inserted would miss at first and then find its
    // own entry.
    EXPECT_EQ(qvlink_Name_findName("nameTest.never created"), nullptr);
    EXPECT_FALSE(NameTable::instance().find("nameTest.never created").first);
    // A null text is no name, for finding and creating alike; it is not treated as the empty text,
    // which does get a record.
    EXPECT_EQ(qvlink_Name_findName(nullptr), nullptr);
    EXPECT_EQ(qvlink_Name_create(nullptr), nullptr);
}

TEST(Name, TheEmptyTextIsAName)
{
    qvlink_Name* empty = qvlink_Name_create("");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(qvlink_Name_length(empty), 0u);
    EXPECT_STREQ(qvlink_Name_string(empty), "");
    EXPECT_EQ(qvlink_Name_create(""), empty);
}

TEST(Name, EqualsStrComparesEveryCharacter)
{
    qvlink_Name* abc = qvlink_Name_create("abc");
    struct Case {
        const char* text;
        int expected;
    };
    // Besides differences of case, the rows cover a prefix of the name, a longer text that starts
    // with it, and the empty text.
    const Case cases[] = {{"abc", 1}, {"ABC", 0}, {"aBc", 0}, {"ab", 0}, {"abcd", 0}, {"", 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(qvlink_Name_equalsStr(abc, c.text), c.expected) << c.text;
    }
    // A null name equals no text; the answer is 0.
    EXPECT_EQ(qvlink_Name_equalsStr(nullptr, "abc"), 0);
    EXPECT_NE(qvlink_Name_create("ABC"), abc);
}

TEST(Name, NoNameFunctionTouchesTheLastError)
{
    std::thread([] {
        // Puts a known error in place first. The calls that follow all get null arguments, and the
        // description must still be this one afterwards.
        ErrorUtil::setError(QVLINK_ERROR_IO_ERROR, "earlier");
        (void)qvlink_Name_create(nullptr);
        (void)qvlink_Name_findName(nullptr);
        (void)qvlink_Name_equalsStr(nullptr, "x");
        EXPECT_STREQ(qvlink_getLastErrorDescription(QVLINK_ERROR_IO_ERROR), "earlier");
    }).join();
}

TEST(Name, RecordsNeverMoveAsTheTableGrows)
{
    std::vector<qvlink_Name*> names;
    for (int i = 0; i < 1000; ++i) {
        // The string passed in is a temporary that is gone after this statement, so the record
        // must hold its own copy of the text.
        names.push_back(qvlink_Name_create(("nameTest.grow." + std::to_string(i)).c_str()));
    }
    // Checked in a second loop, when all 1000 names are in: the earliest pointers have then lived
    // through all the growth this test causes.
    for (int i = 0; i < 1000; ++i) {
        const std::string text = "nameTest.grow." + std::to_string(i);
        EXPECT_EQ(qvlink_Name_findName(text.c_str()), names[i]) << text;
        EXPECT_STREQ(qvlink_Name_string(names[i]), text.c_str());
    }
}

}  // namespace
}  // namespace qvlink::nameTest
