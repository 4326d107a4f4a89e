#ifndef SRC_PROVIDER_SUBSCRIBERMANAGERUTIL_H
#define SRC_PROVIDER_SUBSCRIBERMANAGERUTIL_H

// Constants and small helpers shared by the subscriber manager's sources:
// the message types it sends, the admin message numbers it makes, the
// fixed reason texts, and the context-id words of a request's prolog.

#include <cstdint>
#include <string>
#include <vector>

#include "src/events/eventimpl.h"
#include "src/provider/providermanagers.h"

namespace qvlink::subscriber_manager_detail {

constexpr int k_TOPIC_STATUS = EventImpl::TOPIC_STATUS;

constexpr int k_SUBSCRIPTION_RESPONSE = 1209;
constexpr int k_UNSUBSCRIPTION_RESPONSE = 1211;
constexpr int k_SUBSCRIPTION_LOST = 1212;
constexpr int k_SUBSCRIPTION_DATA = 1213;
constexpr int k_RESUBSCRIPTION_RESPONSE = 1217;

constexpr int k_ADMIN_TOPIC_SUBSCRIBED = 19;
constexpr int k_ADMIN_TOPIC_UNSUBSCRIBED = 20;
constexpr int k_ADMIN_TOPIC_RECAP = 21;
constexpr int k_ADMIN_TOPIC_ACTIVATED = 22;
constexpr int k_ADMIN_TOPIC_DEACTIVATED = 23;
constexpr int k_ADMIN_TOPIC_RESUBSCRIBED = 38;

constexpr std::uint32_t k_AVAILABLE_EVENT_ID = 10002;
constexpr std::uint32_t k_UNAVAILABLE_EVENT_ID = 10003;

enum class Reason {
    e_UNSUBSCRIPTION = 0,
    e_CONNECTION_DOWN,
    e_SAME_TOPIC,
    e_RESUBSCRIPTION,
    e_TOPIC_DELETED,
    e_SERVICE_DEREGISTERED
};

const std::string& reasonText(Reason reason);

// The context-id bytes as big-endian words (a trailing part word is
// dropped).
std::vector<std::uint32_t> contextWords(const ContextIds& contextIds);

}  // namespace qvlink::subscriber_manager_detail

#endif
