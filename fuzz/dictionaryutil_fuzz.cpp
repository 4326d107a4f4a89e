// Feeds arbitrary bytes to the dictionary utility's BER loads: a downloaded
// service definition built into a service list, or a bare schema
// registered into a dictionary (bit 0 of the first byte picks which; the
// rest is the payload). No crash, no leak and no read outside the input
// (the build runs under AddressSanitizer and UndefinedBehaviorSanitizer);
// a load that succeeds leaves every service of the list findable by its
// name.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include <stdlib.h>

#include "foundation/buffers/memstreambuf.h"
#include "foundation/logging/loggingutil.h"
#include "foundation/logging/record.h"
#include "foundation/logging/severity.h"
#include "src/schema/datadictionaryimpl.h"
#include "src/services/dictionaryutil.h"
#include "src/services/serviceimpl.h"
#include "src/services/serviceimpl.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Every log statement builds its record; nothing is written anywhere.
    qvlink::foundation::LoggingUtil::registerCallback([](const qvlink::foundation::Record&) {},
                                              qvlink::foundation::Severity::e_TRACE);
    // A definition whose service properties enable the secure log starts a
    // writer on files in the per-user state folder (or the home folder):
    // both point into a folder of this run.
    char folder[] = "/tmp/qv_dictionaryutil_fuzz_XXXXXX";
    if (::mkdtemp(folder)) {
        ::setenv("XDG_STATE_HOME", folder, 1);
        ::setenv("HOME", folder, 1);
        ::setenv("TMPDIR", folder, 1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const char* bytes = reinterpret_cast<const char*>(data) + 1;
    qvlink::foundation::FixedMemInStreamBuf in(bytes, size - 1);
    if (data[0] & 1) {
        qvlink::DataDictionaryImpl dictionary(nullptr);
        qvlink::DictionaryUtil::loadSchema(&dictionary, &in);
        return 0;
    }
    qvlink::ServiceList list(nullptr);
    int calls = 0;
    const int rc = qvlink::DictionaryUtil::loadServices(&list, &in, [&calls] { return ++calls; });
    if (rc == 0) {
        for (const std::shared_ptr<qvlink::ServiceImpl>& service : list.services()) {
            if (list.findService(service->name().view()) != service) {
                std::abort();
            }
        }
    }
    return 0;
}
