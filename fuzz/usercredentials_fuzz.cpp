// Feeds arbitrary bytes to the reading of a request's user credentials: as
// the value of an option 13 to `ScopedUserId::decode`, as that value inside
// a prolog, and as a whole received prolog whose options
// `MessageOptionUtil::loadUserCredentials` reads. No crash and no read
// outside the input (the build runs under AddressSanitizer and
// UndefinedBehaviorSanitizer), and:
//  - a decoding returns whether the result is valid, depends only on the
//    bytes (not on what the object held before) and survives a copy;
//  - the binary form's numbers come from the 8 bytes as laid out; a valid
//    text form's P and T keep to their few values and its texts hold no
//    separator;
//  - the credentials of a prolog carry the last option 13 exactly as
//    decoded on its own, which never changes the result; any prolog gives
//    one of the documented results, and a scoped user id only when valid.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "groups/api/messages/identificationoption.h"
#include "groups/api/wire/messageoptionutil.h"
#include "groups/api/wire/messageprolog.h"
#include "groups/api/wire/optiontype.h"
#include "groups/api/wire/scopeduserid.h"

namespace {

void check(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

std::uint32_t bigEndian32(const std::uint8_t* bytes)
{
    return (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) |
           (std::uint32_t(bytes[2]) << 8) | std::uint32_t(bytes[3]);
}

// A text of a decoded value: present ones are not empty and hold none of
// the text form's separators.
void checkText(const qvlink::api::Optional<qvlink::api::String>& text)
{
    if (text.isNull()) {
        return;
    }
    const std::string_view value(text.value().data(), text.value().size());
    check(!value.empty());
    check(value.find_first_of(std::string_view(",=\0", 3)) == std::string_view::npos);
}

qvlink::api::ScopedUserId decodeAndCheck(const std::uint8_t* data, std::size_t size)
{
    qvlink::api::ScopedUserId fresh;
    const bool valid = fresh.decode(data, size);
    check(valid == fresh.isValid());

    const qvlink::api::UserIdentityData& user = fresh.userIdentityData();
    if (size < 8) {
        check(!valid);
        check(fresh == qvlink::api::ScopedUserId());
    }
    else if (size == 8) {
        check(fresh.kind() == qvlink::api::ScopedUserId::e_BINARY);
        check(user.u() == bigEndian32(data + 4));
        check(user.a() == (bigEndian32(data) & 0x3FFFFFFFu));
        check(user.p() == ((data[0] & 0x80) ? -1 : (data[0] >> 6)));
    }
    else if (fresh.kind() != qvlink::api::ScopedUserId::e_TEXT) {
        // A scope item without a value resets the whole object.
        check(!valid);
        check(fresh == qvlink::api::ScopedUserId());
    }
    else {
        if (valid) {
            check(user.p() >= -1 && user.p() <= 1);
            const int t = user.t();
            check(t == 10 || t == 20 || t == 30 || t == 40 || t == 50 ||
                  t == qvlink::api::UserIdentityData::k_DEFAULT_T);
            checkText(user.nu());
            checkText(user.na());
            checkText(user.ns());
            checkText(user.da());
            const std::string_view scope(fresh.scope().data(), fresh.scope().size());
            check(scope.find_first_of(std::string_view(",\0", 2)) == std::string_view::npos);
        }
    }

    // Nothing of an earlier value survives a decoding.
    static const char k_EARLIER[] = "\0\0\0\x28\0\0\0\0U=7,A=8,P=1,T=20,NU=n,NA=a,NS=s,DA=d,S=x";
    qvlink::api::ScopedUserId reused;
    check(reused.decode(k_EARLIER, sizeof k_EARLIER - 1));
    check(reused.decode(data, size) == valid);
    check(reused == fresh);

    qvlink::api::ScopedUserId copy(fresh);
    check(copy == fresh);
    reused = copy;
    check(reused == fresh);
    return fresh;
}

// A prolog whose options 13 are a valid binary value and then the input,
// padded to whole words.
void checkInsideProlog(const std::uint8_t* data, std::size_t size)
{
    const std::size_t numWords = (size + 3) / 4;
    if (numWords > 60000) {
        return;
    }
    std::vector<std::uint8_t> value(numWords * 4, 0);
    if (size > 0) {
        std::memcpy(value.data(), data, size);
    }
    const qvlink::api::ScopedUserId expected = decodeAndCheck(value.data(), value.size());

    static const std::uint8_t k_VALID[8] = {0, 0, 0, 5, 0, 0, 0, 9};
    qvlink::api::MessageProlog prolog;
    check(prolog.addOption(qvlink::api::OptionType::PROTOCOL_OPTION_AUTH_USER_INFO, k_VALID, 2));
    check(prolog.addOption(qvlink::api::OptionType::PROTOCOL_OPTION_AUTH_USER_INFO, value.data(),
                           static_cast<std::uint16_t>(numWords)));

    qvlink::api::IdentificationOption identification;
    qvlink::api::Optional<qvlink::api::ScopedUserId> scoped;
    bool apiIdentUsed = true;
    const int rc = qvlink::api::MessageOptionUtil::loadUserCredentials(&identification, &scoped, prolog,
                                                               &apiIdentUsed);
    check(rc == qvlink::api::MessageOptionUtil::e_NO_IDENTIFICATION);
    check(!apiIdentUsed);
    check(scoped.isNull() == !expected.isValid());
    if (!scoped.isNull()) {
        check(scoped.value() == expected);
    }
}

// The input as a received prolog.
void checkAsProlog(const std::uint8_t* data, std::size_t size)
{
    qvlink::api::MessageProlog prolog;
    if (prolog.load(data, size) < 0) {
        return;
    }
    qvlink::api::IdentificationOption identification;
    qvlink::api::Optional<qvlink::api::ScopedUserId> scoped;
    bool apiIdentUsed = false;
    const int rc = qvlink::api::MessageOptionUtil::loadUserCredentials(&identification, &scoped, prolog,
                                                               &apiIdentUsed);
    check(rc <= qvlink::api::MessageOptionUtil::e_SUCCESS &&
          rc >= qvlink::api::MessageOptionUtil::e_NO_IDENTIFICATION);
    if (rc == qvlink::api::MessageOptionUtil::e_SHORT_API_IDENT ||
        rc == qvlink::api::MessageOptionUtil::e_UNKNOWN_PRODUCT_TYPE) {
        check(apiIdentUsed);
    }
    if (rc == qvlink::api::MessageOptionUtil::e_BAD_IDENTIFICATION ||
        rc == qvlink::api::MessageOptionUtil::e_NO_IDENTIFICATION) {
        check(!apiIdentUsed);
    }
    if (!scoped.isNull()) {
        check(scoped.value().isValid());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    decodeAndCheck(data, size);
    checkInsideProlog(data, size);
    checkAsProlog(data, size);
    return 0;
}
