#include "src/common/nameconstants.h"

#include <cstdlib>
#include <cstring>

// Interned in declaration order while the process starts; the first of
// them builds the name table.
#define QVLINK_DEFINE_NAME_CONSTANT(IDENTIFIER, TEXT) const Name IDENTIFIER(TEXT);

namespace qvlink {

namespace AdminNames {
QVLINK_ADMIN_NAMES(QVLINK_DEFINE_NAME_CONSTANT)
}
namespace SessionNames {
QVLINK_SESSION_NAMES(QVLINK_DEFINE_NAME_CONSTANT)
}
namespace WritableEventNames {
QVLINK_WRITABLE_EVENT_NAMES(QVLINK_DEFINE_NAME_CONSTANT)
}
namespace AuthorizationNames {
QVLINK_AUTHORIZATION_NAMES(QVLINK_DEFINE_NAME_CONSTANT)
}
namespace ClusterNames {
QVLINK_CLUSTER_NAMES(QVLINK_DEFINE_NAME_CONSTANT)
}
namespace ProviderNames {
QVLINK_PROVIDER_NAMES(QVLINK_DEFINE_NAME_CONSTANT)
}

bool StartupValues::forceFieldImpl()
{
    static const bool value = [] {
        const char* text = std::getenv("QVLINK_FORCE_FIELDIMPL");
        return text && std::strcmp(text, "1") == 0;
    }();
    return value;
}

namespace {

// Reads the switch while the process starts, before the program's entry.
[[maybe_unused]] const bool g_forceFieldImplAtStartup = StartupValues::forceFieldImpl();

}  // namespace

void linkNameConstants()
{
}

}  // namespace qvlink
