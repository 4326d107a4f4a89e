#ifndef FOUNDATION_CODEC_JSON_JSONDECODEROPTIONS_H
#define FOUNDATION_CODEC_JSON_JSONDECODEROPTIONS_H

// The options of the JSON decoder: the nesting limit and the skipping of
// unknown elements. The record is itself a codec-visible sequence.

#include <ostream>

#include "foundation/codec/formattingmode.h"
#include "foundation/codec/typecontract.h"

namespace qvlink::foundation {

class JsonDecoderOptions : public SequenceContract<JsonDecoderOptions> {
  public:
    static constexpr char TYPE_NAME[] = "DecoderOptions";

    enum {
        ATTRIBUTE_ID_MAX_DEPTH = 0,
        ATTRIBUTE_ID_SKIP_UNKNOWN_ELEMENTS = 1,
    };

    static constexpr int NUM_MEMBERS = 2;
    static constexpr MemberInfo MEMBER_INFO[NUM_MEMBERS] = {
        {0, "MaxDepth", 8, "maximum recursion depth", FormattingMode::DEC},
        {1, "SkipUnknownElements", 19, "Option to skip unknown elements", FormattingMode::TEXT},
    };

    JsonDecoderOptions() = default;

    void reset() { *this = JsonDecoderOptions(); }

    int maxDepth() const { return d_maxDepth; }
    bool skipUnknownElements() const { return d_skipUnknownElements; }

    void setMaxDepth(int value) { d_maxDepth = value; }
    void setSkipUnknownElements(bool value) { d_skipUnknownElements = value; }

    template <class Self, class F>
    static int forEachMember(Self& self, F&& f)
    {
        int rc = 0;
        if ((rc = f(self.d_maxDepth, MEMBER_INFO[0])) != 0 ||
            (rc = f(self.d_skipUnknownElements, MEMBER_INFO[1])) != 0) {
            return rc;
        }
        return 0;
    }

    std::ostream& print(std::ostream& stream, int level = 0, int spacesPerLevel = 4) const;

    friend bool operator==(const JsonDecoderOptions& lhs, const JsonDecoderOptions& rhs) = default;

  private:
    int d_maxDepth = 32;
    bool d_skipUnknownElements = true;
};

std::ostream& operator<<(std::ostream& stream, const JsonDecoderOptions& options);

}  // namespace qvlink::foundation

#endif
