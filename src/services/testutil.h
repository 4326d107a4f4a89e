#ifndef SRC_SERVICES_TESTUTIL_H
#define SRC_SERVICES_TESTUTIL_H

// `TestUtil`: what the test utilities of the C interface
// (`qvlink_TestUtil_*`, `qvlink_MessageProperties_*`) build on:
//
//  - the receive time of a test message from a `HighPrecisionDatetime`
//    (`timePointFromDatetime`), on the proleptic Gregorian calendar;
//  - a decoded service-definition document loaded into service objects by
//    the same road as a definition downloaded from the metadata service:
//    re-encoded in BER into a blob of 1,024-byte buffers and read back by
//    the dictionary utility (`loadServiceDefinition`);
//  - a service-definition document turned into a test service
//    (`deserializeService`), and a service written back as that document
//    (`serializeService`).
//
// Nothing here keeps state; every function may run on any thread.
// Functions that return a C result code also store it, with its text, in
// the calling thread's last-error record.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/time/datetime.h"
#include "foundation/time/timeinterval.h"
#include "groups/api/messages/servicedefinition.h"
#include "include/qvlink/qvlink.h"
#include "src/common/datetimeutil.h"

namespace qvlink {

class ServiceImpl;
class ServiceList;

struct TestUtil {
    // The instant of `datetime` as nanoseconds since 1970-01-01T00:00:00,
    // the fields taken as UTC (the offset is not applied), into
    // `*timePoint`. Valid: month 1-12, a day that exists in that month and
    // year of the proleptic Gregorian calendar (year 1 on; every year
    // divisible by 4 is a leap year except the century years not divisible
    // by 400, also before 1752), and hours 0-23, minutes 0-59, seconds 0-59, or exactly 24:00:00
    // (the start of that day); the milliseconds and picoseconds are not
    // checked. With the fraction part (0x80) the milliseconds x 10^6 and
    // picoseconds / 1000 are added; no other part bit is read.
    // Returns 0; 0x20002 "Null timePoint." for a null output; 0x20002
    // "Invalid timeStamp." for an invalid date or time, or one whose
    // nanoseconds do not fit 64 bits, `*timePoint` unchanged.
    static int timePointFromDatetime(const HighPrecisionDatetime& datetime,
                                     std::int64_t* timePoint);

    // Adds the services of `definition` to `*list` through a BER
    // re-encoding read back by the dictionary utility, which builds one
    // `ServiceImpl` per `Service` over one dictionary (the list is put over
    // that dictionary). False when the definition cannot be encoded or the
    // dictionary utility refuses it.
    static bool loadServiceDefinition(ServiceList* list,
                                      const api::servicedef::ServiceDefinition& definition);

    // The test service of the XML service-definition document in the
    // `length` bytes at `text` (`text` not null; no NUL needed): the first
    // built service named like the document's first `service` element
    // (ASCII case ignored), marked as a test service, with an admin service
    // holder of its own. Returns 0 with the service in `*service`; else the
    // code, with its text stored, and `*service` unchanged:
    //   0x20002 "Failed to decode the input schema." (empty text, not XML,
    //           or any decoding error, even after part was read)
    //   0x20002 "Service definition does not contain any services."
    //   6       "Failed to parse service definition."
    //   6       "Service with this name is not found in the service list."
    static int deserializeService(std::shared_ptr<ServiceImpl>* service, const char* text,
                                  std::size_t length);

    // Writes the XML service-definition document of `service` through
    // `writer` (not null) with `stream`: one call with the whole text once
    // it is complete; the writer's result is ignored. Returns 0; 6 "Failed
    // to serialize service using XML encoder" (stored) when the service
    // keeps no schema or the document cannot be encoded; the writer is then
    // not called.
    static int serializeService(const ServiceImpl& service, qvlink_StreamWriter writer,
                                void* stream);
};

}  // namespace qvlink

#endif
