// The AuthUser, AuthApplication, AuthToken and AuthOptions functions of the
// C interface: their checks in order with their texts, the validating
// setters' refusals passed on with no handle written, the options they
// build, copies, and destruction.

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/auth/authoptionsimpl.h"
#include "src/capi/capi.h"

namespace qvlink::authOptionsFunctionsTest {
namespace {

// Valid parts made through the C functions, destroyed at the end.
struct Parts {
    // The handles start null, so if a create fails without writing one, the destructor passes null
    // to the destroy function, which the last test requires to do nothing.
    qvlink_AuthUser* logonUser = nullptr;
    // Kept beside the logon user because the mode decides between them: user mode refuses a manual
    // user, while user-and-application mode accepts it.
    qvlink_AuthUser* manualUser = nullptr;
    qvlink_AuthApplication* application = nullptr;
    qvlink_AuthToken* token = nullptr;
    qvlink_AuthOptions* options = nullptr;

    // The checks are EXPECT_EQ because a fatal ASSERT returns from the function, which googletest
    // does not allow in a constructor. A failure here is therefore reported and the test body
    // still runs.
    Parts()
    {
        EXPECT_EQ(0, qvlink_AuthUser_createWithLogonName(&logonUser));
        EXPECT_EQ(0, qvlink_AuthUser_createWithManualOptions(&manualUser, "user7", "10.1.2.3"));
        EXPECT_EQ(0, qvlink_AuthApplication_create(&application, "app:one"));
        EXPECT_EQ(0, qvlink_AuthToken_create(&token, "secret-token"));
        // Must follow the creation of logonUser, which it takes as its source. The result prints
        // as authType USER with a LOGON_NAME user, the text the first test looks for after its
        // refused copies.
        EXPECT_EQ(0, qvlink_AuthOptions_create_forUserMode(&options, logonUser));
    }
    // The parts go before the options built from one of them, which is fine only because options
    // hold copies. A test must not destroy a member of Parts itself, or this would destroy it a
    // second time.
    ~Parts()
    {
        qvlink_AuthUser_destroy(logonUser);
        qvlink_AuthUser_destroy(manualUser);
        qvlink_AuthApplication_destroy(application);
        qvlink_AuthToken_destroy(token);
        qvlink_AuthOptions_destroy(options);
    }
};

// The out places of the creators; a refusal must leave them as they were.
struct Outs {
    // There are no default values: the first test fills the four fields by position, so their
    // order here must match its initializer.
    qvlink_AuthUser* user;
    qvlink_AuthApplication* application;
    qvlink_AuthToken* token;
    qvlink_AuthOptions* options;
};

// The options' single-line print (an options handle is the record).
std::string printed(const qvlink_AuthOptions* options)
{
    std::ostringstream stream;
    // The handle is dereferenced without a check, so callers first make sure that creation
    // succeeded. Level 0 with -1 spaces per level is what puts the whole record on one line.
    reinterpret_cast<const AuthOptionsImpl*>(options)->print(stream, 0, -1);
    return stream.str();
}

// Each row of a table makes one call that must fail. One loop then checks the code, the text and
// that no out place was touched, so a new refusal needs only a new row.
TEST(AuthOptionsFunctions, RefusalsComeInOrderWithTheirTextsAndWriteNoHandle)
{
    // Declared before the table because rows capture it by reference, and it has to outlive every
    // call made through them.
    Parts p;
    struct Case {
        const char* call;
        // A std::function lets lambdas that capture the parts and lambdas that capture nothing sit
        // in one vector. Rows that pass a null out place leave the Outs argument unnamed.
        std::function<int(Outs&)> run;
        int code;
        const char* text;
    };
    // Shared by two rows: an empty user id and an empty address are refused with the same text,
    // which names both.
    const char* const manualText =
        "MANUAL authentication requires providing user and ip address when generating the token";
    const std::vector<Case> cases = {
        {"user logon", [](Outs&) { return qvlink_AuthUser_createWithLogonName(nullptr); },
         0x20002, "qvlink_AuthUser_createWithLogonName: Null User"},
        {"user ad, both null",
         [](Outs&) { return qvlink_AuthUser_createWithActiveDirectoryProperty(nullptr, nullptr); },
         0x20002, "qvlink_AuthUser_createWithActiveDirectoryProperty: Null User"},
        {"user ad, null name",
         [](Outs& o) { return qvlink_AuthUser_createWithActiveDirectoryProperty(&o.user, nullptr); },
         0x20002, "qvlink_AuthUser_createWithActiveDirectoryProperty: Null propertyName"},
        {"user ad, empty name",
         [](Outs& o) { return qvlink_AuthUser_createWithActiveDirectoryProperty(&o.user, ""); },
         0x20002, "DirSvcPropertyName is required for DIRECTORY_SERVICE authentication"},
        {"user manual, all null",
         [](Outs&) { return qvlink_AuthUser_createWithManualOptions(nullptr, nullptr, nullptr); },
         0x20002, "qvlink_AuthUser_createWithManualOptions: Null User"},
        {"user manual, null id",
         [](Outs& o) { return qvlink_AuthUser_createWithManualOptions(&o.user, nullptr, nullptr); },
         0x20002, "qvlink_AuthUser_createWithManualOptions: Null userId"},
        {"user manual, null address",
         [](Outs& o) { return qvlink_AuthUser_createWithManualOptions(&o.user, "u", nullptr); },
         0x20002, "qvlink_AuthUser_createWithManualOptions: Null ipAddress"},
        {"user manual, empty id",
         [](Outs& o) { return qvlink_AuthUser_createWithManualOptions(&o.user, "", "10.1.2.3"); },
         0x20002, manualText},
        {"user manual, empty address",
         [](Outs& o) { return qvlink_AuthUser_createWithManualOptions(&o.user, "u", ""); },
         0x20002, manualText},
        {"user manual, loopback",
         [](Outs& o) { return qvlink_AuthUser_createWithManualOptions(&o.user, "u", "127.0.0.1"); },
         0x20002, "Invalid IP address: 127.0.0.1"},
        {"user manual, unspecified",
         [](Outs& o) { return qvlink_AuthUser_createWithManualOptions(&o.user, "u", "0.0.0.0"); },
         0x20002, "Invalid IP address: 0.0.0.0"},
        {"user manual, bad octet",
         [](Outs& o) { return qvlink_AuthUser_createWithManualOptions(&o.user, "u", "1.2.3.400"); },
         0x20002, "Invalid IP address: 1.2.3.400"},
        {"user dup, null out",
         [&](Outs&) { return qvlink_AuthUser_duplicate(nullptr, p.logonUser); }, 0x20002,
         "qvlink_AuthUser_duplicate: Null User"},
        {"user dup, null source",
         [](Outs& o) { return qvlink_AuthUser_duplicate(&o.user, nullptr); }, 0x20002,
         "qvlink_AuthUser_duplicate: Null User dup"},
        {"user copy, both null", [](Outs&) { return qvlink_AuthUser_copy(nullptr, nullptr); },
         0x20002, "qvlink_AuthUser_copy: Null lhs"},
        {"user copy, null source", [&](Outs&) { return qvlink_AuthUser_copy(p.logonUser, nullptr); },
         0x20002, "qvlink_AuthUser_copy: Null rhs"},
        {"app, both null", [](Outs&) { return qvlink_AuthApplication_create(nullptr, nullptr); },
         0x20002, "qvlink_AuthApplication_create: Null Application"},
        {"app, null name",
         [](Outs& o) { return qvlink_AuthApplication_create(&o.application, nullptr); }, 0x20002,
         "qvlink_AuthApplication_create: Null appName"},
        {"app, empty name", [](Outs& o) { return qvlink_AuthApplication_create(&o.application, ""); },
         0x20002, "ApplicationName is required for APPLICATION authentication"},
        {"app dup, null out",
         [&](Outs&) { return qvlink_AuthApplication_duplicate(nullptr, p.application); }, 0x20002,
         "qvlink_AuthApplication_duplicate: Null Application"},
        {"app dup, null source",
         [](Outs& o) { return qvlink_AuthApplication_duplicate(&o.application, nullptr); },
         0x20002, "qvlink_AuthApplication_duplicate: Null Application dup"},
        {"app copy, null destination",
         [&](Outs&) { return qvlink_AuthApplication_copy(nullptr, p.application); }, 0x20002,
         "qvlink_AuthApplication_copy: Null lhs"},
        {"app copy, null source",
         [&](Outs&) { return qvlink_AuthApplication_copy(p.application, nullptr); }, 0x20002,
         "qvlink_AuthApplication_copy: Null rhs"},
        {"token, null out", [](Outs&) { return qvlink_AuthToken_create(nullptr, "t"); }, 0x20002,
         "qvlink_AuthToken_create: Null Token"},
        {"token, null text", [](Outs& o) { return qvlink_AuthToken_create(&o.token, nullptr); },
         0x20002, "qvlink_AuthToken_create: Null tokenStr"},
        {"token, empty text", [](Outs& o) { return qvlink_AuthToken_create(&o.token, ""); },
         0x20002, "Token value is required for TOKEN authentication"},
        {"token dup, null out", [&](Outs&) { return qvlink_AuthToken_duplicate(nullptr, p.token); },
         0x20002, "qvlink_AuthToken_duplicate: Null Token"},
        {"token dup, null source",
         [](Outs& o) { return qvlink_AuthToken_duplicate(&o.token, nullptr); }, 0x20002,
         "qvlink_AuthToken_duplicate: Null Token dup"},
        {"token copy, both null", [](Outs&) { return qvlink_AuthToken_copy(nullptr, nullptr); },
         0x20002, "qvlink_AuthToken_copy: Null lhs"},
        {"token copy, null source", [&](Outs&) { return qvlink_AuthToken_copy(p.token, nullptr); },
         0x20002, "qvlink_AuthToken_copy: Null rhs"},
        {"options default", [](Outs&) { return qvlink_AuthOptions_create_default(nullptr); },
         0x20002, "qvlink_AuthOptions_create_default: Null AuthOptions"},
        {"options user, null out",
         [&](Outs&) { return qvlink_AuthOptions_create_forUserMode(nullptr, p.logonUser); },
         0x20002, "qvlink_AuthOptions_create_forUserMode: Null AuthOptions"},
        {"options user, null user",
         [](Outs& o) { return qvlink_AuthOptions_create_forUserMode(&o.options, nullptr); },
         0x20002, "qvlink_AuthOptions_create_forUserMode: Null User"},
        {"options user, manual user",
         [&](Outs& o) { return qvlink_AuthOptions_create_forUserMode(&o.options, p.manualUser); },
         0x20002, "MANUAL user authentication can only be used with USER_AND_APPLICATION mode"},
        {"options app, null out",
         [&](Outs&) { return qvlink_AuthOptions_create_forAppMode(nullptr, p.application); },
         0x20002, "qvlink_AuthOptions_create_forAppMode: Null AuthOptions"},
        {"options app, null app",
         [](Outs& o) { return qvlink_AuthOptions_create_forAppMode(&o.options, nullptr); },
         0x20002, "qvlink_AuthOptions_create_forAppMode: Null Application"},
        {"options user and app, all null",
         [](Outs&) { return qvlink_AuthOptions_create_forUserAndAppMode(nullptr, nullptr, nullptr); },
         0x20002, "qvlink_AuthOptions_create_forUserAndAppMode: Null AuthOptions"},
        {"options user and app, both parts null",
         [](Outs& o) {
             // Both parts are missing, yet the expected text names the User, so the user is
             // checked before the application.
             return qvlink_AuthOptions_create_forUserAndAppMode(&o.options, nullptr, nullptr);
         },
         0x20002, "qvlink_AuthOptions_create_forUserAndAppMode: Null User"},
        {"options user and app, null app",
         [&](Outs& o) {
             // With a valid user the check gets past the first part, and the application is the
             // one reported.
             return qvlink_AuthOptions_create_forUserAndAppMode(&o.options, p.logonUser, nullptr);
         },
         0x20002, "qvlink_AuthOptions_create_forUserAndAppMode: Null Application"},
        {"options token, null out",
         [&](Outs&) { return qvlink_AuthOptions_create_forToken(nullptr, p.token); }, 0x20002,
         "qvlink_AuthOptions_create_forToken: Null AuthOptions"},
        {"options token, null token",
         [](Outs& o) { return qvlink_AuthOptions_create_forToken(&o.options, nullptr); }, 0x20002,
         "qvlink_AuthOptions_create_forToken: Null Token"},
        {"options dup, null out",
         [&](Outs&) { return qvlink_AuthOptions_duplicate(nullptr, p.options); }, 0x20002,
         "qvlink_AuthOptions_duplicate: Null AuthOptions"},
        {"options dup, null source",
         [](Outs& o) { return qvlink_AuthOptions_duplicate(&o.options, nullptr); }, 0x20002,
         "qvlink_AuthOptions_duplicate: Null AuthOptions dup"},
        {"options copy, both null", [](Outs&) { return qvlink_AuthOptions_copy(nullptr, nullptr); },
         0x20002, "qvlink_AuthOptions_copy: Null lhs"},
        {"options copy, null source",
         [&](Outs&) { return qvlink_AuthOptions_copy(p.options, nullptr); },
          0x20002, "qvlink_AuthOptions_copy: Null rhs"},
    };

    // Its address serves as a handle value that is neither null nor a real object, so a callee
    // that writes null on failure is caught as surely as one that writes a new handle. It is only
    // compared, never passed to a destroy function.
    int sentinel = 0;
    // Outs is built afresh for each row, so a handle wrongly written by one call cannot make later
    // rows fail too.
    for (const Case& c : cases) {
        Outs outs{reinterpret_cast<qvlink_AuthUser*>(&sentinel),
                  reinterpret_cast<qvlink_AuthApplication*>(&sentinel),
                  reinterpret_cast<qvlink_AuthToken*>(&sentinel),
                  reinterpret_cast<qvlink_AuthOptions*>(&sentinel)};
        // Clears the text left by the row before. Otherwise a call that returned its code without
        // recording a text could still pass, as with the two neighbouring manual user rows that
        // expect the same text.
        ErrorUtil::setError(0, "");
        // The call has to come before the description is read, since it is what records the text.
        EXPECT_EQ(c.code, c.run(outs)) << c.call;
        // Looked up by the expected code rather than the returned one, and compared by characters,
        // not by pointer.
        EXPECT_STREQ(c.text, qvlink_getLastErrorDescription(c.code)) << c.call;
        // All four places are checked on every row, although a row hands over at most one of them.
        // The label in c.call tells which row failed.
        EXPECT_EQ(static_cast<void*>(outs.user), &sentinel) << c.call;
        EXPECT_EQ(static_cast<void*>(outs.application), &sentinel) << c.call;
        EXPECT_EQ(static_cast<void*>(outs.token), &sentinel) << c.call;
        EXPECT_EQ(static_cast<void*>(outs.options), &sentinel) << c.call;
    }
    // The refused copies left their destinations as they were.
    EXPECT_EQ("[ authType = \"USER\" user = [ userType = \"LOGON_NAME\" ] ]", printed(p.options));
}

// First builds options once for each kind of input and compares the print, then changes and
// destroys the parts under a finished record to show that it does not refer to them.
TEST(AuthOptionsFunctions, OptionsHoldTheModeAndCopiesOfTheirParts)
{
    Parts p;
    // Parts has no user of this kind, so the test owns this one and destroys it by hand further
    // down.
    qvlink_AuthUser* directoryUser = nullptr;
    ASSERT_EQ(0, qvlink_AuthUser_createWithActiveDirectoryProperty(&directoryUser, "mail"));

    struct Case {
        const char* mode;
        // Takes the address of the handle to fill, so the loop can own and destroy whatever the
        // row creates.
        std::function<int(qvlink_AuthOptions**)> create;
        const char* print;
    };
    // The print shows only the parts that the mode uses: default options have none, and the last
    // but one row has both user and app. A token prints as **** whatever its value, so these texts
    // cannot tell two tokens apart.
    const std::vector<Case> cases = {
        {"default", [](qvlink_AuthOptions** o) { return qvlink_AuthOptions_create_default(o); },
         "[ authType = \"NONE\" ]"},
        {"logon user",
         [&](qvlink_AuthOptions** o) { return qvlink_AuthOptions_create_forUserMode(o, p.logonUser); },
         "[ authType = \"USER\" user = [ userType = \"LOGON_NAME\" ] ]"},
        {"directory user",
         [&](qvlink_AuthOptions** o) {
             // The same creator as in the logon row; only the user differs, and its property name
             // must reach the print.
             return qvlink_AuthOptions_create_forUserMode(o, directoryUser);
         },
         "[ authType = \"USER\" user = [ userType = \"ACTIVE_DIRECTORY\" propertyName = \"mail\" ] ]"},
        {"application",
         [&](qvlink_AuthOptions** o) {
             return qvlink_AuthOptions_create_forAppMode(o, p.application);
         },
         "[ authType = \"APP\" app = [ name = \"app:one\" ] ]"},
        {"manual user and application",
         [&](qvlink_AuthOptions** o) {
             // The manual user that user mode refuses is accepted here, where an application comes
             // with it.
             return qvlink_AuthOptions_create_forUserAndAppMode(o, p.manualUser, p.application);
         },
         "[ authType = \"USERAPP\" user = [ userType = \"MANUAL\" userId = \"user7\" ipAddress = "
         "\"10.1.2.3\" ] app = [ name = \"app:one\" ] ]"},
        {"token",
         [&](qvlink_AuthOptions** o) { return qvlink_AuthOptions_create_forToken(o, p.token); },
         "[ authType = \"TOKEN\" token = [ value = \"****\" ] ]"},
    };
    for (const Case& c : cases) {
        // Reset to null on each pass, so a creator that returns 0 without writing a handle is
        // caught by the check below.
        qvlink_AuthOptions* options = nullptr;
        // Fatal, because printing would dereference a handle that was never made.
        ASSERT_EQ(0, c.create(&options)) << c.mode;
        ASSERT_NE(nullptr, options) << c.mode;
        EXPECT_EQ(c.print, printed(options)) << c.mode;
        qvlink_AuthOptions_destroy(options);
    }

    // The options keep copies: the parts may change or go afterwards.
    qvlink_AuthOptions* options = nullptr;
    // Built from one part that is destroyed below and one that is overwritten below, so a single
    // print covers both cases.
    ASSERT_EQ(0, qvlink_AuthOptions_create_forUserAndAppMode(&options, directoryUser,
                                                             p.application));
    qvlink_AuthApplication* other = nullptr;
    ASSERT_EQ(0, qvlink_AuthApplication_create(&other, "app:two"));
    // Overwrites the application in place: p.application now holds app:two, while the print below
    // must still say app:one.
    EXPECT_EQ(0, qvlink_AuthApplication_copy(p.application, other));
    // Destroyed before the print on purpose: options that kept the pointer would read a freed user
    // there, instead of printing their own copy with the name mail.
    qvlink_AuthUser_destroy(directoryUser);
    EXPECT_EQ("[ authType = \"USERAPP\" user = [ userType = \"ACTIVE_DIRECTORY\" propertyName = "
              "\"mail\" ] app = [ name = \"app:one\" ] ]",
              printed(options));
    // p.application is not destroyed here, although it was changed, because it still belongs to
    // Parts.
    qvlink_AuthApplication_destroy(other);
    qvlink_AuthOptions_destroy(options);
}

// Kinds and values are mostly observed through options built from the handles: whether user mode
// accepts a user shows its kind, and the print shows an application's name.
TEST(AuthOptionsFunctions, DuplicatesAndCopiesAreIndependent)
{
    Parts p;

    // A duplicated user is the same kind of user: a manual one is still
    // refused for user mode, a logon one accepted.
    qvlink_AuthUser* user = nullptr;
    // Works on a duplicate so that p.manualUser stays as it was; it is needed again below as the
    // source of another copy.
    ASSERT_EQ(0, qvlink_AuthUser_duplicate(&user, p.manualUser));
    qvlink_AuthOptions* options = nullptr;
    // The refusal proves that the duplicate kept the manual kind. It must also leave options null,
    // ready for the successful call further down.
    EXPECT_EQ(0x20002, qvlink_AuthOptions_create_forUserMode(&options, user));
    EXPECT_EQ(nullptr, options);
    // Copied over by the logon user, and the copy is then its own.
    EXPECT_EQ(0, qvlink_AuthUser_copy(user, p.logonUser));
    // Copying a user onto itself must leave it usable; the creation that follows would fail if its
    // contents were lost.
    EXPECT_EQ(0, qvlink_AuthUser_copy(user, user));
    // The very call that was refused above, with the same handle, now succeeds, so the copy
    // replaced the kind of the user and not just its fields.
    ASSERT_EQ(0, qvlink_AuthOptions_create_forUserMode(&options, user));
    qvlink_AuthUser_destroy(user);
    // Turns the source of the earlier copy into a manual user after the copy has been destroyed.
    // The options must still print LOGON_NAME. From here on p.logonUser is no longer a logon user.
    EXPECT_EQ(0, qvlink_AuthUser_copy(p.logonUser, p.manualUser));
    EXPECT_EQ("[ authType = \"USER\" user = [ userType = \"LOGON_NAME\" ] ]", printed(options));

    // Options: a duplicate, then an assignment over it; the source keeps
    // what it held, and assigning a record to itself changes nothing.
    qvlink_AuthOptions* duplicate = nullptr;
    ASSERT_EQ(0, qvlink_AuthOptions_duplicate(&duplicate, options));
    // Equal prints show equal contents only; that the two records are separate is shown by the
    // assignment below, which changes one of them.
    EXPECT_EQ(printed(options), printed(duplicate));
    qvlink_AuthOptions* tokenOptions = nullptr;
    ASSERT_EQ(0, qvlink_AuthOptions_create_forToken(&tokenOptions, p.token));
    // Assigns across modes: the duplicate goes from USER to TOKEN, and the expected print has no
    // user part left over.
    EXPECT_EQ(0, qvlink_AuthOptions_copy(duplicate, tokenOptions));
    EXPECT_EQ(0, qvlink_AuthOptions_copy(duplicate, duplicate));
    EXPECT_EQ("[ authType = \"TOKEN\" token = [ value = \"****\" ] ]", printed(duplicate));
    // Checked after the duplicate was overwritten, so a record shared between the two would show
    // up here as TOKEN.
    EXPECT_EQ("[ authType = \"USER\" user = [ userType = \"LOGON_NAME\" ] ]", printed(options));

    // Applications and tokens duplicate and copy the same way.
    qvlink_AuthApplication* application = nullptr;
    ASSERT_EQ(0, qvlink_AuthApplication_duplicate(&application, p.application));
    qvlink_AuthApplication* renamed = nullptr;
    ASSERT_EQ(0, qvlink_AuthApplication_create(&renamed, "renamed"));
    // The duplicate starts as app:one and takes the name renamed, which the options built from it
    // must then print.
    EXPECT_EQ(0, qvlink_AuthApplication_copy(application, renamed));
    qvlink_AuthToken* token = nullptr;
    ASSERT_EQ(0, qvlink_AuthToken_duplicate(&token, p.token));
    qvlink_AuthToken* other = nullptr;
    ASSERT_EQ(0, qvlink_AuthToken_create(&other, "other-token"));
    // Replaces secret-token by other-token in the duplicate only. The next line assigns the token
    // to itself, which must not lose the new value.
    EXPECT_EQ(0, qvlink_AuthToken_copy(token, other));
    EXPECT_EQ(0, qvlink_AuthToken_copy(token, token));
    qvlink_AuthOptions* appOptions = nullptr;
    ASSERT_EQ(0, qvlink_AuthOptions_create_forAppMode(&appOptions, application));
    EXPECT_EQ("[ authType = \"APP\" app = [ name = \"renamed\" ] ]", printed(appOptions));
    qvlink_AuthOptions* copiedTokenOptions = nullptr;
    // Made after both copies, so it records what the token holds at the end of them.
    ASSERT_EQ(0, qvlink_AuthOptions_create_forToken(&copiedTokenOptions, token));
    // The print masks token values, so the stored one is read through the record behind the
    // handle. This is the check that the copy took effect.
    EXPECT_EQ("other-token",
              reinterpret_cast<const AuthOptionsImpl*>(copiedTokenOptions)->token()->value());
    // These options were made from p.token before it was duplicated and have since been the source
    // of a copy themselves; neither may change the value they hold.
    EXPECT_EQ("secret-token",
              reinterpret_cast<const AuthOptionsImpl*>(tokenOptions)->token()->value());

    // Only the handles made in this test are destroyed here; the members of p are left to its
    // destructor.
    qvlink_AuthApplication_destroy(application);
    qvlink_AuthApplication_destroy(renamed);
    qvlink_AuthToken_destroy(token);
    qvlink_AuthToken_destroy(other);
    // The five records were created or duplicated separately, so each is destroyed once, in any
    // order. The user that options was built from is long gone by now.
    for (qvlink_AuthOptions* o : {options, duplicate, tokenOptions, appOptions, copiedTokenOptions}) {
        qvlink_AuthOptions_destroy(o);
    }
}

// Covers destruction alone: first that null is accepted silently, then that tokens and
// applications can be destroyed through each other's function.
TEST(AuthOptionsFunctions, DestroyingNullDoesNothingAndTokensShareTheApplicationsDestroy)
{
    // Plants a known text first. A destroy function that recorded an error for null would replace
    // it, and the check after the four calls would fail.
    ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, "marker");
    qvlink_AuthUser_destroy(nullptr);
    qvlink_AuthApplication_destroy(nullptr);
    qvlink_AuthToken_destroy(nullptr);
    qvlink_AuthOptions_destroy(nullptr);
    EXPECT_STREQ("marker", qvlink_getLastErrorDescription(QVLINK_ERROR_ILLEGAL_ARG));

