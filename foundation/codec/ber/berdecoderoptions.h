/*
 * Holds a small value type whose members can be visited generically. A static table describes each
 * member, and forEachMember pairs each field with its table row, so a visitor can read or fill the
 * record without knowing its fields. The table, the attribute ids, the visiting order and print
 * all follow one sequence, which has to stay aligned when a member is added.
 */
#ifndef FOUNDATION_CODEC_BER_BERDECODEROPTIONS_H
#define FOUNDATION_CODEC_BER_BERDECODEROPTIONS_H

// The options of the BER decoder: the nesting and size limits, the
// skipping of unknown elements, the trace level and the reading of empty
// strings. The record is itself a codec-visible sequence.

#include <ostream>

#include "foundation/codec/formattingmode.h"
#include "foundation/codec/typecontract.h"

namespace qvlink::foundation {

class BerDecoderOptions : public SequenceContract<BerDecoderOptions> {
  public:
    static constexpr char TYPE_NAME[] = "BerDecoderOptions";

    enum {
        ATTRIBUTE_ID_MAX_DEPTH = 0,
        ATTRIBUTE_ID_SKIP_UNKNOWN_ELEMENTS = 1,
        ATTRIBUTE_ID_TRACE_LEVEL = 2,
        ATTRIBUTE_ID_MAX_SEQUENCE_SIZE = 3,
        ATTRIBUTE_ID_DEFAULT_EMPTY_STRINGS = 4,
    };

    static constexpr int NUM_MEMBERS = 5;
    // Each row gives the id, the name, the name's length, a description and the formatting mode.
    // The length is written by hand and must match the name: "MaxDepth" has 8 characters,
    // "TraceLevel" 10. A row's position equals its id.
    static constexpr MemberInfo MEMBER_INFO[NUM_MEMBERS] = {
        {0, "MaxDepth", 8, "maximum recursion depth", FormattingMode::DEC},
        {1, "SkipUnknownElements", 19, "Option to skip unknown elements", FormattingMode::TEXT},
        {2, "TraceLevel", 10, "trace (verbosity) level", FormattingMode::DEC},
        {3, "MaxSequenceSize", 15, "maximum sequence size", FormattingMode::DEC},
        {4, "DefaultEmptyStrings", 19, "Option to decode empty strings as their default values",
         FormattingMode::TEXT},
    };

    BerDecoderOptions() = default;

    // Assigning a fresh object restores the member initialisers below, so the defaults are stated
    // in one place only.
    void reset() { *this = BerDecoderOptions(); }

    int maxDepth() const { return d_maxDepth; }
    int traceLevel() const { return d_traceLevel; }
    int maxSequenceSize() const { return d_maxSequenceSize; }
    bool skipUnknownElements() const { return d_skipUnknownElements; }
    bool defaultEmptyStrings() const { return d_defaultEmptyStrings; }

    void setMaxDepth(int value) { d_maxDepth = value; }
    void setTraceLevel(int value) { d_traceLevel = value; }
    void setMaxSequenceSize(int value) { d_maxSequenceSize = value; }
    void setSkipUnknownElements(bool value) { d_skipUnknownElements = value; }
    void setDefaultEmptyStrings(bool value) { d_defaultEmptyStrings = value; }

    // Self is deduced, so a const object gives the visitor read-only fields and a non-const one
    // lets it assign them.
    template <class Self, class F>
    static int forEachMember(Self& self, F&& f)
    {
        int rc = 0;
        // The || chain stops at the first non-zero result and returns it. If the third call
        // returns 5, the last two members are not visited and the result is 5, while changes made
        // by the earlier calls remain.
        if ((rc = f(self.d_maxDepth, MEMBER_INFO[0])) != 0 ||
            (rc = f(self.d_skipUnknownElements, MEMBER_INFO[1])) != 0 ||
            (rc = f(self.d_traceLevel, MEMBER_INFO[2])) != 0 ||
            (rc = f(self.d_maxSequenceSize, MEMBER_INFO[3])) != 0 ||
            (rc = f(self.d_defaultEmptyStrings, MEMBER_INFO[4])) != 0) {
            return rc;
        }
        return 0;
    }

    std::ostream& print(std::ostream& stream, int level = 0, int spacesPerLevel = 4) const;

    friend bool operator==(const BerDecoderOptions& lhs, const BerDecoderOptions& rhs) = default;

  private:
    int d_maxDepth = 32;
    int d_traceLevel = 0;
    // Equals 1,073,741,824, which still fits a 32-bit signed int.
    int d_maxSequenceSize = 0x40000000;
    bool d_skipUnknownElements = true;
    bool d_defaultEmptyStrings = true;
};

std::ostream& operator<<(std::ostream& stream, const BerDecoderOptions& options);

}  // namespace qvlink::foundation

#endif
