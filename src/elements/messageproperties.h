#ifndef SRC_ELEMENTS_MESSAGEPROPERTIES_H
#define SRC_ELEMENTS_MESSAGEPROPERTIES_H

// `MessageProperties`: the attributes a test message receives when it is
// appended to a test event: correlation ids, recap and fragment kind, the
// receive time, the service the message claims to come from and a request
// id. A plain record that belongs to its caller: the C functions
// `qvlink_MessageProperties_create` and `qvlink_MessageProperties_copy`
// make one on the heap and `qvlink_MessageProperties_destroy` frees it (no
// reference count); its handle is its address.
//
// The C functions check in this order and store 0x20002 with the text:
//   create        null out "Null MessageProperties."; 1 "Failed to
//                 construct MessageProperties" when no record can be made
//   copy          "Null source.", then "Null destination."; 1 as create
//   assign        "Null lhs.", then "Null rhs."
//   setCorrelationIds  "Null MessageProperties.", "Null CorrelationIds."
//   setRecapType  "Null MessageProperties."; recap above 2 (read unsigned)
//                 "Invalid recap (<recap>)", then fragment above 3
//                 "Invalid fragment (<fragment>)", in signed decimal
//   setRequestId  "Null MessageProperties.", "Null requestId.", "Empty
//                 requestId."
//   setService    "Null MessageProperties.", "Null Service.", a service
//                 that is no test service "Non-test Service object used for
//                 mocking."
//   setTimeReceived  "Null MessageProperties.", "Null TimeReceived.",
//                 "Invalid timeStamp." (the earlier time stays)
// `destroy` of null does nothing.
//
// A test message takes copies of the values when it is appended, so the
// record may change or go afterwards. The record is used by one thread at a
// time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "include/qvlink/qvlink.h"
#include "src/common/correlationid.h"

namespace qvlink {

class ServiceImpl;

class MessageProperties {
  public:
    // Recap kinds and fragment kinds as the C functions take them.
    enum RecapType {
        e_NOT_RECAP = QVLINK_MESSAGE_RECAPTYPE_NONE,
        e_SOLICITED = QVLINK_MESSAGE_RECAPTYPE_SOLICITED,
        e_UNSOLICITED = QVLINK_MESSAGE_RECAPTYPE_UNSOLICITED
    };
    enum FragmentType {
        e_NOT_FRAGMENTED = QVLINK_MESSAGE_FRAGMENT_NONE,
        e_FRAGMENT_START = QVLINK_MESSAGE_FRAGMENT_START,
        e_FRAGMENT_INTERMEDIATE = QVLINK_MESSAGE_FRAGMENT_INTERMEDIATE,
        e_FRAGMENT_END = QVLINK_MESSAGE_FRAGMENT_END
    };

    // No correlation ids, not a recap, not fragmented, no receive time, no
    // service, an empty request id.
    MessageProperties() = default;

    // Copies share the service; correlation ids are copied through their
    // managers.
    MessageProperties(const MessageProperties&) = default;
    MessageProperties& operator=(const MessageProperties&) = default;

    ~MessageProperties() = default;

    const std::vector<CorrelationId>& correlationIds() const { return d_correlationIds; }

    // The ids become copies of the `count` ids at `ids`, in order (0
    // empties the list).
    void setCorrelationIds(const CorrelationIdData* ids, std::size_t count);

    int recapType() const { return d_recapType; }
    int fragmentType() const { return d_fragmentType; }

    // Stores both as given; the C function checks the ranges.
    void setRecapType(int recap, int fragment)
    {
        d_recapType = recap;
        d_fragmentType = fragment;
    }

    // The flags a message takes from the recap type: a recap when it is not
    // 0, a solicited one when it is 1.
    bool isRecap() const { return d_recapType != e_NOT_RECAP; }
    bool isSolicitedRecap() const { return d_recapType == e_SOLICITED; }

    // Nanoseconds since 1970-01-01T00:00:00 UTC, or none.
    std::optional<std::int64_t> timeReceived() const { return d_timeReceived; }
    void setTimeReceived(std::int64_t timePoint) { d_timeReceived = timePoint; }

    // A new shared reference to the service, or empty.
    std::shared_ptr<ServiceImpl> service() const { return d_service; }
    void setService(std::shared_ptr<ServiceImpl> service) { d_service = std::move(service); }

    const std::string& requestId() const { return d_requestId; }
    void setRequestId(std::string_view requestId) { d_requestId.assign(requestId); }

    // The record behind a handle and the handle of a record; null for null.
    static MessageProperties* fromHandle(const qvlink_MessageProperties* handle)
    {
        return reinterpret_cast<MessageProperties*>(const_cast<qvlink_MessageProperties*>(handle));
    }
    qvlink_MessageProperties* handle() { return reinterpret_cast<qvlink_MessageProperties*>(this); }

  private:
    std::vector<CorrelationId> d_correlationIds;
    std::int32_t d_recapType = e_NOT_RECAP;
    std::int32_t d_fragmentType = e_NOT_FRAGMENTED;
    std::optional<std::int64_t> d_timeReceived;
    std::shared_ptr<ServiceImpl> d_service;
    std::string d_requestId;
};

}  // namespace qvlink

#endif
