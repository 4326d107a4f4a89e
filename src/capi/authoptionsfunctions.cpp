// The AuthUser, AuthApplication, AuthToken and AuthOptions functions of the
// C interface over the authorization option records.
//
// Every function that returns a result checks its pointers in a fixed
// order (the first missing one decides, 0x20002 with its text), then lets
// the record's validating setter decide; a refusal comes back unchanged.
// A create builds its record as a local value and allocates the handle
// only once the record is valid, so a failed create writes no handle.
//
// Handles: a user handle is a `UserImpl`, an options handle an
// `AuthOptionsImpl`, each made with the global `new`. Applications and
// tokens are destroyed by one function (`qvlink_AuthToken_destroy` is an
// alias of `qvlink_AuthApplication_destroy`), so both handles point to the
// one type `AuthNamedPart`, which holds either record and knows which.

#include <string_view>
#include <utility>
#include <variant>

#include "src/auth/authoptionsimpl.h"
#include "src/capi/capi.h"
#include "src/common/errorutil.h"
#include "src/common/exportalias.h"

namespace qvlink {
namespace authOptionsFunctionsDetail {
namespace {

using AuthNamedPart = std::variant<ApplicationImpl, TokenImpl>;

// Record access by handle type.
UserImpl& recordOf(qvlink_AuthUser* handle)
{
    // Undoes the cast made in `newHandle`. Nothing is checked at run time, so the handle must come
    // from a create or duplicate function for users and must not have been destroyed.
    return *reinterpret_cast<UserImpl*>(handle);
}
// The const overloads serve the source side of the copy, duplicate and options functions, so the
// compiler rejects a change to a source record.
const UserImpl& recordOf(const qvlink_AuthUser* handle)
{
    return *reinterpret_cast<const UserImpl*>(handle);
}
AuthOptionsImpl& recordOf(qvlink_AuthOptions* handle)
{
    return *reinterpret_cast<AuthOptionsImpl*>(handle);
}
const AuthOptionsImpl& recordOf(const qvlink_AuthOptions* handle)
{
    return *reinterpret_cast<const AuthOptionsImpl*>(handle);
}
ApplicationImpl& recordOf(qvlink_AuthApplication* handle)
{
    // The cast has to name the variant, since that is the allocated object. std::get then checks
    // the alternative and throws std::bad_variant_access if the handle really holds a token.
    return std::get<ApplicationImpl>(*reinterpret_cast<AuthNamedPart*>(handle));
}
const ApplicationImpl& recordOf(const qvlink_AuthApplication* handle)
{
    return std::get<ApplicationImpl>(*reinterpret_cast<const AuthNamedPart*>(handle));
}
TokenImpl& recordOf(qvlink_AuthToken* handle)
{
    // The counterpart for tokens: a handle made from an application record fails the check in
    // std::get instead of being read as a token.
    return std::get<TokenImpl>(*reinterpret_cast<AuthNamedPart*>(handle));
}
const TokenImpl& recordOf(const qvlink_AuthToken* handle)
{
    return std::get<TokenImpl>(*reinterpret_cast<const AuthNamedPart*>(handle));
}

// A new handle holding `record`.
qvlink_AuthUser* newHandle(UserImpl&& record)
{
    // The type allocated here must match the one used in `recordOf` and in
    // `qvlink_AuthUser_destroy`; change all three together.
    return reinterpret_cast<qvlink_AuthUser*>(new UserImpl(std::move(record)));
}
qvlink_AuthOptions* newHandle(AuthOptionsImpl&& record)
{
    return reinterpret_cast<qvlink_AuthOptions*>(new AuthOptionsImpl(std::move(record)));
}
qvlink_AuthApplication* newHandle(ApplicationImpl&& record)
{
    // Allocates the variant, not a bare `ApplicationImpl`, because the shared destroy function
    // deletes an `AuthNamedPart`. The type of the record selects the alternative.
    return reinterpret_cast<qvlink_AuthApplication*>(new AuthNamedPart(std::move(record)));
}
qvlink_AuthToken* newHandle(TokenImpl&& record)
{
    return reinterpret_cast<qvlink_AuthToken*>(new AuthNamedPart(std::move(record)));
}

// Writes a handle for `record` into `*out` when `rc`, the result of the
// record's validating setter, is 0; returns `rc`.
template <class Handle, class Record>
int publish(Handle** out, int rc, Record&& record)
{
    // On a refusal `*out` is not touched, so the caller's variable keeps its old value. The record
    // type selects the `newHandle` overload, and a handle type that does not fit it does not
    // compile.
    if (rc == 0) {
        *out = newHandle(std::move(record));
    }
    return rc;
}

// The duplicate functions: the out place, then the source.
template <class Handle>
int duplicate(const char* function, Handle** out, const Handle* source, const char* outText,
              const char* sourceText)
{
    // The name is passed in by the exported function because `__func__` evaluated here would name
    // this template. With both pointers null, the out place is the one reported.
    QVLINK_REQUIRE_ARGUMENT_TEXT_OF(function, out, outText);
    QVLINK_REQUIRE_ARGUMENT_TEXT_OF(function, source, sourceText);
    // Plain `auto` drops the reference and makes a separate record. `publish` then moves out of
    // that copy, and the source stays as it was.
    auto copy = recordOf(source);
    // There is no setter to run for a copy of an existing record, hence the fixed 0.
    return publish(out, 0, std::move(copy));
}

// The copy functions: destination := source; nothing for the same record.
template <class Handle>
int assign(const char* function, Handle* lhs, const Handle* rhs)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT_OF(function, lhs, "Null lhs");
    QVLINK_REQUIRE_ARGUMENT_TEXT_OF(function, rhs, "Null rhs");
    if (lhs != rhs) {
        // Assigns into the existing record: `lhs` stays the same handle, and other holders of that
        // pointer see the new contents.
        recordOf(lhs) = recordOf(rhs);
    }
    return 0;
}

}  // namespace
}  // namespace authOptionsFunctionsDetail
}  // namespace qvlink

