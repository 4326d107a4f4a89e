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
#include "foundation/time/serialdate.h"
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

// 24:00:00 stands for the start of its day; the rest is an ordinary time
// of day.
bool isValidTimeOfDay(int hours, int minutes, int seconds)
{
    if (hours == 24) {
        return minutes == 0 && seconds == 0;
    }
    return hours <= 23 && minutes <= 59 && seconds <= 59;
}

// The receive time follows the proleptic Gregorian calendar over its whole
// range (as the platform and POSIX time do), not the foundation's dates,
// which keep the Julian rule before September 1752. A date is valid when it
// lies in years 1 to 9999 and its serial reads back as the same date.
bool prolepticSerial(int* serial, int year, int month, int day)
{
    using foundation::GregorianDateUtil;
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31) {
        return false;
    }
    *serial = GregorianDateUtil::serialFromDate(year, month, day);
    if (*serial > GregorianDateUtil::k_MAX_SERIAL) {
        return false;
    }
    int y = 0;
    int m = 0;
    int d = 0;
    GregorianDateUtil::dateFromSerial(&y, &m, &d, *serial);
    return y == year && m == month && d == day;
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
    int serial = 0;
    if (!testUtil::prolepticSerial(&serial, year, month, day) ||
        !testUtil::isValidTimeOfDay(hours, minutes, seconds)) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, "Invalid timeStamp.");
    }
    // 24:00:00 counts as the start of the same day.
    // 1970-01-01 is proleptic serial 719,163.
    std::int64_t wholeSeconds = (std::int64_t(serial) - 719163) * 86400 +
                                (hours % 24) * 3600 + minutes * 60 + seconds;
    std::int64_t fraction = 0;
    if (fields.parts & DatetimeParts::k_FRACTION) {
        fraction = std::int64_t(fields.milliseconds) * testUtil::k_NANOSECONDS_PER_MILLISECOND +
                   std::int64_t(datetime.picoseconds) / testUtil::k_PICOSECONDS_PER_NANOSECOND;
    }
    // Whole seconds of the fraction join the seconds; before the epoch one
    // second is moved into the (then negative) rest, so that the first
    // nanosecond 64 bits hold is reached without passing beyond them.
    wholeSeconds += fraction / testUtil::k_NANOSECONDS_PER_SECOND;
    std::int64_t rest = fraction % testUtil::k_NANOSECONDS_PER_SECOND;
    if (wholeSeconds < 0 && rest > 0) {
        ++wholeSeconds;
        rest -= testUtil::k_NANOSECONDS_PER_SECOND;
    }
    // Nanoseconds since the epoch hold 1677-09-21 to 2262-04-11 only: a
    // time outside them is refused like an invalid one, never wrapped.
    std::int64_t result = 0;
    if (__builtin_mul_overflow(wholeSeconds, testUtil::k_NANOSECONDS_PER_SECOND, &result) ||
        __builtin_add_overflow(result, rest, &result)) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, "Invalid timeStamp.");
    }
    *timePoint = result;
    return 0;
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
    // The process-wide holder: a holder is read-only once built, so one
    // serves every test service, and building one decodes the whole admin
    // definition.
    found->setAdminServiceHolder(AdminServiceHolder::processWide());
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
