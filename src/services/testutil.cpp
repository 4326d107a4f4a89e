#include "src/services/testutil.h"

#include <memory>
#include <new>
#include <string_view>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobstreambuf.h"
#include "foundation/codec/ber/berencoder.h"
#include "foundation/codec/xml/xmldecoder.h"
#include "foundation/codec/xml/xmldecoderoptions.h"
#include "foundation/codec/xml/xmlerrorinfo.h"
#include "foundation/codec/xml/xmlminireader.h"
#include "foundation/time/epochconversion.h"
#include "groups/api/servicedef/serviceserializer.h"
#include "src/common/errorutil.h"
#include "src/services/adminserviceholder.h"
#include "src/services/dictionaryutil.h"
#include "src/services/serviceimpl.h"

namespace qvlink {
namespace testUtil {
namespace {

// The buffers of the BER re-encoding of a deserialised definition.
constexpr int k_BER_BUFFER_SIZE = 1024;

constexpr std::int64_t k_NANOSECONDS_PER_SECOND = 1000000000;
constexpr std::int64_t k_NANOSECONDS_PER_MILLISECOND = 1000000;
constexpr std::int64_t k_PICOSECONDS_PER_NANOSECOND = 1000;
constexpr std::int64_t k_MICROSECONDS_PER_SECOND = 1000000;

// 24:00:00 stands for the start of its day; the rest is an ordinary time
// of day.
bool isValidTimeOfDay(int hours, int minutes, int seconds)
{
    if (hours == 24) {
        return minutes == 0 && seconds == 0;
    }
    return hours <= 23 && minutes <= 59 && seconds <= 59;
}

}  // namespace
}  // namespace testUtil

int TestUtil::timePointFromDatetime(const HighPrecisionDatetime& datetime,
                                    std::int64_t* timePoint)
{
    if (!timePoint) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, "Null timePoint.");
    }
    const ApiDatetime& fields = datetime.datetime;
    const int year = fields.year;
    const int month = fields.month;
    const int day = fields.day;
    const int hours = fields.hours;
    const int minutes = fields.minutes;
    const int seconds = fields.seconds;
    if (!foundation::Date::isValidYearMonthDay(year, month, day) ||
        !testUtil::isValidTimeOfDay(hours, minutes, seconds)) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, "Invalid timeStamp.");
    }
    const foundation::TimeInterval interval =
        intervalSinceEpoch(foundation::Datetime(year, month, day, hours, minutes, seconds));
    // Nanoseconds since the epoch hold the years 1678 to 2261 only: a time
    // outside them is refused like an invalid one, never wrapped.
    std::int64_t result = 0;
    bool overflow =
        __builtin_mul_overflow(interval.seconds(), testUtil::k_NANOSECONDS_PER_SECOND, &result) ||
        __builtin_add_overflow(result, std::int64_t(interval.nanoseconds()), &result);
    if (fields.parts & DatetimeParts::k_FRACTION) {
        const std::int64_t fraction =
            std::int64_t(fields.milliseconds) * testUtil::k_NANOSECONDS_PER_MILLISECOND +
            std::int64_t(datetime.picoseconds) / testUtil::k_PICOSECONDS_PER_NANOSECOND;
        overflow = overflow || __builtin_add_overflow(result, fraction, &result);
    }
    if (overflow) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, "Invalid timeStamp.");
    }
    *timePoint = result;
    return 0;
}

foundation::TimeInterval TestUtil::intervalSinceEpoch(const foundation::Datetime& datetime)
{
    const std::int64_t microseconds =
        datetime.totalMicroseconds() - foundation::EpochConversion::epoch().totalMicroseconds();
    std::int64_t seconds = microseconds / testUtil::k_MICROSECONDS_PER_SECOND;
    std::int64_t rest = microseconds % testUtil::k_MICROSECONDS_PER_SECOND;
    if (rest < 0) {
        // Before the epoch: whole seconds down, the nanoseconds positive.
        --seconds;
        rest += testUtil::k_MICROSECONDS_PER_SECOND;
    }
    return foundation::TimeInterval(seconds, std::int32_t(rest * 1000));
}

bool TestUtil::loadServiceDefinition(ServiceList* list,
                                     const api::servicedef::ServiceDefinition& definition)
{
    foundation::PooledBlobBufferFactory factory(testUtil::k_BER_BUFFER_SIZE);
    foundation::Blob blob(&factory);
    {
        foundation::OutBlobStreamBuf out(&blob);
        foundation::BerEncoder encoder;
        if (encoder.encode(&out, definition) != 0) {
            return false;
        }
        out.pubsync();
    }
    foundation::InBlobStreamBuf in(&blob);
    return DictionaryUtil::loadServices(list, &in, DictionaryUtil::DefaultServiceIdFunction()) ==
           0;
}

int TestUtil::deserializeService(std::shared_ptr<ServiceImpl>* service, const char* text,
                                 std::size_t length)
{
    std::shared_ptr<ServiceImpl> found;
    {
        api::servicedef::ServiceDefinition definition;
        {
            const foundation::DecoderOptions options;
            foundation::MiniReader reader;
            foundation::XmlErrorInfo errorInfo;
            foundation::Decoder decoder(&options, &reader, &errorInfo, nullptr, nullptr);
            // A text that cannot be opened is counted as an error too.
            const int errors = decoder.decode(text, length, &definition);
            if (errors != 0 || decoder.errorCount() != 0) {
                return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG,
                                           "Failed to decode the input schema.");
            }
        }
        if (definition.service().empty()) {
            return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG,
                                       "Service definition does not contain any services.");
        }
        ServiceList services(nullptr);
        if (!loadServiceDefinition(&services, definition)) {
            return ErrorUtil::setError(QVLINK_ERROR_INTERNAL_ERROR,
                                       "Failed to parse service definition.");
        }
        const api::String& firstName = definition.service().front().name();
        found = services.findService(std::string_view(firstName.data(), firstName.size()));
        if (!found) {
            return ErrorUtil::setError(QVLINK_ERROR_INTERNAL_ERROR,
                                       "Service with this name is not found in the service list.");
        }
        // The other services go with the list.
    }
    found->setIsTestService(true);
    found->setAdminServiceHolder(std::make_shared<const AdminServiceHolder>());
    *service = std::move(found);
    return 0;
}

int TestUtil::serializeService(const ServiceImpl& service, qvlink_StreamWriter writer,
                               void* stream)
{
    const api::ServiceSerializer::Result result = api::ServiceSerializer::serialize(
        service.definitionName(), service.definitionVersion(), service.serviceRecord(),
        service.schema().get(), writer, stream);
    if (result != api::ServiceSerializer::e_SUCCESS) {
        return ErrorUtil::setError(QVLINK_ERROR_INTERNAL_ERROR,
                                   "Failed to serialize service using XML encoder");
    }
    return 0;
}

}  // namespace qvlink
