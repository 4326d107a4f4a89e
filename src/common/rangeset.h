#ifndef SRC_COMMON_RANGESET_H
#define SRC_COMMON_RANGESET_H

// `RangeSet<Value>`: an ordered set of disjoint ranges [begin, end] of
// unsigned 64-bit codes, each carrying a value. Inserting a range gives it
// its value over the whole range and keeps the parts of older ranges
// outside it; entries with equal values that touch are always merged, so
// the entries are the shortest description of the code-to-value mapping.
// `total()` counts the codes covered.
//
// The entries are kept in a map keyed by each range's end, so the entry
// containing a code is the first whose end is not below it.
//
// A set is not thread-safe.

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include "foundation/logging/log.h"

namespace qvlink {

namespace rangeSetDetail {
// "(begin,end)" with the largest code written "max".
std::string printRange(std::uint64_t begin, std::uint64_t end);
// Logs "Not adding malformed range: (begin,end)" at ERROR.
void logMalformedRange(std::uint64_t begin, std::uint64_t end);
}  // namespace rangeSetDetail

template <class VALUE>
class RangeSet {
  public:
    using Code = std::uint64_t;
    static constexpr Code k_MAX_CODE = std::numeric_limits<Code>::max();

    struct Entry {
        Code begin;
        Code end;
        VALUE value;
        bool operator==(const Entry&) const = default;
    };

    // One piece of an iteration: [begin, end], covered with `value` or a
    // gap (`value` empty).
    struct Segment {
        Code begin;
        Code end;
        std::optional<VALUE> value;
    };

    RangeSet() = default;
    RangeSet(const RangeSet&) = default;

    // Builds the new contents aside and swaps them in.
    RangeSet& operator=(const RangeSet& other)
    {
        RangeSet copy(other);
        swap(copy);
        return *this;
    }

    void swap(RangeSet& other) noexcept
    {
        d_entries.swap(other.d_entries);
        std::swap(d_total, other.d_total);
    }

    // Gives [begin, end] the value `value`; a range whose end is below its
    // begin is logged and ignored.
    void add(Code begin, Code end, const VALUE& value)
    {
        if (end < begin) {
            rangeSetDetail::logMalformedRange(begin, end);
            return;
        }
        std::optional<Entry> first, last;
        removeOverlapping(begin, end, &first, &last);
        if (first && first->begin < begin) {
            insertSingle(first->begin, begin - 1, first->value);
        }
        insertSingle(begin, end, value);
        if (last && last->end > end) {
            insertSingle(end + 1, last->end, last->value);
        }
    }

    // Removes the codes [begin, end]; the parts of entries outside them
    // stay with their values.
    void remove(Code begin, Code end)
    {
        if (end < begin) {
            return;
        }
        std::optional<Entry> first, last;
        removeOverlapping(begin, end, &first, &last);
        if (first && first->begin < begin) {
            insertSingle(first->begin, begin - 1, first->value);
        }
        if (last && last->end > end) {
            insertSingle(end + 1, last->end, last->value);
        }
    }

    void clear()
    {
        d_entries.clear();
        d_total = 0;
    }

    // Visits, in ascending order, the segments that together cover exactly
    // [from, to]; nothing when `to` is below `from`.
    void forEachSegment(Code from, Code to, const std::function<void(const Segment&)>& visit) const
    {
        if (to < from) {
            return;
        }
        Code at = from;
        auto it = d_entries.lower_bound(from);
        while (true) {
            if (it == d_entries.end() || it->second.begin > to) {
                visit(Segment{at, to, std::nullopt});
                return;
            }
            const Entry& entry = it->second;
            if (entry.begin > at) {
                visit(Segment{at, entry.begin - 1, std::nullopt});
                at = entry.begin;
            }
            const Code segmentEnd = entry.end < to ? entry.end : to;
            visit(Segment{at, segmentEnd, entry.value});
            if (segmentEnd == to) {
                return;
            }
            at = segmentEnd + 1;
            ++it;
        }
    }

    // Every entry in ascending order.
    template <class VISITOR>
    void forEachEntry(VISITOR&& visit) const
    {
        for (const auto& node : d_entries) {
            visit(node.second);
        }
    }

    std::size_t numEntries() const { return d_entries.size(); }
    Code total() const { return d_total; }
    bool empty() const { return d_entries.empty(); }

    // Same entries with the same values.
    bool operator==(const RangeSet& other) const { return d_entries == other.d_entries; }

  private:
    // Removes every entry overlapping [begin, end] and reports the first
    // and the last removed.
    void removeOverlapping(Code begin, Code end, std::optional<Entry>* first,
                           std::optional<Entry>* last)
    {
        auto it = d_entries.lower_bound(begin);
        while (it != d_entries.end() && it->second.begin <= end) {
            if (!*first) {
                *first = it->second;
            }
            *last = it->second;
            d_total -= it->second.end - it->second.begin + 1;
            it = d_entries.erase(it);
        }
    }

    // Links [b, e] with `value`, merging with touching entries of the same
    // value.
    void insertSingle(Code b, Code e, const VALUE& value)
    {
        if (b > 0) {
            auto before = d_entries.find(b - 1);
            if (before != d_entries.end() && before->second.value == value) {
                b = before->second.begin;
                d_total -= before->second.end - before->second.begin + 1;
                d_entries.erase(before);
            }
        }
        if (e != k_MAX_CODE) {
            auto after = d_entries.lower_bound(e + 1);
            if (after != d_entries.end() && after->second.begin == e + 1 &&
                after->second.value == value) {
                e = after->second.end;
                d_total -= after->second.end - after->second.begin + 1;
                d_entries.erase(after);
            }
        }
        d_entries.emplace(e, Entry{b, e, value});
        d_total += e - b + 1;
    }

    std::map<Code, Entry> d_entries;  // keyed by the range's end
    Code d_total = 0;
};

}  // namespace qvlink

#endif
