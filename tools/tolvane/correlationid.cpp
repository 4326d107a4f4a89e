/*
 * Gives each object its own copy of a managed pointer id and releases that copy once. The copying
 * constructor and the destructor ask hasManager whether the manager function must be called, and
 * assignment uses both by swapping with a temporary copy.
 */
#include "tools/tolvane/correlationid.h"

#include <cstring>

namespace qvlink::tolvane {
namespace {

// The type is held in bits 8 to 11 of the header. It is tested first because other types need not
// hold a manager there.
bool hasManager(const qvlink_CorrelationId& data)
{
    return ((data.header >> 8) & 0xfu) == QVLINK_CORRELATION_TYPE_POINTER &&
           data.value.ptrValue.manager.function != nullptr;
}

}  // namespace

CorrelationId::CorrelationId() noexcept
{
    std::memset(&d_data, 0, sizeof d_data);
}

CorrelationId::CorrelationId(const qvlink_CorrelationId& data)
{
    // Must come first: the manager function called below is read from d_data.
    std::memcpy(&d_data, &data, sizeof d_data);
    if (hasManager(d_data)) {
        d_data.value.ptrValue.manager.function(&d_data.value.ptrValue, &data.value.ptrValue,
                                               QVLINK_MANAGEDPTR_COPY);
    }
}

CorrelationId::CorrelationId(const CorrelationId& original) : CorrelationId(original.d_data)
{
}

CorrelationId& CorrelationId::operator=(const CorrelationId& rhs)
{
    if (this != &rhs) {
        CorrelationId copy(rhs);
        swap(copy);
    }  // the old value is released with the copy
    return *this;
}

CorrelationId::~CorrelationId()
{
    if (hasManager(d_data)) {
        d_data.value.ptrValue.manager.function(&d_data.value.ptrValue, nullptr,
                                               QVLINK_MANAGEDPTR_DESTROY);
    }
}

// Ownership moves with the bytes, so no manager is called.
void CorrelationId::swap(CorrelationId& other) noexcept
{
    qvlink_CorrelationId held;
    std::memcpy(&held, &d_data, sizeof held);
    std::memcpy(&d_data, &other.d_data, sizeof held);
    std::memcpy(&other.d_data, &held, sizeof held);
}

}  // namespace qvlink::tolvane
