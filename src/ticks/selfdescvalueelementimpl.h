#ifndef SRC_TICKS_SELFDESCVALUEELEMENTIMPL_H
#define SRC_TICKS_SELFDESCVALUEELEMENTIMPL_H

// `SelfDescValueElementImpl`: the read-only element of one tick field
// record of a self-describing event, bound to the schema definition of the
// record's field id. The record stays undecoded inside the event's buffer
// (which the message holding the element keeps alive); every value request
// reads it again.
//
// A request works in two steps: the record is read as the kind that the
// element's schema data type maps to (`readValue`, by the record's tick
// type), then that value is turned into the asked type with the rules of a
// scalar field element of the same schema type.
//
// `readValue` targets: bool, char, std::int32_t, std::int64_t, float,
// double, HighPrecisionDatetime, std::string (the text) and
// `const ConstantImpl*` (the enumeration constant the value selects). Each
// returns 0 with `*result` written, or a code with its text in the calling
// thread's last-error record. A record without a usable value gives
// 0x5000b "Attempt to access an empty scalar element '<name>'" after its
// log line (category "SelfDescValueElementImpl", not throttled: each read
// logs again).
//
// Texts are kept once: the first non-empty text produced becomes the
// element's cached text, handed out to every later request; the cache is
// guarded by the element's own mutex. A copy starts with an empty cache.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>

#include "src/common/datetimeutil.h"
#include "src/elements/schemaboundelement.h"

namespace qvlink {

class ConstantImpl;
class SchemaFieldDefImpl;

class SelfDescValueElementImpl : public SchemaBoundElement {
  public:
    // Over the record starting at `record` (its header's first byte), bound
    // to `definition`; neither is owned.
    SelfDescValueElementImpl(const unsigned char* record, const SchemaFieldDefImpl* definition);
    SelfDescValueElementImpl(const SelfDescValueElementImpl& other);
    SelfDescValueElementImpl& operator=(const SelfDescValueElementImpl& other);
    ~SelfDescValueElementImpl() override;

    // Binds the element to another record and definition (while the
    // navigator is built, before anyone reads the element).
    void reset(const unsigned char* record, const SchemaFieldDefImpl* definition);

    const unsigned char* record() const { return d_record_p; }

    IElement* findElement(Name name) const override;
    int lookupElement(IElement** result, Name name, bool reportError) const override;
    int lookupElement(IElement** result, const char* name, bool reportError) const override;
    int getElementAt(IElement** result, std::uint32_t position) const override;
    int getElementAt(const IElement** result, std::uint32_t position) const override;
    bool isNull() const override;
    bool isArray() const override { return false; }
    std::uint32_t numValues() const override { return isNull() ? 0 : 1; }
    std::uint32_t numElements() const override { return 0; }
    bool isReadOnly() const override { return true; }
    QVLINK_IELEMENT_VALUE_GETTERS_OVERRIDE
    std::ostream& print(std::ostream& stream, int level, int spacesPerLevel) const override;

    // The record read as TARGET (see above).
    template <class TARGET>
    int readValue(TARGET* result) const;

    // 0x20002 for a non-zero index, 0x5000b when the element holds no value
    // that can be read, else 0.
    int checkScalarIndex(std::uint32_t index) const;

    // `readValue` for a request that passed `checkScalarIndex`: a failed
    // read reports the empty scalar.
    template <class TARGET>
    int readScalar(TARGET* result) const;

    // The cached text (empty until a text was produced).
    std::string cachedText() const;

  private:
    // True when the element's value cannot exist whatever the record
    // holds: a long-form record with the null bit, or a schema type
    // without value reading.
    bool isNullWithoutReading() const;

    // `text` made the cached text when none is cached yet; the cached
    // characters and their count into `result` and `length`.
    void publishText(const std::string& text, const char** result, std::size_t* length) const;

    const unsigned char* d_record_p;
    mutable std::string d_text;   // under d_textLock
    mutable std::mutex d_textLock;
};

}  // namespace qvlink

#endif
