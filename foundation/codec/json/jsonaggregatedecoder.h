#ifndef FOUNDATION_CODEC_JSON_JSONAGGREGATEDECODER_H
#define FOUNDATION_CODEC_JSON_JSONAGGREGATEDECODER_H

// `JsonAggregateDecoder` fills a self-describing value (an `AggregateRaw`
// view) from JSON text. The walk follows the value's category: a sequence
// is an object of members named like its fields (or "FIELD_n"), a choice an
// object of at most one member naming the selection, a CHAR_ARRAY a string
// of base64 text, every other array a JSON array of values or objects
// (never of arrays), an enumeration a string naming an enumerator, and a
// scalar the number, string, boolean or ISO 8601 text of its type.
//
// Objects count towards the maximum depth (arrays do not); every level
// that fails appends its own line to the log, innermost first. Untagged
// members (formatting mode bit 0x10000) are decoded in place, from the
// member name the enclosing object is at; the descent through them
// follows the field path found when that name was read, so a cycle of
// untagged records is walked once along that path, never re-searched at
// each level. A `null` leaves a nullable member null, and a `null` item of
// an array whose field has the nillable bit leaves the item as made.
// Whatever was decoded before a failure stays in the value. Text after the
// top-level value is not read.
//
// A decoder is used by one thread at a time.

#include <cstddef>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/codec/json/jsondecoder.h"
#include "foundation/codec/json/jsondecoderoptions.h"
#include "foundation/memory/allocator.h"
#include "foundation/selfdesc/aggregate.h"

namespace qvlink::foundation {

class JsonAggregateDecoder {
  public:
    explicit JsonAggregateDecoder(Allocator* allocator = nullptr);
    JsonAggregateDecoder(const JsonAggregateDecoder&) = delete;
    JsonAggregateDecoder& operator=(const JsonAggregateDecoder&) = delete;

    // Decodes the top-level value read from `streamBuf` into `*aggregate`
    // (a sequence, choice or array), which is reset first. 0 when the whole
    // value was decoded, else -1 (or the tokenizer's code) with the log
    // holding the messages. The bytes read ahead but not consumed are
    // given back to the stream buffer.
    int decode(std::streambuf* streamBuf, selfdesc::AggregateRaw* aggregate,
               const JsonDecoderOptions& options);

    std::string_view loggedMessages() const { return d_decoder.loggedMessages(); }
    int currentDepth() const { return d_decoder.currentDepth(); }

  private:
    int decodeValue(selfdesc::AggregateRaw* view, int formattingMode);
    int decodeSequence(selfdesc::AggregateRaw* view, int formattingMode);
    int decodeChoice(selfdesc::AggregateRaw* view, int formattingMode);
    int decodeArray(selfdesc::AggregateRaw* view, int formattingMode);
    int decodeArrayElement(selfdesc::AggregateRaw* view, int index, int formattingMode);
    int decodeEnumeration(selfdesc::AggregateRaw* view);
    int decodeByteArray(selfdesc::AggregateRaw* view);
    int decodeSimple(selfdesc::AggregateRaw* view);
    int decodeMember(selfdesc::AggregateRaw* view, int index);
    // A nullable member or a nillable item: the value null leaves `*view`
    // as it is; any other value is decoded into it after its default value
    // was made.
    int decodeNullable(selfdesc::AggregateRaw* view, int formattingMode);
    // The selection of an untagged choice named by the current member.
    int decodeUntaggedChoice(selfdesc::AggregateRaw* view);

    // Enters one more object; -1 with the depth message beyond the limit.
    int enterObject();
    // Reads the current token's text; false for a token that has none.
    bool tokenText(std::string_view* text) const;
    // Remembers the member just read and the path of field indices its
    // name leads to from `record`.
    void noteMember(const selfdesc::RecordDef* record, std::string_view name);
    // The next index of the noted path, or -1 when the path is used up.
    int nextPathIndex();
    // Counts one untagged member of `record` looked up by the noted name
    // once its path is used up; false (logged) when the lookups have gone
    // through more records than the schema holds. Such a lookup finds the
    // same member each time it meets the same record, so that many can only
    // go round a cycle of untagged records without reading anything.
    bool countNamedStep(const selfdesc::RecordDef& record);

    std::ostream& log() { return d_decoder.logStream(); }

    JsonDecoderOptions d_options;
    JsonDecoder d_decoder;
    std::string d_memberName;
    std::vector<int> d_path;
    std::size_t d_pathPosition = 0;
    int d_namedSteps = 0;
};

}  // namespace qvlink::foundation

#endif