    // Read at run time: the compiler takes two declared functions for two
    // addresses.
    void* volatile tokenDestroy = reinterpret_cast<void*>(&qvlink_AuthToken_destroy);
    // The pointer itself is volatile, not what it points to, which is what forces the comparison
    // to load both addresses.
    void* volatile applicationDestroy = reinterpret_cast<void*>(&qvlink_AuthApplication_destroy);
    // A non-fatal check, so the crossed calls below run even when it fails. They depend on this
    // equality: if the two functions are ever given separate bodies, those calls have to go as
    // well.
    EXPECT_EQ(tokenDestroy, applicationDestroy);
    // One function frees either part, whichever name it is called by.
    qvlink_AuthApplication* application = nullptr;
    qvlink_AuthToken* token = nullptr;
    ASSERT_EQ(0, qvlink_AuthApplication_create(&application, "a"));
    ASSERT_EQ(0, qvlink_AuthToken_create(&token, "t"));
    // Each object is destroyed exactly once, under the other type's name. The cast changes only
    // the handle's type, not the address that is passed.
    qvlink_AuthToken_destroy(reinterpret_cast<qvlink_AuthToken*>(application));
    qvlink_AuthApplication_destroy(reinterpret_cast<qvlink_AuthApplication*>(token));
}

}  // namespace
}  // namespace qvlink::authOptionsFunctionsTest
