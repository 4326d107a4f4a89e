/*
 * Checks the registry that holds services by name and finds them by numeric code, by registration
 * state and by registered identity, and that derives numbered instances from a base service. Each
 * test builds its own registry and fills it through addService, so tests share no state and can
 * run in any order. Services are shared pointers: a test keeps its own pointer, changes the
 * service in place after adding it, and compares pointers to prove which object a lookup returned.
 */
#include "src/services/serviceregistry.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/userhandleimpl.h"
#include "src/services/serviceimpl.h"
#include "src/services/serviceregistrationoptionsimpl.h"

namespace qvlink::serviceRegistryTest {
namespace {

// The name given here belongs to the service; the registry's key is passed separately to
// addService or setService. The two may differ, as where one service is also stored under
// "//new/svc".
std::shared_ptr<ServiceImpl> makeService(const std::string& name, int serviceId)
{
    return std::make_shared<ServiceImpl>(name, serviceId);
}

// The names of `services` in order.
std::vector<std::string> namesOf(const std::vector<std::shared_ptr<ServiceImpl>>& services)
{
    std::vector<std::string> names;
    for (const std::shared_ptr<ServiceImpl>& service : services) {
        names.push_back(std::string(service->name().view()));
    }
    return names;
}

// `parts` is a mask of PART_ bits joined with "|". The mask has to be set before the return,
// because callers get a pointer to const.
std::shared_ptr<const ServiceRegistrationOptionsImpl> partsOptions(int parts)
{
    auto options = std::make_shared<ServiceRegistrationOptionsImpl>();
    options->setPartsToRegister(parts);
    return options;
}

TEST(ServiceRegistry, NamesAreOneKeyIgnoringAsciiCase)
{
    ServiceRegistry registry;
    const std::shared_ptr<ServiceImpl> first = makeService("//Zelqor/MktData", 1);
    const std::shared_ptr<ServiceImpl> second = makeService("//zelqor/mktdata", 2);

    EXPECT_TRUE(registry.addService("//Zelqor/MktData", first));
    // A taken key makes addService return false and leaves the stored service alone, which the two
    // lookups of `first` below confirm.
    EXPECT_FALSE(registry.addService("//Zelqor/MktData", second));
    EXPECT_FALSE(registry.addService("//ZELQOR/mktdata", second));
    EXPECT_EQ(first, registry.findService("//zelqor/MKTDATA"));
    EXPECT_EQ(first, registry.findService("//Zelqor/MktData"));
    // One character short and, next, one character long: a lookup that matched by prefix would
    // find the service in one of these.
    EXPECT_FALSE(registry.findService("//zelqor/mktdat"));
    EXPECT_FALSE(registry.findService("//zelqor/mktdata2"));

    // Replacing keeps the first service alive for whoever holds it.
    registry.setService("//zelqor/mktdata", second);
    EXPECT_EQ(second, registry.findService("//ZELQOR/MKTDATA"));
    EXPECT_EQ(1, first->serviceId());
    registry.setService("//new/svc", first);
    EXPECT_EQ(first, registry.findService("//NEW/svc"));
}

// Only A-Z fold: bytes compare unsigned after folding, so "[" (0x5b)
// orders before "a" and "B", and a byte above 0x7f after every letter.
TEST(ServiceRegistry, ServicesOfACodeComeInFoldedUnsignedNameOrder)
{
    ServiceRegistry registry;
    // Added out of the expected order, so returning them in insertion order would fail. The escape
    // in "\xe9t" ends before "t", which is no hex digit, giving the two bytes 0xe9 and 't'.
    for (const char* name : {"B", "\xe9t", "a", "[x", "ab", "Abc"}) {
        registry.addService(name, makeService(name, 42));
    }
    registry.addService("c", makeService("c", 43));

    std::vector<std::shared_ptr<ServiceImpl>> found;
    registry.findServicesById(42, found);
    // Folded, the keys are "[x", "a", "ab", "abc", "b" and 0xe9 't'. "Abc" therefore follows "ab",
    // though unfolded its 'A' (0x41) would come before everything else here.
    EXPECT_EQ((std::vector<std::string>{"[x", "a", "ab", "Abc", "B", "\xe9t"}), namesOf(found));
    registry.findServicesById(43, found);  // appends
    // Six services of code 42 are still in the vector, plus the one of code 43.
    EXPECT_EQ(7u, found.size());
    // Of several services with one code, the single lookup gives the first in name order.
    EXPECT_EQ("[x", std::string(registry.findServiceById(42)->name().view()));

    // The lookup only appends, so without this the seven earlier entries would hide whether code
    // 44 added anything.
    found.clear();
    registry.findServicesById(44, found);
    EXPECT_TRUE(found.empty());
    EXPECT_FALSE(registry.findServiceById(44));
}

// Which codes a service serves, registered or not, and which it is
// registered for: the resolution ids only with their part's bit.
TEST(ServiceRegistry, CodesServedAndCodesRegisteredFor)
{
    // Each code comes from a different source: 10 is the service's own id, 11 an operation's, 12
    // and 13 the two resolution ids. 14 belongs to none of them.
    const std::shared_ptr<ServiceImpl> service = makeService("//svc/pub", 10);
    service->addOperation("op", 11);
    service->setSubscriberResolutionServiceId(12);
    service->setPublisherResolutionServiceId(13);
    ServiceRegistry registry;
    registry.addService("//svc/pub", service);

    const struct {
        int d_code;
        bool d_served;
    } served[] = {{10, true}, {11, true}, {12, true}, {13, true}, {14, false}};
    for (const auto& row : served) {
        EXPECT_EQ(row.d_served, ServiceRegistry::servesServiceId(row.d_code, *service))
            << row.d_code;
        EXPECT_EQ(row.d_served, registry.findServiceById(row.d_code) == service) << row.d_code;
    }

    using Options = ServiceRegistrationOptionsImpl;
    // The unregistered row shows that part bits alone give nothing. The row with only
    // PART_PUBLISHER_RESOLUTION still yields 10 and 11, so those two codes depend on the
    // registered flag and not on PART_PUBLISHING.
    const struct {
        bool d_registered;
        int d_parts;
        std::vector<int> d_codes;  // of 10..14, those it is registered for
    } rows[] = {
        {false, Options::PART_SUBSCRIBER_RESOLUTION | Options::PART_PUBLISHER_RESOLUTION, {}},
        {true, Options::PART_PUBLISHING, {10, 11}},
        {true, Options::PART_PUBLISHING | Options::PART_SUBSCRIBER_RESOLUTION, {10, 11, 12}},
        {true, Options::PART_PUBLISHER_RESOLUTION, {10, 11, 13}},
        {true, Options::PART_SUBSCRIBER_RESOLUTION | Options::PART_PUBLISHER_RESOLUTION,
         {10, 11, 12, 13}},
    };
    for (const auto& row : rows) {
        // The service is already in the registry and is not added again, so each lookup has to
        // read its current state rather than something noted when it was added.
        service->setIsRegistered(row.d_registered);
        service->setRegistrationOptions(partsOptions(row.d_parts));
        std::vector<int> codes;
        for (int code = 10; code <= 14; ++code) {
            if (registry.findRegisteredServiceById(code)) {
                codes.push_back(code);
            }
            // The plain lookup ignores registration: 10 to 13 find the service in every row, even
            // the unregistered one.
            EXPECT_EQ(code != 14, registry.findServiceById(code) == service) << code;
        }
        EXPECT_EQ(row.d_codes, codes) << row.d_registered << " " << row.d_parts;
    }
}

// Both services have code 7 and "a" sorts first. A search that stopped at the first match and then
// tested its registration would find nothing, so it has to go on to "b".
TEST(ServiceRegistry, FirstRegisteredServiceSkipsUnregisteredOnes)
{
    ServiceRegistry registry;
    const std::shared_ptr<ServiceImpl> early = makeService("a", 7);
    const std::shared_ptr<ServiceImpl> late = makeService("b", 7);
    late->setIsRegistered(true);
    registry.addService("a", early);
    registry.addService("b", late);
    EXPECT_EQ(late, registry.findRegisteredServiceById(7));
    EXPECT_EQ(early, registry.findServiceById(7));
}

TEST(ServiceRegistry, NamesRegisteredByAnIdentity)
{
    const auto alice = std::make_shared<UserHandleImpl>();
    const auto bob = std::make_shared<UserHandleImpl>();
    ServiceRegistry registry;
    for (const char* name : {"//svc/c", "//svc/A", "//svc/b", "//svc/d"}) {
        registry.addService(name, makeService(name, 1));
    }
    registry.findService("//svc/c")->setRegisteredIdentity(alice);
    registry.findService("//svc/A")->setRegisteredIdentity(alice);
    registry.findService("//svc/b")->setRegisteredIdentity(bob);

    // The entry already present must survive, with alice's names appended in name order although
    // "//svc/c" was added first. "//svc/d" has no identity set and must not appear.
    std::vector<std::string> names{"kept"};
    registry.serviceNamesRegisteredBy(alice, names);
    EXPECT_EQ((std::vector<std::string>{"kept", "//svc/A", "//svc/c"}), names);
    names.clear();
    // A newly made handle equals neither alice's nor bob's, so no name may match.
    registry.serviceNamesRegisteredBy(std::make_shared<UserHandleImpl>(), names);
    EXPECT_TRUE(names.empty());
}

// The number after '#' read as the C library's strtol with base 0 reads it,
// within 32 bits and with nothing but white space after it.
TEST(ServiceRegistry, InstanceNumberReadsLikeStrtolWithinThirtyTwoBits)
{
    // With base 0 a leading "0" means octal: "010" is 8, while "08" stops after the 0 and leaves
    // "8", which is not white space. "0x" likewise leaves its "x" unread.
    const struct {
        const char* d_name;
        std::optional<int> d_number;
    } rows[] = {
        {"base#7", 7},
        {"base#0x10", 16},
        {"base#0X1f", 31},
        {"base#-3", -3},
        {"base#+5", 5},
        {"base#010", 8},
        {"base#0", 0},
        {"base# ", 0},
        {"base#\t 12 \n", 12},
        {"base#2147483647", INT_MAX},
        {"base#-2147483648", INT_MIN},
        {"base#-0x80000000", INT_MIN},
        {"base#", std::nullopt},
        {"base#abc", std::nullopt},
        {"base#99999999999", std::nullopt},
        {"base#2147483648", std::nullopt},
        {"base#-2147483649", std::nullopt},
        {"base#0xffffffff", std::nullopt},
        {"base#08", std::nullopt},
        {"base#0x", std::nullopt},
        {"base#0xg", std::nullopt},
        {"base#7x", std::nullopt},
        {"base#7 8", std::nullopt},
        {"base#7#8", std::nullopt},
        {"base#+", std::nullopt},
        {"base#- 3", std::nullopt},
        {"base", std::nullopt},
        {"base##7", std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.d_number, ServiceRegistry::instanceNumber(row.d_name)) << row.d_name;

        // The C library agrees (its long is 64 bits here: the 32-bit range is
        // checked apart).
        const std::string name(row.d_name);
        // The first '#' starts the number, so "base#7#8" leaves "#8" after the 7 and "base##7" has
        // no number at all.
        const std::size_t hash = name.find('#');
        // An empty suffix must be skipped: strtol would give 0 with nothing left over and seem to
        // qualify, while the table expects no number.
        if (hash == std::string::npos || hash + 1 == name.size()) {
            continue;
        }
        const char* text = name.c_str() + hash + 1;
        char* end = nullptr;
        // strtol sets errno on overflow but does not reset it on success, so an old value would
        // spoil the test below.
        errno = 0;
        const long value = std::strtol(text, &end, 0);
        bool qualifies = errno == 0 && value >= INT_MIN && value <= INT_MAX;
        // When nothing converts, `end` stays at the start of the text and the whole suffix is
        // checked. Thus "base# " qualifies as 0, but "base#abc" does not. The cast is needed
        // because isspace is undefined for negative char values.
        for (const char* p = end; *p; ++p) {
            qualifies = qualifies && std::isspace(static_cast<unsigned char>(*p));
        }
        EXPECT_EQ(qualifies, row.d_number.has_value()) << row.d_name;
        if (qualifies && row.d_number) {
            EXPECT_EQ(value, *row.d_number) << row.d_name;
        }
    }
}

TEST(ServiceRegistry, NumberedInstanceIsDerivedOnceFromThePresentBase)
{
    const std::shared_ptr<ServiceImpl> base = makeService("//svc/Base", 5);
    base->addOperation("op", 0);
    base->setSubscriberResolutionServiceId(6);
    ServiceRegistry registry;
    registry.addService("//svc/Base", base);

    // Set to the opposite of the expected result before the call, here and below, so the check
    // fails if the call leaves it unwritten.
    bool created = true;
    EXPECT_EQ(base, registry.findServiceInstance("//SVC/base", &created));
    EXPECT_FALSE(created);

    const std::shared_ptr<ServiceImpl> seven =
        registry.findServiceInstance("//svc/base#7", &created);
    ASSERT_TRUE(seven);
    EXPECT_TRUE(created);
    // The new service takes its name as asked for, not in the base's spelling "//svc/Base", and
    // its id from the suffix instead of the base's 5.
    EXPECT_EQ("//svc/base#7", std::string(seven->name().view()));
    EXPECT_EQ(7, seven->serviceId());
    EXPECT_EQ(base->operations(), seven->operations());  // the same operation objects
    // The base's resolution id 6 is not carried over, unlike its operations.
    EXPECT_FALSE(seven->subscriberResolutionServiceId());
    EXPECT_EQ(seven, registry.findService("//SVC/BASE#7"));

    // The first request stored the instance in the registry, so a repeat finds that same object
    // and creates nothing.
    EXPECT_EQ(seven, registry.findServiceInstance("//svc/base#7", &created));
    EXPECT_FALSE(created);

    const struct {
        const char* d_name;
        int d_serviceId;
    } derived[] = {{"//svc/base#0x10", 16}, {"//svc/base#-3", -3}, {"//svc/base# ", 0}};
    for (const auto& row : derived) {
        created = false;
        const std::shared_ptr<ServiceImpl> instance =
            registry.findServiceInstance(row.d_name, &created);
        ASSERT_TRUE(instance) << row.d_name;
        EXPECT_TRUE(created) << row.d_name;
        EXPECT_EQ(row.d_serviceId, instance->serviceId()) << row.d_name;
    }

    // Three bad suffixes, then an absent base with a good number, then an absent plain name. Each
    // must give null, clear the flag and leave no entry behind under the requested name.
    for (const char* name : {"//svc/base#", "//svc/base#abc", "//svc/base#99999999999",
                             "//svc/absent#7", "//svc/absent"}) {
        created = true;
        EXPECT_FALSE(registry.findServiceInstance(name, &created)) << name;
        EXPECT_FALSE(created) << name;
        EXPECT_FALSE(registry.findService(name)) << name;
    }
    // The flag is optional: a null pointer is accepted even when an instance is created.
    EXPECT_TRUE(registry.findServiceInstance("//svc/base#8", nullptr));
}

}  // namespace
}  // namespace qvlink::serviceRegistryTest