extern "C" {

// Users.

int qvlink_AuthUser_createWithLogonName(qvlink_AuthUser** user)
{
    namespace detail = qvlink::authOptionsFunctionsDetail;
    QVLINK_REQUIRE_ARGUMENT_TEXT(user, "Null User");
    qvlink::UserImpl record;
    // std::move is only a cast here and `publish` takes a reference, so the order in which the
    // arguments are evaluated does not matter: the setter has finished before the body of
    // `publish` moves the record.
    return detail::publish(user, record.setLogonName(), std::move(record));
}

int qvlink_AuthUser_createWithActiveDirectoryProperty(qvlink_AuthUser** user,
                                                      const char* propertyName)
{
    namespace detail = qvlink::authOptionsFunctionsDetail;
    QVLINK_REQUIRE_ARGUMENT_TEXT(user, "Null User");
    QVLINK_REQUIRE_ARGUMENT_TEXT(propertyName, "Null propertyName");
    qvlink::UserImpl record;
    // The setter judges the content of the name; the check above covers only the null pointer. If
    // the setter refuses, the local record is discarded and its code is returned.
    return detail::publish(user, record.setActiveDirectoryProperty(propertyName),
                           std::move(record));
}

int qvlink_AuthUser_createWithManualOptions(qvlink_AuthUser** user, const char* userId,
                                            const char* ipAddress)
{
    namespace detail = qvlink::authOptionsFunctionsDetail;
    // With a valid out place and both texts null, the call reports "Null userId"; `ipAddress` is
    // not looked at until the other two have passed.
    QVLINK_REQUIRE_ARGUMENT_TEXT(user, "Null User");
    QVLINK_REQUIRE_ARGUMENT_TEXT(userId, "Null userId");
    QVLINK_REQUIRE_ARGUMENT_TEXT(ipAddress, "Null ipAddress");
    qvlink::UserImpl record;
    return detail::publish(user, record.setManualOptions(userId, ipAddress), std::move(record));
}

int qvlink_AuthUser_duplicate(qvlink_AuthUser** user, const qvlink_AuthUser* duplicated)
{
    return qvlink::authOptionsFunctionsDetail::duplicate(__func__, user, duplicated,
                                                         "Null User", "Null User dup");
}

int qvlink_AuthUser_copy(qvlink_AuthUser* lhs, const qvlink_AuthUser* rhs)
{
    return qvlink::authOptionsFunctionsDetail::assign(__func__, lhs, rhs);
}

void qvlink_AuthUser_destroy(qvlink_AuthUser* user)
{
    // Deletes through the real type so that the record's destructor runs. A null handle is
    // allowed, since deleting a null pointer does nothing.
    delete reinterpret_cast<qvlink::UserImpl*>(user);
}

// Applications and tokens.

int qvlink_AuthApplication_create(qvlink_AuthApplication** application, const char* appName)
{
    namespace detail = qvlink::authOptionsFunctionsDetail;
    QVLINK_REQUIRE_ARGUMENT_TEXT(application, "Null Application");
    QVLINK_REQUIRE_ARGUMENT_TEXT(appName, "Null appName");
    qvlink::ApplicationImpl record;
    // The handle written on success points to an `AuthNamedPart` holding this record, unlike user
    // and options handles, which point to their record directly.
    return detail::publish(application, record.setName(appName), std::move(record));
}

int qvlink_AuthApplication_duplicate(qvlink_AuthApplication** application,
                                     const qvlink_AuthApplication* duplicated)
{
    return qvlink::authOptionsFunctionsDetail::duplicate(__func__, application, duplicated,
                                                         "Null Application",
                                                         "Null Application dup");
}

int qvlink_AuthApplication_copy(qvlink_AuthApplication* lhs, const qvlink_AuthApplication* rhs)
{
    return qvlink::authOptionsFunctionsDetail::assign(__func__, lhs, rhs);
}

// Also exported as qvlink_AuthToken_destroy: both handles are parts.
void qvlink_AuthApplication_destroy(qvlink_AuthApplication* application)
{
    // Deleting the variant destroys whichever record it holds, so no check of the kind is needed
    // and one body serves applications and tokens. Null does nothing.
    delete reinterpret_cast<qvlink::authOptionsFunctionsDetail::AuthNamedPart*>(application);
}

int qvlink_AuthToken_create(qvlink_AuthToken** token, const char* tokenString)
{
    namespace detail = qvlink::authOptionsFunctionsDetail;
    QVLINK_REQUIRE_ARGUMENT_TEXT(token, "Null Token");
    QVLINK_REQUIRE_ARGUMENT_TEXT(tokenString, "Null tokenStr");
    qvlink::TokenImpl record;
    // Follows the same path as an application, but the `TokenImpl` argument selects the overload
    // of `newHandle` that stores a token in the variant.
    return detail::publish(token, record.setValue(tokenString), std::move(record));
}

int qvlink_AuthToken_duplicate(qvlink_AuthToken** token, const qvlink_AuthToken* duplicated)
{
    return qvlink::authOptionsFunctionsDetail::duplicate(__func__, token, duplicated,
                                                         "Null Token", "Null Token dup");
}

int qvlink_AuthToken_copy(qvlink_AuthToken* lhs, const qvlink_AuthToken* rhs)
{
    return qvlink::authOptionsFunctionsDetail::assign(__func__, lhs, rhs);
}

// Options.

int qvlink_AuthOptions_create_default(qvlink_AuthOptions** options)
{
    namespace detail = qvlink::authOptionsFunctionsDetail;
    QVLINK_REQUIRE_ARGUMENT_TEXT(options, "Null AuthOptions");
    // Uses a default-constructed record with no setter to refuse it, so 0 is passed and the handle
    // is written.
    return detail::publish(options, 0, qvlink::AuthOptionsImpl());
}

int qvlink_AuthOptions_create_forUserMode(qvlink_AuthOptions** options,
                                          const qvlink_AuthUser* user)
{
    namespace detail = qvlink::authOptionsFunctionsDetail;
    QVLINK_REQUIRE_ARGUMENT_TEXT(options, "Null AuthOptions");
    QVLINK_REQUIRE_ARGUMENT_TEXT(user, "Null User");
    qvlink::AuthOptionsImpl record;
    // The user record is read through the const overload of `recordOf`, and the handle remains the
    // caller's to destroy, whether or not the setter accepts it.
    return detail::publish(options, record.setUserMode(detail::recordOf(user)),
                           std::move(record));
}

int qvlink_AuthOptions_create_forAppMode(qvlink_AuthOptions** options,
                                         const qvlink_AuthApplication* application)
{
    namespace detail = qvlink::authOptionsFunctionsDetail;
    QVLINK_REQUIRE_ARGUMENT_TEXT(options, "Null AuthOptions");
    QVLINK_REQUIRE_ARGUMENT_TEXT(application, "Null Application");
    qvlink::AuthOptionsImpl record;
    return detail::publish(options, record.setAppMode(detail::recordOf(application)),
                           std::move(record));
}

int qvlink_AuthOptions_create_forUserAndAppMode(qvlink_AuthOptions** options,
                                                const qvlink_AuthUser* user,
                                                const qvlink_AuthApplication* application)
{
    namespace detail = qvlink::authOptionsFunctionsDetail;
    QVLINK_REQUIRE_ARGUMENT_TEXT(options, "Null AuthOptions");
    QVLINK_REQUIRE_ARGUMENT_TEXT(user, "Null User");
    QVLINK_REQUIRE_ARGUMENT_TEXT(application, "Null Application");
    qvlink::AuthOptionsImpl record;
    // A single setter receives both records, so the pair is accepted or refused as a whole and no
    // options handle with just one of them is written.
    return detail::publish(
        options,
        record.setUserAndAppMode(detail::recordOf(user), detail::recordOf(application)),
        std::move(record));
}

int qvlink_AuthOptions_create_forToken(qvlink_AuthOptions** options,
                                       const qvlink_AuthToken* token)
{
    namespace detail = qvlink::authOptionsFunctionsDetail;
    QVLINK_REQUIRE_ARGUMENT_TEXT(options, "Null AuthOptions");
    QVLINK_REQUIRE_ARGUMENT_TEXT(token, "Null Token");
    qvlink::AuthOptionsImpl record;
    // The const `recordOf` fetches the token out of the variant before the setter sees it, so the
    // handle has to hold a token.
    return detail::publish(options, record.setToken(detail::recordOf(token)), std::move(record));
}

int qvlink_AuthOptions_duplicate(qvlink_AuthOptions** options,
                                 const qvlink_AuthOptions* duplicated)
{
    return qvlink::authOptionsFunctionsDetail::duplicate(__func__, options, duplicated,
                                                         "Null AuthOptions",
                                                         "Null AuthOptions dup");
}

int qvlink_AuthOptions_copy(qvlink_AuthOptions* lhs, const qvlink_AuthOptions* rhs)
{
    // Replaces the whole record, so whatever mode and parts `lhs` had before are gone afterwards.
    return qvlink::authOptionsFunctionsDetail::assign(__func__, lhs, rhs);
}

void qvlink_AuthOptions_destroy(qvlink_AuthOptions* options)
{
    delete reinterpret_cast<qvlink::AuthOptionsImpl*>(options);
}

}  // extern "C"

// A token handle arrives in the shared function typed as an application handle. That works because
// the function casts straight to `AuthNamedPart` and does not ask for an `ApplicationImpl`; going
// through `recordOf` there would throw for tokens.
QVLINK_EXPORT_ALIAS(qvlink_AuthToken_destroy, qvlink_AuthApplication_destroy)
