/*
 * Interns texts: each distinct text gets one record, and a `Name` is a pointer to it. Constructing
 * a `Name` goes through the process-wide table, which looks the text up under a shared lock and
 * inserts it under an exclusive one. Records in the table are never freed, so the C handles, which
 * are these same pointers, need no reference counting.
 */
#include "src/common/name.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "src/common/errorutil.h"
#include "foundation/memory/allocator.h"
#include "foundation/threads/once.h"
#include "src/common/nameconstants.h"

namespace qvlink {
namespace {

using TextHash = std::hash<std::string_view>;

constexpr std::size_t k_INITIAL_NAMES = 100;

}  // namespace

// The map's keys view the records' own texts, which never move, so a name
// costs one block: its record.
class NameTable::Impl {
  public:
    using Map = std::unordered_map<std::string_view, const NameRecord*, TextHash,
                                   std::equal_to<std::string_view>,
                                   foundation::StlAllocator<std::pair<const std::string_view,
                                                                      const NameRecord*>>>;

    explicit Impl(foundation::Allocator* allocator)
    : d_map(k_INITIAL_NAMES, TextHash(), std::equal_to<std::string_view>(),
            Map::allocator_type(allocator))
    {
        // Allows one name per bucket on average before the map rehashes; a rehash moves no record,
        // so handles stay valid.
        d_map.max_load_factor(1.0f);
    }

    // Lookups share the lock; only an insertion takes it alone.
    std::shared_mutex d_mutex;
    Map d_map;
};

NameTable::NameTable()
: d_impl_p(new Impl(foundation::AllocatorDefaults::defaultAllocator()))
{
}

NameTable& NameTable::instance()
{
    // Built once and never destroyed: names handed out must stay valid for
    // whatever runs during process exit. Every name made asks for the
    // table, so once it is built one acquiring load finds it; the once-only
    // section runs only while it may not be.
    static std::atomic<NameTable*> built{nullptr};
    if (NameTable* const table = built.load(std::memory_order_acquire)) {
        return *table;
    }
    static foundation::Once once;
    static NameTable* table;
    foundation::OnceGuard guard(&once);
    while (guard.enter()) {
        linkNameConstants();
        table = new NameTable();
        // Published last: the release store pairs with the acquiring load above, so a thread that
        // sees the pointer also sees the finished table.
        built.store(table, std::memory_order_release);
        guard.leave();
    }
    return *table;
}

Name NameTable::findOrInsert(std::string_view text)
{
    // Most useful for repeated names, which return here without excluding other readers.
    const std::pair<bool, Name> existing = find(text);
    if (existing.first) {
        return existing.second;
    }
    std::unique_lock<std::shared_mutex> guard(d_impl_p->d_mutex);
    // The shared lock was dropped before this one was taken, so another thread may have added the
    // text meanwhile; without this second look its record would be duplicated.
    const auto found = d_impl_p->d_map.find(text);
    if (found != d_impl_p->d_map.end()) {
        return Name(found->second);
    }
    // Header, characters and terminator share one block: "bid" takes `sizeof(NameRecord)` + 4
    // bytes.
    char* block = new char[sizeof(NameRecord) + text.size() + 1];
    NameRecord* record = reinterpret_cast<NameRecord*>(block);
    record->length = static_cast<std::int32_t>(text.size());
    record->self = record;
    record->reserved = 0;
    char* copy = block + sizeof(NameRecord);
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    try {
        // The key must view the copy, not `text`, whose storage belongs to the caller and may
        // vanish after the call.
        d_impl_p->d_map.emplace(std::string_view(copy, text.size()), record);
    } catch (...) {
        // The map holds no entry for the block after a failed insertion, so it is freed here.
        delete[] block;
        throw;
    }
    return Name(record);
}

// Never inserts; the flag tells whether the text was present, and an absent one comes with a
// default `Name`.
std::pair<bool, Name> NameTable::find(std::string_view text)
{
    std::shared_lock<std::shared_mutex> guard(d_impl_p->d_mutex);
    const auto found = d_impl_p->d_map.find(text);
    if (found == d_impl_p->d_map.end()) {
        return {false, Name()};
    }
    return {true, Name(found->second)};
}

std::size_t NameTable::size()
{
    std::shared_lock<std::shared_mutex> guard(d_impl_p->d_mutex);
    return d_impl_p->d_map.size();
}

// `text` must not be null, since its length is measured here; `qvlink_Name_create` checks before
// calling.
Name::Name(const char* text)
: Name(std::string_view(text))
{
}

Name::Name(std::string_view text)
: d_record_p(NameTable::instance().findOrInsert(text).d_record_p)
{
}

}  // namespace qvlink

extern "C" {

qvlink_Name* qvlink_Name_create(const char* text)
{
    return text ? qvlink::Name(text).handle() : nullptr;
}

qvlink_Name* qvlink_Name_findName(const char* text)
{
    // Looks up without creating, so probing for unknown texts does not grow the table.
    return text ? qvlink::NameTable::instance().find(text).second.handle() : nullptr;
}

int qvlink_Name_equalsStr(const qvlink_Name* name, const char* text)
{
    QVLINK_REQUIRE_ARGUMENT(text, {});
    // A null name compares unequal and stores no error, unlike a null `text`.
    return name && std::strcmp(qvlink::Name::fromHandle(name).string(), text) == 0 ? 1 : 0;
}

std::size_t qvlink_Name_length(const qvlink_Name* name)
{
    QVLINK_REQUIRE_ARGUMENT(name, {});
    return qvlink::Name::fromHandle(name).length();
}

const char* qvlink_Name_string(const qvlink_Name* name)
{
    QVLINK_REQUIRE_ARGUMENT(name, {});
    return qvlink::Name::fromHandle(name).string();
}

qvlink_Name* qvlink_Name_duplicate(const qvlink_Name* name)
{
    QVLINK_REQUIRE_ARGUMENT(name, {});
    // The duplicate is the same pointer, so handles to equal texts can be compared by address.
    return const_cast<qvlink_Name*>(name);
}

// Does nothing, because the record may be shared by other holders of the same text; the handle
// remains usable.
void qvlink_Name_destroy(qvlink_Name*)
{
}

}  // extern "C"
