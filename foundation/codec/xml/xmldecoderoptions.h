#ifndef FOUNDATION_CODEC_XML_XMLDECODEROPTIONS_H
#define FOUNDATION_CODEC_XML_XMLDECODEROPTIONS_H

// `DecoderOptions`: the options of the XML decoder: the depth budget of a
// document, a formatting mode carried along for simple roots, and whether
// child elements that match no member are skipped. The record is itself a
// codec-visible sequence.

#include "foundation/codec/formattingmode.h"
#include "foundation/codec/memberinfo.h"
#include "foundation/codec/typecontract.h"

namespace qvlink::foundation {

class DecoderOptions : public SequenceContract<DecoderOptions> {
  public:
    static constexpr char TYPE_NAME[] = "DecoderOptions";

    enum {
        ATTRIBUTE_ID_MAX_DEPTH = 0,
        ATTRIBUTE_ID_FORMATTING_MODE = 1,
        ATTRIBUTE_ID_SKIP_UNKNOWN_ELEMENTS = 2,
    };

    static constexpr int NUM_MEMBERS = 3;
    static constexpr MemberInfo MEMBER_INFO[NUM_MEMBERS] = {
        {0, "MaxDepth", 8, "", FormattingMode::DEC},
        {1, "FormattingMode", 14, "", FormattingMode::DEC},
        {2, "SkipUnknownElements", 19, "", FormattingMode::TEXT},
    };

    DecoderOptions() = default;

    void reset() { *this = DecoderOptions(); }

    int maxDepth() const { return d_maxDepth; }
    int formattingMode() const { return d_formattingMode; }
    bool skipUnknownElements() const { return d_skipUnknownElements; }

    void setMaxDepth(int value) { d_maxDepth = value; }
    void setFormattingMode(int value) { d_formattingMode = value; }
    void setSkipUnknownElements(bool value) { d_skipUnknownElements = value; }

    template <class Self, class F>
    static int forEachMember(Self& self, F&& f)
    {
        int rc = 0;
        if ((rc = f(self.d_maxDepth, MEMBER_INFO[0])) != 0 ||
            (rc = f(self.d_formattingMode, MEMBER_INFO[1])) != 0 ||
            (rc = f(self.d_skipUnknownElements, MEMBER_INFO[2])) != 0) {
            return rc;
        }
        return 0;
    }

    friend bool operator==(const DecoderOptions& lhs, const DecoderOptions& rhs) = default;

  private:
    int d_maxDepth = 32;
    int d_formattingMode = 0;
    bool d_skipUnknownElements = true;
};

}  // namespace qvlink::foundation

#endif
