#ifndef SRC_TICKS_UNORDEREDINDEXEDSELFDESCNAVIGATORELEMENTIMPL_H
#define SRC_TICKS_UNORDEREDINDEXEDSELFDESCNAVIGATORELEMENTIMPL_H

// `UnorderedIndexedSelfDescNavigatorElementImpl`: the read-only root
// element of a subscription-data message whose event is self-describing
// and lies in one buffer. Built once from the event: every field record is
// walked, and for each distinct field id that the message's type knows one
// `SelfDescValueElementImpl` over the record is kept, in the order in which
// the ids first occur (an id that occurs again keeps its position and
// takes the later record). No value is decoded here; a field whose id the
// type does not know is left out (logged at DEBUG through a throttle of
// one line per 60 seconds, category
// "UnorderedIndexedSelfDescNavigatorElementImpl").
//
// Sub-elements are found by name through the type's definitions and a
// front-to-back scan of the ids, or by position. The navigator holds no
// value: every value request is refused (`SchemaBoundElement`'s getters).
//
// The event's bytes must outlive the navigator. After construction nothing
// changes but the value elements' text caches, so any number of threads
// may read it at once.

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

#include "groups/api/ticks/eventheader.h"
#include "src/elements/schemaboundelement.h"
#include "src/ticks/selfdescvalueelementimpl.h"

namespace qvlink {

class SchemaFieldDefImpl;

class UnorderedIndexedSelfDescNavigatorElementImpl : public SchemaBoundElement {
  public:
    // The room reserved by the message iterator.
    static constexpr std::size_t k_INITIAL_CAPACITY = 10;

    // Walks the event of `event` (complete, its whole length present) with
    // the element definitions of `definition`'s type.
    UnorderedIndexedSelfDescNavigatorElementImpl(api::EventHeader event,
                                                 const SchemaFieldDefImpl* definition,
                                                 std::size_t initialCapacity = k_INITIAL_CAPACITY);
    ~UnorderedIndexedSelfDescNavigatorElementImpl() override;

    UnorderedIndexedSelfDescNavigatorElementImpl(
        const UnorderedIndexedSelfDescNavigatorElementImpl&) = delete;
    UnorderedIndexedSelfDescNavigatorElementImpl& operator=(
        const UnorderedIndexedSelfDescNavigatorElementImpl&) = delete;

    IElement* findElement(Name name) const override;
    int lookupElement(IElement** result, Name name, bool reportError) const override;
    int lookupElement(IElement** result, const char* name, bool reportError) const override;
    int getElementAt(IElement** result, std::uint32_t position) const override;
    int getElementAt(const IElement** result, std::uint32_t position) const override;
    bool isNull() const override { return false; }
    bool isArray() const override { return false; }
    std::uint32_t numValues() const override { return 1; }
    std::uint32_t numElements() const override { return std::uint32_t(d_elements.size()); }
    bool isReadOnly() const override { return true; }
    std::ostream& print(std::ostream& stream, int level, int spacesPerLevel) const override;

    // The event the navigator reads.
    api::EventHeader event() const { return d_event; }

  private:
    // The position of `name`'s element: -1 when the type has no such
    // element, -2 when the event did not carry it.
    long positionOf(Name name) const;

    api::EventHeader d_event;
    std::vector<int> d_fieldIds;
    std::vector<SelfDescValueElementImpl> d_elements;
};

}  // namespace qvlink

#endif
